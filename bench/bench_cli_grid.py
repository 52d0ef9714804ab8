#!/usr/bin/env python3
"""Times `vortan grid` end to end (reading, engine construction, the grid operation in
slabs, writing) on a closed bumpy sphere of about 50,000 triangles it generates, at 256^3
by default: the voxelising job of the command line. The same command with --per-query
(every cell an unrelated query through compute) runs beside it for the ratio.

    .venv/bin/python bench/bench_cli_grid.py [--resolution 256] [--faces 50000] [--exact]
                                             [--no-per-query]

Prints, for each, the wall and CPU time of the whole command, the rate it reports for its
evaluation phase and the largest difference between the two fields.
"""

import argparse
import math
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import trimesh


def bumpy_sphere(faces):
    """A closed, outward-facing sphere with radial bumps, about `faces` triangles."""
    count = max(8, int(round(math.sqrt(faces / 4.0))))  # count x 2 count quads, two triangles each
    sphere = trimesh.creation.uv_sphere(radius=1.0, count=[count, count])
    v = sphere.vertices
    polar = np.arccos(np.clip(v[:, 2], -1.0, 1.0))
    azimuth = np.arctan2(v[:, 1], v[:, 0])
    radius = 1.0 + 0.08 * np.sin(5.0 * polar) * np.sin(4.0 * azimuth)
    return trimesh.Trimesh(v * radius[:, None], sphere.faces, process=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resolution", type=int, default=256)
    parser.add_argument("--faces", type=int, default=50_000)
    parser.add_argument("--exact", action="store_true", help="time brute_force instead of the grid")
    parser.add_argument("--no-per-query", action="store_true", help="skip the --per-query run")
    args = parser.parse_args()

    def child_cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    with tempfile.TemporaryDirectory() as folder:
        mesh_path = pathlib.Path(folder) / "bumpy_sphere.ply"
        mesh = bumpy_sphere(args.faces)
        mesh.export(mesh_path)
        runs = [["--exact"]] if args.exact else [[]] + ([] if args.no_per_query else [["--per-query"]])
        fields, results = [], []
        for options in runs:
            output = pathlib.Path(folder) / "grid.npy"
            command = [sys.executable, "-m", "vortan", "grid", str(mesh_path),
                       "--resolution", str(args.resolution), "--output", str(output), *options]
            cpu = child_cpu()
            start = time.perf_counter()
            run = subprocess.run(command, capture_output=True, text=True)
            seconds = time.perf_counter() - start
            if run.returncode != 0:
                sys.exit(run.stderr.strip())
            reported = re.search(r"in ([0-9.]+) s, ([0-9,]+) (?:queries|cells)/s", run.stderr)
            fields.append(np.load(output))
            results.append((" ".join(options) or "grid operation", seconds, child_cpu() - cpu, reported))

    cells = args.resolution**3
    print(f"vortan grid: {len(mesh.faces)} triangles (closed bumpy sphere), {args.resolution}^3 = {cells} cells")
    for name, seconds, cpu, reported in results:
        print(f"  {name:15s} whole command {seconds:.2f} s (cpu {cpu:.2f} s), {cells / seconds:,.0f} cells/s; "
              f"evaluation {reported.group(1)} s, {reported.group(2)} cells/s; "
              f"inside fraction {float((fields[0] > 0.5).mean()):.3f}")
    if len(results) == 2:
        print(f"  grid operation / per-query: {results[0][1] / results[1][1]:.3f} (wall), "
              f"{results[0][2] / results[1][2]:.3f} (cpu); largest difference {np.abs(fields[0] - fields[1]).max():.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
