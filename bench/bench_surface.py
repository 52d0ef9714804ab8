#!/usr/bin/env python3
"""Surfaces from the field: repair of scan-like meshes and reconstruction from clouds
sampled from them, against the source surface, beside a plain dense marching cubes of the
same grid.

    .venv/bin/python bench/bench_surface.py [--resolution 256] [--points 20000]
                                            [--jobs closed holes cloud] [--samples 100000]

Sources: "scan", the closed scan-like surface of bench_solve_normals.py (52,000 triangles,
radius about 100), and "holes", the same with five holes cut out of it (discs of 12 to 25
units, 2 to 8 % of the area). From each job:
  - narrow band: `level_set.extract_level_set` (the blocks of the band, vertices bisected
    onto the level set) at --resolution cells along the longest side;
  - dense: the engine's grid operation over the whole lattice of the same cells and
    scikit-image's marching cubes at w = 1/2 with linear interpolation (padded with a ring
    of zeros so that it closes as the band's output does);
  - for the cloud (--points drawn uniformly by area from the closed scan, its normals
    solved first): the band at level 1/2; at the level w takes at the points (their
    median), Poisson-style; and at 1/2 with every vertex then projected onto the plane of
    its nearest points (project_onto_points). The command keeps the first: the other two
    came out farther from the source here.
Per row: wall time and peak resident memory of the step (each job runs in its own
process; the solve's time is shown apart), faces, Chamfer-L1 both ways (the mean exact
distance from --samples points drawn on one surface to the other, by the engine's closest
point queries, over the source's bounding-box diagonal: source to output, output to
source and their mean), the F-score at 1/1000 of the diagonal, and watertightness and
consistent winding (trimesh).
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
import trimesh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vortan_module  # noqa: E402
from vortan import level_set  # noqa: E402
from vortan.device_arrays import find_device_arrays  # noqa: E402
from bench_solve_normals import scan_mesh  # noqa: E402

THRESHOLD = 1e-3
AT_POINTS = "band, level at the points"
PROJECTED = "band, projected on points"
METHODS = {"closed": ("band", "dense"), "holes": ("band", "dense"),
           "cloud": ("band", AT_POINTS, PROJECTED, "dense")}


def holed_scan():
    mesh = scan_mesh()
    rng = np.random.default_rng(7)
    centres = mesh.triangles_center
    keep = np.ones(len(mesh.faces), bool)
    for radius in (12.0, 15.0, 18.0, 22.0, 25.0):
        at = centres[rng.integers(len(centres))]
        keep &= np.linalg.norm(centres - at, axis=1) > radius
    return trimesh.Trimesh(mesh.vertices, mesh.faces[keep], process=False)


# Neighbours whose plane a vertex is projected onto, and how far (in cells) a vertex may
# lie from them and still be moved.
NEIGHBOURS = 8
REACH = 2.0


def project_onto_points(vertices, points, scaled_normals, spacing):
    """Vertices moved onto the plane of their nearest points (the mean of the
    NEIGHBOURS nearest points and of their normals, weighted by area): a
    cloud's smoothed level set is drawn back onto the samples. Vertices farther than
    REACH cells from the points (the level set across a gap in the cloud) stay
    where they are."""
    from scipy.spatial import cKDTree

    points = np.asarray(points, np.float64)
    normals = np.asarray(scaled_normals, np.float64)
    if len(vertices) == 0 or len(points) == 0:
        return vertices
    k = min(NEIGHBOURS, len(points))
    distance, index = cKDTree(points).query(vertices, k=k)
    distance, index = distance.reshape(len(vertices), k), index.reshape(len(vertices), k)
    weights = np.linalg.norm(normals, axis=1)[index] + 1e-300
    centre = np.einsum("vk,vkc->vc", weights, points[index]) / weights.sum(axis=1)[:, None]
    normal = normals[index].sum(axis=1)
    length = np.linalg.norm(normal, axis=1)
    usable = (length > 0) & (distance[:, 0] < REACH * spacing)
    unit = normal / np.where(length > 0, length, 1.0)[:, None]
    offset = np.einsum("vc,vc->v", vertices - centre, unit)
    moved = vertices - (offset * usable)[:, None] * unit
    return moved


def engine_of_mesh(device, vertices, faces):
    return vortan_module.VortanEngine(device.to_device(np.ascontiguousarray(vertices, np.float32)),
                                      device.to_device(np.ascontiguousarray(faces, np.uint32)))


def box(mesh):
    lower, upper = mesh.bounds
    pad = 0.05 * float((upper - lower).max())
    return lower - pad, upper + pad


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def dense_marching_cubes(engine, device, lower, upper, resolution):
    """The plain pipeline: the whole grid, then marching cubes with linear interpolation."""
    from skimage.measure import marching_cubes

    lattice = level_set.make_lattice(lower, upper, resolution)
    spacing = float(lattice.spacing)
    field = device.to_host(engine.grid(tuple(map(float, lattice.origin)), (spacing,) * 3,
                                       tuple(lattice.shape))).reshape(lattice.shape)
    padded = np.pad(field, 1)
    vertices, faces, _, _ = marching_cubes(padded, 0.5, spacing=(spacing,) * 3)
    vertices += lattice.origin - spacing
    return vertices, faces[:, ::-1]


def surface_samples(vertices, faces, count, seed):
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, _ = trimesh.sample.sample_surface(mesh, count, seed=seed)
    return points


def distances(device, vertices, faces, queries):
    engine = engine_of_mesh(device, vertices, faces)
    distance, _, _ = engine.closest_point(device.to_device(np.ascontiguousarray(queries, np.float32)))
    return device.to_host(distance).astype(np.float64)


def scores(device, source, vertices, faces, samples):
    diagonal = float(np.linalg.norm(source.bounds[1] - source.bounds[0]))
    if len(faces) == 0:
        return {"chamfer": float("nan")}
    from_source = distances(device, vertices, faces, surface_samples(source.vertices, source.faces, samples, 1))
    to_source = distances(device, source.vertices, source.faces, surface_samples(vertices, faces, samples, 2))
    a, b = from_source.mean() / diagonal, to_source.mean() / diagonal
    recall = np.mean(from_source < THRESHOLD * diagonal)
    precision = np.mean(to_source < THRESHOLD * diagonal)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    return {"source_to_output": a, "output_to_source": b, "chamfer": 0.5 * (a + b),
            "fscore": 2 * precision * recall / max(precision + recall, 1e-12),
            "watertight": bool(mesh.is_watertight), "winding": bool(mesh.is_winding_consistent),
            "faces": int(len(faces))}


def run_job(job, method, resolution, points, samples):
    """One method of one job in this process, so that its peak memory is its own: a list
    of result rows (dicts)."""
    device = find_device_arrays()
    closed = scan_mesh()
    source = closed if job != "holes" else holed_scan()
    lower, upper = box(closed)
    rows = []
    if job in ("closed", "holes"):
        engine = engine_of_mesh(device, source.vertices, source.faces)
        methods = [("band", None), ("dense", None)]
    else:
        cloud, _ = trimesh.sample.sample_surface(closed, points, seed=3)
        cloud = cloud.astype(np.float32)
        empty = np.zeros((0, 3), np.float32)
        start = time.perf_counter()
        solved = vortan_module.VortanEngine.solve_normals(
            device.to_device(cloud), device.to_device(empty), device.to_device(np.zeros(0, np.float32)))
        solve_seconds = time.perf_counter() - start
        normals = device.to_host(solved.scaled_normals)
        engine = vortan_module.VortanEngine(device.to_device(cloud), device.to_device(normals))
        at_points = device.to_host(engine.compute(device.to_device(cloud)))
        methods = [("band", 0.5), (AT_POINTS, float(np.median(at_points))), (PROJECTED, 0.5),
                   ("dense", None)]
    for name, level in methods:
        if name != method:
            continue
        base = peak_rss()
        start = time.perf_counter()
        if name == "dense":
            vertices, faces = dense_marching_cubes(engine, device, lower, upper, resolution)
        else:
            result = level_set.extract_level_set(engine, device, lower, upper, resolution,
                                                 level=level if level is not None else 0.5,
                                                 points=job == "cloud",
                                                 triangles=None if job == "cloud" else source.triangles)
            vertices, faces = result.vertices, result.faces
            if name == PROJECTED:
                vertices = project_onto_points(vertices, cloud, normals,
                                                         result.lattice.spacing)
        seconds = time.perf_counter() - start
        row = {"job": job, "method": name, "seconds": seconds,
               "memory": max(0, peak_rss() - base), "level": level}
        if job == "cloud":
            row["solve_seconds"] = solve_seconds
        row.update(scores(device, closed, vertices, faces, samples))
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resolution", type=int, default=256)
    parser.add_argument("--points", type=int, default=20000)
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--jobs", nargs="+", default=["closed", "holes", "cloud"])
    parser.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_job(*args.one, args.resolution, args.points, args.samples)))
        return
    print(f"resolution {args.resolution}, cloud of {args.points} points, {args.samples} samples per "
          f"surface; Chamfer-L1 / diagonal; F-score at {THRESHOLD:g} of the diagonal")
    header = (f"{'job':<7} {'method':<27} {'seconds':>8} {'peak MiB':>9} {'faces':>9} "
              f"{'src->out':>9} {'out->src':>9} {'chamfer':>9} {'F':>6}  closed")
    print(header)
    for job, method in [(job, method) for job in args.jobs for method in METHODS[job]]:
        output = subprocess.run([sys.executable, __file__, "--one", job, method, "--resolution",
                                 str(args.resolution), "--points", str(args.points), "--samples",
                                 str(args.samples)], check=True, capture_output=True, text=True)
        for row in json.loads(output.stdout.strip().splitlines()[-1]):
            solve = f" (solve {row['solve_seconds']:.1f} s)" if "solve_seconds" in row else ""
            print(f"{row['job']:<7} {row['method']:<27} {row['seconds']:>8.1f} "
                  f"{row['memory'] / 2**20:>9.0f} {row['faces']:>9} {row['source_to_output']:>9.2e} "
                  f"{row['output_to_source']:>9.2e} {row['chamfer']:>9.2e} {row['fscore']:>6.3f}  "
                  f"{'yes' if row['watertight'] and row['winding'] else 'NO'}{solve}", flush=True)


if __name__ == "__main__":
    main()
