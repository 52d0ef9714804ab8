"""Vector-Jacobian products with respect to the sources (grad_scaled_normals, grad_points
and their brute-force forms) against dense Jacobians of the double-precision field:
central differences of each source's own contribution, one coordinate at a time."""

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, point_contributions, sphere_points, triangle_contributions


def vjp_by_differences(contributions, sources, grad, step):
    """sum_q grad[q] dw(q)/d(sources[i, ...]) for every source entry, by central differences:
    every source moves at once along one coordinate, as each column of the (Q, N)
    contributions depends on its own source only."""
    sources = np.asarray(sources, np.float64)
    out = np.zeros_like(sources)
    flat = sources.reshape(len(sources), -1)
    for k in range(flat.shape[1]):
        up, down = flat.copy(), flat.copy()
        up[:, k] += step
        down[:, k] -= step
        difference = contributions(up.reshape(sources.shape)) - contributions(
            down.reshape(sources.shape)
        )
        out.reshape(len(sources), -1)[:, k] = grad @ difference / (2.0 * step)
    return out


def shell_queries(count, seed, inner, outer, center=(0.0, 0.0, 0.0)):
    """Queries between two radii, away from a surface between them."""
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(count, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    radii = np.where(rng.random(count) < 0.5, rng.uniform(0.0, inner, count),
                     rng.uniform(outer, 1.8, count))
    return (directions * radii[:, None] + np.asarray(center)).astype(np.float32)


def occupancy_gradient(w, queries, center, radius):
    """dL/dw of the occupancy loss L = sum (w - [inside])^2, the kind of gradient an
    optimisation through the field hands back (white noise is not one: its charges have
    no smooth moments, and the products' truncation shows far more)."""
    inside = np.linalg.norm(queries - np.asarray(center), axis=1) < radius
    return (2.0 * (w - inside)).astype(np.float32)


def relative_error(got, expected, magnitude=None):
    """Largest deviation relative to the largest entry (or to `magnitude`)."""
    if magnitude is None:
        magnitude = np.max(np.abs(expected))
    return np.max(np.abs(np.asarray(got, np.float64) - expected)) / magnitude


@pytest.fixture(scope="module")
def cloud():
    points, normals = sphere_points(600, radius=0.8, center=(0.05, -0.02, 0.03))
    queries = shell_queries(700, seed=3, inner=0.6, outer=1.0, center=(0.05, -0.02, 0.03))
    w = point_contributions(points.astype(np.float64), normals.astype(np.float64),
                            queries.astype(np.float64), 0.004).sum(axis=1)
    grad = occupancy_gradient(w, queries, (0.05, -0.02, 0.03), 0.8)
    return points, normals, queries, grad


def point_references(points, normals, queries, grad, epsilon=0.004):
    q = queries.astype(np.float64)
    p = points.astype(np.float64)
    n = normals.astype(np.float64)
    g = grad.astype(np.float64)
    by_normals = vjp_by_differences(lambda x: point_contributions(p, x, q, epsilon), n, g, 1e-7)
    by_points = vjp_by_differences(lambda x: point_contributions(x, n, q, epsilon), p, g, 1e-6)
    return by_normals, by_points


@pytest.mark.parametrize("scale", [1.0, 1e-3, 1e3])
def test_point_cloud_products_match_dense_jacobians(devices, cloud, scale):
    points, normals, queries, grad = cloud
    by_normals, by_points = point_references(points, normals, queries, grad)
    # The caller's units: positions times s, areas times s^2; d/dn scales as 1/s^2, d/dp as 1/s.
    p = (points * np.float32(scale)).astype(np.float32)
    n = (normals * np.float32(scale * scale)).astype(np.float32)
    q = (queries * np.float32(scale)).astype(np.float32)
    engine = VortanEngine(devices.array(p), devices.array(n))
    args = (devices.array(grad), devices.array(q))
    eps = 0.004 * scale
    for beta, bound in ((-1.0, 1e-2), (4.0, 1e-3)):
        got = devices.numpy(engine.grad_scaled_normals(*args, beta=beta, epsilon=eps))
        assert got.shape == points.shape and got.dtype == np.float32
        assert relative_error(got * scale**2, by_normals) <= bound
        got = devices.numpy(engine.grad_points(*args, beta=beta, epsilon=eps))
        assert got.shape == points.shape
        assert relative_error(got * scale, by_points) <= bound
    exact = devices.numpy(engine.grad_scaled_normals_brute_force(*args, epsilon=eps))
    assert relative_error(exact * scale**2, by_normals) <= 2e-5
    exact = devices.numpy(engine.grad_points_brute_force(*args, epsilon=eps))
    assert relative_error(exact * scale, by_points) <= 2e-5


def test_point_products_near_the_points_follow_the_regularisation(devices):
    """Queries within 2 epsilon of the points: the damped kernel's derivatives."""
    points, normals = sphere_points(200, radius=0.8)
    rng = np.random.default_rng(8)
    offsets = rng.normal(size=(200, 3))
    offsets *= (rng.uniform(0.0025, 0.007, 200) / np.linalg.norm(offsets, axis=1))[:, None]
    queries = (points + offsets).astype(np.float32)
    grad = rng.normal(size=200).astype(np.float32)
    by_normals, by_points = point_references(points, normals, queries, grad)
    engine = VortanEngine(devices.array(points), devices.array(normals))
    args = (devices.array(grad), devices.array(queries))
    assert relative_error(devices.numpy(engine.grad_scaled_normals(*args)), by_normals) <= 1e-2
    assert relative_error(devices.numpy(engine.grad_points(*args)), by_points) <= 1e-2
    assert relative_error(devices.numpy(engine.grad_points_brute_force(*args)), by_points) <= 1e-4


@pytest.fixture(scope="module")
def meshes():
    vertices, faces = icosphere(2, radius=0.8, center=(0.05, -0.02, 0.03))
    # An open mesh: the sphere without its upper cap.
    centroids = vertices[faces].mean(axis=1)
    open_faces = faces[centroids[:, 2] < 0.5]
    queries = shell_queries(500, seed=5, inner=0.6, outer=1.0, center=(0.05, -0.02, 0.03))
    w = triangle_contributions(vertices[faces].astype(np.float64),
                               queries.astype(np.float64)).sum(axis=1)
    grad = occupancy_gradient(w, queries, (0.05, -0.02, 0.03), 0.8)
    return vertices, faces, open_faces, queries, grad


@pytest.mark.parametrize("mesh", ["closed", "open", "soup"])
@pytest.mark.parametrize("scale", [1.0, 1e-3, 1e3])
def test_triangle_products_match_dense_jacobians(devices, meshes, mesh, scale):
    vertices, faces, open_faces, queries, grad = meshes
    faces = open_faces if mesh == "open" else faces
    triangles = vertices[faces].astype(np.float64)
    q = queries.astype(np.float64)
    per_triangle = vjp_by_differences(
        lambda t: triangle_contributions(t, q), triangles, grad.astype(np.float64), 1e-6
    )
    # A closed mesh's field away from it is 0 or 1 whatever its vertices: its vertex
    # products vanish, up to the rounding of the triangles' terms that cancel in them.
    magnitude = np.max(np.abs(per_triangle)) if mesh == "closed" else None
    if mesh == "soup":
        expected = per_triangle
        engine = VortanEngine(devices.array(vertices[faces] * np.float32(scale)))
    else:
        expected = np.zeros(vertices.shape)
        np.add.at(expected, faces.reshape(-1), per_triangle.reshape(-1, 3))
        engine = VortanEngine(
            devices.array(vertices * np.float32(scale)), devices.array(faces, np.uint32)
        )
    args = (devices.array(grad), devices.array(queries * np.float32(scale)))
    for beta, bound in ((-1.0, 1e-2), (4.0, 1e-3)):
        got = devices.numpy(engine.grad_points(*args, beta=beta))
        assert got.shape == expected.shape and got.dtype == np.float32
        assert relative_error(got * scale, expected, magnitude) <= bound
    exact = devices.numpy(engine.grad_points_brute_force(*args))
    assert relative_error(exact * scale, expected, magnitude) <= 2e-5


def test_products_on_the_fallback_instruction_set(devices, cloud, meshes, monkeypatch):
    """The native walk of processors without AVX2 (forced; the other executions ignore it)
    against the same dense Jacobians: a point cloud's two products and an open mesh's."""
    monkeypatch.setenv("VORTAN_SIMD_LEVEL", "sse2")
    points, normals, queries, grad = cloud
    by_normals, by_points = point_references(points, normals, queries, grad)
    engine = VortanEngine(devices.array(points), devices.array(normals))
    args = (devices.array(grad), devices.array(queries))
    got = devices.numpy(engine.grad_scaled_normals(*args, epsilon=0.004))
    assert relative_error(got, by_normals) <= 1e-2
    assert relative_error(devices.numpy(engine.grad_points(*args, epsilon=0.004)), by_points) <= 1e-2
    vertices, _, open_faces, queries, grad = meshes
    per_triangle = vjp_by_differences(
        lambda t: triangle_contributions(t, queries.astype(np.float64)),
        vertices[open_faces].astype(np.float64), grad.astype(np.float64), 1e-6)
    expected = np.zeros(vertices.shape)
    np.add.at(expected, open_faces.reshape(-1), per_triangle.reshape(-1, 3))
    engine = VortanEngine(devices.array(vertices), devices.array(open_faces, np.uint32))
    got = devices.numpy(engine.grad_points(devices.array(grad), devices.array(queries)))
    assert relative_error(got, expected) <= 1e-2


def test_products_refuse_bad_arguments_before_any_work(devices, two_devices):
    points, normals = sphere_points(100)
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    vertices, faces = icosphere(1)
    mesh = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    queries = devices.array(np.zeros((7, 3)))
    for engine in (cloud, mesh):
        for product in (engine.grad_points, engine.grad_points_brute_force):
            with pytest.raises(ValueError, match="one value per query: it has 5 for 7 queries"):
                product(devices.array(np.ones(5)), queries)
            with pytest.raises(RuntimeError, match="grad_output must reside on the same CUDA device"):
                product(devices.array(np.ones(7), device=1), queries)
    for product in (mesh.grad_scaled_normals, mesh.grad_scaled_normals_brute_force):
        with pytest.raises(
            RuntimeError, match=r"^Normals are not explicitly stored for triangle based geometry\.$"
        ):
            product(devices.array(np.ones(7)), queries)
    with pytest.raises(ValueError, match="one value per query"):
        cloud.grad_scaled_normals(devices.array(np.ones(8)), queries)


def test_products_without_queries_or_sources(devices):
    points, normals = sphere_points(50)
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    none = (devices.array(np.zeros(0)), devices.array(np.zeros((0, 3))))
    np.testing.assert_array_equal(devices.numpy(cloud.grad_scaled_normals(*none)), np.zeros((50, 3)))
    np.testing.assert_array_equal(devices.numpy(cloud.grad_points(*none)), np.zeros((50, 3)))
    empty = VortanEngine(devices.array(np.zeros((0, 3, 3))))
    some = (devices.array(np.ones(4)), devices.array(np.ones((4, 3))))
    assert devices.numpy(empty.grad_points(*some)).shape == (0, 3, 3)
    no_faces = VortanEngine(devices.array(np.ones((5, 3))), devices.array(np.zeros((0, 3)), np.uint32))
    np.testing.assert_array_equal(devices.numpy(no_faces.grad_points(*some)), np.zeros((5, 3)))


def test_products_ignore_non_finite_queries_and_not_the_thread_count(devices, cloud, monkeypatch):
    points, normals, queries, grad = cloud
    engine = VortanEngine(devices.array(points), devices.array(normals))
    args = (devices.array(grad), devices.array(queries))
    results = {}
    for threads in ("1", "3"):
        monkeypatch.setenv("VORTAN_NUM_THREADS", threads)
        results[threads] = [devices.numpy(engine.grad_scaled_normals(*args)),
                            devices.numpy(engine.grad_points(*args))]
    for one, three in zip(results["1"], results["3"]):
        np.testing.assert_array_equal(one, three)
    # A query with a NaN or infinite coordinate has a NaN winding number and takes no part.
    spoiled = np.concatenate([queries, [[np.nan, 0, 0], [0, np.inf, 0]]]).astype(np.float32)
    more = (devices.array(np.concatenate([grad, [1.0, -2.0]])), devices.array(spoiled))
    np.testing.assert_array_equal(devices.numpy(engine.grad_scaled_normals(*more)), results["3"][0])
    np.testing.assert_array_equal(devices.numpy(engine.grad_points(*more)), results["3"][1])
    exact = devices.numpy(engine.grad_points_brute_force(*args))
    np.testing.assert_array_equal(devices.numpy(engine.grad_points_brute_force(*more)), exact)


def near_and_far_queries(count, spacing, seed):
    """Queries from one to two mean spacings off the unit sphere (half of them) and uniform
    in [-1.3, 1.3]^3 at least one spacing off it."""
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(count // 2, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    sides = np.where(rng.random(count // 2) < 0.5, -1.0, 1.0)
    near = directions * (1.0 + sides * spacing * rng.uniform(1.0, 2.0, count // 2))[:, None]
    box = rng.uniform(-1.3, 1.3, (8 * count, 3))
    box = box[np.abs(np.linalg.norm(box, axis=1) - 1.0) >= spacing][: count - len(near)]
    return np.concatenate([near, box]).astype(np.float32)


@pytest.mark.parametrize("epsilon", [0.0, 0.004])
def test_point_products_within_one_percent_from_one_spacing(devices, epsilon):
    """An open cloud of 6000 points with plain (epsilon 0) or regularised dipoles, queries one
    mean spacing off it and beyond: both products within 1e-2 of their largest at the
    default beta."""
    points, normals = sphere_points(6000)
    keep = points[:, 2] > -0.6
    points, normals = points[keep], normals[keep]
    queries = near_and_far_queries(400, np.sqrt(4.0 * np.pi / 6000), seed=8)
    w = point_contributions(points.astype(np.float64), normals.astype(np.float64),
                            queries.astype(np.float64), epsilon).sum(axis=1)
    grad = occupancy_gradient(w, queries, (0.0, 0.0, 0.0), 1.0)
    by_normals, by_points = point_references(points, normals, queries, grad, epsilon)
    engine = VortanEngine(devices.array(points), devices.array(normals))
    args = (devices.array(grad), devices.array(queries))
    got = devices.numpy(engine.grad_scaled_normals(*args, epsilon=epsilon))
    assert relative_error(got, by_normals) <= 1e-2
    got = devices.numpy(engine.grad_points(*args, epsilon=epsilon))
    assert relative_error(got, by_points) <= 1e-2
