"""Arrays that a broken or hostile DLPack producer hands over: a null data pointer under a
non-empty shape, a device ordinal the process does not have. Each is refused with a
ValueError naming the argument before any device work, and the process stays usable: the
next valid call works. Every case runs in its own interpreter, so a crash fails only its
own case."""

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
