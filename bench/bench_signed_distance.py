#!/usr/bin/env python3
"""Signed distance per query beside a widely used closest-point library, in one run.

Closed scan-like bumpy spheres of about 8,000, 52,000 and 89,000 triangles, 100,000 queries (60 % uniform in
its box, 40 % near its surface), 2 threads, construction included: vortan's
`signed_distance` and `closest_point` (engine built from the arrays each time) against
Open3D's RaycastingScene (`compute_distance`, and `compute_signed_distance`, whose sign is
ray parity), when Open3D is installed (`pip install open3d-cpu`; it is not a dependency).
Also checks that both give the same distances. The rows run in turn, round after round,
and each keeps its best wall time and its best process CPU time (the CPU time of both
threads: steadier than the wall time where other work shares the cores).

    .venv/bin/python bench/bench_signed_distance.py [--faces 8000 52000 89000] [--queries 100000]
        [--threads 2]
"""

import argparse
import os
import sys
import time

import numpy as np


def bumpy_sphere(faces):
    """Vertices and faces of a closed, outward-facing UV sphere with radial bumps of several
    frequencies (scan-like), about `faces` triangles."""
    rings = max(8, int(round(np.sqrt(faces / 4.0))))
    segments = 2 * rings
    theta = np.pi * np.arange(1, rings) / rings
    phi = 2 * np.pi * np.arange(segments) / segments
    t, p = np.meshgrid(theta, phi, indexing="ij")
    r = 1.0 + 0.08 * np.sin(3 * t) * np.cos(5 * p) + 0.03 * np.sin(11 * t) * np.sin(13 * p) \
        + 0.01 * np.cos(29 * t) * np.sin(31 * p)
    ring_vertices = np.stack([r * np.sin(t) * np.cos(p), r * np.sin(t) * np.sin(p), r * np.cos(t)], -1).reshape(-1, 3)
    vertices = np.concatenate([[[0, 0, 1.0]], ring_vertices, [[0, 0, -1.0]]])
    index = lambda i, j: 1 + i * segments + j % segments  # noqa: E731
    faces_list = []
    for j in range(segments):
        faces_list.append((0, index(0, j), index(0, j + 1)))
        faces_list.append((len(vertices) - 1, index(rings - 2, j + 1), index(rings - 2, j)))
    for i in range(rings - 2):
        for j in range(segments):
            a, b, c, d = index(i, j), index(i + 1, j), index(i + 1, j + 1), index(i, j + 1)
            faces_list += [(a, b, c), (a, c, d)]
    return vertices.astype(np.float32), np.asarray(faces_list, dtype=np.uint32)


def queries_for(vertices, faces, count, seed=1):
    rng = np.random.default_rng(seed)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    box = rng.uniform(lo, hi, (count * 6 // 10, 3))
    near_count = count - len(box)
    triangles = vertices[faces[rng.integers(0, len(faces), near_count)]].astype(np.float64)
    weights = rng.dirichlet([1, 1, 1], near_count)
    near = np.einsum("ij,ijk->ik", weights, triangles) + rng.normal(0, 0.01, (near_count, 3))
    return np.concatenate([box, near]).astype(np.float32)


def timed(run):
    """Wall and process CPU seconds of one call, and its result."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = run()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def run_mesh(args, face_count, hostcuda, vortan_module, o3d):
    """One mesh: every row timed in this run, the ratios against the faster of Open3D's two."""
    vertices, faces = bumpy_sphere(face_count)
    queries = queries_for(vertices, faces, args.queries)
    q = len(queries)
    print(f"closed bumpy sphere: {len(faces)} triangles, {q} queries (60 % in its box, 40 % near its "
          f"surface), {args.threads} threads, construction included, best of {args.repeats}")

    def vortan_run(method):
        engine = vortan_module.VortanEngine(hostcuda.to_device(vertices), hostcuda.to_device(faces))
        result = getattr(engine, method)(hostcuda.to_device(queries))
        if isinstance(result, tuple):
            result = result[0]
        return hostcuda.to_host(result)

    rows = {}  # name -> [best wall, best CPU]
    results = {}

    def record(name, run):
        wall, cpu, results[name] = timed(run)
        best = rows.setdefault(name, [wall, cpu])
        best[0], best[1] = min(best[0], wall), min(best[1], cpu)

    names = {}
    if o3d is not None:

        def open3d_run(signed_distance):
            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(vertices), o3d.core.Tensor(faces))
            points = o3d.core.Tensor(queries)
            if signed_distance:
                return scene.compute_signed_distance(points, nthreads=args.threads).numpy()
            return scene.compute_distance(points, nthreads=args.threads).numpy()

        names = {"distance": f"Open3D {o3d.__version__} compute_distance",
                 "signed": f"Open3D {o3d.__version__} compute_signed_distance (ray parity)"}
    # Every row once per round, the rounds in turn: on a shared machine each row sees the
    # same spread of load, and the best of each is kept.
    for _ in range(args.repeats):
        record("vortan signed_distance", lambda: vortan_run("signed_distance"))
        record("vortan closest_point", lambda: vortan_run("closest_point"))
        record("vortan compute (w only, for scale)", lambda: vortan_run("compute"))
        if o3d is not None:
            record(names["distance"], lambda: open3d_run(False))
            record(names["signed"], lambda: open3d_run(True))
    signed, distance = results["vortan signed_distance"], results["vortan closest_point"]
    assert np.array_equal(np.abs(signed), distance)

    reference = None
    if o3d is not None:
        theirs, their_signed = results[names["distance"]], results[names["signed"]]
        reference = [min(rows[names["distance"]][k], rows[names["signed"]][k]) for k in (0, 1)]
        print(f"  largest |distance difference| to Open3D: {np.max(np.abs(theirs - distance)):.2e}; "
              f"signs differing: {int(np.sum((their_signed < 0) != (signed < 0)))} of {q}")
    print(f"  {'':60s} {'wall':>16s} {'CPU':>16s}" + ("   ratios to Open3D's faster: wall, CPU" if reference else ""))
    for name, (wall, cpu) in rows.items():
        ratio = f"   {wall / reference[0]:.2f}x  {cpu / reference[1]:.2f}x" if reference else ""
        print(f"  {name:60s} {1e6 * wall / q:7.3f} us/query {1e6 * cpu / q:7.3f} us/query{ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--faces", type=int, nargs="+", default=[8_000, 52_000, 89_000])
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    os.environ["VORTAN_NUM_THREADS"] = str(args.threads)
    os.environ.setdefault("OMP_WAIT_POLICY", "passive")

    import hostcuda
    import vortan_module

    try:
        import open3d as o3d
    except ImportError:
        o3d = None
        print("  (Open3D not installed: `pip install open3d-cpu` adds it beside these figures)")
    if o3d is not None:
        o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    for faces in args.faces:
        run_mesh(args, faces, hostcuda, vortan_module, o3d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
