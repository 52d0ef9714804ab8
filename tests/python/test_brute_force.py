"""Exact queries against double-precision references. What every query shares (results'
lifetime and device, streams) is in test_query_results.py."""

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, point_winding_numbers, sphere_points, triangle_winding_numbers


def query_points(count, seed, low=-1.6, high=1.6):
    return np.random.default_rng(seed).uniform(low, high, size=(count, 3)).astype(np.float32)


@pytest.fixture(scope="module")
def sphere_mesh():
    vertices, faces = icosphere(2, radius=0.9, center=(0.05, -0.1, 0.02))
    return vertices, faces


def test_closed_mesh_matches_the_reference(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    # 300 queries: more than one block of them, the last one partial.
    queries = np.vstack([query_points(297, seed=1), vertices[:2], [[0.05, -0.1, 0.02]]])
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    result = engine.brute_force(devices.array(queries))
    got = devices.numpy(result)
    assert got.dtype == np.float32 and got.shape == (300,)
    expected = triangle_winding_numbers(vertices[faces], queries)
    np.testing.assert_allclose(got, expected, atol=2e-5)
    # A query on a vertex sees the rest of the surface: a little less than half of the
    # sphere around it. The centre is inside.
    assert np.all((got[297:299] > 0.4) & (got[297:299] < 0.5))
    assert got[-1] == pytest.approx(1.0, abs=1e-5)
    inside = np.linalg.norm(queries - [0.05, -0.1, 0.02], axis=1) < 0.8
    outside = np.linalg.norm(queries - [0.05, -0.1, 0.02], axis=1) > 1.0
    np.testing.assert_allclose(got[inside], 1.0, atol=2e-3)
    np.testing.assert_allclose(got[outside], 0.0, atol=2e-3)


def test_point_cloud_matches_the_reference(devices):
    points, normals = sphere_points(700, radius=0.8)
    # Far queries, queries within 2 epsilon of a point, and a query exactly on a point.
    rng = np.random.default_rng(2)
    near = points[:20] + rng.normal(scale=0.003, size=(20, 3)).astype(np.float32)
    queries = np.vstack([query_points(100, seed=3), near, points[20:21]]).astype(np.float32)
    engine = VortanEngine(devices.array(points), devices.array(normals))
    device_queries = devices.array(queries)
    default = devices.numpy(engine.brute_force(device_queries))
    np.testing.assert_allclose(
        default, point_winding_numbers(points, normals, queries, 0.004), rtol=1e-4, atol=2e-4
    )
    assert np.all(np.isfinite(default))
    # A negative epsilon selects 1/250; zero means no regularisation at all.
    explicit = devices.numpy(engine.brute_force(device_queries, epsilon=0.004))
    np.testing.assert_array_equal(explicit, default)
    wide = devices.numpy(engine.brute_force(device_queries, 0.05))
    np.testing.assert_allclose(
        wide, point_winding_numbers(points, normals, queries, 0.05), rtol=1e-4, atol=2e-4
    )
    far = devices.numpy(engine.brute_force(device_queries, epsilon=0.0))[:100]
    np.testing.assert_allclose(
        far, point_winding_numbers(points, normals, queries[:100], 0.0), rtol=1e-4, atol=2e-4
    )
