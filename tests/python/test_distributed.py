"""Batches and Zarr grids on a local Dask cluster of two worker processes, against the
single-process commands (`vortan grid`, `vortan points`), which must be matched bit for
bit, and against a closed sphere's 1 inside and 0 outside. Grids stay tiny: these tests
are about what the cluster does with the work, not about the engine."""

import os
import pathlib
import signal
import threading
import time

import numpy as np
import pytest

import shapes

distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
trimesh = pytest.importorskip("trimesh")
import dask.array  # noqa: E402

from vortan import distributed as vd  # noqa: E402
from vortan.cli import main  # noqa: E402
from vortan.errors import CommandError  # noqa: E402

GEOMETRY = ("field", "origin", "spacing", "shape", "bounds")


@pytest.fixture(scope="module")
def client():
    with vd.local_client(workers=2) as client:
        client.wait_for_workers(2)
        yield client


@pytest.fixture(scope="module")
def surfaces(tmp_path_factory):
    """Two meshes and a point cloud with areas, all spheres (radius 1 about the origin for
    the first), in one folder."""
    folder = tmp_path_factory.mktemp("surfaces")
    for name, (subdivisions, radius, centre) in {"unit.ply": (1, 1.0, (0, 0, 0)),
                                                 "shifted.obj": (2, 0.6, (0.3, -0.2, 0.1))}.items():
        vertices, faces = shapes.icosphere(subdivisions, radius, centre)
        trimesh.Trimesh(vertices.astype(np.float64), faces.astype(np.int64), process=False).export(folder / name)
    points, scaled = shapes.sphere_points(300, 0.8)
    areas = np.linalg.norm(scaled, axis=1)
    np.save(folder / "cloud.npy", np.column_stack([points, scaled / areas[:, None], areas]))
    return folder


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def counts(table):
    """inputs per outcome in the summary table that a batch prints."""
    rows = [line.split() for line in table.splitlines()]
    return {row[0]: int(row[1]) for row in rows if row and row[0] in ("written", "skipped", "failed", "all")}


def same_bits(a, b, keys):
    return all(np.asarray(a[key]).tobytes() == np.asarray(b[key]).tobytes() for key in keys)


@pytest.mark.parametrize("options", [
    ["--resolution", "9", "10", "11"],
    ["--resolution", "8", "--occupancy", "--bounds", "-1", "-1", "-1", "1", "1", "1.5"],
    ["--spacing", "0.3", "--padding", "0.2", "--exact"],
])
def test_batch_equals_the_grid_command_bit_for_bit(client, surfaces, tmp_path, capsys, options):
    address = client.scheduler.address
    code, out, err = run(capsys, "batch", surfaces, "--output-dir", tmp_path / "out", *options,
                         "--scheduler", address, "--quiet")
    assert code == 0, err
    assert counts(out) == {"written": 3, "skipped": 0, "failed": 0, "all": 3}
    for source in sorted(surfaces.iterdir()):
        run(capsys, "grid", source, *options, "--output", tmp_path / "single.npz", "--quiet")
        single = np.load(tmp_path / "single.npz")
        batched = np.load(tmp_path / "out" / (source.name + ".npz"))
        assert same_bits(batched, single, GEOMETRY + ("source", "method", "occupancy"))
        assert str(batched["command"]).startswith("vortan batch ")
    # The unit sphere's own values: 1 inside, 0 outside.
    unit = np.load(tmp_path / "out" / "unit.ply.npz")
    axes = [unit["origin"][d] + np.arange(unit["shape"][d]) * unit["spacing"][d] for d in range(3)]
    radius = np.linalg.norm(np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1), axis=-1)
    field = unit["field"].astype(np.float64)
    assert np.abs(field[radius < 0.7] - 1.0).max() < 0.02 and np.abs(field[radius > 1.1]).max() < 0.02
    assert not list((tmp_path / "out").glob(".*"))


def test_samples_match_the_points_command_and_are_reproducible(client, surfaces, tmp_path, capsys):
    code, _, err = run(capsys, "batch", surfaces / "unit.ply", surfaces / "cloud.npy", "--samples", 1001,
                       "--seed", 5, "--noise", 0.02, "--occupancy", "-d", tmp_path / "cluster",
                       "--scheduler", client.scheduler.address, "--quiet")
    assert code == 0, err
    assert run(capsys, "batch", surfaces / "unit.ply", surfaces / "cloud.npy", "--samples", 1001, "--seed", 5,
               "--noise", 0.02, "--occupancy", "-d", tmp_path / "here", "--workers", 0, "--quiet")[0] == 0
    clouds = []
    for name in ("unit.ply", "cloud.npy"):
        samples = np.load(tmp_path / "cluster" / (name + ".npz"))
        assert same_bits(samples, np.load(tmp_path / "here" / (name + ".npz")), ("points", "w", "bounds", "sigma"))
        points, w = samples["points"], samples["w"]
        assert points.shape == (1001, 3) and points.dtype == np.float32 and int(samples["uniform_count"]) == 500
        lower, upper = samples["bounds"][:3], samples["bounds"][3:]
        assert ((points[:500] >= lower) & (points[:500] <= upper)).all()
        np.testing.assert_array_equal(samples["occupancy"], w > 0.5)
        clouds.append(points)
        # w at the stored points, through the single-process command: the same bits.
        np.save(tmp_path / "q.npy", points)
        run(capsys, "points", surfaces / name, tmp_path / "q.npy", "-o", tmp_path / "w.npy", "--quiet")
        assert np.load(tmp_path / "w.npy").tobytes() == w.tobytes()
    # The cloud's points lie on a sphere of radius 0.8: its near-surface half is displaced
    # from it by sigma = 0.02 times the largest side of its box.
    cloud = np.load(tmp_path / "cluster" / "cloud.npy.npz")
    sigma = float(cloud["sigma"])
    assert sigma == pytest.approx(0.02 * 1.6, rel=0.01)
    distance = np.linalg.norm(cloud["points"][500:].astype(np.float64), axis=1) - 0.8
    assert 0.8 * sigma < distance.std() < 1.2 * sigma and abs(distance.mean()) < 0.2 * sigma
    unit = np.load(tmp_path / "cluster" / "unit.ply.npz")
    inside = np.linalg.norm(unit["points"].astype(np.float64), axis=1) < 0.9
    assert np.abs(unit["w"][inside] - 1.0).max() < 0.02
    # Each input draws its own points.
    assert not np.array_equal(clouds[0], clouds[1])


@pytest.fixture
def workers_elsewhere(client, tmp_path_factory):
    """The workers' working folder moved away from the test's, as on another host."""
    elsewhere = str(tmp_path_factory.mktemp("elsewhere"))
    before = client.run(os.getcwd)
    client.run(os.chdir, elsewhere)
    yield
    for address, folder in before.items():
        client.run(os.chdir, folder, workers=[address])


def test_rerun_skips_finished_outputs_and_a_bad_file_fails_alone(client, surfaces, tmp_path, capsys,
                                                                 monkeypatch, workers_elsewhere):
    # Relative paths, taken from the command's working folder, not the workers'.
    monkeypatch.chdir(tmp_path)
    inputs = pathlib.Path("inputs")
    inputs.mkdir()
    for source in surfaces.iterdir():
        (inputs / source.name).write_bytes(source.read_bytes())
    (inputs / "broken.obj").write_text("v 0 0 0\nv 1 0 0\nf 1 2 7\n")
    out = pathlib.Path("out")
    argv = ["batch", "inputs/*", "-d", out, "--resolution", 6, "--scheduler", client.scheduler.address]

    code, table, err = run(capsys, *argv)
    assert code == 1
    assert "vortan: error: inputs/broken.obj: cannot read as OBJ" in err
    assert sorted(p.name for p in out.iterdir()) == ["cloud.npy.npz", "shifted.obj.npz", "unit.ply.npz"]
    assert counts(table) == {"written": 3, "skipped": 0, "failed": 1, "all": 4}

    before = {p.name: p.stat().st_mtime_ns for p in out.iterdir()}
    (out / "shifted.obj.npz").unlink()
    (inputs / "broken.obj").unlink()
    code, table, _ = run(capsys, *argv)
    assert code == 0
    assert counts(table) == {"written": 1, "skipped": 2, "failed": 0, "all": 3}
    after = {p.name: p.stat().st_mtime_ns for p in out.iterdir()}
    assert after["unit.ply.npz"] == before["unit.ply.npz"] and after["cloud.npy.npz"] == before["cloud.npy.npz"]
    assert "shifted.obj.npz" in after
    assert str(np.load(out / "shifted.obj.npz")["source"]) == "inputs/shifted.obj"


def test_a_killed_worker_loses_no_input_and_leaves_no_partial_file(client, surfaces, tmp_path):
    inputs = sorted(surfaces.iterdir())
    out = tmp_path / "out"
    out.mkdir()
    # What a writer killed mid-write leaves behind.
    (out / ".unit.ply.npz.0123456789ab.tmp").write_bytes(b"half a file")
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    # Frozen, the worker takes its tasks and cannot finish them: it dies holding them.
    os.kill(pids[victim], signal.SIGSTOP)
    results = {}
    request = vd.FieldRequest(resolution=(10,))
    runner = threading.Thread(target=lambda: results.update(done=vd.batch(client, inputs, out, request)))
    runner.start()
    try:
        deadline = time.monotonic() + 60
        while not client.processing().get(victim) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert client.processing().get(victim), "no task reached the frozen worker"
    finally:
        os.kill(pids[victim], signal.SIGKILL)
    runner.join(120)
    assert not runner.is_alive()
    assert [result.status for result in results["done"]] == ["written"] * 3
    assert sorted(p.name for p in out.iterdir()) == sorted(source.name + ".npz" for source in inputs)
    reference = vd.batch(None, inputs, tmp_path / "reference", request)
    for result, expected in zip(results["done"], reference):
        assert same_bits(np.load(result.output), np.load(expected.output), GEOMETRY)
    client.wait_for_workers(2)
    assert pids[victim] not in client.run(os.getpid).values()


def test_zarr_grid_equals_the_npy_grid_and_reads_back(client, surfaces, tmp_path, capsys):
    source = surfaces / "shifted.obj"
    run(capsys, "grid", source, "--resolution", 13, 7, 5, "-o", tmp_path / "single.npz", "--quiet")
    single = np.load(tmp_path / "single.npz")
    code, _, err = run(capsys, "grid", source, "--resolution", 13, 7, 5, "-o", tmp_path / "cluster.zarr",
                       "--scheduler", client.scheduler.address)
    assert code == 0, err
    assert "13 x 7 x 5 grid of w (float32) in 13 slabs of 1 x planes" in err
    for name in ("cluster.zarr", "here.zarr"):
        if name == "here.zarr":
            assert run(capsys, "grid", source, "--resolution", 13, 7, 5, "-o", tmp_path / name, "--quiet")[0] == 0
        array = zarr.open_array(str(tmp_path / name), mode="r")
        assert array.chunks == (1, 7, 5) and array.dtype == np.float32
        assert array[:].tobytes() == single["field"].tobytes()
        for key in ("origin", "spacing", "shape", "bounds"):
            np.testing.assert_array_equal(array.attrs[key], single[key])
        assert array.attrs["method"] == "compute" and array.attrs["source"] == str(source)
        lazy = dask.array.from_zarr(str(tmp_path / name))
        assert lazy.chunks[0] == (1,) * 13
        assert lazy.sum(axis=(1, 2)).compute().tobytes() == single["field"].sum(axis=(1, 2)).tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cluster.zarr", "here.zarr", "single.npz"]


def test_zarr_grid_builds_one_engine_per_worker_and_replaces_only_zarr_stores(client, surfaces, tmp_path):
    source = surfaces / "cloud.npy"
    request = vd.FieldRequest(resolution=(24, 6, 6), occupancy=True)
    output = tmp_path / "grid.zarr"
    first = vd.zarr_grid(client, source, output, request, planes=2)
    assert first.slabs == 12 and 1 <= first.engines_built <= 2
    again = vd.zarr_grid(client, source, output, request, planes=5)
    # Engines are reused: a worker builds one only if it ran no slab the first time.
    assert again.slabs == 5 and again.engines_built <= 2 - first.engines_built
    occupancy = zarr.open_array(str(output), mode="r")
    assert occupancy.dtype == np.uint8 and occupancy.chunks == (5, 6, 6)
    reference = tmp_path / "reference.zarr"
    vd.zarr_grid(None, source, reference, request)
    assert occupancy[:].tobytes() == zarr.open_array(str(reference), mode="r")[:].tobytes()
    assert occupancy[12, 3, 3] == 1 and occupancy[0, 0, 0] == 0

    (tmp_path / "folder.zarr").mkdir()
    (tmp_path / "folder.zarr" / "keep.txt").write_text("mine")
    with pytest.raises(CommandError, match="exists and is not a Zarr store"):
        vd.zarr_grid(client, source, tmp_path / "folder.zarr", request)
    assert (tmp_path / "folder.zarr" / "keep.txt").read_text() == "mine"


def test_local_cluster_workers_share_the_cores(client):
    share = os.environ.get("VORTAN_NUM_THREADS") or str(max(1, len(os.sched_getaffinity(0)) // 2))
    threads = client.run(lambda: os.environ.get("VORTAN_NUM_THREADS"))
    assert list(threads.values()) == [share, share]
    assert sorted(client.nthreads().values()) == [1, 1]


def test_inputs_expand_and_refuse_what_would_collide(surfaces, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "unit.ply").write_bytes((surfaces / "unit.ply").read_bytes())
    (tmp_path / "a" / "notes.txt.bak").write_text("not a surface")
    expanded = vd.expand_inputs([surfaces, str(surfaces / "*.obj"), surfaces / "cloud.npy"])
    assert [p.name for p in expanded] == ["cloud.npy", "shifted.obj", "unit.ply"]
    for items, message in [
        ([surfaces, tmp_path / "a"], "have the same file name"),
        ([str(tmp_path / "*.stl")], "no files match"),
        ([tmp_path / "missing.obj"], "no such file or folder"),
        ([tmp_path], "no surface files"),
    ]:
        with pytest.raises(CommandError, match=message):
            vd.expand_inputs(items)


@pytest.mark.parametrize("argv, message", [
    (["grid", "{mesh}", "--workers", "2", "-o", "{tmp}/g.npy"], "give --output FILE.zarr"),
    (["grid", "{mesh}", "-o", "{tmp}/g.zarr", "--picture", "{tmp}/p.png"], "--picture needs the whole field"),
    (["batch", "{mesh}", "-d", "{tmp}/out", "--samples", "8", "--noise", "-0.1"], "noise must be a number of at least 0"),
    (["batch", "{mesh}", "-d", "{tmp}/out", "--workers", "0", "--scheduler", "tcp://127.0.0.1:1"], None),
    (["batch", "{mesh}", "-d", "{tmp}/out", "--samples", "10", "--resolution", "8"], None),
])
def test_refused_combinations(surfaces, tmp_path, capsys, argv, message):
    argv = [a.format(mesh=surfaces / "unit.ply", tmp=tmp_path) for a in argv]
    if message is None:  # wrong usage: argparse's message and status 2
        with pytest.raises(SystemExit) as stop:
            main(argv)
        assert stop.value.code == 2 and "not allowed with argument" in capsys.readouterr().err
        return
    code, _, err = run(capsys, *argv)
    assert code == 1 and message in err and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == []
