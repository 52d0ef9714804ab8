"""The public API `import vortan`: the same numbers as the extension module on device
arrays made by hand, whatever kind of array goes in; the caller's kind, shape and dtype
out; one-line errors before any work; agreement with double-precision references; the
README's example; a clean standard output."""

import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import shapes
import vortan
import vortan_module

torch = pytest.importorskip("torch")

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def mesh():
    """A squashed icosphere (320 faces), so that no symmetry hides a wrong index."""
    vertices, faces = shapes.icosphere(subdivisions=2)
    return (vertices * np.float32([1.0, 0.8, 1.2])).astype(np.float32), faces


@pytest.fixture(scope="module")
def queries():
    return np.random.default_rng(7).uniform(-1.5, 1.5, (300, 3)).astype(np.float32)


def by_hand(devices, inputs, method, queries, **options):
    """The extension module on device arrays made by hand: the numbers the API must give."""
    engine = vortan_module.VortanEngine(*(devices.array(a, dtype=a.dtype) for a in inputs))
    result = getattr(engine, method)(devices.array(queries), **options)
    if isinstance(result, tuple):
        return tuple(devices.numpy(r) for r in result)
    return devices.numpy(result)


def surfaces(mesh):
    vertices, faces = mesh
    points, normals = shapes.sphere_points(400)
    return {
        "mesh": (vortan.Surface(vertices, faces), (vertices, faces)),
        "soup": (vortan.Surface(vertices[faces]), (np.ascontiguousarray(vertices[faces]),)),
        "points": (vortan.Surface.points(points, scaled_normals=normals), (points, normals)),
    }


# (API call, extension method, its options)
CALLS = [
    (lambda s, q: s.winding_number(q), "compute", {}),
    (lambda s, q: s.winding_number(q, beta=4.0), "compute", {"beta": 4.0}),
    (lambda s, q: s.winding_number(q, exact=True), "brute_force", {}),
    (lambda s, q: s.signed_distance(q, truncate=0.3), "signed_distance", {"truncate": 0.3}),
    (lambda s, q: s.gradient(q), "gradient", {}),
    (lambda s, q: s.gradient(q, exact=True), "gradient_brute_force", {}),
    (lambda s, q: s.closest_point(q), "closest_point", {}),
]

# How a caller may hold the queries: the conversion, and the kind of array to expect back.
KINDS = {
    "numpy float32": (lambda q: q, np.ndarray),
    "numpy float64, Fortran order": (lambda q: np.asfortranarray(q.astype(np.float64)), np.ndarray),
    "list": (lambda q: q.tolist(), np.ndarray),
    "torch float32": (lambda q: torch.from_numpy(q), torch.Tensor),
    "torch float64, transposed view": (lambda q: torch.from_numpy(q.T.astype(np.float64).copy()).T, torch.Tensor),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_results_equal_the_extension_module(devices, mesh, queries, kind):
    convert, expected_type = KINDS[kind]
    for name, (surface, inputs) in surfaces(mesh).items():
        for call, method, options in CALLS:
            if name == "points" and method == "gradient_brute_force":
                options = {}
            got = call(surface, convert(queries))
            want = by_hand(devices, inputs, method, queries, **options)
            got, want = (got, want) if isinstance(got, tuple) else ((got,), (want,))
            for g, w in zip(got, want):
                assert isinstance(g, expected_type), (name, method)
                g = g.numpy() if isinstance(g, torch.Tensor) else g
                # float32 results widened to the caller's float type: the same numbers.
                np.testing.assert_array_equal(g.astype(w.dtype), w, err_msg=f"{name} {method}")


def test_shapes_and_dtypes_round_trip(mesh, queries):
    s = vortan.Surface(*mesh)
    w = s.winding_number(queries)
    assert w.dtype == np.float32 and w.shape == (300,)
    batch = queries.reshape(3, 100, 3)
    np.testing.assert_array_equal(s.winding_number(batch), w.reshape(3, 100))
    dist, point, index = s.closest_point(batch.astype(np.float64))
    assert (dist.shape, point.shape, index.shape) == ((3, 100), (3, 100, 3), (3, 100))
    assert (dist.dtype, point.dtype, index.dtype) == (np.float64, np.float64, np.int64)
    assert s.contains(queries).dtype == np.bool_
    assert s.winding_number(np.zeros((0, 3))).shape == (0,)
    assert s.winding_number(queries.astype(np.int32)).dtype == np.float64
    t = s.winding_number(torch.from_numpy(queries).to(torch.bfloat16))
    assert t.dtype == torch.bfloat16 and t.shape == (300,)
    t_dist, t_point, t_index = s.closest_point(torch.from_numpy(queries).double())
    assert (t_dist.dtype, t_point.dtype, t_index.dtype) == (torch.float64, torch.float64, torch.int64)
    assert s.contains(torch.from_numpy(queries)).dtype == torch.bool
    # Faces of any integer type, vertices of any float type: the same surface.
    other = vortan.Surface(torch.from_numpy(mesh[0].astype(np.float64)), mesh[1].astype(np.int16))
    np.testing.assert_array_equal(other.winding_number(queries), w)


def test_one_call_functions_and_chunks(devices, mesh, queries):
    vertices, faces = mesh
    s = vortan.Surface(vertices, faces)
    np.testing.assert_array_equal(vortan.winding_number(vertices, faces, queries), s.winding_number(queries))
    np.testing.assert_array_equal(vortan.contains(vertices, faces, queries), s.contains(queries))
    np.testing.assert_array_equal(vortan.signed_distance(vertices, faces, queries), s.signed_distance(queries))
    for a, b in zip(vortan.closest_point(vertices, faces, queries), s.closest_point(queries)):
        np.testing.assert_array_equal(a, b)
    # Chunks of 7 queries, any thread count: the same bits.
    threads = vortan.get_num_threads()
    try:
        vortan.set_num_threads(1)
        assert vortan.get_num_threads() in (0, 1)
        np.testing.assert_array_equal(s.winding_number(queries, chunk_size=7), s.winding_number(queries))
    finally:
        vortan.set_num_threads(None)
    assert vortan.get_num_threads() == threads


def test_threads_share_one_surface(mesh, queries):
    s = vortan.Surface(*mesh)
    results = [None] * 4

    def work(k):
        results[k] = s.winding_number(queries)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])


def test_other_threads_run_while_the_engine_works(mesh):
    """The engine works without the interpreter lock: a Python loop in this thread keeps
    turning while another thread's query runs (held, it would stand still)."""
    s = vortan.Surface(*mesh)
    s.winding_number(np.zeros((1, 3)))  # built here, so the query below is all engine work
    queries = np.random.default_rng(3).uniform(-1.5, 1.5, (200_000, 3))
    worker = threading.Thread(target=lambda: s.winding_number(queries, exact=True))
    turns = [time.perf_counter()]
    worker.start()
    while worker.is_alive():
        turns.append(time.perf_counter())
    worker.join()
    # Held through the query, the loop would stall for about all of it.
    assert np.diff(turns).max() < 0.5 * (turns[-1] - turns[0])


def test_agrees_with_double_precision_references(mesh, queries):
    vertices, faces = mesh
    triangles = vertices.astype(np.float64)[faces]
    s = vortan.Surface(vertices, faces)
    reference_w = shapes.triangle_winding_numbers(triangles, queries)
    np.testing.assert_allclose(s.winding_number(queries, exact=True), reference_w, atol=2e-5)
    np.testing.assert_allclose(s.winding_number(queries), reference_w, atol=5e-3)
    far = np.abs(reference_w - 0.5) > 0.1
    np.testing.assert_array_equal(s.contains(queries)[far], (reference_w > 0.5)[far])

    distance, point, index = s.closest_point(queries)
    for q, d, p, i in zip(queries, distance, point, index):
        points, distances = shapes.closest_points_on_triangles(triangles, q)
        assert d == pytest.approx(distances.min(), rel=1e-5, abs=1e-6)
        assert distances[i] == pytest.approx(distances.min(), rel=1e-5, abs=1e-6)
        np.testing.assert_allclose(p, points[i], atol=1e-5)
    sign = np.where(reference_w > 0.5, -1.0, 1.0)
    np.testing.assert_allclose(s.signed_distance(queries)[far], (sign * distance)[far], rtol=1e-6)

    away = np.abs(distance) > 0.1
    field = lambda q: shapes.triangle_winding_numbers(triangles, q)  # noqa: E731
    reference_g = shapes.central_gradient(field, queries[away], step=1e-4)
    np.testing.assert_allclose(s.gradient(queries[away], exact=True), reference_g, atol=2e-3, rtol=1e-3)


def test_points_files_and_solved_normals(devices, tmp_path):
    points, scaled = shapes.sphere_points(400)
    areas = np.linalg.norm(scaled, axis=1)
    queries = np.float32([[0.0, 0.1, 0.0], [0.3, -0.2, 0.1], [2.0, 0.0, 0.0], [0.0, -3.0, 1.0]])
    by_scaled = vortan.Surface.points(points, scaled_normals=scaled)
    by_parts = vortan.Surface.points(points, scaled * 5.0, areas)
    np.testing.assert_allclose(by_parts.winding_number(queries), by_scaled.winding_number(queries), atol=1e-6)
    estimated = vortan.Surface.points(points, scaled)  # areas from the neighbours' spacing
    np.testing.assert_array_equal(estimated.contains(queries), [True, True, False, False])

    vertices, faces = shapes.icosphere(2)
    import trimesh

    path = tmp_path / "sphere.ply"
    trimesh.Trimesh(vertices.astype(np.float64), faces.astype(np.int64), process=False).export(path)
    read = vortan.Surface.read(path)
    assert read.kind == "mesh" and len(read) == len(faces)
    np.testing.assert_array_equal(read.winding_number(queries), vortan.Surface(vertices, faces).winding_number(queries))
    with pytest.raises(ValueError, match="no such file"):
        vortan.Surface.read(tmp_path / "gone.obj")

    solved = vortan.Surface.solve_normals(points[::4])
    assert solved.kind == "points" and solved.scaled_normals.shape == (100, 3)
    np.testing.assert_array_equal(solved.contains(queries), [True, True, False, False])


def test_grid(mesh, tmp_path):
    s = vortan.Surface(*mesh)
    grid = s.grid(resolution=(6, 7, 8))
    assert grid.values.shape == (6, 7, 8) and grid.values.dtype == np.float32
    lower, upper = s.bounds()
    margin = 0.05 * (upper - lower).max()
    np.testing.assert_allclose(grid.lower, lower - margin)
    np.testing.assert_allclose(grid.origin, grid.lower + grid.spacing / 2)
    # The grid operation shares far fields between cells: the per-query accuracy.
    np.testing.assert_allclose(grid.values.reshape(-1), s.winding_number(grid.positions()), atol=2e-3)
    sdf = s.grid(resolution=5, sdf=True, bounds=(-1, -1, -1, 1, 1, 1))
    np.testing.assert_array_equal(sdf.values.reshape(-1), s.signed_distance(sdf.positions()))
    assert sdf.inside[2, 2, 2] and not sdf.inside[0, 0, 0]
    sdf.save(tmp_path / "g.npz")
    saved = np.load(tmp_path / "g.npz")
    np.testing.assert_array_equal(saved["field"], sdf.values)
    np.testing.assert_allclose(saved["spacing"], sdf.spacing)


BAD = [
    ("vertices (M, 2)", lambda v, f: vortan.Surface(v[:, :2], f), ValueError, "vertices: expected shape"),
    ("float faces", lambda v, f: vortan.Surface(v, f.astype(np.float32)), TypeError, "faces: expected integer"),
    ("index out of range", lambda v, f: vortan.Surface(v, np.where(f == 5, len(v), f)), ValueError, "faces: face"),
    ("negative index", lambda v, f: vortan.Surface(v, f.astype(np.int64) - 1), ValueError, "faces: face 0"),
    ("NaN vertex", lambda v, f: vortan.Surface(np.where(np.arange(len(v))[:, None] == 3, np.nan, v), f),
     ValueError, "vertices: 1 vertices have non-finite"),
    ("no faces", lambda v, f: vortan.Surface(v, f[:0]), ValueError, "faces: the surface has no triangles"),
    ("soup of (N, 3)", lambda v, f: vortan.Surface(v), ValueError, "triangles: expected shape"),
    ("text", lambda v, f: vortan.Surface("vertices", f), TypeError, "vertices: expected real numbers"),
    ("ragged list", lambda v, f: vortan.Surface([[0, 0, 0], [1, 1]], f), ValueError, "vertices: not an array"),
    ("complex queries", lambda v, f: vortan.Surface(v, f).winding_number(np.zeros((2, 3), complex)),
     TypeError, "queries: expected real numbers"),
    ("queries (Q, 2)", lambda v, f: vortan.Surface(v, f).signed_distance(np.zeros((2, 2))), ValueError,
     "queries: expected shape"),
    ("bool tensor", lambda v, f: vortan.Surface(torch.ones(4, 3, dtype=torch.bool), f), TypeError, "vertices"),
    ("normals count", lambda v, f: vortan.Surface.points(v, v[:-1]), ValueError, "normals: 41 rows for 42"),
    ("negative beta", lambda v, f: vortan.Surface(v, f).winding_number(v, beta=-1), ValueError, "beta"),
    ("grid resolution", lambda v, f: vortan.Surface(v, f).grid(resolution=0), ValueError, "resolution"),
]


@pytest.mark.parametrize("case", BAD, ids=[case[0] for case in BAD])
def test_bad_input_is_one_line_before_any_work(devices, case):
    _, make, error, text = case
    vertices, faces = shapes.icosphere(1)
    before = devices.module.live_allocations(0) if devices.name == "hostcuda" else None
    with pytest.raises(error) as raised:
        make(vertices, faces)
    assert text in str(raised.value) and "\n" not in str(raised.value)
    if before is not None:
        assert devices.module.live_allocations(0) == before


def test_mixed_devices(two_devices):
    vertices, faces = shapes.icosphere(1)
    on_one = two_devices.array(vertices, device=1)
    with pytest.raises(ValueError, match="faces: on the host, vertices on CUDA device 1"):
        vortan.Surface(on_one, faces)
    s = vortan.Surface(vertices, faces)  # its engine on device 0
    with pytest.raises(ValueError, match="queries: on CUDA device 1"):
        s.winding_number(two_devices.array(np.zeros((2, 3)), device=1))
    # Device arrays of the engine's device go in and come out as device arrays.
    w = s.winding_number(two_devices.array(np.zeros((2, 3)), device=0))
    np.testing.assert_allclose(two_devices.numpy(w), [1.0, 1.0], atol=1e-3)
    on_device = vortan.Surface(on_one, two_devices.array(faces, dtype=np.uint32, device=1))
    np.testing.assert_allclose(on_device.winding_number([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]]), [1, 0], atol=1e-3)


def test_progress_bar_on_request(mesh, queries, capsys):
    vortan.Surface(*mesh).winding_number(queries, progress=True, chunk_size=100)
    assert "winding numbers" in capsys.readouterr().err


def test_standard_output_stays_clean(tmp_path):
    """The extension keeps its factories' trace line for its own callers; the package
    and its command keep it off theirs."""
    vertices, faces = shapes.icosphere(1)
    np.save(tmp_path / "v.npy", vertices)
    np.save(tmp_path / "f.npy", faces)
    np.save(tmp_path / "q.npy", np.zeros((4, 3), np.float32))
    import trimesh

    trimesh.Trimesh(vertices.astype(np.float64), faces.astype(np.int64), process=False).export(tmp_path / "s.ply")
    program = textwrap.dedent("""
        import numpy as np, sys
        v, f = np.load("v.npy"), np.load("f.npy")
        if sys.argv[1] == "module":
            import hostcuda, vortan_module
            vortan_module.VortanEngine(hostcuda.to_device(v), hostcuda.to_device(f))
        else:
            import vortan
            vortan.winding_number(v, f, np.zeros((2, 3)))
            vortan.Surface.points(v, v).contains(np.zeros((2, 3)))
    """)
    pytest.importorskip("hostcuda")
    run = lambda *argv: subprocess.run([sys.executable, *argv], cwd=tmp_path, capture_output=True,  # noqa: E731
                                       text=True, timeout=120)
    module = run("-c", program, "module")
    assert module.returncode == 0 and module.stdout == "CreateFromMesh!\n", module.stderr
    api = run("-c", program, "api")
    assert api.returncode == 0 and api.stdout == "", api.stderr
    cli = run("-m", "vortan", "points", "s.ply", "q.npy", "-o", "w.csv")
    assert cli.returncode == 0 and cli.stdout == "", cli.stderr


def test_readme_example_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Python API", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert blocks, "no python example in the README's Python API section"
    namespace = {}
    exec(compile(blocks[0], "README.md", "exec"), namespace)


def test_help_reads_well():
    text = vortan.__doc__ + vortan.Surface.__doc__
    assert "Surface" in text and vortan.__all__[0] == "Surface"
    for name in vortan.__all__:
        assert getattr(vortan, name).__doc__, name
    assert (pathlib.Path(vortan.__file__).parent / "py.typed").exists()
