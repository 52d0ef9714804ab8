#!/usr/bin/env python3
"""What the public API costs over the extension module: the one-call
`vortan.winding_number(vertices, faces, queries)` on NumPy arrays against the same work
done by hand (float32/uint32 copies, device arrays made with the device's own module,
`VortanEngine` + `compute`, the result copied back), side by side in one run.

    .venv/bin/python bench/bench_api.py [--faces 50000] [--queries 100000] [--repeats 7]

The mesh is the closed bumpy sphere of bench_cli_grid.py (float64 vertices and int64
faces, as trimesh gives them); the queries are uniform in its padded box, as float32 and
as float64 NumPy arrays. The two ways alternate, and each reports its median wall time;
the ratio API / by hand is the API's overhead (the goal is at most 1.1).
"""

import argparse
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_cli_grid import bumpy_sphere  # noqa: E402

import vortan  # noqa: E402
import vortan_module  # noqa: E402
from vortan.device_arrays import find_device_arrays  # noqa: E402


def by_hand(device, vertices, faces, queries):
    engine = vortan_module.VortanEngine(device.to_device(np.ascontiguousarray(vertices, np.float32)),
                                        device.to_device(np.ascontiguousarray(faces, np.uint32)))
    w = engine.compute(device.to_device(np.ascontiguousarray(queries, np.float32)))
    return device.to_host(w)


def through_api(vertices, faces, queries):
    return vortan.winding_number(vertices, faces, queries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--faces", type=int, default=50_000)
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    mesh = bumpy_sphere(args.faces)
    vertices, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces)
    device = find_device_arrays()
    rng = np.random.default_rng(0)
    queries64 = rng.uniform(-1.2, 1.2, (args.queries, 3))
    print(f"{len(faces)} triangles ({vertices.dtype} vertices, {faces.dtype} faces), "
          f"{args.queries} queries, {device.name}, {vortan.get_num_threads()} threads; "
          f"median of {args.repeats} alternating runs")
    for label, queries in (("float32 queries", queries64.astype(np.float32)), ("float64 queries", queries64)):
        hand, api = [], []
        reference = by_hand(device, vertices, faces, queries)  # warm: pages, thread pools
        assert np.array_equal(through_api(vertices, faces, queries).astype(np.float32), reference)
        for _ in range(args.repeats):
            for runs, work in ((hand, lambda: by_hand(device, vertices, faces, queries)),
                               (api, lambda: through_api(vertices, faces, queries))):
                start = time.perf_counter()
                work()
                runs.append(time.perf_counter() - start)
        h, a = statistics.median(hand), statistics.median(api)
        print(f"  {label}: by hand {h * 1e3:8.1f} ms   vortan.winding_number {a * 1e3:8.1f} ms   "
              f"ratio {a / h:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
