"""A DLPack producer that hands over whatever it is told: any data pointer (null
included), any device ordinal, float32 elements of any shape. Stands in for a broken or
hostile framework, which a real one never is."""

import ctypes

# The DLPack records as the command line's own producer declares them (the DLPack ABI).
from vortan.cuda_runtime import KDL_CUDA, DLDataType, DLDevice, DLManagedTensor

KDL_FLOAT = 2

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def data_pointer(array):
    """The device address of a (still unconsumed) DLPack array's first element."""
    capsule = array.__dlpack__()
    tensor = DLManagedTensor.from_address(_capsule_pointer(capsule, b"dltensor")).dl_tensor
    return tensor.data + tensor.byte_offset


class RawArray:
    """C-contiguous float32 CUDA array of `shape` at `data` (an int, 0 for null) on
    `device`. The producer owns every record it hands out; keep it alive while the
    consumer may read them."""

    def __init__(self, data, shape, device=0):
        self.shape = (ctypes.c_int64 * len(shape))(*shape)
        self.managed = DLManagedTensor()
        tensor = self.managed.dl_tensor
        tensor.data = data or None
        tensor.device = DLDevice(KDL_CUDA, device)
        tensor.ndim = len(shape)
        tensor.dtype = DLDataType(KDL_FLOAT, 32, 1)
        tensor.shape = self.shape
        tensor.strides = None  # compact row-major
        tensor.byte_offset = 0
        self.device = device

    def __dlpack__(self, stream=None, **kwargs):
        return _capsule_new(ctypes.addressof(self.managed), b"dltensor", None)

    def __dlpack_device__(self):
        return (KDL_CUDA, self.device)
