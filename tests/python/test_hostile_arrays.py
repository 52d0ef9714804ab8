"""Arrays that a broken or hostile DLPack producer hands over (a null data pointer under a
non-empty shape, a device ordinal the process does not have, a shape whose element count
overflows) and requests whose counts overflow or exceed what one call supports. Each is
refused with a ValueError before any device work, and the process stays usable: the
next valid call works. Every case runs in its own interpreter, so a crash fails only its
own case."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).parent

# Runs in a fresh interpreter: builds a valid engine and valid queries, makes the hostile
# call `CALL`, prints its exception, then proves the process still answers.
SCRIPT = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
import vortan_module
from conftest import _find_devices
from dlpack_producer import RawArray, data_pointer
from shapes import icosphere

devices = _find_devices()
vertices, faces = icosphere(1)
soup = devices.array(np.asarray(vertices, np.float32)[np.asarray(faces, np.int64)])
queries = devices.array([[0, 0, 0], [0.2, 0.1, 0], [3, 0, 0], [0, -4, 1]])
engine = vortan_module.VortanEngine(soup)
# At most 32 triangles: one leaf and no tree, the grid's exact path.
one_leaf = vortan_module.VortanEngine(
    devices.array(np.asarray(vertices, np.float32)[np.asarray(faces, np.int64)[:20]]))
soup_at = data_pointer(soup)
queries_at = data_pointer(queries)
try:
    {call}
    print("accepted")
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
expected = [1, 1, 0, 0]
fresh = vortan_module.VortanEngine(soup)
for result in (fresh.compute(queries), engine.compute(queries), engine.brute_force(queries)):
    assert np.allclose(devices.numpy(result), expected, atol=1e-4), devices.numpy(result)
print("usable")
"""

CASES = {
    "null queries of compute": (
        "engine.compute(RawArray(0, (4, 3)))",
        r"ValueError: queries: the array has 12 elements but a null data pointer.",
    ),
    "null queries of brute_force": (
        "engine.brute_force(RawArray(0, (4, 3)))",
        r"ValueError: queries: the array has 12 elements but a null data pointer.",
    ),
    "null triangles": (
        "vortan_module.VortanEngine(RawArray(0, (20, 3, 3)))",
        r"ValueError: triangles: the array has 180 elements but a null data pointer.",
    ),
    "null normals": (
        "vortan_module.VortanEngine(RawArray(queries_at, (4, 3)), RawArray(0, (4, 3)))",
        r"ValueError: normals: the array has 12 elements but a null data pointer.",
    ),
    "null but empty queries": (
        "assert devices.numpy(engine.compute(RawArray(0, (0, 3)))).shape == (0,)",
        "accepted",
    ),
    "triangles on device 5": (
        "vortan_module.VortanEngine(RawArray(soup_at, (80, 3, 3), device=5))",
        "ValueError: triangles: the array claims CUDA device 5, which does not exist",
    ),
    "queries on device -1": (
        "engine.compute(RawArray(queries_at, (4, 3), device=-1))",
        "ValueError: queries: the array claims CUDA device -1, which does not exist",
    ),
    "points on device 7": (
        "vortan_module.VortanEngine(RawArray(queries_at, (4, 3), device=7),"
        " RawArray(queries_at, (4, 3), device=7))",
        "ValueError: points: the array claims CUDA device 7, which does not exist",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_hostile_array_is_refused_and_the_process_stays_usable(devices, case):
    if devices.device_count() > 5:
        pytest.skip("the invalid ordinals below exist on this machine")
    call, expected = CASES[case]
    script = SCRIPT.format(here=str(HERE), call=call)
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr}"
    lines = [line for line in run.stdout.splitlines() if not line.startswith("Create")]
    assert lines[0].startswith(expected), run.stdout
    assert lines[-1] == "usable", run.stdout


GRID_CELL = "(0, 0, 0), (1e-3, 1e-3, 1e-3)"
SIXTEEN_M = 2**24  # the most cells along one axis

# Requests whose counts are products of factors that each pass their own limit: the
# product must be refused, not wrapped (to 0 cells, a null result the evaluation wrote
# through), and the same way whichever execution runs the query.
REQUESTS = {
    "grid whose cell count wraps to 0": (
        f"engine.grid({GRID_CELL}, ({SIXTEEN_M}, {SIXTEEN_M}, 2**16))",
        "ValueError: grid block of (16777216, 16777216, 65536) = more than 2^64 cells is too large",
    ),
    "block whose cell count wraps to 0": (
        f"engine.grid({GRID_CELL}, ({SIXTEEN_M},) * 3, block_start=(0, 0, 0),"
        " block_shape=(2**22, 2**21, 2**21))",
        "ValueError: grid block of (4194304, 2097152, 2097152) = more than 2^64 cells",
    ),
    "one-leaf engine, grid whose cell count wraps": (
        f"one_leaf.grid({GRID_CELL}, ({SIXTEEN_M}, {SIXTEEN_M}, 2**16))",
        "ValueError: grid block of (16777216, 16777216, 65536) = more than 2^64 cells",
    ),
    "grid of 2^32 cells": (
        f"engine.grid({GRID_CELL}, (2**16, 2**16, 1))",
        "ValueError: grid block of (65536, 65536, 1) = 4294967296 cells is too large",
    ),
    "grid with a block of 2^63 cells": (
        f"engine.grid({GRID_CELL}, ({SIXTEEN_M},) * 3, block_start=(0, 0, 0),"
        " block_shape=(2**24, 2**24, 2**15))",
        "ValueError: grid block of (16777216, 16777216, 32768) = 9223372036854775808 cells",
    ),
    "queries whose element count wraps": (
        "engine.compute(RawArray(queries_at, (2**63 - 1, 3)))",
        "ValueError: queries: the array's shape claims more than 2^64 elements.",
    ),
    "2^40 queries": (
        "engine.brute_force(RawArray(queries_at, (2**40, 3)))",
        "ValueError: brute_force: 1099511627776 query points exceed the supported 2147483648.",
    ),
    "2^40 signed distances": (
        "engine.signed_distance(RawArray(queries_at, (2**40, 3)))",
        "ValueError: signed_distance: 1099511627776 query points exceed the supported",
    ),
    "triangles whose element count wraps": (
        "vortan_module.VortanEngine(RawArray(soup_at, (2**62, 3, 3)))",
        "ValueError: triangles: the array's shape claims more than 2^64 elements.",
    ),
    "2^40 triangles": (
        "vortan_module.VortanEngine(RawArray(soup_at, (2**40, 3, 3)))",
        "ValueError: 1099511627776 primitives exceed the supported 2147483648.",
    ),
    "truncate NaN": (
        "engine.signed_distance(queries, truncate=float('nan'))",
        "ValueError: signed_distance: truncate must be a distance >= 0",
    ),
    "truncate negative": (
        "engine.signed_distance(queries, truncate=-0.5)",
        "ValueError: signed_distance: truncate must be a distance >= 0",
    ),
    "truncate -inf": (
        "engine.signed_distance(queries, truncate=float('-inf'))",
        "ValueError: signed_distance: truncate must be a distance >= 0",
    ),
}


@pytest.mark.parametrize("execution", ["native", "emulated"])
@pytest.mark.parametrize("case", REQUESTS)
def test_hostile_request_is_refused_and_the_process_stays_usable(devices, case, execution):
    if devices.name != "hostcuda":
        pytest.skip("chooses the host target's execution")
    call, expected = REQUESTS[case]
    script = SCRIPT.format(here=str(HERE), call=call)
    environment = dict(os.environ, VORTAN_HOST_EXECUTION=execution)
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                         text=True, timeout=120, env=environment)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr}"
    lines = [line for line in run.stdout.splitlines() if not line.startswith("Create")]
    assert lines[0].startswith(expected), run.stdout
    assert lines[-1] == "usable", run.stdout
