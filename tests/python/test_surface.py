"""The w = 1/2 surface: closed meshes give watertight meshes of their genus on the analytic
surface, open and holed meshes come out closed, a bare cloud of a torus gives a torus, a
block extracted alone is the same block of a whole run, and bad input is refused or gives
an empty mesh with a warning."""

import math

import numpy as np
import pytest

import shapes

trimesh = pytest.importorskip("trimesh")
pytest.importorskip("skimage")

from vortan import level_set  # noqa: E402
from vortan.cli import main  # noqa: E402
from vortan.device_arrays import find_device_arrays  # noqa: E402
import vortan_module  # noqa: E402
from vortan_module import VortanEngine  # noqa: E402

# The extraction is a user of the engine's grid, compute and closest-point operations,
# which their own suites test in every execution; through the emulated kernels these
# tests take minutes, so they run natively only.
native_only = pytest.mark.skipif(vortan_module._execution() == "emulated",
                                 reason="the engine's operations are tested emulated elsewhere")


def extract(vertices, faces, resolution, **options):
    device = find_device_arrays()
    engine = VortanEngine(device.to_device(np.ascontiguousarray(vertices, np.float32)),
                          device.to_device(np.ascontiguousarray(faces, np.uint32)))
    lower = np.min(vertices, axis=0) - 0.15
    upper = np.max(vertices, axis=0) + 0.15
    options.setdefault("triangles", np.asarray(vertices, np.float64)[np.asarray(faces)])
    return level_set.extract_level_set(engine, device, lower, upper, resolution, **options)


def closed_mesh(result):
    mesh = trimesh.Trimesh(result.vertices, result.faces, process=False)
    assert len(result.faces) > 0
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.volume > 0  # wound counter-clockwise seen from outside
    assert mesh.area_faces.min() > 0
    return mesh


def torus_mesh(major=1.0, minor=0.35, sections=48, rings=24):
    u = np.linspace(0, 2 * math.pi, sections, endpoint=False)
    v = np.linspace(0, 2 * math.pi, rings, endpoint=False)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    radius = major + minor * np.cos(vv)
    vertices = np.stack([radius * np.cos(uu), radius * np.sin(uu), minor * np.sin(vv)], -1).reshape(-1, 3)
    index = np.arange(sections * rings).reshape(sections, rings)
    a, b = index, np.roll(index, -1, axis=0)
    c, d = np.roll(b, -1, axis=1), np.roll(a, -1, axis=1)
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, faces


@native_only
def test_closed_meshes_give_their_surface_with_its_genus():
    # Sphere: vertices on the (faceted) unit sphere within the bisection's precision, far
    # below a cell; genus 0. Torus: genus 1, vertices within a cell of the analytic torus.
    vertices, faces = shapes.icosphere(subdivisions=3)
    result = extract(vertices, faces, 24)
    mesh = closed_mesh(result)
    assert mesh.euler_number == 2
    cell = result.lattice.spacing
    triangles = np.asarray(vertices, np.float64)[faces]
    distance = [shapes.closest_points_on_triangles(triangles, v)[1].min() for v in result.vertices[::7]]
    assert max(distance) < 2.0**-level_set.BISECTION_STEPS * cell + 1e-5
    assert np.abs(np.linalg.norm(result.vertices, axis=1) - 1.0).max() < 0.05

    # The same through the Python API, as NumPy arrays.
    import vortan

    api_vertices, api_faces = vortan.Surface(vertices, faces).level_set(24)
    assert api_vertices.dtype == np.float64 and api_faces.dtype == np.int64
    api_mesh = trimesh.Trimesh(api_vertices, api_faces, process=False)
    assert api_mesh.is_watertight and api_mesh.euler_number == 2

    vertices, faces = torus_mesh()
    result = extract(vertices, faces, 32)
    mesh = closed_mesh(result)
    assert mesh.euler_number == 0
    ring = np.hypot(result.vertices[:, 0], result.vertices[:, 1]) - 1.0
    tube = np.hypot(ring, result.vertices[:, 2]) - 0.35
    assert np.abs(tube).max() < result.lattice.spacing


@native_only
def test_open_and_holed_meshes_come_out_closed():
    vertices, faces = shapes.icosphere(subdivisions=3)
    vertices = np.asarray(vertices)
    centres = vertices[faces].mean(axis=1)
    cap = faces[centres[:, 2] > 0.0]  # an open hemisphere: w closes it across its rim
    holed = faces[centres[:, 0] < 0.8]  # a sphere with a hole punched in its side
    for kept in (cap, holed):
        mesh = closed_mesh(extract(vertices, kept, 24))
        assert mesh.euler_number == 2
        assert mesh.body_count == 1


@native_only
def test_a_block_extracted_alone_is_that_block_of_the_whole_run():
    vertices, faces = torus_mesh(sections=24, rings=12)
    whole = extract(vertices, faces, 40)
    start, stop = np.array([8, 0, 8]), np.array([24, 24, 16])
    part = extract(vertices, faces, 40, region=(start, stop))

    def triangles(result):
        return {tuple(np.round(sorted(map(tuple, t)), 12).ravel()) for t in result.vertices[result.faces]}

    lattice = whole.lattice
    low, high = lattice.position(start), lattice.position(stop)
    centroids = whole.vertices[whole.faces].mean(axis=1)
    within = ((centroids > low + 1e-9) & (centroids < high - 1e-9)).all(axis=1)
    inner = whole.faces[within]
    assert len(part.faces) > 0 and len(inner) > 0
    # Every triangle of the block is the whole run's, and every triangle of the whole run
    # strictly inside the block is the block's.
    assert triangles(part) <= triangles(whole)
    assert triangles(level_set.Extraction(whole.vertices, inner, lattice, 0, 0)) <= triangles(part)


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


@native_only
def test_a_bare_torus_cloud_gives_a_torus(tmp_path, capsys):
    points, _ = shapes.torus_points(1500)
    source = tmp_path / "torus.xyz"
    np.savetxt(source, points)
    output = tmp_path / "torus.ply"
    code, _, err = run(capsys, "surface", source, "--output", output, "--resolution", "32")
    assert code == 0, err
    assert "without normals" in err
    mesh = trimesh.load(output, process=False)
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.euler_number == 0


def test_bad_inputs(tmp_path, capsys):
    vertices, faces = shapes.icosphere(subdivisions=1)
    sphere = tmp_path / "sphere.obj"
    trimesh.Trimesh(vertices, faces, process=False).export(sphere)
    empty = tmp_path / "empty.xyz"
    empty.write_text("")
    for argv, message in [
        ((empty,), "no points"),
        ((sphere, "--level", "1.5"), "--level must lie between 0 and 1"),
        ((sphere, "--level", "0"), "--level must lie between 0 and 1"),
        ((sphere, "--output", tmp_path / "out.npy"), "must end in"),
    ]:
        code, out, err = run(capsys, "surface", *argv)
        assert code == 1 and err.startswith("vortan: error:") and message in err, err
        assert err.count("\n") == 1

    # A box the surface never reaches: an empty mesh and a warning.
    output = tmp_path / "none.ply"
    code, _, err = run(capsys, "surface", sphere, "--output", output, "--resolution", "8",
                       "--bounds", "3", "3", "3", "4", "4", "4")
    assert code == 0, err
    assert "warning" in err and output.exists()


def test_flat_triangles_are_flipped_away():
    # A tetrahedron whose edge a-b is split at its midpoint m on one side only, closed by
    # the flat triangle (a, b, m): the flip must leave no flat triangle, the mesh closed,
    # consistently wound and of the same volume.
    vertices = np.array([[0, 0, 0], [2, 0, 0], [1, 1.5, 0], [1, 0.5, 1.5], [1, 0, 0]], float)
    a, b, m = 0, 1, 4
    mesh_faces = np.array([[a, m, 3], [m, b, 3], [1, 2, 3], [2, 0, 3], [0, 2, 1], [a, b, m]])
    before = trimesh.Trimesh(vertices, mesh_faces, process=False)
    assert before.is_watertight and before.is_winding_consistent and before.area_faces.min() == 0
    after = trimesh.Trimesh(vertices, level_set._flip_flat(vertices, mesh_faces), process=False)
    assert after.is_watertight and after.is_winding_consistent
    assert after.area_faces.min() > 0.1
    assert after.volume == pytest.approx(before.volume)
