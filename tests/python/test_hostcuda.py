"""The host platform layer's companion module: copies to and from emulated devices,
streams, and its errors."""

import numpy as np
import pytest


@pytest.mark.parametrize(
    "values",
    [
        np.arange(24, dtype=np.float32).reshape(2, 3, 4),
        np.array([[1, 2**32 - 1]], dtype=np.uint32),
        np.array([True, False, True]),
        np.float64(2.5),
        np.zeros((0, 3), dtype=np.float32),
    ],
    ids=["float32", "uint32", "bool", "scalar", "empty"],
)
def test_round_trip(hostcuda_module, values):
    device_array = hostcuda_module.to_device(values)
    assert device_array.__dlpack_device__() == (2, 0)
    back = hostcuda_module.to_host(device_array)
    assert isinstance(back, np.ndarray)
    assert back.dtype == values.dtype and back.shape == values.shape
    np.testing.assert_array_equal(back, values)


def test_non_contiguous_input_is_copied_in_c_order(hostcuda_module):
    values = np.arange(30, dtype=np.float32).reshape(5, 6)[:, ::2].T
    back = hostcuda_module.to_host(hostcuda_module.to_device(values))
    assert back.flags.c_contiguous
    np.testing.assert_array_equal(back, values)


def test_device_ordinals(hostcuda_module):
    count = hostcuda_module.device_count()
    assert count >= 1
    last = hostcuda_module.to_device(np.ones(3, np.float32), device=count - 1)
    assert last.__dlpack_device__() == (2, count - 1)
    with pytest.raises(RuntimeError, match="invalid device ordinal"):
        hostcuda_module.to_device(np.ones(3, np.float32), device=count)


def test_to_host_needs_a_cuda_array(hostcuda_module):
    with pytest.raises(TypeError):
        hostcuda_module.to_host(np.ones(3))


def test_streams(hostcuda_module):
    handle = hostcuda_module.create_stream()
    assert isinstance(handle, int) and handle != 0
    hostcuda_module.destroy_stream(handle)
    with pytest.raises(RuntimeError, match="invalid resource handle"):
        hostcuda_module.destroy_stream(handle)


def test_allocation_failure_and_accounting(hostcuda_module):
    hostcuda_module.synchronize()
    before = hostcuda_module.live_allocations(0)
    array = hostcuda_module.to_device(np.ones(8, np.float32))
    assert hostcuda_module.live_allocations(0) == before + 1
    del array
    assert hostcuda_module.live_allocations(0) == before
    hostcuda_module.fail_allocation(1)
    with pytest.raises(MemoryError, match="out of memory"):
        hostcuda_module.to_device(np.ones(8, np.float32))
    assert hostcuda_module.live_allocations(0) == before
    hostcuda_module.to_device(np.ones(8, np.float32))  # only the one allocation failed
