"""The caller's arrays in, the same kind of arrays out.

An argument of the public API is looked at once: what it is (NumPy or anything NumPy can
read, a PyTorch tensor, a CuPy or JAX array, another DLPack producer), where it lives
(the host or a CUDA device) and its dtype. It is converted once to what the engine takes
(float32 coordinates, uint32 indices, C order) where it lives: host arrays with NumPy or
their framework, device arrays by their own framework, never through the host. A result
goes back as the kind of array its queries were, on their device, in their float dtype.

Frameworks are never imported here: an array of one can only exist once it is loaded.
"""

from __future__ import annotations

import dataclasses
import sys
from typing import Any, Callable, Optional

import numpy as np

# DLPack device types.
_DL_CPU = 1
_DL_CUDA = 2
_DL_CUDA_HOST = 3
_DL_CUDA_MANAGED = 13


def _loaded(name):
    return sys.modules.get(name)


def _is_torch(value):
    torch = _loaded("torch")
    return torch is not None and isinstance(value, torch.Tensor)


def _is_cupy(value):
    cupy = _loaded("cupy")
    return cupy is not None and isinstance(value, cupy.ndarray)


def _is_jax(value):
    jax = _loaded("jax")
    return jax is not None and isinstance(value, jax.Array)


def _dlpack_device(value):
    """(device type, ordinal) of a DLPack producer, None for anything else."""
    method = getattr(type(value), "__dlpack_device__", None)
    if method is None:
        return None
    try:
        kind, ordinal = value.__dlpack_device__()
        return int(kind), int(ordinal)
    except Exception:
        return None


@dataclasses.dataclass
class Placement:
    """Where an argument lives: device None for the host, else a CUDA ordinal."""

    device: Optional[int]

    def describe(self):
        return "on the host" if self.device is None else f"on CUDA device {self.device}"


@dataclasses.dataclass
class Argument:
    """One argument converted for the engine.

    host: the converted NumPy array for an argument on the host (None on a device).
    array: the converted framework array for an argument on a device.
    kind: "numpy", "torch", "cupy", "jax" or "dlpack": how results go back.
    dtype: the caller's dtype (a framework dtype object), for float results.
    shape: the caller's shape.
    stream: the raw handle of the framework's current stream on that device (0: legacy).
    """

    name: str
    kind: str
    placement: Placement
    shape: tuple
    dtype: Any
    host: Optional[np.ndarray] = None
    array: Any = None
    stream: int = 0

    @property
    def on_device(self):
        return self.placement.device is not None


def _type_error(name, what, dtype):
    return TypeError(f"{name}: expected {what}, got dtype {dtype}")


def _numpy_kind(dtype):
    """'f' for floats (bfloat16 and the like included), 'i' for integers, else None."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return "f"
    if dtype.kind in "iu":
        return "i"
    if dtype.kind == "V" and "float" in dtype.name:  # ml_dtypes' bfloat16 and kin
        return "f"
    return None


def _host_array(value, name):
    """A NumPy view or copy of a host argument (lists, NumPy, __array__, CPU DLPack)."""
    if isinstance(value, np.ndarray):
        return value
    try:
        if not hasattr(value, "__array__") and _dlpack_device(value) is not None:
            return np.from_dlpack(value)
        return np.asarray(value)
    except (ValueError, TypeError) as error:
        raise ValueError(f"{name}: not an array of numbers ({' '.join(str(error).split())})") from None


def _check_shape(name, shape, trailing, leading_any=False, what=None):
    """shape must be (n, *trailing) (or (..., *trailing) with leading_any)."""
    ok = len(shape) >= len(trailing) + (0 if leading_any else 1) and tuple(shape[len(shape) - len(trailing):]) == tuple(trailing)
    if not leading_any:
        ok = ok and len(shape) == len(trailing) + 1
    if not ok:
        wanted = what or "(" + ", ".join(["N"] + [str(t) for t in trailing]) + ")"
        raise ValueError(f"{name}: expected shape {wanted}, got {tuple(shape)}")


def convert(value, name, *, index=False, trailing=(3,), leading_any=False, what=None) -> Argument:
    """The argument `value` named `name` as the engine takes it: float32 coordinates (or
    uint32 indices with `index`), C order, shape (n, *trailing) (any leading shape with
    `leading_any`). Raises TypeError for a dtype that cannot be converted and ValueError
    for a wrong shape; indices are range-checked by the caller (it knows the count)."""
    if _is_torch(value):
        return _from_torch(value, name, index, trailing, leading_any, what)
    if _is_cupy(value):
        return _from_cupy(value, name, index, trailing, leading_any, what)
    if _is_jax(value):
        return _from_jax(value, name, index, trailing, leading_any, what)
    device = _dlpack_device(value)
    if device is not None and device[0] in (_DL_CUDA, _DL_CUDA_MANAGED) and not isinstance(value, np.ndarray):
        return _from_dlpack_cuda(value, name, index, trailing, leading_any, what, device[1])
    host = _host_array(value, name)
    kind = _numpy_kind(host.dtype)
    if kind is None or (index and kind != "i"):
        raise _type_error(name, "integer indices" if index else "real numbers", host.dtype)
    _check_shape(name, host.shape, trailing, leading_any, what)
    if index:
        converted = _indices_on_host(host, name)
    else:
        with np.errstate(over="ignore", invalid="ignore"):
            converted = np.ascontiguousarray(host, dtype=np.float32)
    return Argument(name, "numpy", Placement(None), tuple(host.shape),
                    host.dtype if kind == "f" else np.dtype(np.float64), host=converted)


def _indices_on_host(host, name):
    """int64 first, so that a wide index is range-checked instead of wrapping."""
    return np.ascontiguousarray(host, dtype=np.int64)


def _from_torch(value, name, index, trailing, leading_any, what):
    import torch

    dtype = value.dtype
    floating = dtype.is_floating_point
    integral = not floating and not dtype.is_complex and dtype != torch.bool
    if (index and not integral) or (not index and not (floating or integral)):
        raise _type_error(name, "integer indices" if index else "real numbers", dtype)
    _check_shape(name, tuple(value.shape), trailing, leading_any, what)
    value = value.detach()
    result_dtype = dtype if floating else torch.float32
    if value.device.type == "cuda":
        device = value.device.index if value.device.index is not None else torch.cuda.current_device()
        converted = value.to(torch.int64 if index else torch.float32).contiguous()
        stream = torch.cuda.current_stream(value.device).cuda_stream
        return Argument(name, "torch", Placement(device), tuple(value.shape), result_dtype,
                        array=converted, stream=stream)
    if value.device.type != "cpu":
        raise ValueError(f"{name}: tensors on {value.device} are not supported (CPU or CUDA)")
    if index:
        host = np.ascontiguousarray(value.to(torch.int64).numpy())
    else:
        host = np.ascontiguousarray(value.to(torch.float32).numpy())
    return Argument(name, "torch", Placement(None), tuple(value.shape), result_dtype, host=host)


def _from_cupy(value, name, index, trailing, leading_any, what):
    import cupy

    kind = _numpy_kind(value.dtype)
    if kind is None or (index and kind != "i"):
        raise _type_error(name, "integer indices" if index else "real numbers", value.dtype)
    _check_shape(name, tuple(value.shape), trailing, leading_any, what)
    with cupy.cuda.Device(value.device.id):
        converted = cupy.ascontiguousarray(value, dtype=cupy.int64 if index else cupy.float32)
        stream = cupy.cuda.get_current_stream().ptr
    return Argument(name, "cupy", Placement(value.device.id), tuple(value.shape),
                    value.dtype if kind == "f" else np.dtype(np.float32), array=converted, stream=stream)


def _from_jax(value, name, index, trailing, leading_any, what):
    import jax.numpy as jnp

    kind = _numpy_kind(value.dtype)
    if kind is None or (index and kind != "i"):
        raise _type_error(name, "integer indices" if index else "real numbers", value.dtype)
    _check_shape(name, tuple(value.shape), trailing, leading_any, what)
    device = next(iter(value.devices()))
    result_dtype = value.dtype if kind == "f" else jnp.float32
    if device.platform == "gpu":
        converted = value.astype(jnp.int64 if index else jnp.float32)
        return Argument(name, "jax", Placement(device.id), tuple(value.shape), result_dtype, array=converted)
    host = np.asarray(value)
    host = _indices_on_host(host, name) if index else np.ascontiguousarray(host, dtype=np.float32)
    return Argument(name, "jax", Placement(None), tuple(value.shape), result_dtype, host=host)


def _from_dlpack_cuda(value, name, index, trailing, leading_any, what, device):
    """Another producer of CUDA arrays: taken as it is when it already has the engine's
    dtype (float32, or uint32 indices) in C order; converted through its array API
    namespace when it has one."""
    shape, dtype = _dlpack_shape_and_dtype(value, name)
    _check_shape(name, shape, trailing, leading_any, what)
    wanted = "uint32" if index else "float32"
    if wanted not in str(dtype):
        namespace = getattr(value, "__array_namespace__", None)
        if namespace is None:
            raise TypeError(f"{name}: expected a {wanted} CUDA array (no array API to convert "
                            f"it with), got dtype {dtype}")
        xp = namespace()
        value = xp.astype(value, getattr(xp, wanted))
    return Argument(name, "dlpack", Placement(device), shape, dtype, array=value)


def _dlpack_shape_and_dtype(value, name):
    """(shape, dtype name) from the record of a fresh (unversioned) DLPack capsule, which
    goes back to its producer unconsumed."""
    from vortan import cuda_runtime

    try:
        capsule = value.__dlpack__()
        address = cuda_runtime._capsule_pointer(capsule, cuda_runtime._CAPSULE_NAME)
        tensor = cuda_runtime.DLManagedTensor.from_address(address).dl_tensor
        shape = tuple(int(tensor.shape[d]) for d in range(tensor.ndim))
        code, bits = tensor.dtype.code, tensor.dtype.bits
        contiguous = not tensor.strides or all(
            tensor.strides[d] == int(np.prod(shape[d + 1:], dtype=np.int64)) for d in range(len(shape)))
    except Exception as error:
        raise TypeError(f"{name}: cannot read the DLPack array ({' '.join(str(error).split())})") from None
    finally:
        capsule = None
    kinds = {0: "int", 1: "uint", 2: "float", 4: "bfloat"}
    if not contiguous:
        raise ValueError(f"{name}: a CUDA array of another framework must be C-contiguous")
    return shape, f"{kinds.get(code, 'type%d' % code)}{bits}"


def check_indices(argument: Argument, count: int):
    """Refuses an index outside [0, count) (ValueError naming the argument); returns the
    indices as uint32 where they live."""
    name = argument.name
    if argument.host is not None:
        faces = argument.host
        outside = (faces < 0) | (faces >= count)
        if outside.any():
            row = int(np.flatnonzero(outside.any(axis=1))[0])
            index = int(faces[row][outside[row]][0])
            raise ValueError(f"{name}: face {row} refers to vertex {index}, but there are {count} vertices")
        return faces.astype(np.uint32)
    array = argument.array
    if argument.kind == "dlpack":
        return array  # uint32 already; the engine checks the range before any work
    if argument.shape[0]:
        low, high = int(array.min()), int(array.max())
        if low < 0 or high >= count:
            raise ValueError(f"{name}: indices run from {low} to {high}, but there are {count} vertices")
    if argument.kind == "torch":
        import torch

        return array.to(torch.int32).view(torch.uint32)  # in range: the same bits
    return array.astype("uint32")


def check_finite(argument: Argument, what: str):
    """Refuses NaN and infinite coordinates of a host argument, naming the first one
    (device arrays are checked by the engine before anything is built)."""
    host = argument.host
    if host is None or host.size == 0:
        return
    rows = host.reshape(len(host), -1)
    bad = ~np.isfinite(rows).all(axis=1)
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{argument.name}: {int(bad.sum())} {what} have non-finite coordinates "
                         f"(NaN, infinite or beyond float32), the first is number {first}")


def same_placement(arguments):
    """Refuses arguments on different devices (the host counts as one), naming the first
    that differs."""
    first = arguments[0]
    for other in arguments[1:]:
        if other.placement != first.placement:
            raise ValueError(f"{other.name}: {other.placement.describe()}, {first.name} "
                             f"{first.placement.describe()}: put them on one device")


def result_as(argument: Argument, device_result, to_host: Callable, *, floating=True, shape=None):
    """A result of the engine (a CUDA DLPack array) as the kind of array `argument` was:
    on the host through `to_host` for host arguments, through DLPack on their device
    otherwise; in the argument's float dtype when `floating`."""
    kind = argument.kind
    if argument.on_device:
        if kind == "torch":
            import torch

            out = torch.from_dlpack(device_result)
            out = out.to(argument.dtype) if floating and out.dtype != argument.dtype else out
        elif kind == "cupy":
            import cupy

            out = cupy.from_dlpack(device_result)
            out = out.astype(argument.dtype, copy=False) if floating else out
        elif kind == "jax":
            import jax.dlpack
            import vortan_module

            # JAX reads on streams of its own: the result must be complete first.
            vortan_module._wait(device_result)
            out = jax.dlpack.from_dlpack(device_result)
            out = out.astype(argument.dtype) if floating else out
        else:
            out = device_result
        return out if shape is None else out.reshape(shape)
    host = to_host(device_result)
    return host_as(argument, host, floating=floating, shape=shape)


def host_as(argument: Argument, host: np.ndarray, *, floating=True, shape=None):
    """A NumPy result as the kind of host array `argument` was."""
    if shape is not None:
        host = host.reshape(shape)
    kind = argument.kind
    if kind == "torch":
        import torch

        out = torch.from_numpy(np.ascontiguousarray(host))
        return out.to(argument.dtype) if floating and out.dtype != argument.dtype else out
    if floating and host.dtype != argument.dtype:
        host = host.astype(np.dtype(argument.dtype) if kind != "jax" else np.float32)
    if kind == "jax":
        import jax.numpy as jnp

        return jnp.asarray(host, dtype=argument.dtype if floating else None)
    return host
