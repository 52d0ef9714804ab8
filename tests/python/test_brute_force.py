"""Exact queries against double-precision references, their stream, and the lifetime and
device of their results."""

import gc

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


def test_no_queries(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    engine = VortanEngine(devices.array(vertices[faces]))
    result = engine.brute_force(devices.array(np.zeros((0, 3))))
    assert devices.numpy(result).shape == (0,)


def test_query_on_a_stream(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    queries = query_points(500, seed=4)
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    device_queries = devices.array(queries)
    on_default = devices.numpy(engine.brute_force(device_queries))
    with devices.stream() as stream:
        result = engine.brute_force(device_queries, -1.0, stream)
        by_keyword = engine.brute_force(queries=device_queries, stream=stream)
        np.testing.assert_array_equal(devices.numpy(result), on_default)
        np.testing.assert_array_equal(devices.numpy(by_keyword), on_default)
        del result, by_keyword
        devices.synchronize()


def test_the_stream_handle_reaches_the_runtime(devices, sphere_mesh):
    # On the emulated devices every stream shares one queue, so results cannot tell which
    # stream ran the query; a handle the runtime no longer knows can.
    if devices.name != "hostcuda":
        pytest.skip("a destroyed stream handle is undefined behaviour on a GPU")
    vertices, faces = sphere_mesh
    engine = VortanEngine(devices.array(vertices[faces]))
    queries = devices.array(query_points(4, seed=7))
    with devices.stream() as stream:
        pass
    with pytest.raises(RuntimeError, match="invalid resource handle"):
        engine.brute_force(queries, stream=stream)


def test_invalid_stream_values_are_type_errors(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    engine = VortanEngine(devices.array(vertices[faces]))
    queries = devices.array(query_points(4, seed=5))
    for stream in (-1, 2**64, "0", None):
        with pytest.raises(TypeError):
            engine.brute_force(queries, stream=stream)


def test_result_outlives_its_engine(devices, sphere_mesh):
    vertices, faces = sphere_mesh
    queries = np.array([[0.0, 0.0, 0.0], [2.0, 2.0, 2.0]], np.float32)
    engine = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    result = engine.brute_force(devices.array(queries))
    del engine
    gc.collect()
    assert result.__dlpack_device__() == (2, 0)
    np.testing.assert_allclose(devices.numpy(result), [1.0, 0.0], atol=1e-4)


def test_queries_on_another_device_than_the_engine(two_devices, sphere_mesh):
    d = two_devices
    vertices, faces = sphere_mesh
    engine = VortanEngine(d.array(vertices, device=0), d.array(faces, np.uint32, device=0))
    with pytest.raises(
        RuntimeError, match=r"^Queries must reside on the same CUDA device as the engine\.$"
    ):
        engine.brute_force(d.array(query_points(3, seed=6), device=1))


def test_a_stream_of_another_device_raises_and_leaks_nothing(two_devices, sphere_mesh):
    d = two_devices
    vertices, faces = sphere_mesh
    engine = VortanEngine(d.array(vertices[faces], device=0))
    queries = d.array(query_points(4, seed=8), device=0)
    memory = _hostcuda_or_none(d)
    with d.stream(device=1) as foreign:
        before = _live_allocations(memory, d)
        with pytest.raises(RuntimeError, match="invalid resource handle"):
            engine.brute_force(queries, stream=foreign)
        assert _live_allocations(memory, d) == before
    # The engine still answers on a stream of its own device.
    with d.stream(device=0) as own:
        result = engine.brute_force(queries, stream=own)
        np.testing.assert_allclose(
            d.numpy(result), triangle_winding_numbers(vertices[faces], d.numpy(queries)), atol=2e-5
        )
        del result
        d.synchronize()


def test_a_result_outliving_its_stream_is_freed(devices, sphere_mesh):
    # Using a destroyed stream handle is undefined behaviour on a GPU.
    if devices.name != "hostcuda":
        pytest.skip("only the emulated runtime reports a destroyed stream")
    vertices, faces = sphere_mesh
    engine = VortanEngine(devices.array(vertices[faces]))
    queries = devices.array(query_points(64, seed=9))
    memory = devices.module
    before = _live_allocations(memory, devices)
    with devices.stream() as stream:
        result = engine.brute_force(queries, stream=stream)
    expected = triangle_winding_numbers(vertices[faces], devices.numpy(queries))
    np.testing.assert_allclose(devices.numpy(result), expected, atol=2e-5)
    del result
    assert _live_allocations(memory, devices) == before
    # The refused stream-ordered free leaves no error behind for the next query.
    np.testing.assert_allclose(devices.numpy(engine.brute_force(queries)), expected, atol=2e-5)


def _hostcuda_or_none(devices):
    return devices.module if devices.name == "hostcuda" else None


def _live_allocations(memory, devices):
    """Live allocations of every device once all work has run; None where the runtime
    does not count them."""
    gc.collect()
    devices.synchronize()
    if memory is None:
        return None
    return [memory.live_allocations(device) for device in range(devices.device_count())]
