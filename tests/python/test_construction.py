"""Constructor dispatch, argument checking and its order, and the errors that reach
Python from construction."""

import os
import subprocess
import sys

import numpy as np
import pytest

from vortan_module import VortanEngine
from shapes import icosphere, sphere_points

TRIANGLE_MODE = "Normals are not explicitly stored for triangle based geometry."


def mode_of(engine):
    """Point engines give their scaled normals; triangle engines refuse."""
    try:
        engine.scaled_normals
    except RuntimeError as raised:
        assert str(raised) == TRIANGLE_MODE
        return "triangles"
    return "points"


def test_argument_kinds_select_the_constructor(devices):
    vertices, faces = icosphere(1)
    points, normals = sphere_points(50)
    soup = VortanEngine(devices.array(vertices[faces]))
    mesh = VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
    cloud = VortanEngine(devices.array(points), devices.array(normals))
    by_keyword = VortanEngine(
        vertices=devices.array(vertices), triangle_indices=devices.array(faces, np.uint32)
    )
    assert [mode_of(e) for e in (soup, mesh, cloud, by_keyword)] == [
        "triangles", "triangles", "points", "triangles",
    ]
    # The mesh is the soup it describes: both give the same exact winding numbers.
    queries = devices.array([[0.0, 0.0, 0.0], [0.2, -0.3, 0.1], [1.5, 0.0, 0.0]])
    from_soup = devices.numpy(soup.brute_force(queries))
    from_mesh = devices.numpy(mesh.brute_force(queries))
    np.testing.assert_allclose(from_mesh, from_soup, atol=1e-6)
    np.testing.assert_allclose(from_soup, [1.0, 1.0, 0.0], atol=1e-4)


def test_points_and_normals_of_different_lengths(devices):
    points, normals = sphere_points(20)
    with pytest.raises(RuntimeError, match=r"^Shape of points must be equal to shape of normals\.$"):
        VortanEngine(devices.array(points), devices.array(np.vstack([normals, normals[:1]])))


def test_mesh_index_beyond_the_vertices(devices):
    vertices = np.eye(3, dtype=np.float32)
    message = (
        r"^The triangle indices are not allowed to exceed the number of vertices\. "
        r"Vertex count is 3, max index is 3\.$"
    )
    with pytest.raises(RuntimeError, match=message):
        VortanEngine(devices.array(vertices), devices.array([[0, 1, 3]], np.uint32))


@pytest.mark.parametrize(
    "make_args",
    [
        pytest.param(lambda d, v, f: (np.asarray(v[f]),), id="host-array"),
        pytest.param(lambda d, v, f: (d.array(v[f].reshape(-1, 9)),), id="flat-triangles"),
        pytest.param(lambda d, v, f: (d.array(v[:, :2]),), id="two-components"),
        pytest.param(lambda d, v, f: (d.array(v), d.array(f[:, :2], np.uint32)), id="pairs"),
        pytest.param(lambda d, v, f: (d.array(v), d.array(v), d.array(v)), id="three-arrays"),
        pytest.param(lambda d, v, f: ([[0.0, 0.0, 0.0]] * 3,), id="python-list"),
    ],
)
def test_arrays_of_the_wrong_kind_are_type_errors(devices, make_args):
    vertices, faces = icosphere(0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        VortanEngine(*make_args(devices, vertices, faces))


def test_dtypes_that_cannot_be_converted_on_the_device(devices):
    if devices.name != "hostcuda":
        pytest.skip("a GPU framework may convert dtypes implicitly")
    vertices, faces = icosphere(0)
    for args in [
        (devices.array(vertices[faces], np.float64),),
        (devices.array(vertices), devices.array(faces, np.int32)),
    ]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            VortanEngine(*args)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("mesh", r"^Vertices and triangle_indices must be on the same CUDA device\.$"),
        ("points", r"^Points and Normals must be on the same CUDA device\.$"),
    ],
)
def test_inputs_on_two_devices(two_devices, kind, message):
    d = two_devices
    vertices, faces = icosphere(0)
    points, normals = sphere_points(12)
    if kind == "mesh":
        args = (d.array(vertices, device=0), d.array(faces, np.uint32, device=1))
    else:
        # Different lengths too: the device check comes first.
        args = (d.array(points, device=1), d.array(normals[:-1], device=0))
    with pytest.raises(RuntimeError, match=message):
        VortanEngine(*args)


def test_device_without_cooperative_launch_refuses_the_hierarchy(hostcuda_module):
    # The emulated device reads the attribute at start-up: a fresh interpreter. 100 points
    # make four leaves, so the hierarchy needs the cooperative conversion (the kernels':
    # native construction launches nothing).
    code = (
        "import numpy as np, hostcuda\n"
        "from vortan_module import VortanEngine\n"
        "p = np.random.default_rng(0).normal(size=(100, 3)).astype(np.float32)\n"
        "try:\n"
        "    VortanEngine(hostcuda.to_device(p), hostcuda.to_device(p))\n"
        "except RuntimeError as error:\n"
        "    print('raised:', error)\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", code],
        env={**os.environ, "HOSTCUDA_NO_COOPERATIVE": "1", "VORTAN_HOST_EXECUTION": "emulated"},
        capture_output=True, text=True, timeout=120, check=True,
    )
    assert run.stdout.splitlines()[-1] == "raised: Device does not support Cooperative Launch"


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan], ids=["inf", "-inf", "nan"])
@pytest.mark.parametrize(
    "kind, row, message",
    [
        ("mesh", 17, r"^vertex 17 has a non-finite coordinate\.$"),
        ("soup", 5, r"^triangle 5 has a non-finite vertex coordinate\.$"),
        ("points", 3, r"^point 3 has a non-finite coordinate\.$"),
        ("normals", 3, r"^normal 3 has a non-finite component\.$"),
    ],
)
def test_non_finite_geometry_is_a_value_error_naming_the_first_offender(
    devices, kind, row, message, value
):
    vertices, faces = icosphere(1)
    points, normals = sphere_points(30)
    changed = {"mesh": vertices, "soup": None, "points": points, "normals": normals}[kind]
    soup = vertices[faces]
    if kind == "soup":
        soup[row, 2, 1] = value
        soup[row + 10, 0, 0] = np.nan  # a later offender is not the one named
    else:
        changed[row, 1] = value
        changed[row + 10, 2] = np.nan
    with pytest.raises(ValueError, match=message):
        if kind == "mesh":
            VortanEngine(devices.array(vertices), devices.array(faces, np.uint32))
        elif kind == "soup":
            VortanEngine(devices.array(soup))
        else:
            VortanEngine(devices.array(points), devices.array(normals))
