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
