#!/usr/bin/env python3
"""Times `vortan grid` end to end (reading, engine construction, the chunked queries,
writing) on a closed bumpy sphere of about 50,000 triangles it generates, at 256^3 by
default: the voxelising job of the command line.

    .venv/bin/python bench/bench_cli_grid.py [--resolution 256] [--faces 50000] [--exact]

Prints the wall time of the whole command and the query rate the command reports for its
query phase.
"""

import argparse
import math
import pathlib
import re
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
    parser.add_argument("--exact", action="store_true", help="time brute_force instead of compute")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        mesh_path = pathlib.Path(folder) / "bumpy_sphere.ply"
        mesh = bumpy_sphere(args.faces)
        mesh.export(mesh_path)
        command = [sys.executable, "-m", "vortan", "grid", str(mesh_path),
                   "--resolution", str(args.resolution), "--output", str(pathlib.Path(folder) / "grid.npy")]
        if args.exact:
            command.append("--exact")
        start = time.perf_counter()
        run = subprocess.run(command, capture_output=True, text=True)
        seconds = time.perf_counter() - start
        if run.returncode != 0:
            sys.exit(run.stderr.strip())
        inside = float(np.load(pathlib.Path(folder) / "grid.npy").__gt__(0.5).mean())

    queries = args.resolution**3
    reported = re.search(r"in ([0-9.]+) s, ([0-9,]+) queries/s", run.stderr)
    print(f"vortan grid: {len(mesh.faces)} triangles (closed bumpy sphere), {args.resolution}^3 = {queries} queries"
          f"{' (--exact)' if args.exact else ''}")
    print(f"whole command {seconds:.2f} s, {queries / seconds:,.0f} queries/s; "
          f"query phase {reported.group(1)} s, {reported.group(2)} queries/s; inside fraction {inside:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
