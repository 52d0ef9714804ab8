"""The `vortan` command line end to end: files of every format written here with trimesh,
values against the engine on the same arrays and against a closed sphere's 1 inside and
0 outside, and the one-line errors of bad input. Runs in-process through `main(argv)`;
one test goes through the installed console script."""

import fcntl
import os
import pathlib
import pty
import struct
import subprocess
import sys
import termios

import numpy as np
import pytest

import shapes

trimesh = pytest.importorskip("trimesh")
from PIL import Image  # noqa: E402

import vortan_module  # noqa: E402
from vortan.cli import main  # noqa: E402

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


@pytest.fixture(scope="module")
def sphere():
    """Unit icosphere, 80 faces, counter-clockwise seen from outside."""
    return shapes.icosphere(subdivisions=1)


def write_mesh(path, vertices, faces):
    trimesh.Trimesh(vertices.astype(np.float64), faces.astype(np.int64), process=False).export(path)
    return path


def write_point_ply(path, points, normals, areas=None):
    properties = ["x", "y", "z", "nx", "ny", "nz"] + ([] if areas is None else ["area"])
    table = np.column_stack([points, normals] + ([] if areas is None else [areas]))
    header = ["ply", "format ascii 1.0", f"element vertex {len(points)}"]
    header += [f"property float {name}" for name in properties] + ["end_header"]
    np.savetxt(path, table, fmt="%.9g", header="\n".join(header), comments="")
    return path


def reference(devices, engine_inputs, queries, exact=False):
    engine = vortan_module.VortanEngine(*(devices.array(a, dtype=a.dtype) for a in engine_inputs))
    device_queries = devices.array(queries)
    result = engine.brute_force(device_queries) if exact else engine.compute(device_queries)
    return devices.numpy(result)


def grid_reference(devices, engine_inputs, stored):
    """The field of an .npz's own grid through the engine's grid operation."""
    engine = vortan_module.VortanEngine(*(devices.array(a, dtype=a.dtype) for a in engine_inputs))
    shape = tuple(int(n) for n in stored["shape"])
    return devices.numpy(engine.grid(tuple(stored["origin"]), tuple(stored["spacing"]), shape)).reshape(-1)


def grid_positions(stored):
    """Sample positions from an .npz's own geometry as the grid places them: the float32
    origin plus the index times the float32 spacing, computed here in double precision and
    rounded once."""
    origin = np.asarray(stored["origin"], np.float32).astype(np.float64)
    spacing = np.asarray(stored["spacing"], np.float32).astype(np.float64)
    axes = [origin[d] + np.arange(stored["shape"][d]) * spacing[d] for d in range(3)]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.float32)


@pytest.mark.parametrize("suffix", [".obj", ".ply", ".stl", ".off", ".glb"])
def test_grid_of_every_mesh_format(devices, sphere, tmp_path, capsys, suffix):
    mesh = write_mesh(tmp_path / f"sphere{suffix}", *sphere)
    output = tmp_path / "grid.npz"
    code, _, err = run(capsys, "grid", mesh, "--resolution", 12, "--output", output)
    assert code == 0, err
    stored = np.load(output)
    # Default box: the bounding box [-1, 1]^3 grown by 5 % of its side; samples at cell centres.
    np.testing.assert_allclose(stored["bounds"], [-1.1] * 3 + [1.1] * 3, atol=1e-6)
    np.testing.assert_allclose(stored["spacing"], [2.2 / 12] * 3)
    np.testing.assert_allclose(stored["origin"], [-1.1 + 1.1 / 12] * 3)
    assert tuple(stored["shape"]) == (12, 12, 12) and stored["field"].dtype == np.float32
    assert str(stored["method"]) == "compute" and float(stored["beta"]) == -1.0
    assert str(stored["source"]) == str(mesh) and str(stored["command"]).startswith("vortan grid ")

    field = stored["field"].reshape(-1)
    positions = grid_positions(stored)
    np.testing.assert_array_equal(field, grid_reference(devices, sphere, stored))
    radius = np.linalg.norm(positions, axis=1)
    assert np.abs(field[radius < 0.7] - 1.0).max() < 1e-2
    assert np.abs(field[radius > 1.05]).max() < 1e-2
    assert f"wrote {output}: 12 x 12 x 12 grid" in err


@pytest.mark.parametrize(
    "options, shape, origin",
    [
        (["--resolution", "4", "5", "6"], (4, 5, 6), [-1.1 + 2.2 / 8, -1.1 + 2.2 / 10, -1.1 + 2.2 / 12]),
        (["--bounds", "-1", "-1", "-1", "1", "1", "1", "--spacing", "0.25"], (8, 8, 8), [-0.875] * 3),
        # A spacing that does not divide the box grows the box to whole cells.
        (["--bounds", "0", "0", "0", "1", "0.5", "0.3", "--spacing", "0.2"], (5, 3, 2), [0.1] * 3),
    ],
)
def test_grid_shape_and_placement(sphere, tmp_path, capsys, options, shape, origin):
    output = tmp_path / "grid.npz"
    code, _, err = run(capsys, "grid", write_mesh(tmp_path / "s.ply", *sphere), *options, "-o", output, "--quiet")
    assert code == 0 and err == ""
    stored = np.load(output)
    assert stored["field"].shape == shape
    np.testing.assert_allclose(stored["origin"], origin, atol=1e-12)


def test_chunked_grid_equals_unchunked_bit_for_bit(sphere, tmp_path, capsys):
    mesh = write_mesh(tmp_path / "sphere.ply", *sphere)
    fields = []
    for chunk in (97, 1 << 20):
        output = tmp_path / f"chunk{chunk}.npy"
        assert run(capsys, "grid", mesh, "--resolution", 14, "--chunk-size", chunk, "-o", output)[0] == 0
        fields.append(np.load(output))
    assert fields[0].shape == (14, 14, 14)
    assert fields[0].tobytes() == fields[1].tobytes()


def test_grid_operation_agrees_with_the_per_query_path(sphere, tmp_path, capsys):
    mesh = write_mesh(tmp_path / "sphere.ply", *sphere)
    fields = []
    for options in ([], ["--per-query"]):
        output = tmp_path / f"grid{len(options)}.npz"
        assert run(capsys, "grid", mesh, "--resolution", 19, 12, 23, *options, "-o", output, "--quiet")[0] == 0
        fields.append(np.load(output)["field"])
    assert fields[0].shape == (19, 12, 23)
    assert np.max(np.abs(fields[0] - fields[1])) <= 5e-3


def test_occupancy_and_picture(sphere, tmp_path, capsys):
    mesh = write_mesh(tmp_path / "sphere.off", *sphere)
    run(capsys, "grid", mesh, "--resolution", 13, "-o", tmp_path / "w.npy")
    picture = tmp_path / "slices.png"
    code, _, err = run(capsys, "grid", mesh, "--resolution", 13, "--occupancy", "-o", tmp_path / "o.npy",
                       "--picture", picture)
    assert code == 0, err
    field, occupancy = np.load(tmp_path / "w.npy"), np.load(tmp_path / "o.npy")
    assert occupancy.dtype == np.uint8 and set(np.unique(occupancy)) == {0, 1}
    np.testing.assert_array_equal(occupancy, field > 0.5)
    assert occupancy[6, 6, 6] == 1 and occupancy[0, 0, 0] == 0
    # Three slices with a colour bar: red (inside) and blue (outside) both show.
    image = np.asarray(Image.open(picture).convert("RGB")).astype(int)
    assert image.shape[1] > 3 * image.shape[0] / 2
    reddish = (image[..., 0] > image[..., 2] + 60).sum()
    bluish = (image[..., 2] > image[..., 0] + 60).sum()
    assert reddish > 1000 and bluish > 1000
    assert f"wrote {picture}" in err


def test_points_of_a_mesh_exact_equals_brute_force(devices, sphere, tmp_path, capsys):
    mesh = write_mesh(tmp_path / "sphere.ply", *sphere)
    queries = np.random.default_rng(3).uniform(-1.5, 1.5, (300, 3)).astype(np.float32)
    np.save(tmp_path / "q.npy", queries)
    code, _, err = run(capsys, "points", mesh, tmp_path / "q.npy", "--exact", "-o", tmp_path / "w.npy", "--quiet")
    assert code == 0 and err == ""
    # Same vertices, faces and queries: the exact sum is the same sum, bit for bit.
    loaded = trimesh.load(mesh, process=False)
    arrays = (np.asarray(loaded.vertices, np.float32), np.asarray(loaded.faces, np.uint32))
    values = np.load(tmp_path / "w.npy")
    assert values.dtype == np.float32 and values.tobytes() == reference(devices, arrays, queries, exact=True).tobytes()
    double = shapes.triangle_winding_numbers(arrays[0][arrays[1]], queries)
    np.testing.assert_allclose(values, double, atol=1e-5)


def _queries_inside_and_outside():
    rng = np.random.default_rng(7)
    directions = rng.normal(size=(60, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    radii = np.where(np.arange(60) < 30, 0.4, 1.6)
    return (directions * radii[:, None]).astype(np.float32), radii < 1.0


def _write_queries(path, queries):
    if path.suffix == ".npy":
        np.save(path, queries)
    elif path.suffix == ".csv":
        np.savetxt(path, queries, delimiter=",", header="x,y,z", comments="", fmt="%.9g")
    else:
        trimesh.PointCloud(queries.astype(np.float64)).export(path)
    return path


@pytest.mark.parametrize(
    "cloud, queries_name, output_name, estimated",
    [
        ("ply-with-area", "q.csv", "w.npy", False),
        ("npy-7-columns", "q.ply", "w.csv", False),
        ("xyz-6-columns", "q.npy", "w.npy", True),
    ],
)
def test_points_of_point_clouds(devices, tmp_path, capsys, cloud, queries_name, output_name, estimated):
    points, scaled = shapes.sphere_points(400)
    area = float(np.linalg.norm(scaled[0]))
    directions = scaled / area
    path = tmp_path / {"ply-with-area": "c.ply", "npy-7-columns": "c.npy", "xyz-6-columns": "c.xyz"}[cloud]
    if path.suffix == ".ply":
        write_point_ply(path, points, directions, np.full(len(points), area))
    elif path.suffix == ".npy":
        # Normals of any length: only their directions count, the area column scales them.
        np.save(path, np.column_stack([points, 3.0 * directions, np.full(len(points), area)]))
    else:
        np.savetxt(path, np.column_stack([points, directions]), fmt="%.9g")
    queries, inside = _queries_inside_and_outside()
    query_path = _write_queries(tmp_path / queries_name, queries)
    output = tmp_path / output_name

    code, _, err = run(capsys, "points", path, query_path, "-o", output)
    assert code == 0, err
    if output.suffix == ".csv":
        table = np.loadtxt(output, delimiter=",", skiprows=1)
        np.testing.assert_allclose(table[:, :3], queries, atol=1e-6)
        values = table[:, 3]
    else:
        values = np.load(output)
    assert len(values) == len(queries)
    assert ("no per-point areas: estimated" in err) == estimated
    if not estimated:
        expected = reference(devices, (points, (directions * area).astype(np.float32)), queries)
        np.testing.assert_allclose(values, expected, atol=1e-5)
    # A closed sphere: 1 inside, 0 outside (estimated areas within a few per cent).
    tolerance = 0.08 if estimated else 0.02
    assert np.abs(values[inside] - 1.0).max() < tolerance
    assert np.abs(values[~inside]).max() < tolerance


def _holed(vertices, faces):
    return vertices, faces[1:]


def _flipped(vertices, faces):
    faces = faces.copy()
    faces[40] = faces[40][::-1]
    return vertices, faces


def _duplicated(vertices, faces):
    return vertices, np.vstack([faces, faces[40]])


def _degenerate(vertices, faces):
    return vertices, np.vstack([faces, [[0, 0, 5]]])


def _two_spheres(vertices, faces):
    return np.vstack([vertices, vertices + 3.0]), np.vstack([faces, faces + len(vertices)])


@pytest.mark.parametrize(
    "name, change, suffix, expected",
    [
        ("closed", lambda v, f: (v, f), ".stl", ["boundary edges:     0 (no holes)", "orientation:        consistent",
                                                 "components:         1", "facing outwards"]),
        ("inside out", lambda v, f: (v, f[:, ::-1]), ".ply", ["facing inwards", "-1 inside"]),
        ("hole", _holed, ".obj", ["boundary edges:     3 in 1 loop", "faces:              79 triangles",
                                  "not a clean closed surface (holes)"]),
        ("flipped face", _flipped, ".off", ["orientation:        inconsistent: 3 edges used twice in the same direction",
                                            "(flipped faces)"]),
        ("duplicate face", _duplicated, ".ply", ["duplicate faces:    1 (1 same orientation",
                                                 "non-manifold edges: 3"]),
        ("degenerate face", _degenerate, ".ply", ["degenerate faces:   1", "facing outwards"]),
        ("two parts", _two_spheres, ".ply", ["components:         2", "vertices:           84"]),
    ],
)
def test_info_diagnoses_mesh_defects(sphere, tmp_path, capsys, name, change, suffix, expected):
    path = write_mesh(tmp_path / f"mesh{suffix}", *change(*sphere))
    code, out, err = run(capsys, "info", path)
    assert code == 0 and err == ""
    for text in expected:
        assert text in out, f"{name}: {text!r} not in\n{out}"
    assert out.splitlines()[-1].startswith("verdict:")


def test_info_of_a_point_cloud_estimates_areas(tmp_path, capsys):
    points, scaled = shapes.sphere_points(500)
    path = tmp_path / "cloud.xyz"
    np.savetxt(path, np.column_stack([points, scaled]), fmt="%.9g")
    code, out, _ = run(capsys, "info", path)
    assert code == 0 and "oriented point cloud" in out and "points:       500" in out
    total = float(out.split("total ")[1].split(",")[0])
    assert abs(total / (4.0 * np.pi) - 1.0) < 0.1


def test_broken_demo_mesh_diagnosis(tmp_path, capsys):
    path = tmp_path / "broken.ply"
    subprocess.run([sys.executable, str(SCRIPTS / "broken_mesh.py"), str(path)], check=True, capture_output=True)
    code, out, _ = run(capsys, "info", path)
    assert code == 0
    assert "in 1 loop" in out and "components:         2" in out and "inconsistent" in out
    assert "not a clean closed surface (holes, flipped faces)" in out


def _bad_inputs(tmp_path, sphere):
    """(name, argv, message fragment, exit status) of each kind of bad input."""
    good = write_mesh(tmp_path / "good.ply", *sphere)
    (tmp_path / "faceless.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\n")
    ply_header = ("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                  "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n")
    (tmp_path / "range.ply").write_text(ply_header + "0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n")
    (tmp_path / "range.off").write_text("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n")
    (tmp_path / "nan.obj").write_text("v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n")
    (tmp_path / "huge.off").write_text("OFF\n3 1 0\n0 0 0\n1e39 0 0\n0 1 0\n3 0 1 2\n")
    (tmp_path / "bare.xyz").write_text("0 0 0\n1 0 0\n0 1 0\n")
    trimesh.PointCloud(np.eye(3)).export(tmp_path / "bare.ply")
    (tmp_path / "words.csv").write_text("a,b,c\nd,e,f\n")
    (tmp_path / "broken.npy").write_bytes(b"not an npy file")
    (tmp_path / "shape.foo").write_text("")
    np.save(tmp_path / "q2.npy", np.zeros((4, 2)))
    np.savetxt(tmp_path / "flat.xyz", np.random.default_rng(0).uniform(size=(50, 3)))
    np.save(tmp_path / "q.npy", np.zeros((4, 3)))
    out = tmp_path / "out.npy"
    return [
        ("missing file", ["grid", tmp_path / "nothing.obj"], "nothing.obj: no such file", 1),
        ("a folder", ["info", tmp_path], "is a directory", 1),
        ("unknown format", ["info", tmp_path / "shape.foo"], "unknown format '.foo'", 1),
        ("no faces", ["grid", tmp_path / "faceless.obj", "-o", out], "a mesh without faces", 1),
        ("index out of range (PLY)", ["info", tmp_path / "range.ply"],
         "face 0 refers to vertex 7, but the file has 3 vertices", 1),
        ("index out of range (OFF)", ["info", tmp_path / "range.off"], "face index outside the range", 1),
        ("NaN coordinate", ["grid", tmp_path / "nan.obj", "-o", out], "non-finite coordinates", 1),
        ("beyond float32", ["info", tmp_path / "huge.off"], "non-finite coordinates", 1),
        ("cloud without normals (text)", ["grid", tmp_path / "bare.xyz", "-o", out], "a point cloud without normals", 1),
        ("cloud without normals (PLY)", ["info", tmp_path / "bare.ply"], "a point cloud without normals", 1),
        ("not numbers", ["points", good, tmp_path / "words.csv", "-o", out], "not a table of numbers", 1),
        ("corrupt NPY", ["info", tmp_path / "broken.npy"], "cannot read as NPY", 1),
        ("queries without z", ["points", good, tmp_path / "q2.npy", "-o", out], "query points need x y z", 1),
        ("unwritable output", ["grid", good, "-o", tmp_path / "no" / "such" / "dir.npy"], "cannot write the grid", 1),
        ("output is a folder", ["points", good, tmp_path / "q.npy", "-o", tmp_path], "cannot write the values", 1),
        ("output format", ["grid", good, "-o", tmp_path / "grid.txt"], "a grid file must end in .npy or .npz", 1),
        ("picture format", ["grid", good, "-o", out, "--picture", tmp_path / "p.bmpx"], "a picture file must end in .png", 1),
        ("grid too large", ["grid", good, "--resolution", "100000", "-o", out],
         "a 100000 x 100000 x 100000 grid needs 3.6 PiB for its output, but only", 1),
        ("two resolution counts", ["grid", good, "--resolution", "4", "5", "-o", out], "one count or three", 1),
        ("empty bounds", ["grid", good, "--bounds", "0", "0", "0", "1", "0", "1", "-o", out], "bounds must be finite", 1),
        ("orient: points without z", ["orient", tmp_path / "q2.npy", "-o", tmp_path / "o.ply"],
         "2 columns; points need x y z", 1),
        ("orient: output format", ["orient", tmp_path / "flat.xyz", "-o", tmp_path / "o.npy"],
         "a point cloud file must end in .ply", 1),
        ("orient: hints without normals",
         ["orient", tmp_path / "flat.xyz", "--keep-orientation-hints", "-o", tmp_path / "o.ply"],
         "--keep-orientation-hints, but the file has no normals", 1),
        ("orient: negative tolerance",
         ["orient", tmp_path / "flat.xyz", "--tolerance", "-1", "-o", tmp_path / "o.ply"],
         "tolerance must be a finite number >= 0", 1),
        ("zero resolution", ["grid", good, "--resolution", "0"], "must be at least 1", 2),
        ("no subcommand", [], "the following arguments are required", 2),
    ]


def test_bad_input_gives_one_line_and_an_exit_status(sphere, tmp_path, capsys):
    for name, argv, message, status in _bad_inputs(tmp_path, sphere):
        code, out, err = run_catching_exit(capsys, argv)
        assert code == status, f"{name}: status {code}, stderr {err!r}"
        assert "Traceback" not in err and out == "", name
        lines = err.strip().splitlines()
        if status == 1:
            assert len(lines) == 1 and lines[0].startswith("vortan: error: "), f"{name}: {err!r}"
        assert message in lines[-1], f"{name}: {message!r} not in {lines[-1]!r}"
    assert not (tmp_path / "out.npy").exists()  # nothing half-written
    assert not (tmp_path / "o.ply").exists()


def run_catching_exit(capsys, argv):
    """main() returns its status; argparse's usage errors leave through SystemExit."""
    try:
        code = main([str(a) for a in argv])
    except SystemExit as exit:
        code = exit.code
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def test_installed_console_script_shows_progress_on_a_terminal(sphere, tmp_path):
    """The `vortan` script of the environment, on a pseudo-terminal: a progress bar with
    chunks; piped, the same command prints no bar."""
    script = pathlib.Path(sys.executable).parent / "vortan"
    assert script.exists(), "the package installs a `vortan` console script"
    mesh = write_mesh(tmp_path / "sphere.stl", *sphere)
    argv = [str(script), "grid", str(mesh), "--resolution", "10", "--chunk-size", "250", "-o", str(tmp_path / "g.npy")]

    pid, terminal = pty.fork()
    if pid == 0:
        # A fresh pseudo-terminal has no size; a terminal window has one.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
        os.execv(argv[0], argv)
    shown = b""
    while True:
        try:
            data = os.read(terminal, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
    _, status = os.waitpid(pid, 0)
    text = shown.decode(errors="replace")
    assert os.waitstatus_to_exitcode(status) == 0, text
    # 250 cells per slab: two planes of 10 x 10 cells per call, five slabs.
    assert "chunk 5/5" in text and "queries/s" in text
    assert np.load(tmp_path / "g.npy").shape == (10, 10, 10)

    piped = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert piped.returncode == 0 and "chunk" not in piped.stderr and "wrote" in piped.stderr
    missing = subprocess.run([str(script), "info", str(tmp_path / "gone.ply")], capture_output=True, text=True)
    assert missing.returncode == 1 and missing.stderr == f"vortan: error: {tmp_path / 'gone.ply'}: no such file\n"


def test_device_arrays_through_the_runtime_library_and_dlpack(devices, sphere, tmp_path, capsys, monkeypatch):
    """The framework-free path: runtime functions through ctypes and hand-made DLPack
    capsules. Here it runs over the host platform layer's runtime library, whose
    functions have C++ names; on a GPU the same code calls libcudart."""
    if devices.name != "hostcuda":
        pytest.skip("drives the host platform layer's runtime library")
    from vortan import cuda_runtime, device_arrays

    library = pathlib.Path(vortan_module.__file__).parent / "libhostcuda_runtime.so"
    runtime = cuda_runtime.CudaRuntime(str(library), names={
        "count": "_Z18cudaGetDeviceCountPi", "malloc": "_Z10cudaMallocPPvm",
        "memcpy": "_Z10cudaMemcpyPvPKvm14cudaMemcpyKind", "free": "_Z8cudaFreePv",
    })
    assert runtime.device_count() >= 1
    vertices, faces = sphere
    queries = np.random.default_rng(5).uniform(-1.5, 1.5, (200, 3)).astype(np.float32)
    engine = vortan_module.VortanEngine(runtime.to_device(vertices), runtime.to_device(faces))
    values = runtime.to_host(engine.compute(runtime.to_device(queries)))
    assert values.dtype == np.float32 and values.shape == (200,)
    assert values.tobytes() == reference(devices, sphere, queries).tobytes()
    np.testing.assert_array_equal(runtime.to_host(runtime.to_device(faces)), faces)
    # A capsule nobody consumes gives its record back too.
    runtime.to_device(queries).__dlpack__()
    del engine
    assert cuda_runtime._exported == {}

    # The whole command over it gives the same grid as over hostcuda.
    mesh = write_mesh(tmp_path / "sphere.ply", *sphere)
    run(capsys, "grid", mesh, "--resolution", 9, "-o", tmp_path / "hostcuda.npy")
    monkeypatch.setattr(device_arrays, "find_device_arrays",
                        lambda: device_arrays.DeviceArrays("CUDA runtime", runtime.to_device, runtime.to_host))
    code, _, err = run(capsys, "grid", mesh, "--resolution", 9, "-o", tmp_path / "runtime.npy")
    assert code == 0 and "(compute, CUDA runtime)" in err
    assert np.load(tmp_path / "runtime.npy").tobytes() == np.load(tmp_path / "hostcuda.npy").tobytes()


def test_grid_of_a_binary_ply_point_cloud(tmp_path, capsys):
    """Binary PLY vertices with nx ny nz and area; the grid's box follows the points."""
    points, scaled = shapes.sphere_points(300)
    area = np.linalg.norm(scaled, axis=1)
    names = ["x", "y", "z", "nx", "ny", "nz", "area"]
    records = np.zeros(len(points), dtype=[(name, "<f4") for name in names])
    for name, column in zip(names, np.column_stack([points, scaled / area[:, None], area]).T):
        records[name] = column
    header = "\n".join(["ply", "format binary_little_endian 1.0", f"element vertex {len(points)}"]
                       + [f"property float {name}" for name in names] + ["end_header"]) + "\n"
    path = tmp_path / "cloud.ply"
    path.write_bytes(header.encode() + records.tobytes())

    output = tmp_path / "grid.npz"
    code, _, err = run(capsys, "grid", path, "--resolution", 11, "-o", output)
    assert code == 0 and "estimated" not in err
    stored = np.load(output)
    largest = (points.max(axis=0) - points.min(axis=0)).max()
    np.testing.assert_allclose(stored["bounds"][3:], points.max(axis=0) + 0.05 * largest, atol=1e-6)
    field = stored["field"]
    assert abs(field[5, 5, 5] - 1.0) < 0.02 and abs(field[0, 0, 0]) < 0.02


@pytest.mark.parametrize(
    "order, coordinate, extra, count, index, quads",
    [
        ("<", "float", False, "uchar", "int", False),  # as mesh exporters write it
        (">", "double", True, "uint8", "uint", False),  # big endian, doubles, a colour
        ("<", "float", False, "uchar", "int", True),  # polygons: trimesh triangulates them
    ],
)
def test_binary_ply_meshes_read_as_trimesh_reads_them(tmp_path, order, coordinate, extra, count, index, quads):
    """Binary PLY meshes are read without trimesh where the layout allows, with its result."""
    from vortan import readers

    if quads:  # a cube of quads, which trimesh splits into two triangles each
        vertices = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], dtype=np.float64)
        polygons = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]
    else:
        vertices, faces = shapes.icosphere(2)
        polygons = [list(f) for f in faces]
    types = {"float": "f4", "double": "f8", "uchar": "u1", "uint8": "u1", "int": "i4", "uint": "u4"}
    properties = [("x", coordinate), ("y", coordinate), ("z", coordinate)] + ([("red", "uchar")] if extra else [])
    records = np.zeros(len(vertices), dtype=[(name, order + types[kind]) for name, kind in properties])
    records["x"], records["y"], records["z"] = np.asarray(vertices, dtype=np.float64).T
    header = "\n".join(["ply", f"format binary_{'little' if order == '<' else 'big'}_endian 1.0",
                        "comment test", f"element vertex {len(vertices)}"]
                       + [f"property {kind} {name}" for name, kind in properties]
                       + [f"element face {len(polygons)}", f"property list {count} {index} vertex_indices",
                          "end_header"]) + "\n"
    body = b"".join(np.array([len(p)], order + types[count]).tobytes() + np.array(p, order + types[index]).tobytes()
                    for p in polygons)
    path = tmp_path / "mesh.ply"
    path.write_bytes(header.encode() + records.tobytes() + body)
    mesh = readers.read_surface(path)
    expected = trimesh.load(str(path), process=False)
    np.testing.assert_array_equal(mesh.vertices, np.asarray(expected.vertices, dtype=np.float32))
    np.testing.assert_array_equal(mesh.faces, np.asarray(expected.faces, dtype=np.uint32))
    assert len(mesh.faces) == (12 if quads else len(polygons))


def read_oriented(path):
    """x y z, nx ny nz and area of a binary PLY written by `vortan orient`."""
    data = path.read_bytes()
    header, body = data.split(b"end_header\n", 1)
    names = [line.split()[-1] for line in header.decode().splitlines() if line.startswith("property")]
    assert names == ["x", "y", "z", "nx", "ny", "nz", "area"]
    table = np.frombuffer(body, dtype="<f4").reshape(-1, 7)
    return table[:, :3], table[:, 3:6], table[:, 6]


def test_orient_then_grid_and_points(tmp_path, capsys):
    """Bare points of a torus: the solved unit normals point out, the areas add up to the
    surface's, and the written cloud is a surface that grid and points read."""
    positions, truth = shapes.torus_points(3000, seed=4)
    cloud = tmp_path / "torus.xyz"
    np.savetxt(cloud, positions, fmt="%.9g")
    oriented = tmp_path / "oriented.ply"
    code, _, err = run(capsys, "orient", cloud, "-o", oriented)
    assert code == 0, err
    lines = err.strip().splitlines()
    assert lines[0].startswith("vortan: iteration 1: residual ")
    assert "3000 oriented points" in lines[-1] and "(converged, residual" in lines[-1]
    points, unit, area = read_oriented(oriented)
    np.testing.assert_array_equal(points, positions)
    assert np.mean(np.einsum("ij,ij->i", unit, truth) > 0) >= 0.99
    np.testing.assert_allclose(np.linalg.norm(unit, axis=1), 1.0, atol=1e-5)
    assert area.sum() == pytest.approx(4 * np.pi**2 * 0.35, rel=0.15)

    # On the tube's centre circle, at the hole's centre and far away. The constraints at
    # the points do not pin the field in the hole (about 0.2 there, not 0): occupancy is
    # right, the value is not.
    queries = tmp_path / "q.npy"
    np.save(queries, np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, 0], [3.0, 0, 0]]))
    values = tmp_path / "w.npy"
    code, _, err = run(capsys, "points", oriented, queries, "-o", values)
    assert code == 0 and "estimated" not in err
    w = np.load(values)
    assert (w[:2] > 0.85).all() and w[2] < 0.35 and abs(w[3]) < 0.02
    code, _, _ = run(capsys, "grid", oriented, "--resolution", 8, "--occupancy", "-o", tmp_path / "g.npy")
    assert code == 0


def test_orientation_hints_pin_the_field_in_a_hole(tmp_path, capsys):
    """The file's normals, ignored by default, kept as hints give known values beside the
    surface, which also settle the field in the torus's hole."""
    positions, truth = shapes.torus_points(2000, seed=7)
    hints = truth + np.random.default_rng(7).normal(scale=0.3, size=truth.shape)
    cloud = tmp_path / "torus.npy"
    np.save(cloud, np.column_stack([positions, hints]))
    queries = tmp_path / "q.npy"
    np.save(queries, np.array([[1.0, 0, 0], [0, 0, 0]]))
    values = {}
    for name, hinted in (("plain", []), ("hinted", ["--keep-orientation-hints"])):
        oriented = tmp_path / f"{name}.ply"
        code, _, err = run(capsys, "orient", cloud, *hinted, "-o", oriented)
        assert code == 0, err
        assert ("the file's normals are ignored" in err) == (not hinted)
        assert ("2000 file normals kept as orientation hints" in err) == bool(hinted)
        _, unit, _ = read_oriented(oriented)
        assert np.mean(np.einsum("ij,ij->i", unit, truth) > 0) >= 0.98
        code, _, _ = run(capsys, "points", oriented, queries, "-o", tmp_path / "w.npy")
        values[name] = np.load(tmp_path / "w.npy")
    assert values["plain"][1] > 0.1 and values["hinted"][1] < 0.05
    assert values["hinted"][0] > 0.95


def _engine_of(devices, mesh):
    loaded = trimesh.load(mesh, process=False)
    return vortan_module.VortanEngine(devices.array(np.asarray(loaded.vertices, np.float32)),
                                      devices.array(np.asarray(loaded.faces, np.uint32), np.uint32))


def test_grid_of_signed_distances_truncated(devices, sphere, tmp_path, capsys):
    mesh = write_mesh(tmp_path / "sphere.ply", *sphere)
    output, picture = tmp_path / "sdf.npz", tmp_path / "sdf.png"
    code, _, err = run(capsys, "grid", mesh, "--resolution", 12, "--sdf", "--truncate", 0.3,
                       "--chunk-size", 500, "-o", output, "--picture", picture)
    assert code == 0, err
    stored = np.load(output)
    field = stored["field"]
    assert field.dtype == np.float32 and field.shape == (12, 12, 12)
    assert str(stored["method"]) == "signed_distance" and float(stored["truncate"]) == np.float32(0.3)
    engine = _engine_of(devices, mesh)
    expected = devices.numpy(engine.signed_distance(devices.array(grid_positions(stored)), truncate=0.3))
    assert field.reshape(-1).tobytes() == expected.tobytes()
    # The centre is deep inside and the corners far outside: both clamped.
    assert field[6, 6, 6] == np.float32(-0.3) and field[0, 0, 0] == np.float32(0.3)
    assert (np.abs(field) <= np.float32(0.3)).all() and (field < 0).sum() > 50
    assert picture.exists() and "signed distance (float32)" in err


def test_points_signed_distances_with_closest_points(devices, sphere, tmp_path, capsys):
    mesh = write_mesh(tmp_path / "sphere.off", *sphere)
    queries = np.random.default_rng(4).uniform(-1.4, 1.4, (90, 3)).astype(np.float32)
    np.save(tmp_path / "q.npy", queries)
    engine = _engine_of(devices, mesh)
    device_queries = devices.array(queries)
    signed = devices.numpy(engine.signed_distance(device_queries))
    distance, points, indices = (devices.numpy(a) for a in engine.closest_point(device_queries))

    code, _, err = run(capsys, "points", mesh, tmp_path / "q.npy", "--sdf", "--closest", "--quiet",
                       "-o", tmp_path / "d.npz")
    assert code == 0, err
    stored = np.load(tmp_path / "d.npz")
    np.testing.assert_array_equal(stored["queries"], queries)
    np.testing.assert_array_equal(stored["signed_distance"], signed)
    np.testing.assert_array_equal(stored["closest_point"], points)
    np.testing.assert_array_equal(stored["primitive_index"], indices)

    code, _, err = run(capsys, "points", mesh, tmp_path / "q.npy", "--closest", "--quiet", "-o", tmp_path / "w.csv")
    assert code == 0, err
    with open(tmp_path / "w.csv") as table:
        assert table.readline().strip() == "x,y,z,winding_number,closest_x,closest_y,closest_z,primitive"
    rows = np.loadtxt(tmp_path / "w.csv", delimiter=",", skiprows=1)
    np.testing.assert_allclose(rows[:, 4:7], points, rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(rows[:, 7].astype(np.int64), indices)
    np.testing.assert_allclose(rows[:, 3], devices.numpy(engine.compute(device_queries)), rtol=1e-6, atol=1e-7)

    code, _, err = run(capsys, "points", mesh, tmp_path / "q.npy", "--sdf", "--quiet", "-o", tmp_path / "s.npy")
    assert code == 0 and np.load(tmp_path / "s.npy").tobytes() == signed.tobytes()


@pytest.mark.parametrize("argv, message", [
    (["grid", "{mesh}", "--truncate", "0.1"], "--truncate applies to --sdf only"),
    (["grid", "{mesh}", "--sdf", "--truncate", "-1"], "--truncate must be a positive number"),
    (["grid", "{mesh}", "--sdf", "--occupancy"], "choose one"),
    (["points", "{mesh}", "{queries}", "--sdf", "--exact"], "leave out --exact"),
    (["points", "{mesh}", "{queries}", "--closest", "-o", "{tmp}/c.npy"], "must end in .csv or .npz"),
])
def test_signed_distance_options_refused(sphere, tmp_path, capsys, argv, message):
    mesh = write_mesh(tmp_path / "sphere.ply", *sphere)
    np.save(tmp_path / "q.npy", np.zeros((2, 3), np.float32))
    filled = [a.format(mesh=mesh, queries=tmp_path / "q.npy", tmp=tmp_path) for a in argv]
    code, _, err = run(capsys, *filled, "-o" if "-o" not in filled else "--quiet",
                       *([tmp_path / "out.npy"] if "-o" not in filled else []))
    assert code == 1 and err.startswith("vortan: error: ") and message in err, err
