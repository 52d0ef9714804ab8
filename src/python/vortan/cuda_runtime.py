"""CUDA device arrays without a GPU framework: four functions of the CUDA runtime library
through ctypes, and DLPack capsules made by hand, so the command runs on a GPU machine
where neither CuPy nor PyTorch is installed.

Only what the command needs: copy a C-contiguous NumPy array to device 0 and hand it to
the engine through DLPack, and copy a result back. The runtime's entry points are looked
up by name, so the same code also runs over another library with the runtime's functions
(the tests use the host platform layer's).
"""

import ctypes
import ctypes.util

import numpy as np

KDL_CUDA = 2
MEMCPY_HOST_TO_DEVICE = 1
MEMCPY_DEVICE_TO_HOST = 2
_DLPACK_TYPE_CODES = {"i": 0, "u": 1, "f": 2}


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


_Deleter = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [
    ("dl_tensor", DLTensor),
    ("manager_ctx", ctypes.c_void_p),
    ("deleter", _Deleter),
]

# The records handed out and not yet released by their consumer, by address.
_exported = {}


@_Deleter
def _release(managed):
    _exported.pop(ctypes.addressof(managed.contents), None)


_CAPSULE_NAME = b"dltensor"


@ctypes.CFUNCTYPE(None, ctypes.c_void_p)
def _capsule_destructor(capsule):
    # Runs only for a capsule nobody consumed (a consumer clears the destructor): the
    # record and its buffer are released here instead.
    address = _raw_capsule_pointer(capsule, _CAPSULE_NAME)
    if address:
        _exported.pop(address, None)


_raw_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class CudaRuntime:
    """cudaGetDeviceCount, cudaMalloc, cudaMemcpy and cudaFree of `library`, under the
    names given (the runtime's own by default)."""

    def __init__(self, library, names=None):
        names = {"count": "cudaGetDeviceCount", "malloc": "cudaMalloc", "memcpy": "cudaMemcpy",
                 "free": "cudaFree", **(names or {})}
        lib = ctypes.CDLL(library)
        self._count = getattr(lib, names["count"])
        self._count.argtypes = [ctypes.POINTER(ctypes.c_int)]
        self._malloc = getattr(lib, names["malloc"])
        self._malloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
        self._memcpy = getattr(lib, names["memcpy"])
        self._memcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        self._free = getattr(lib, names["free"])
        self._free.argtypes = [ctypes.c_void_p]
        for function in (self._count, self._malloc, self._memcpy, self._free):
            function.restype = ctypes.c_int

    def _check(self, status, call):
        if status == 2:  # cudaErrorMemoryAllocation
            raise MemoryError(f"{call}: out of device memory")
        if status != 0:
            raise RuntimeError(f"{call} failed with CUDA error {status}")

    def device_count(self):
        count = ctypes.c_int(0)
        return count.value if self._count(ctypes.byref(count)) == 0 else 0

    def to_device(self, array):
        return DeviceBuffer(self, np.ascontiguousarray(array))

    def to_host(self, array):
        """A NumPy copy of a C-contiguous CUDA DLPack array, after the work on the legacy
        default stream that produced it (cudaMemcpy waits for it)."""
        capsule = array.__dlpack__()
        managed = DLManagedTensor.from_address(_capsule_pointer(capsule, _CAPSULE_NAME))
        tensor = managed.dl_tensor
        dtype = np.dtype(f"{'iuf'[tensor.dtype.code]}{tensor.dtype.bits // 8}")
        shape = tuple(tensor.shape[d] for d in range(tensor.ndim))
        host = np.empty(shape, dtype=dtype)
        if host.nbytes:
            self._check(self._memcpy(host.ctypes.data, tensor.data + tensor.byte_offset, host.nbytes,
                                     MEMCPY_DEVICE_TO_HOST), "cudaMemcpy")
        return host  # the capsule's destructor hands the record back to its producer


class DeviceBuffer:
    """A copy of a NumPy array in device memory, exported through DLPack. Each exported
    record keeps the buffer alive until its consumer releases it; the memory is freed with
    the buffer (cudaFree waits for the device's work first)."""

    def __init__(self, runtime, array):
        self._runtime = runtime
        self._pointer = ctypes.c_void_p()
        self.shape = array.shape
        self.dtype = array.dtype
        runtime._check(runtime._malloc(ctypes.byref(self._pointer), max(array.nbytes, 1)), "cudaMalloc")
        if array.nbytes:
            runtime._check(runtime._memcpy(self._pointer, array.ctypes.data, array.nbytes,
                                           MEMCPY_HOST_TO_DEVICE), "cudaMemcpy")

    def __del__(self):
        if self._pointer:
            self._runtime._free(self._pointer)
            self._pointer = ctypes.c_void_p()

    def __dlpack_device__(self):
        return (KDL_CUDA, 0)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        # An unversioned capsule answers every max_version; the data is ready (the copy in
        # was synchronous), so the consumer's stream needs no wait.
        shape = (ctypes.c_int64 * len(self.shape))(*self.shape)
        managed = DLManagedTensor()
        managed.dl_tensor.data = self._pointer
        managed.dl_tensor.device = DLDevice(KDL_CUDA, 0)
        managed.dl_tensor.ndim = len(self.shape)
        managed.dl_tensor.dtype = DLDataType(_DLPACK_TYPE_CODES[self.dtype.kind], self.dtype.itemsize * 8, 1)
        managed.dl_tensor.shape = shape
        managed.dl_tensor.strides = None  # C order
        managed.deleter = _release
        address = ctypes.addressof(managed)
        _exported[address] = (managed, shape, self)
        return _capsule_new(address, _CAPSULE_NAME, ctypes.cast(_capsule_destructor, ctypes.c_void_p))


def find_runtime():
    """The CUDA runtime library when it loads and sees a GPU, else None."""
    for name in (ctypes.util.find_library("cudart"), "libcudart.so", "libcudart.so.12", "libcudart.so.11.0"):
        if not name:
            continue
        try:
            runtime = CudaRuntime(name)
        except (OSError, AttributeError):
            continue
        if runtime.device_count() > 0:
            return runtime
    return None
