#!/usr/bin/env python3
"""Solving the normals of points sampled from closed meshes: time, iterations and how
well the result agrees with the mesh, per cloud size.

    .venv/bin/python bench/bench_solve_normals.py [--sizes 10000 100000 1000000]
                                                  [--shapes scan torus] [--resolution 64]

The meshes: "scan", a closed scan-like surface (a sphere of radius 100 with bumps of
four frequencies, 52,000 triangles, in scanner millimetres) and "torus" (genus one).
Points are drawn uniformly by area (trimesh), their true normals (the faces') dropped.
Per size it prints the solve's wall time and iterations (default options), beside the
time of one `compute` at the N points with the solved normals measured in the same run
(the machine may be shared: the ratio is the figure to carry over), the share of
solved normals that point to the same side as the true ones, the solved areas' sum
against the mesh's area, and the occupancy (w > 1/2) of the solved cloud against the
mesh's own on a RES^3 grid over the padded box.
"""

import argparse
import math
import os
import sys
import time
import warnings

import numpy as np
import trimesh

import vortan_module
from vortan.device_arrays import find_device_arrays


def scan_mesh(rings=131, segments=200):
    theta = np.pi * np.arange(1, rings) / rings
    phi = 2.0 * np.pi * np.arange(segments) / segments
    t, p = np.meshgrid(theta, phi, indexing="ij")

    def radius(t, p):
        return 100.0 * (1.0 + 0.08 * np.sin(3 * t) * np.cos(4 * p)
                        + 0.03 * np.sin(11 * t + 1) * np.sin(9 * p)
                        + 0.01 * np.cos(37 * t) * np.sin(41 * p + 2)
                        + 0.003 * np.sin(97 * t) * np.cos(89 * p))

    r = radius(t, p)
    ring = np.stack([r * np.sin(t) * np.cos(p), r * np.sin(t) * np.sin(p), r * np.cos(t)], -1)
    north, south = [0.0, 0.0, radius(0.0, 0.0)], [0.0, 0.0, -radius(np.pi, 0.0)]
    vertices = np.vstack([north, ring.reshape(-1, 3), south])
    at = lambda i, s: 1 + i * segments + s % segments  # noqa: E731
    faces = []
    for s in range(segments):
        faces.append((0, at(0, s), at(0, s + 1)))
        faces.append((len(vertices) - 1, at(rings - 2, s + 1), at(rings - 2, s)))
        for i in range(rings - 2):
            faces.append((at(i, s), at(i + 1, s), at(i + 1, s + 1)))
            faces.append((at(i, s), at(i + 1, s + 1), at(i, s + 1)))
    mesh = trimesh.Trimesh(vertices, np.asarray(faces), process=False)
    assert mesh.is_watertight and mesh.volume > 0  # closed, outward
    return mesh


def torus_mesh():
    return trimesh.creation.torus(major_radius=1.0, minor_radius=0.35, major_sections=256,
                                  minor_sections=96)


def grid_points(mesh, resolution):
    lower, upper = mesh.bounds
    pad = 0.05 * (upper - lower).max()
    axes = [np.linspace(lower[d] - pad, upper[d] + pad, resolution) for d in range(3)]
    return np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3).astype(np.float32)


def run(name, mesh, size, resolution, device):
    points, faces = trimesh.sample.sample_surface(mesh, size, seed=size)
    points = points.astype(np.float32)
    truth = mesh.face_normals[faces]
    empty = device.to_device(np.zeros((0, 3), np.float32))
    iterations = []
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        engine = vortan_module.VortanEngine.solve_normals(
            device.to_device(points), empty, device.to_device(np.zeros(0, np.float32)),
            progress=lambda i, r, g: iterations.append((i, r, g)),
        )
        solved = device.to_host(engine.scaled_normals).astype(np.float64)
    seconds = time.perf_counter() - start
    device_points = device.to_device(points)
    start = time.perf_counter()
    device.to_host(engine.compute(device_points))
    one_compute = time.perf_counter() - start
    agree = np.mean(np.einsum("ij,ij->i", solved, truth) > 0.0)
    area = np.linalg.norm(solved, axis=1).sum() / mesh.area

    queries = device.to_device(grid_points(mesh, resolution))
    mesh_engine = vortan_module.VortanEngine(
        device.to_device(mesh.vertices.astype(np.float32)),
        device.to_device(mesh.faces.astype(np.uint32)),
    )
    inside_mesh = device.to_host(mesh_engine.compute(queries)) > 0.5
    inside_cloud = device.to_host(engine.compute(queries)) > 0.5
    occupancy = np.mean(inside_mesh == inside_cloud)
    last = iterations[-1] if iterations else (0, float("nan"), float("nan"))
    state = "stopped" if caught else "converged"
    print(f"{name:5} {size:>9,}  {seconds:8.1f} s = {seconds / one_compute:5.0f} computes  "
          f"{last[0]:4d} it ({state}, residual {last[1]:.2e}, gradient {last[2]:.2e})  "
          f"orientation {100 * agree:6.2f} %  area {area:5.3f}  occupancy "
          f"{100 * occupancy:6.2f} %", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--shapes", nargs="+", default=["scan", "torus"], choices=["scan", "torus"])
    parser.add_argument("--resolution", type=int, default=64)
    args = parser.parse_args()
    device = find_device_arrays()
    meshes = {"scan": scan_mesh, "torus": torus_mesh}
    threads = os.environ.get("VORTAN_NUM_THREADS", str(os.cpu_count()))
    print(f"{device.name}, {threads} threads, load average {os.getloadavg()[0]:.1f} at start; "
          f"occupancy on {args.resolution}^3")
    for name in args.shapes:
        mesh = meshes[name]()
        for size in args.sizes:
            run(name, mesh, size, args.resolution, device)
    return 0


if __name__ == "__main__":
    sys.exit(main())
