#!/usr/bin/env python3
"""Batches and Zarr grids on a local Dask cluster beside the same work in one process.

    .venv/bin/python bench/bench_distributed.py batch [--meshes 16] [--resolution 128] [--faces 5000]
    .venv/bin/python bench/bench_distributed.py zarr [--resolution 512] [--faces 5000] [--workers 2]
                                                     [--no-single] [--cube] [--exact] [--planes P]

batch: `vortan batch` of closed bumpy spheres (each of its own shape) in one process
(`--workers 0`, the engine on every core), then on local clusters of 1 and 2 worker
processes (cores shared out between them); wall times of the whole commands, cluster
start included, their ratio to the single process, and whether every output is the same
bits.

zarr: `vortan grid --output F.zarr` of one bumpy sphere computed across the workers of a
local cluster, beside the single-process `vortan grid --output F.npy` (skipped with
--no-single, e.g. at 1024^3 where its 4 GiB field is what the cluster avoids); wall times,
equality, and the peak resident memory of every worker against the slab size and the
whole grid's.
"""

import argparse
import math
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_cli_grid import bumpy_sphere  # noqa: E402

MIB = 2**20


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def vortan(*argv):
    """Runs the command; returns its wall time and the processor time of it and every
    process it started (cluster workers included), in seconds."""
    cpu = children_cpu_seconds()
    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-m", "vortan", *map(str, argv)], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"vortan {' '.join(map(str, argv))} failed:\n{run.stderr.strip()}")
    return seconds, children_cpu_seconds() - cpu


def write_meshes(folder, count, faces):
    """`count` bumpy spheres, each rotated and stretched differently."""
    rng = np.random.default_rng(1)
    paths = []
    for index in range(count):
        mesh = bumpy_sphere(faces)
        rotation, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        mesh.vertices = (mesh.vertices * rng.uniform(0.7, 1.3, 3)) @ rotation.T
        paths.append(folder / f"shape{index:02d}.ply")
        mesh.export(paths[-1])
    return paths, len(mesh.faces)


def same_outputs(first, second):
    names = sorted(p.name for p in first.iterdir())
    if names != sorted(p.name for p in second.iterdir()):
        return False
    return all(np.load(first / name)["field"].tobytes() == np.load(second / name)["field"].tobytes() for name in names)


def bench_batch(args, folder):
    paths, faces = write_meshes(folder, args.meshes, args.faces)
    print(f"vortan batch: {args.meshes} closed bumpy spheres of {faces} triangles, {args.resolution}^3 each "
          f"({args.meshes * args.resolution**3:,} queries)")
    # Wall time is what a user waits; processor time is what the work costs, and stays
    # comparable on a machine that other work shares.
    times = {}
    for workers in (0, 1, 2):
        output = folder / f"out{workers}"
        times[workers] = vortan("batch", *paths, "--output-dir", output, "--resolution", args.resolution,
                                "--workers", workers, "--quiet")
        label = "one process (--workers 0)" if workers == 0 else f"local cluster, {workers} worker(s)"
        wall, cpu = times[workers]
        line = f"  {label:<30} wall {wall:7.1f} s, processor {cpu:7.1f} s"
        if workers:
            same = same_outputs(folder / "out0", output)
            line += (f"  (x{wall / times[0][0]:.3f} and x{cpu / times[0][1]:.3f} of one process; outputs "
                     f"{'identical' if same else 'DIFFER'})")
        print(line, flush=True)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def bench_zarr(args, folder):
    from distributed import wait  # noqa: F401  (fails early without Dask)
    import zarr

    from vortan import distributed as vd
    from vortan.fields import FieldRequest

    import trimesh

    mesh = trimesh.creation.box() if args.cube else bumpy_sphere(args.faces)
    path = folder / "surface.ply"
    mesh.export(path)
    shape = tuple(args.resolution) * (3 if len(args.resolution) == 1 else 1)
    count = math.prod(shape)
    print(f"vortan grid --output F.zarr{' --exact' if args.exact else ''}: closed "
          f"{'cube' if args.cube else 'bumpy sphere'} of {len(mesh.faces)} triangles, "
          f"{' x '.join(map(str, shape))} = {count:,} queries, whole field {count * 4 / MIB:,.0f} MiB")
    request = FieldRequest(resolution=shape, exact=args.exact)
    with vd.local_client(args.workers) as client:
        client.wait_for_workers(args.workers)
        baseline = client.run(peak_rss_mib)
        start = time.perf_counter()
        result = vd.zarr_grid(client, path, folder / "cluster.zarr", request, planes=args.planes)
        cluster_seconds = time.perf_counter() - start
        peaks = client.run(peak_rss_mib)
    slab_mib = result.planes * shape[1] * shape[2] * 4 / MIB
    print(f"  local cluster, {args.workers} workers      {cluster_seconds:8.1f} s  ({result.slabs} slabs of "
          f"{result.planes} planes = {slab_mib:.1f} MiB, {result.engines_built} engines built)")
    for address in sorted(peaks):
        print(f"    worker {address}: peak RSS {peaks[address]:7.0f} MiB (after start-up {baseline[address]:.0f} MiB)")
    print(f"    this process (reads the mesh, sends it): peak RSS {peak_rss_mib():.0f} MiB")
    if args.no_single:
        return
    single, _ = vortan("grid", path, "--resolution", *shape, "--output", folder / "single.npy", "--quiet",
                       *(["--exact"] if args.exact else []))
    child_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    same = zarr.open_array(str(folder / "cluster.zarr"), mode="r")[:].tobytes() == np.load(folder / "single.npy").tobytes()
    print(f"  one process, vortan grid -o F.npy {single:8.1f} s  (peak RSS {child_peak:.0f} MiB); cluster "
          f"x{cluster_seconds / single:.3f} of it, field {'identical' if same else 'DIFFERS'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("batch", "zarr"))
    parser.add_argument("--meshes", type=int, default=16)
    parser.add_argument("--resolution", type=int, nargs="+", help="N, or NX NY NZ (zarr)")
    parser.add_argument("--planes", type=int, help="zarr: x planes per slab (default: the command's choice)")
    parser.add_argument("--faces", type=int, default=5000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--no-single", action="store_true", help="zarr: skip the single-process .npy run")
    parser.add_argument("--cube", action="store_true",
                        help="zarr: a 12-triangle cube instead of the bumpy sphere (with --exact, the "
                             "cheapest queries: for measuring memory at 1024^3)")
    parser.add_argument("--exact", action="store_true", help="zarr: brute_force instead of compute")
    args = parser.parse_args()
    args.resolution = args.resolution or [128 if args.mode == "batch" else 512]
    if args.mode == "batch":
        args.resolution = args.resolution[0]
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vortan-bench-"))
    try:
        (bench_batch if args.mode == "batch" else bench_zarr)(args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
