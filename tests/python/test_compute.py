"""Approximate queries through the Python module: agreement with double-precision
references, the defaults of beta and epsilon, any scale, non-finite queries and the two
host executions. What every query shares (results' lifetime and device, streams) is in
test_query_results.py."""

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, point_winding_numbers, sphere_points, triangle_winding_numbers


def query_points(count, seed, low=-1.6, high=1.6):
    return np.random.default_rng(seed).uniform(low, high, size=(count, 3)).astype(np.float32)


@pytest.fixture(scope="module")
def sphere_mesh():
    return icosphere(3, radius=0.9, center=(0.05, -0.1, 0.02))


def test_mesh_and_points_agree_with_the_references(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    queries = query_points(333, seed=1)
    device_queries = devices.array(queries)
    mesh = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    got = devices.numpy(mesh.compute(device_queries))
    assert got.dtype == np.float32 and got.shape == (333,)
    expected = triangle_winding_numbers(vertices[faces], queries)
    assert np.max(np.abs(got - expected)) <= 5e-3
    assert np.mean(np.abs(got - expected)) <= 5e-4

    points, normals = sphere_points(3000, radius=0.8)
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    got = devices.numpy(cloud.compute(device_queries, beta=4.0))
    expected = point_winding_numbers(points, normals, queries, 0.004)
    assert np.max(np.abs(got - expected)) <= 5e-4


def test_negative_beta_and_epsilon_select_the_defaults(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    queries = devices.array(query_points(100, seed=2))
    mesh = VortanEngine(devices.array(vertices[faces]))
    by_default = devices.numpy(mesh.compute(queries))
    np.testing.assert_array_equal(devices.numpy(mesh.compute(queries, 2.3, 0.004)), by_default)
    np.testing.assert_array_equal(devices.numpy(mesh.compute(queries, beta=-5.0)), by_default)
    assert not np.array_equal(devices.numpy(mesh.compute(queries, beta=2.0)), by_default)

    points, normals = sphere_points(500, radius=0.8)
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    by_default = devices.numpy(cloud.compute(queries))
    np.testing.assert_array_equal(
        devices.numpy(cloud.compute(queries, beta=2.0, epsilon=0.004)), by_default
    )
    # beta = infinity replaces nothing: the exact sum, leaf by leaf.
    np.testing.assert_allclose(
        devices.numpy(cloud.compute(queries, beta=float("inf"))),
        devices.numpy(cloud.brute_force(queries)),
        atol=2e-6,
    )


@pytest.mark.parametrize("scale", [1e-30, 1e-12, 1e12, 1e30])
def test_any_float_scale_gives_the_unit_scale_winding_numbers(devices, scale):
    vertices, faces = icosphere(2)
    queries = query_points(200, seed=7, low=-1.3, high=1.3)
    expected = triangle_winding_numbers(vertices[faces], queries)
    scaled = (vertices * scale).astype(np.float32)
    engine = VortanEngine(devices.array(scaled), devices.array(faces, np.uint32))
    device_queries = devices.array((queries * scale).astype(np.float32))
    exact = devices.numpy(engine.brute_force(device_queries))
    approximate = devices.numpy(engine.compute(device_queries))
    assert np.max(np.abs(exact - expected)) <= 1e-5
    assert np.max(np.abs(approximate - expected)) <= 5e-3


def test_non_finite_queries_give_nan_there_and_nowhere_else(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    queries = query_points(80, seed=8)
    hostile = queries.copy()
    hostile[[3, 40, 77], [0, 1, 2]] = [np.inf, -np.inf, np.nan]
    mesh = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    points, normals = sphere_points(500, radius=0.8)
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    for engine in (mesh, cloud):
        for query in (engine.compute, engine.brute_force):
            clean = devices.numpy(query(devices.array(queries)))
            got = devices.numpy(query(devices.array(hostile)))
            assert np.isnan(got[[3, 40, 77]]).all()
            keep = np.ones(80, bool)
            keep[[3, 40, 77]] = False
            np.testing.assert_array_equal(got[keep], clean[keep])


def test_native_and_emulated_executions_agree(devices, sphere_mesh, monkeypatch):
    # On the host target VORTAN_HOST_EXECUTION, read at every call, chooses between the
    # native CPU queries and the emulated kernels; they agree within the kernels' rounding.
    vertices, faces = sphere_mesh
    queries = devices.array(query_points(300, seed=8))
    points, normals = sphere_points(2000, radius=0.8)
    engines = {
        "mesh": VortanEngine(devices.array(vertices), devices.array(faces, np.uint32)),
        "points": VortanEngine(devices.array(points), devices.array(normals)),
    }
    results = {}
    for execution in ("native", "emulated"):
        monkeypatch.setenv("VORTAN_HOST_EXECUTION", execution)
        for name, engine in engines.items():
            results[execution, name] = (
                devices.numpy(engine.compute(queries)),
                devices.numpy(engine.brute_force(queries)),
            )
    for name in engines:
        native, emulated = results["native", name], results["emulated", name]
        np.testing.assert_allclose(native[0], emulated[0], atol=2e-3)
        np.testing.assert_allclose(native[1], emulated[1], atol=2e-6, rtol=1e-6)
