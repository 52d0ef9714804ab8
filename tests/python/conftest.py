"""Device arrays for the engine tests, from whatever this machine has: the host
platform layer's companion module `hostcuda` on the host target, CuPy or PyTorch on a
real GPU. Tests only talk to the adapter, so the same tests run on both targets."""

import contextlib
import os

# The device-agreement tests need two emulated devices. The runtime reads the count at
# its first use, so it must be set before anything imports the modules.
os.environ.setdefault("HOSTCUDA_DEVICE_COUNT", "2")

import numpy as np
import pytest


class HostcudaDevices:
    name = "hostcuda"

    def __init__(self, module):
        self.module = module

    def array(self, values, dtype=np.float32, device=0):
        return self.module.to_device(np.ascontiguousarray(values, dtype=dtype), device)

    def numpy(self, array):
        return self.module.to_host(array)

    def synchronize(self):
        self.module.synchronize()

    def device_count(self):
        return self.module.device_count()

    @contextlib.contextmanager
    def stream(self, device=0):
        handle = self.module.create_stream(device)
        try:
            yield handle
        finally:
            self.module.destroy_stream(handle)


class CupyDevices:
    name = "cupy"

    def __init__(self, cupy):
        self.cp = cupy

    def array(self, values, dtype=np.float32, device=0):
        with self.cp.cuda.Device(device):
            return self.cp.ascontiguousarray(self.cp.asarray(np.asarray(values, dtype=dtype)))

    def numpy(self, array):
        self.synchronize()
        return self.cp.asnumpy(self.cp.from_dlpack(array))

    def synchronize(self):
        for device in range(self.device_count()):
            self.cp.cuda.Device(device).synchronize()

    def device_count(self):
        return self.cp.cuda.runtime.getDeviceCount()

    @contextlib.contextmanager
    def stream(self, device=0):
        with self.cp.cuda.Device(device):
            stream = self.cp.cuda.Stream(non_blocking=False)
        yield stream.ptr


class TorchDevices:
    name = "torch"

    def __init__(self, torch):
        self.torch = torch

    def array(self, values, dtype=np.float32, device=0):
        host = np.ascontiguousarray(values, dtype=dtype)
        try:
            return self.torch.from_numpy(host).to(f"cuda:{device}")
        except TypeError:
            pytest.skip(f"this PyTorch has no {host.dtype} tensors")

    def numpy(self, array):
        self.synchronize()
        return self.torch.from_dlpack(array).cpu().numpy()

    def synchronize(self):
        for device in range(self.device_count()):
            self.torch.cuda.synchronize(device)

    def device_count(self):
        return self.torch.cuda.device_count()

    @contextlib.contextmanager
    def stream(self, device=0):
        stream = self.torch.cuda.Stream(device=device)
        yield stream.cuda_stream


def _find_devices():
    try:
        import hostcuda
    except ImportError:
        pass
    else:
        return HostcudaDevices(hostcuda)
    try:
        import cupy

        if cupy.cuda.runtime.getDeviceCount() > 0:
            return CupyDevices(cupy)
    except Exception:
        pass
    try:
        import torch

        if torch.cuda.is_available():
            return TorchDevices(torch)
    except ImportError:
        pass
    return None


@pytest.fixture(scope="session")
def devices():
    found = _find_devices()
    if found is None:
        pytest.skip("no CUDA device arrays: neither hostcuda, CuPy nor PyTorch with a GPU")
    return found


@pytest.fixture(scope="session")
def two_devices(devices):
    if devices.device_count() < 2:
        pytest.skip("needs two CUDA devices")
    return devices


@pytest.fixture(scope="session")
def hostcuda_module():
    """The companion module itself, for the tests of the host platform layer."""
    return pytest.importorskip("hostcuda")
