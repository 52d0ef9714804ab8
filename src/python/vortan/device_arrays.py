"""Moving NumPy arrays to the engine's device and results back, through whatever gives
CUDA arrays here: the host platform layer's companion module `hostcuda` on the host
target, CuPy or PyTorch on a GPU, or else the CUDA runtime library itself."""

import dataclasses
from typing import Callable

from vortan.errors import CommandError


@dataclasses.dataclass
class DeviceArrays:
    name: str
    to_device: Callable  # C-contiguous NumPy array -> CUDA DLPack array
    to_host: Callable  # CUDA DLPack array -> NumPy array, after the work that produced it
    gpu: bool = True  # False on the host target


def _hostcuda():
    import hostcuda
    import vortan_module

    # The host target runs the engine natively on the CPU unless told to emulate the kernels;
    # the module says which (VORTAN_HOST_EXECUTION). An unknown value is reported by the
    # engine's first call.
    try:
        emulated = vortan_module._execution() == "emulated"
    except ValueError:
        emulated = False
    name = "host target, " + ("emulated kernels" if emulated else "native CPU")

    def to_host(array):
        # hostcuda's copy waits for the device holding the interpreter lock; waiting here
        # first, without it, lets other Python threads run while the engine works.
        vortan_module._wait(array)
        return hostcuda.to_host(array)

    return DeviceArrays(name, hostcuda.to_device, to_host, gpu=False)


def _cupy():
    import cupy

    if cupy.cuda.runtime.getDeviceCount() == 0:
        raise ImportError("no GPU")
    # A result is produced on the legacy default stream, which CuPy's copy back also uses.
    return DeviceArrays("CuPy", cupy.asarray, lambda array: cupy.asnumpy(cupy.from_dlpack(array)))


def _torch():
    import torch

    if not torch.cuda.is_available():
        raise ImportError("no GPU")
    return DeviceArrays(
        "PyTorch",
        lambda array: torch.from_numpy(array).cuda(),
        lambda array: torch.from_dlpack(array).cpu().numpy(),
    )


def _cuda_runtime():
    from vortan.cuda_runtime import find_runtime

    runtime = find_runtime()
    if runtime is None:
        raise ImportError("no CUDA runtime with a GPU")
    return DeviceArrays("CUDA runtime", runtime.to_device, runtime.to_host)


def find_device_arrays():
    for candidate in (_hostcuda, _cupy, _torch, _cuda_runtime):
        try:
            return candidate()
        except ImportError:
            continue
        except Exception:  # a framework present but unable to reach a device
            continue
    raise CommandError(
        "no CUDA device: this build has no hostcuda module, and neither CuPy, PyTorch nor "
        "the CUDA runtime library (libcudart) can reach a GPU"
    )
