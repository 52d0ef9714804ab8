#!/usr/bin/env python3
"""Times the vector-Jacobian products with respect to the sources (grad_scaled_normals,
grad_points) beside compute, on the same queries, with Q = N: a point cloud on a sphere and
a closed sphere mesh, queries uniform in the surface's box, the gradient of an occupancy
loss (2 (w - [inside])) as grad_output.

    .venv/bin/python bench/bench_adjoints.py [--sizes 10000 100000 1000000] [--repeat 3]

Prints, per size and geometry, microseconds per query of each operation (the best of
`--repeat` runs, each waited for) and the ratio of each product to compute. Device arrays
come from hostcuda on the host target, CuPy or PyTorch on a GPU.
"""

import argparse
import math
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import _find_devices  # noqa: E402
from shapes import icosphere, sphere_points  # noqa: E402
from vortan_module import VortanEngine  # noqa: E402


def best_time(devices, run, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        devices.numpy(result)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    devices = _find_devices()
    if devices is None:
        sys.exit("no CUDA device arrays: neither hostcuda, CuPy nor PyTorch with a GPU")

    print(f"{'geometry':<10} {'N = Q':>9} {'compute':>10} {'grad_n':>10} {'grad_p':>10}"
          f" {'grad_n/compute':>15} {'grad_p/compute':>15}   (us per query)")
    for size in args.sizes:
        rng = np.random.default_rng(size)
        queries = rng.uniform(-1.0, 1.0, size=(size, 3)).astype(np.float32)
        inside = (np.linalg.norm(queries, axis=1) < 0.8).astype(np.float32)
        points, normals = sphere_points(size, radius=0.8)
        subdivisions = max(0, round(math.log(size / 20.0, 4)))
        vertices, faces = icosphere(subdivisions, radius=0.8)
        engines = {
            "points": VortanEngine(devices.array(points), devices.array(normals)),
            f"mesh {len(faces)}": VortanEngine(devices.array(vertices),
                                               devices.array(faces, np.uint32)),
        }
        device_queries = devices.array(queries)
        for name, engine in engines.items():
            devices.numpy(engine.compute(device_queries))  # builds the engine's query tree
            w = devices.numpy(engine.compute(device_queries))
            grad = devices.array(2.0 * (w - inside))
            compute = best_time(devices, lambda: engine.compute(device_queries), args.repeat)
            by_points = best_time(devices, lambda: engine.grad_points(grad, device_queries),
                                  args.repeat)
            if name == "points":
                by_normals = best_time(
                    devices, lambda: engine.grad_scaled_normals(grad, device_queries), args.repeat)
            else:
                by_normals = math.nan
            per_query = 1e6 / size
            print(f"{name:<10} {size:>9} {compute * per_query:>10.2f} {by_normals * per_query:>10.2f}"
                  f" {by_points * per_query:>10.2f} {by_normals / compute:>15.2f}"
                  f" {by_points / compute:>15.2f}", flush=True)


if __name__ == "__main__":
    main()
