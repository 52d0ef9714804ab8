"""vortan.torch: the winding numbers as differentiable PyTorch operations. Forward values
and every backward path against double-precision references: the queries' gradient against
central differences of the exact field, the sources' against dense Jacobians of it."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
vortan_torch = pytest.importorskip("vortan.torch")

from shapes import (
    icosphere,
    point_contributions,
    point_dipole_matrix,
    point_winding_numbers,
    sphere_points,
    triangle_winding_numbers,
)


def tensor_device():
    try:
        import hostcuda  # noqa: F401
    except ImportError:
        if not torch.cuda.is_available():
            pytest.skip("needs a GPU, or the host build of vortan")
        return "cuda"
    return "cpu"


def clear_queries(count, seed):
    q = np.random.default_rng(seed).uniform(-1.4, 1.4, size=(4 * count, 3))
    return q[np.abs(np.linalg.norm(q, axis=1) - 1.0) >= 0.15][:count]


def central_jacobian(field, x, step=1e-6):
    """d field(x) / d x for field: (shape of x) -> (Q,), as (Q,) + x.shape."""
    x = np.asarray(x, np.float64)
    columns = []
    for index in np.ndindex(x.shape):
        hi, lo = x.copy(), x.copy()
        hi[index] += step
        lo[index] -= step
        columns.append((field(hi) - field(lo)) / (2.0 * step))
    return np.stack(columns, axis=-1).reshape(-1, *x.shape)


def test_point_cloud_forward_and_every_gradient():
    device = tensor_device()
    points, normals = sphere_points(60)
    keep = points[:, 2] > -0.3  # an open cap: its field has a gradient everywhere
    points, normals = points[keep].astype(np.float64), normals[keep].astype(np.float64)
    queries = clear_queries(25, seed=1)
    weights = np.random.default_rng(2).normal(size=len(queries))
    epsilon = 0.004

    p = torch.tensor(points, dtype=torch.float32, device=device, requires_grad=True)
    n = torch.tensor(normals, dtype=torch.float32, device=device, requires_grad=True)
    q = torch.tensor(queries, dtype=torch.float64, device=device, requires_grad=True)
    # beta = inf: the exact terms throughout, so that float rounding is the only error.
    w = vortan_torch.point_cloud_winding_number(p, n, q, beta=float("inf"), epsilon=epsilon)
    assert w.shape == (len(queries),) and w.dtype == torch.float64
    field = lambda qs: point_winding_numbers(points, normals, qs, epsilon)  # noqa: E731
    np.testing.assert_allclose(w.detach().cpu().numpy(), field(queries), atol=1e-5)

    w.backward(torch.tensor(weights, device=device))
    assert q.grad.dtype == torch.float64
    per_query = np.stack(
        [central_jacobian(lambda x: field(x[None])[:1], queries[i])[0] for i in range(len(queries))]
    )
    np.testing.assert_allclose(
        q.grad.cpu().numpy(), weights[:, None] * per_query, atol=1e-4 * np.abs(per_query).max()
    )
    for tensor, source, jacobian in (
        (p, points, central_jacobian(lambda x: point_winding_numbers(x, normals, queries, epsilon), points)),
        (n, normals, central_jacobian(lambda x: point_winding_numbers(points, x, queries, epsilon), normals)),
    ):
        expected = np.tensordot(weights, jacobian, axes=1)
        np.testing.assert_allclose(
            tensor.grad.cpu().numpy(), expected, atol=1e-4 * np.abs(expected).max()
        )


def test_mesh_forward_and_every_gradient():
    device = tensor_device()
    vertices, faces = icosphere(1)
    faces = faces[vertices[faces][:, :, 2].mean(axis=1) > -0.3]  # an open cap
    queries = clear_queries(20, seed=3)
    weights = np.random.default_rng(4).normal(size=len(queries))
    v = torch.tensor(vertices, device=device, requires_grad=True)
    f = torch.tensor(faces.astype(np.int64), device=device)
    q = torch.tensor(queries, dtype=torch.float32, device=device, requires_grad=True)
    w = vortan_torch.mesh_winding_number(v, f, q, beta=float("inf"))
    field = lambda qs: triangle_winding_numbers(vertices[faces], qs)  # noqa: E731
    np.testing.assert_allclose(w.detach().cpu().numpy(), field(queries), atol=1e-5)
    w.backward(torch.tensor(weights, dtype=torch.float32, device=device))
    per_query = np.stack(
        [central_jacobian(lambda x: field(x[None])[:1], queries[i])[0] for i in range(len(queries))]
    )
    np.testing.assert_allclose(
        q.grad.cpu().numpy(), weights[:, None] * per_query, atol=1e-4 * np.abs(per_query).max()
    )
    jacobian = central_jacobian(
        lambda x: triangle_winding_numbers(x[faces], queries), vertices.astype(np.float64)
    )
    expected = np.tensordot(weights, jacobian, axes=1)
    np.testing.assert_allclose(v.grad.cpu().numpy(), expected, atol=1e-4 * np.abs(expected).max())


def test_default_beta_and_refusals():
    device = tensor_device()
    points, normals = sphere_points(3000)
    keep = points[:, 2] > -0.5
    queries = clear_queries(80, seed=5)
    p = torch.tensor(points[keep], device=device)
    n = torch.tensor(normals[keep], device=device)
    q = torch.tensor(queries, dtype=torch.float32, device=device, requires_grad=True)
    vortan_torch.point_cloud_winding_number(p, n, q).sum().backward()
    field = lambda qs: point_winding_numbers(points[keep], normals[keep], qs, 0.004)  # noqa: E731
    per_query = np.stack(
        [central_jacobian(lambda x: field(x[None])[:1], queries[i], 1e-5)[0] for i in range(len(queries))]
    )
    error = np.linalg.norm(q.grad.cpu().numpy() - per_query, axis=1).max()
    assert error <= 1e-2 * np.linalg.norm(per_query, axis=1).max()

    with pytest.raises(ValueError, match="shape"):
        vortan_torch.point_cloud_winding_number(p, n[:-1], q)
    with pytest.raises(ValueError, match="integer"):
        vortan_torch.mesh_winding_number(p, p, q)
    with pytest.raises(ValueError, match="index"):
        vortan_torch.mesh_winding_number(p, torch.tensor([[0, 1, len(p)]], device=device), q)


def test_point_cloud_backward_within_one_percent_from_one_spacing():
    """Plain dipoles (epsilon 0) of an open 6000-point cloud, queries from one mean spacing
    off it on: the gradients of the summed field in the queries, normals and points within
    1e-2 of their largest at the default beta."""
    device = tensor_device()
    points, normals = sphere_points(6000)
    keep = points[:, 2] > -0.6
    points, normals = points[keep], normals[keep]
    spacing = np.sqrt(4.0 * np.pi / 6000)
    rng = np.random.default_rng(12)
    directions = rng.normal(size=(150, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    sides = np.where(rng.random(150) < 0.5, -1.0, 1.0)
    near = directions * (1.0 + sides * spacing * rng.uniform(1.0, 2.0, 150))[:, None]
    box = rng.uniform(-1.3, 1.3, (1000, 3))
    box = box[np.abs(np.linalg.norm(box, axis=1) - 1.0) >= spacing][:150]
    queries = np.concatenate([near, box]).astype(np.float32)
    p = torch.tensor(points, device=device, requires_grad=True)
    n = torch.tensor(normals, device=device, requires_grad=True)
    q = torch.tensor(queries, device=device, requires_grad=True)
    vortan_torch.point_cloud_winding_number(p, n, q, epsilon=0.0).sum().backward()

    p64, n64, q64 = (np.asarray(x, np.float64) for x in (points, normals, queries))
    step = 1e-3 * spacing

    def along(x, k, h):
        moved = x.copy()
        moved[:, k] += h
        return moved

    # Each query's value depends on that query alone, each column on its own point: one
    # coordinate of all of them moves at once.
    by_queries = np.stack([(point_contributions(p64, n64, along(q64, k, step), 0.0).sum(axis=1)
                            - point_contributions(p64, n64, along(q64, k, -step), 0.0).sum(axis=1))
                           / (2.0 * step) for k in range(3)], axis=1)
    by_normals = point_dipole_matrix(p64, q64, 0.0).sum(axis=0)
    by_points = np.stack([(point_contributions(along(p64, k, step), n64, q64, 0.0).sum(axis=0)
                           - point_contributions(along(p64, k, -step), n64, q64, 0.0).sum(axis=0))
                          / (2.0 * step) for k in range(3)], axis=1)
    for name, got, expected in (("queries", q.grad, by_queries), ("normals", n.grad, by_normals),
                                ("points", p.grad, by_points)):
        error = np.abs(got.cpu().numpy() - expected).max() / np.abs(expected).max()
        assert error <= 1e-2, (name, error)
