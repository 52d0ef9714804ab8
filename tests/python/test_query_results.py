"""What every query of an engine shares, as tables over the methods and both kinds of
engine: its result lives on the engine's device and outlives the engine, queries on
another device and streams of another device are refused (leaking nothing), the stream
argument only orders the work, a result outlives its stream, a failed allocation is a
MemoryError that leaks nothing, and no queries give an empty result. The values
themselves are judged against references in each operation's own tests."""

import gc

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, sphere_points

# Each method: its inputs ("queries", "products": the loss gradient, then the queries;
# "grid": a box of cells), the positional arguments between its inputs and `stream`
# (their defaults), and the shape of its result for no queries (None: not per query).
METHODS = {
    "compute": ("queries", (-1.0, -1.0), (0,)),
    "brute_force": ("queries", (-1.0,), (0,)),
    "gradient": ("queries", (-1.0, -1.0), (0, 3)),
    "gradient_brute_force": ("queries", (-1.0,), (0, 3)),
    "closest_point": ("queries", (), (0,)),
    "signed_distance": ("queries", (-1.0, -1.0), (0,)),
    "grid": ("grid", (-1.0, -1.0), None),
    "grad_scaled_normals": ("products", (-1.0, -1.0), None),
    "grad_scaled_normals_brute_force": ("products", (-1.0,), None),
    "grad_points": ("products", (-1.0, -1.0), None),
    "grad_points_brute_force": ("products", (-1.0,), None),
}

CASES = [
    pytest.param(kind, method, id=f"{kind}-{method}")
    for kind in ("mesh", "points")
    for method in METHODS
    if not (kind == "mesh" and method.startswith("grad_scaled_normals"))
]

QUERIES = np.array([[0.0, 0.0, 0.0], [2.0, 2.0, 2.0], [0.3, -0.2, 0.1], [0.95, 0.0, 0.0]], np.float32)
LOSS_GRADIENT = np.array([1.0, -0.5, 0.25, 2.0], np.float32)


def engine_of(devices, kind, device=0):
    if kind == "mesh":
        vertices, faces = icosphere(1)
        return VortanEngine(devices.array(vertices, device=device),
                            devices.array(faces, np.uint32, device=device))
    points, normals = sphere_points(100)
    return VortanEngine(devices.array(points, device=device), devices.array(normals, device=device))


def inputs(devices, method, queries=QUERIES, device=0):
    """The method's inputs, its arrays on `device`."""
    kind = METHODS[method][0]
    if kind == "grid":
        return (-1.2, -1.2, -1.2), (0.6, 0.6, 0.6), (5, 4, 3)
    arrays = (devices.array(queries, device=device),)
    if kind == "products":
        arrays = (devices.array(LOSS_GRADIENT[: len(queries)], device=device),) + arrays
    return arrays


def run(engine, method, devices, *positional, queries=QUERIES, device=0, **keywords):
    """The method's result arrays (one, or closest_point's three)."""
    result = getattr(engine, method)(*inputs(devices, method, queries, device), *positional, **keywords)
    return result if isinstance(result, tuple) else (result,)


def host(devices, arrays):
    return [devices.numpy(array) for array in arrays]


def assert_results_on(devices, results, expected, device):
    """Each result lives on `device` and holds the expected values."""
    for result, values in zip(results, expected):
        assert result.__dlpack_device__() == (2, device)
        np.testing.assert_allclose(devices.numpy(result), values, rtol=1e-6, atol=1e-7)


def live_allocations(memory, devices):
    """Live allocations of every device once all work has run; None where the runtime
    does not count them."""
    gc.collect()
    devices.synchronize()
    if memory is None:
        return None
    return [memory.live_allocations(device) for device in range(devices.device_count())]


@pytest.mark.parametrize("kind, method", CASES)
def test_a_result_outlives_its_engine(devices, kind, method):
    results = run(engine_of(devices, kind), method, devices)
    gc.collect()
    # A twin engine's work reuses whatever memory the first engine gave back.
    expected = host(devices, run(engine_of(devices, kind), method, devices))
    assert_results_on(devices, results, expected, device=0)


@pytest.mark.parametrize("kind, method", CASES)
def test_an_engine_answers_on_its_own_device_only(two_devices, kind, method):
    d = two_devices
    engine = engine_of(d, kind, device=1)
    if METHODS[method][0] != "grid":
        with pytest.raises(RuntimeError, match=r"^Queries must reside on the same CUDA device as the engine\.$"):
            run(engine, method, d, device=0)
    results = run(engine, method, d, device=1)
    expected = host(d, run(engine_of(d, kind), method, d))
    assert_results_on(d, results, expected, device=1)


@pytest.mark.parametrize("kind, method", CASES)
def test_streams_order_the_work_and_change_no_value(devices, kind, method):
    engine = engine_of(devices, kind)
    expected = host(devices, run(engine, method, devices))
    defaults = METHODS[method][1]
    with devices.stream() as stream:
        positional = run(engine, method, devices, *defaults, stream)
        by_keyword = run(engine, method, devices, stream=stream)
        for got in (positional, by_keyword):
            for values, want in zip(host(devices, got), expected):
                np.testing.assert_array_equal(values, want)
        del positional, by_keyword
        devices.synchronize()
    for stream in (-1, 2**64, "0", None):
        with pytest.raises(TypeError):
            run(engine, method, devices, stream=stream)


@pytest.mark.parametrize("kind, method", CASES)
def test_a_stream_of_another_device_raises_and_leaks_nothing(two_devices, kind, method):
    d = two_devices
    engine = engine_of(d, kind)
    memory = d.module if d.name == "hostcuda" else None
    with d.stream(device=1) as foreign:
        before = live_allocations(memory, d)
        with pytest.raises(RuntimeError, match="invalid resource handle"):
            run(engine, method, d, stream=foreign)
        assert live_allocations(memory, d) == before
    # The engine still answers on a stream of its own device.
    expected = host(d, run(engine, method, d))
    with d.stream(device=0) as own:
        got = run(engine, method, d, stream=own)
        for values, want in zip(host(d, got), expected):
            np.testing.assert_array_equal(values, want)
        del got
        d.synchronize()


@pytest.mark.parametrize("kind, method", CASES)
def test_destroyed_streams(devices, kind, method):
    # Using a destroyed stream handle is undefined behaviour on a GPU; the emulated runtime
    # reports it, which shows that the handle reaches the runtime.
    if devices.name != "hostcuda":
        pytest.skip("only the emulated runtime reports a destroyed stream")
    engine = engine_of(devices, kind)
    expected = host(devices, run(engine, method, devices))
    with devices.stream() as stream:
        pass
    with pytest.raises(RuntimeError, match="invalid resource handle"):
        run(engine, method, devices, stream=stream)
    # A result outliving the stream that made it is still read and freed.
    before = live_allocations(devices.module, devices)
    with devices.stream() as stream:
        results = run(engine, method, devices, stream=stream)
    for values, want in zip(host(devices, results), expected):
        np.testing.assert_array_equal(values, want)
    del results
    assert live_allocations(devices.module, devices) == before
    # The refused stream-ordered free leaves no error behind for the next query.
    for values, want in zip(host(devices, run(engine, method, devices)), expected):
        np.testing.assert_array_equal(values, want)


@pytest.mark.parametrize("kind, method", [c for c in CASES if METHODS[c.values[1]][2]])
def test_no_queries(devices, kind, method):
    results = run(engine_of(devices, kind), method, devices, queries=np.zeros((0, 3), np.float32))
    assert host(devices, results)[0].shape == METHODS[method][2]


@pytest.mark.parametrize("kind, method", CASES)
def test_a_query_failing_at_any_allocation_raises_memory_error_and_leaks_nothing(devices, kind, method):
    if devices.name != "hostcuda":
        pytest.skip("only the emulated runtime fails allocations on request")
    memory = devices.module
    engine = engine_of(devices, kind)
    arguments = inputs(devices, method)
    expected = host(devices, run(engine, method, devices))
    unrelated = host(devices, run(engine, "brute_force", devices))
    baseline = live_allocations(memory, devices)
    try:
        for k in range(1, 100):
            memory.fail_allocation(k)
            try:
                results = getattr(engine, method)(*arguments)
            except MemoryError:
                memory.fail_allocation(0)
                assert live_allocations(memory, devices) == baseline, k
                # Nothing left behind as the runtime's last error: the next, unrelated
                # query works (the grid's tables once broke it).
                assert memory.peek_at_last_error() == "cudaSuccess", k
                np.testing.assert_array_equal(host(devices, run(engine, "brute_force", devices))[0],
                                              unrelated[0])
                continue
            break
        else:
            pytest.fail("the query never succeeded")
    finally:
        memory.fail_allocation(0)
    assert k > 1  # at least the result's allocation was failed
    results = results if isinstance(results, tuple) else (results,)
    for values, want in zip(host(devices, results), expected):
        np.testing.assert_array_equal(values, want)
