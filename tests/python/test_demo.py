"""The README's demo runs end to end and pictures the torus' cross-section."""

import pathlib
import subprocess
import sys

import numpy as np
from PIL import Image

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def test_demo_writes_the_slice_picture(devices, tmp_path):
    resolution = 48
    output = tmp_path / "slice.png"
    run = subprocess.run(
        [sys.executable, str(DEMO), "--resolution", str(resolution), "--output", str(output)],
        capture_output=True, text=True, timeout=300, check=True,
    )
    probes = {line[:20].strip(): line.split() for line in run.stdout.splitlines()}
    # Mesh and point-cloud values at the probes, from the approximate query: columns
    # "... mesh points expected", within the method's accuracy at the default beta.
    for name in ("tube centre", "centre of the hole", "far outside"):
        mesh, points, expected = (float(v) for v in probes[name][-3:])
        assert abs(mesh - expected) < 5e-3 and abs(points - expected) < 1e-2
    # The summary compares compute with brute_force.
    assert "speed-up of compute" in run.stdout
    agreement = [line for line in run.stdout.splitlines() if "compute vs brute_force" in line]
    assert len(agreement) == 2
    for line in agreement:
        assert float(line.split("max |difference| ")[1].split(",")[0]) < 1e-2

    # Top-left panel: the mesh in the plane z = 0, drawn from (12, 22) on. Its centre is
    # the torus' hole (winding number 0, blue); half way to the right edge is the tube
    # (winding number 1, orange).
    picture = np.asarray(Image.open(output).convert("RGB")).astype(int)
    top, left, half = 22, 12, resolution // 2
    hole = picture[top + half, left + half]
    tube = picture[top + half, left + half + int(0.6 * half)]
    assert hole[2] > hole[0] and tube[0] > tube[2]

    # Beside it, the small engine's tree laid out by dot, with the DOT text it came from.
    tree = tmp_path / "torus_tree.png"
    assert f"wrote {tree}" in run.stdout
    assert tree.with_suffix(".dot").read_text().startswith("digraph BVH8 {\n")
    width, height = Image.open(tree).size
    assert width > 200 and height > 200
