"""Device memory of the engine on the host target, where the platform layer counts live
allocations and can make one fail: results free their memory, failures raise
MemoryError and leak nothing."""

import gc

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, sphere_points


@pytest.fixture
def memory(hostcuda_module):
    hostcuda_module.synchronize()
    gc.collect()
    yield hostcuda_module
    hostcuda_module.fail_allocation(0)


def settled_allocations(hostcuda, device=0):
    gc.collect()
    hostcuda.synchronize()
    return hostcuda.live_allocations(device)


def test_results_are_freed_when_released(devices, memory):
    vertices, faces = icosphere(1)
    engine = VortanEngine(devices.array(vertices[faces]))
    queries = devices.array(np.zeros((10, 3)))
    before = settled_allocations(memory)
    results = [engine.brute_force(queries) for _ in range(3)]
    assert settled_allocations(memory) == before + 3
    del engine
    assert settled_allocations(memory) < before + 3  # the engine's own arrays are gone
    after_engine = settled_allocations(memory)
    del results
    assert settled_allocations(memory) == after_engine - 3


def test_a_construction_failing_at_any_allocation_leaks_nothing(devices, memory):
    # A query's failed allocations are in test_query_results.py, method by method.
    points, normals = sphere_points(100)
    device_points, device_normals = devices.array(points), devices.array(normals)
    baseline = settled_allocations(memory)
    # Fail each allocation of a construction in turn, until one succeeds.
    for k in range(1, 100):
        memory.fail_allocation(k)
        try:
            engine = VortanEngine(device_points, device_normals)
        except MemoryError:
            assert settled_allocations(memory) == baseline
            continue
        memory.fail_allocation(0)
        break
    else:
        pytest.fail("construction never succeeded")
    assert k > 1
    del engine
    assert settled_allocations(memory) == baseline


def test_default_solver_targets_are_released(devices, memory):
    points, _ = sphere_points(32)
    args = (devices.array(points), devices.array(points), devices.array(np.ones(32)))
    baseline = settled_allocations(memory)
    # A failing solve (here: lengths that do not match) releases them too.
    with pytest.raises(RuntimeError, match="extra_wn must have one value per extra point"):
        VortanEngine.solve_normals(args[0], args[1], devices.array(np.ones(31)))
    assert settled_allocations(memory) == baseline
    engine = VortanEngine.solve_normals(*args, max_iterations=2, tolerance=0.9)
    del engine
    assert settled_allocations(memory) == baseline
    memory.fail_allocation(1)
    with pytest.raises(MemoryError):
        VortanEngine.solve_normals(*args)
    assert settled_allocations(memory) == baseline


def test_a_solve_failing_at_any_allocation_leaks_nothing(devices, memory):
    points, _ = sphere_points(40)
    args = (devices.array(points), devices.array(points[:3] * 2), devices.array(np.zeros(3)))
    baseline = settled_allocations(memory)
    for k in range(1, 1000):
        memory.fail_allocation(k)
        try:
            engine = VortanEngine.solve_normals(*args, max_iterations=1, tolerance=0.99)
        except MemoryError:
            continue  # a leak would stay allocated to the end
        memory.fail_allocation(0)
        break
    else:
        pytest.fail("the solve never succeeded")
    assert k > 10  # the solve's own buffers and its engines' were all failed in turn
    del engine
    assert settled_allocations(memory) == baseline


class Surfaces:
    """The factories' inputs, a soup and a point engine, and queries inside, outside and
    on the surface."""

    def __init__(self, devices):
        vertices, faces = icosphere(2)  # 320 triangles: a tree, several grid tiles
        points, normals = sphere_points(200)
        self.soup_array = devices.array(vertices[faces])
        self.mesh_arrays = (devices.array(vertices), devices.array(faces, np.uint32))
        self.point_arrays = (devices.array(points), devices.array(normals))
        self.soup = VortanEngine(self.soup_array)
        self.points = VortanEngine(*self.point_arrays)
        rng = np.random.default_rng(3)
        queries = np.concatenate([rng.uniform(-1.5, 1.5, (30, 3)), vertices[:10]])
        self.queries = devices.array(queries)
        self.grad_output = devices.array(rng.uniform(-1, 1, len(queries)))


# What allocates device memory beyond the queries of test_query_results.py's table: the
# factories, the normals' copy and a soup's per-triangle products.
OPERATIONS = {
    "triangles": lambda s: VortanEngine(s.soup_array),
    "mesh": lambda s: VortanEngine(*s.mesh_arrays),
    "points": lambda s: VortanEngine(*s.point_arrays),
    "scaled_normals": lambda s: s.points.scaled_normals,
    "grad_points of a soup": lambda s: s.soup.grad_points(s.grad_output, s.queries),
}


def host_values(devices, result):
    if isinstance(result, VortanEngine):
        return [devices.numpy(result.brute_force(devices.array(np.zeros((2, 3)))))]
    if isinstance(result, tuple):
        return [devices.numpy(part) for part in result]
    return [devices.numpy(result)]


@pytest.fixture(scope="module")
def surfaces(devices):
    return Surfaces(devices)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_each_allocation_of_each_operation_fails_cleanly(devices, memory, surfaces, operation):
    """Fails the operation's first, second, ... device allocation until it needs no more:
    each failure raises MemoryError, leaves nothing allocated and no runtime error behind
    (an unrelated query right after works), and the operation then gives its result."""
    call = OPERATIONS[operation]
    expected = host_values(devices, call(surfaces))
    unrelated = devices.numpy(surfaces.soup.brute_force(surfaces.queries))
    baseline = settled_allocations(memory)
    for k in range(1, 200):
        memory.fail_allocation(k)
        try:
            result = call(surfaces)
        except MemoryError:
            memory.fail_allocation(0)
            assert settled_allocations(memory) == baseline, f"allocation {k} leaked"
            assert memory.peek_at_last_error() == "cudaSuccess", f"allocation {k}"
            np.testing.assert_array_equal(
                devices.numpy(surfaces.soup.brute_force(surfaces.queries)), unrelated)
            continue
        memory.fail_allocation(0)
        break
    else:
        pytest.fail("the operation never succeeded")
    assert k > 1  # at least the result's allocation was failed
    for got, want in zip(host_values(devices, result), expected):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    del result
    assert settled_allocations(memory) == baseline
