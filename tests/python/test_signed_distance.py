"""Closest points and signed distances through the Python module, on both executions of
the host target: against a double-precision brute force (numpy, here) on closed, open and
flipped meshes and a point cloud, the sign against the exact winding number (meshes) and
compute's inside and outside (the cloud), scales,
truncation, an empty engine and non-finite queries."""

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import closest_points_on_triangles, icosphere, sphere_points, triangle_winding_numbers


@pytest.fixture(params=["native", "emulated"])
def execution(request, monkeypatch, devices):
    if request.param == "emulated" and devices.name != "hostcuda":
        pytest.skip("the emulated kernels exist on the host target only")
    monkeypatch.setenv("VORTAN_HOST_EXECUTION", request.param)
    return request.param


def mixed_queries(vertices, faces, count, seed, scale=1.0):
    """Uniform in the padded box, near the surface (face points pushed off along random
    directions), exactly on vertices and face centres, and far away."""
    rng = np.random.default_rng(seed)
    triangles = vertices[faces].astype(np.float64)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    box = rng.uniform(lo - 0.3 * scale, hi + 0.3 * scale, (count, 3))
    weights = rng.dirichlet([1, 1, 1], count)
    picked = triangles[rng.integers(0, len(triangles), count)]
    near = np.einsum("ij,ijk->ik", weights, picked) + rng.normal(0, 0.02 * scale, (count, 3))
    on = np.concatenate([vertices[: count // 4], triangles[: count // 4].mean(axis=1)])
    far = rng.normal(0, 1, (8, 3)) * 40 * scale
    return np.concatenate([box, near, on, far]).astype(np.float32)


def reference(triangles, queries):
    """Per query: the double distance, the nearest triangle's distance list."""
    return [closest_points_on_triangles(triangles, q) for q in queries.astype(np.float64)]


def check_closest(devices, engine, triangles, queries, extent):
    distance, points, indices = engine.closest_point(devices.array(queries))
    distance, points, indices = (devices.numpy(a) for a in (distance, points, indices))
    assert distance.dtype == np.float32 and points.dtype == np.float32 and indices.dtype == np.int64
    assert distance.shape == (len(queries),) and points.shape == (len(queries), 3)
    for i, (on_each, each) in enumerate(reference(triangles, queries)):
        q = queries[i].astype(np.float64)
        tolerance = 1e-6 * max(extent, np.linalg.norm(q))
        nearest = each.min()
        assert abs(distance[i] - nearest) <= tolerance, i
        assert abs(each[indices[i]] - nearest) <= 2 * tolerance, i
        assert abs(np.linalg.norm(points[i] - q) - nearest) <= 2 * tolerance, i
    return distance


def flipped(faces):
    return faces[:, [0, 2, 1]].copy()


def open_sphere():
    """The icosphere below with a cap cut off (a hole whose rim is a boundary), and queries
    along the axis through the hole: w falls from about 1 inside to about 0 beyond it,
    crossing 1/2 near the hole, so some of them lie where the sign pass's coarse w leaves
    the side of 1/2 open and w at the caller's beta decides it."""
    vertices, faces = icosphere(3, radius=0.9, center=(0.05, -0.1, 0.02))
    faces = faces[vertices[faces].mean(axis=1)[:, 2] < 0.5]
    z = np.linspace(0.0, 1.2, 61)
    axis = np.stack([np.full_like(z, 0.05), np.full_like(z, -0.1), z], axis=1)
    return vertices, faces, axis


@pytest.mark.parametrize("shape", ["closed", "open", "flipped"])
@pytest.mark.parametrize("beta", [1.5, None, 4.0])
def test_meshes_against_double_and_the_sign_against_the_exact_winding_number(devices, execution,
                                                                              shape, beta):
    vertices, faces, axis = open_sphere()
    if shape != "open":
        vertices, faces = icosphere(3, radius=0.9, center=(0.05, -0.1, 0.02))
    if shape == "flipped":
        faces = flipped(faces)
    count = 120 if execution == "native" else 40
    queries = mixed_queries(vertices, faces, count, seed=3)
    rng = np.random.default_rng(4)  # also within a thousandth of the surface
    triangles = vertices[faces].astype(np.float64)
    touching = np.einsum("ij,ijk->ik", rng.dirichlet([1, 1, 1], count),
                         triangles[rng.integers(0, len(faces), count)])
    touching += rng.normal(0, 1e-3, (count, 3))
    queries = np.concatenate([queries, touching, axis]).astype(np.float32)
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    if beta is None:
        distance = check_closest(devices, engine, triangles, queries, 1.8)
    else:  # checked at the default beta already
        distance = devices.numpy(engine.closest_point(devices.array(queries))[0])
    keywords = {} if beta is None else {"beta": beta}
    signed = devices.numpy(engine.signed_distance(devices.array(queries), **keywords))
    np.testing.assert_array_equal(np.abs(signed), distance)
    # The sign is w's: against the exact winding number wherever it is not within the
    # approximation's reach of 1/2 (a few thousandths on this mesh, more at beta 1.5).
    w = triangle_winding_numbers(triangles, queries)
    decided = (np.abs(w - 0.5) > (5e-2 if beta == 1.5 else 1e-2)) & (distance > 0)
    assert decided.sum() > 0.8 * len(queries)
    np.testing.assert_array_equal((signed < 0)[decided], (w > 0.5)[decided])
    if shape == "open":  # the axis crosses 1/2 with values inside the sign pass's margin
        assert (decided & (np.abs(w - 0.5) < 0.1)).sum() >= 3
    if shape == "flipped":  # w is about -1 inside: everything is outside
        assert (signed >= 0).all()
    else:
        assert (signed < 0).sum() > len(queries) // 10


def test_point_cloud_distance_is_to_the_nearest_point(devices, execution):
    points, normals = sphere_points(700, radius=0.8, center=(0.1, 0.0, -0.05))
    rng = np.random.default_rng(5)
    queries = np.concatenate([rng.uniform(-1.2, 1.2, (80, 3)), points[:20]]).astype(np.float32)
    engine = VortanEngine(devices.array(points), devices.array(normals))
    distance, closest, indices = (devices.numpy(a) for a in engine.closest_point(devices.array(queries)))
    exact = np.linalg.norm(queries[:, None, :].astype(np.float64) - points[None].astype(np.float64), axis=2)
    np.testing.assert_allclose(distance, exact.min(axis=1), atol=2e-6)
    np.testing.assert_allclose(exact[np.arange(len(queries)), indices], exact.min(axis=1), atol=2e-6)
    np.testing.assert_array_equal(closest, points[indices])
    np.testing.assert_array_equal(indices[80:], np.arange(20))  # on a point: that point
    signed = devices.numpy(engine.signed_distance(devices.array(queries)))
    w = devices.numpy(engine.compute(devices.array(queries)))
    decided = (np.abs(w - 0.5) > 1e-2) & (distance > 0)
    np.testing.assert_array_equal((signed < 0)[decided], (w > 0.5)[decided])


@pytest.mark.parametrize("scale", [1e-20, 1e20])
def test_scales(devices, scale):
    vertices, faces = icosphere(2)
    queries = mixed_queries(vertices, faces, 40, seed=8)
    unit = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    scaled = VortanEngine(devices.array(vertices * scale), devices.array(faces, np.uint32))
    at_unit = devices.numpy(unit.signed_distance(devices.array(queries)))
    at_scale = devices.numpy(scaled.signed_distance(devices.array(queries * np.float32(scale))))
    # A power-of-two engine unit makes both the same computation, up to the inputs' rounding.
    np.testing.assert_allclose(at_scale / np.float32(scale), at_unit, rtol=1e-5, atol=1e-6)
    check_closest(devices, scaled, (vertices * scale)[faces], queries[:30] * np.float32(scale), 2 * scale)


def test_truncate_clamps_and_ties_go_to_the_lowest_index(devices):
    vertices, faces = icosphere(2)
    faces = np.concatenate([faces, faces])  # every triangle twice: the lower index wins
    queries = mixed_queries(vertices, faces, 60, seed=9)
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    full = devices.numpy(engine.signed_distance(devices.array(queries)))
    clamped = devices.numpy(engine.signed_distance(devices.array(queries), truncate=0.05))
    np.testing.assert_array_equal(clamped, np.sign(full) * np.minimum(np.abs(full), np.float32(0.05)))
    indices = devices.numpy(engine.closest_point(devices.array(queries))[2])
    assert (indices < len(faces) // 2).all()


def test_truncate_zero_keeps_the_sign_and_nan_or_negative_are_refused(devices, execution):
    vertices, faces = icosphere(2)
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    queries = devices.array([[0, 0, 0], [2, 0, 0], [0.3, 0.2, -0.1], [0, -1.5, 0.5]])
    signed = devices.numpy(engine.signed_distance(queries, truncate=0.0))
    np.testing.assert_array_equal(signed, 0.0)
    np.testing.assert_array_equal(np.signbit(signed), [True, False, True, False])  # -0 inside
    for truncate in (np.nan, -0.25, -np.inf):
        with pytest.raises(ValueError, match="truncate must be a distance >= 0"):
            engine.signed_distance(queries, truncate=truncate)


def test_empty_engine_and_non_finite_queries(devices, execution):
    queries = np.array([[0.0, 0.0, 0.0], [np.nan, 0, 0], [0, np.inf, 0], [2.0, 0, 0]], np.float32)
    empty = VortanEngine(devices.array(np.zeros((0, 3, 3), np.float32)))
    distance, points, indices = (devices.numpy(a) for a in empty.closest_point(devices.array(queries)))
    assert distance[0] == np.inf and distance[3] == np.inf and np.isnan(distance[1:3]).all()
    assert np.isnan(points).all() and (indices == -1).all()
    signed = devices.numpy(empty.signed_distance(devices.array(queries)))
    assert signed[0] == np.inf and np.isnan(signed[1:3]).all()
    vertices, faces = icosphere(1)
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    distance, points, indices = (devices.numpy(a) for a in engine.closest_point(devices.array(queries)))
    assert np.isnan(distance[1:3]).all() and np.isnan(points[1:3]).all() and (indices[1:3] == -1).all()
    assert np.isfinite(distance[[0, 3]]).all() and (indices[[0, 3]] >= 0).all()
    signed = devices.numpy(engine.signed_distance(devices.array(queries)))
    assert signed[0] < 0 < signed[3] and np.isnan(signed[1:3]).all()
