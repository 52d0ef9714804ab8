"""Winding numbers as differentiable PyTorch operations.

`point_cloud_winding_number` and `mesh_winding_number` build an engine over their sources,
evaluate the winding numbers at the queries through the tree and return them as a (Q,)
tensor whose backward reaches every floating input: the queries through the field's
gradient (`VortanEngine.gradient`), the sources through the vector-Jacobian products
(`VortanEngine.grad_scaled_normals` and `VortanEngine.grad_points`). The backward pass
uses the forward's beta and epsilon and the forward's engine.

Tensors on a CUDA device are handed over through DLPack, and the work runs on PyTorch's
current stream of that device. CPU tensors are accepted on the host build of the library
(which runs on the CPU through its `hostcuda` companion module); there they are copied in
and out. Inputs of any floating type are evaluated in float32; gradients come back in
each input's own type.

PyTorch is an optional dependency: importing this module requires it.
"""

import atexit
import weakref

import torch

import vortan_module

__all__ = ["point_cloud_winding_number", "mesh_winding_number"]


class _State:
    """What a forward pass keeps for its backward: the engine and how to reach it."""

    __slots__ = ("values", "__weakref__")

    def __init__(self, *values):
        self.values = values


# A graph still alive when the interpreter exits (a result kept in a global) would keep its
# engine past the extension module's teardown, which then reports it as leaked: the states
# of the graphs alive at exit let go of their engines first.
_live_states = weakref.WeakSet()


@atexit.register
def _release_engines():
    for state in list(_live_states):
        state.values = None


def _keep(ctx, *values):
    ctx.state = _State(*values)
    _live_states.add(ctx.state)


def _hostcuda():
    try:
        import hostcuda
    except ImportError:
        return None
    return hostcuda


class _Exchange:
    """How tensors on one device reach the engine and its results come back."""

    def __init__(self, device):
        self.device = device
        if device.type == "cuda":
            self.host = None
            self.stream = torch.cuda.current_stream(device).cuda_stream
        else:
            self.host = _hostcuda()
            if self.host is None:
                raise ValueError(
                    f"tensors on {device} need the host build of vortan (with its hostcuda "
                    "module); this build evaluates CUDA tensors only"
                )
            self.stream = 0

    def to_engine(self, tensor):
        tensor = tensor.detach().to(torch.float32).contiguous()
        if self.host is None:
            return tensor
        return self.host.to_device(tensor.numpy())

    def indices_to_engine(self, tensor):
        # Checked here: indices wider than 32 bits would otherwise wrap to valid ones.
        tensor = tensor.detach().to(torch.int64)
        if self.host is None:
            return tensor.to(torch.int32).contiguous().view(torch.uint32)
        return self.host.to_device(tensor.contiguous().numpy().astype("uint32"))

    def from_engine(self, array, like):
        if self.host is None:
            result = torch.from_dlpack(array)
        else:
            result = torch.from_numpy(self.host.to_host(array))
        return result.to(device=like.device, dtype=like.dtype)


def _device_of(*tensors):
    device = tensors[0].device
    for tensor in tensors[1:]:
        if tensor.device != device:
            raise ValueError(
                f"all tensors must be on one device; got {device} and {tensor.device}"
            )
    return device


def _check_shape(tensor, name, shape):
    if tensor.dim() != len(shape) or any(
        want is not None and got != want for got, want in zip(tensor.shape, shape)
    ):
        wanted = "(" + ", ".join("N" if want is None else str(want) for want in shape) + ")"
        raise ValueError(f"{name} must have shape {wanted}, got {tuple(tensor.shape)}")


def _parameter(value):
    return -1.0 if value is None else float(value)


def _query_gradient(engine, exchange, grad_output, queries, queries_in, beta, epsilon):
    """g_q * grad w(q) for every query."""
    field = engine.gradient(queries_in, beta=beta, epsilon=epsilon, stream=exchange.stream)
    return grad_output[:, None].to(queries.dtype) * exchange.from_engine(field, queries)


class _PointCloudWindingNumber(torch.autograd.Function):
    @staticmethod
    def forward(ctx, points, normals, queries, beta, epsilon):
        exchange = _Exchange(_device_of(points, normals, queries))
        engine = vortan_module.VortanEngine(
            exchange.to_engine(points), exchange.to_engine(normals)
        )
        queries_in = exchange.to_engine(queries)
        w = engine.compute(queries_in, beta=beta, epsilon=epsilon, stream=exchange.stream)
        _keep(ctx, engine, exchange, queries_in, beta, epsilon)
        ctx.save_for_backward(points, normals, queries)
        return exchange.from_engine(w, queries)

    @staticmethod
    def backward(ctx, grad_output):
        engine, exchange, queries_in, beta, epsilon = ctx.state.values
        points, normals, queries = ctx.saved_tensors
        needs_points, needs_normals, needs_queries = ctx.needs_input_grad[:3]
        grad_points = grad_normals = grad_queries = None
        if needs_points or needs_normals:
            g = exchange.to_engine(grad_output)
            if needs_points:
                grad_points = exchange.from_engine(
                    engine.grad_points(g, queries_in, beta=beta, epsilon=epsilon,
                                       stream=exchange.stream),
                    points,
                )
            if needs_normals:
                grad_normals = exchange.from_engine(
                    engine.grad_scaled_normals(g, queries_in, beta=beta, epsilon=epsilon,
                                               stream=exchange.stream),
                    normals,
                )
        if needs_queries:
            grad_queries = _query_gradient(
                engine, exchange, grad_output, queries, queries_in, beta, epsilon
            )
        return grad_points, grad_normals, grad_queries, None, None


class _MeshWindingNumber(torch.autograd.Function):
    @staticmethod
    def forward(ctx, vertices, faces, queries, beta):
        exchange = _Exchange(_device_of(vertices, faces, queries))
        engine = vortan_module.VortanEngine(
            exchange.to_engine(vertices), exchange.indices_to_engine(faces)
        )
        queries_in = exchange.to_engine(queries)
        w = engine.compute(queries_in, beta=beta, stream=exchange.stream)
        _keep(ctx, engine, exchange, queries_in, beta)
        ctx.save_for_backward(vertices, queries)
        return exchange.from_engine(w, queries)

    @staticmethod
    def backward(ctx, grad_output):
        engine, exchange, queries_in, beta = ctx.state.values
        vertices, queries = ctx.saved_tensors
        needs_vertices, _, needs_queries = ctx.needs_input_grad[:3]
        grad_vertices = grad_queries = None
        if needs_vertices:
            grad_vertices = exchange.from_engine(
                engine.grad_points(exchange.to_engine(grad_output), queries_in, beta=beta,
                                   stream=exchange.stream),
                vertices,
            )
        if needs_queries:
            grad_queries = _query_gradient(
                engine, exchange, grad_output, queries, queries_in, beta, -1.0
            )
        return grad_vertices, None, grad_queries, None


def point_cloud_winding_number(points, normals, queries, beta=None, epsilon=None):
    """Winding numbers at `queries` of an oriented point cloud, differentiable.

    Args:
        points: (N, 3) floating tensor of point positions.
        normals: (N, 3) floating tensor of scaled normals (direction the outward
            orientation, length the area each point represents).
        queries: (Q, 3) floating tensor of query points, on the same device.
        beta: accuracy of the tree approximation (None: each operation's default:
            2.0 for the values, 3.0 for the queries' gradient, 2.5 for the sources').
        epsilon: regularisation scale of the points (None: the default, 1/250).

    Returns:
        (Q,) tensor of winding numbers in the queries' dtype; its backward gives
        gradients for points, normals and queries.
    """
    _check_shape(points, "points", (None, 3))
    _check_shape(normals, "normals", (points.shape[0], 3))
    _check_shape(queries, "queries", (None, 3))
    return _PointCloudWindingNumber.apply(
        points, normals, queries, _parameter(beta), _parameter(epsilon)
    )


def mesh_winding_number(vertices, faces, queries, beta=None):
    """Winding numbers at `queries` of an indexed triangle mesh, differentiable.

    Args:
        vertices: (M, 3) floating tensor of vertex positions.
        faces: (N, 3) integer tensor of vertex indices, counter-clockwise seen from
            the front.
        queries: (Q, 3) floating tensor of query points, on the same device.
        beta: accuracy of the tree approximation (None: the engine's default, 2.3).

    Returns:
        (Q,) tensor of winding numbers in the queries' dtype; its backward gives
        gradients for vertices (per vertex) and queries.
    """
    _check_shape(vertices, "vertices", (None, 3))
    _check_shape(faces, "faces", (None, 3))
    _check_shape(queries, "queries", (None, 3))
    if faces.dtype.is_floating_point or faces.dtype.is_complex or faces.dtype == torch.bool:
        raise ValueError(f"faces must be an integer tensor, got {faces.dtype}")
    if faces.numel() and (int(faces.min()) < 0 or int(faces.max()) >= vertices.shape[0]):
        raise ValueError(
            f"faces must index the {vertices.shape[0]} vertices: found indices from "
            f"{int(faces.min())} to {int(faces.max())}"
        )
    return _MeshWindingNumber.apply(vertices, faces, queries, _parameter(beta))
