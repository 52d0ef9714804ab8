#!/usr/bin/env python3
"""Winding number field of a torus, through the Python module.

Builds a closed triangle mesh of a torus and an oriented point cloud of the same surface
(points with outward normals scaled by the area they represent), computes the
winding numbers on two slices (the equatorial plane, where
the solid torus cuts an annulus, and a plane through its axis, where it cuts two discs),
prints a summary and writes a PNG of the slices: the cross-section of the solid torus is
the region of winding number 1, the outside and the hole are 0.

The field is computed with the fast approximate query `VortanEngine.compute` and checked
against the exact `VortanEngine.brute_force`: the summary shows how closely the two agree,
and the speed-up of compute over brute_force on a finer mesh of the same torus.

It also writes a picture of the hierarchy a small engine builds (its `VortanEngine.dump`,
a Graphviz document, laid out by Graphviz's dot) beside the slice picture.
"""

import argparse
import math
import pathlib
import re
import shutil
import subprocess
import sys
import time

import numpy as np
from PIL import Image, ImageDraw

import vortan_module

MAJOR_RADIUS = 0.6
MINOR_RADIUS = 0.25
EXTENT = 1.0  # the slice covers [-EXTENT, EXTENT]^2


def torus_mesh(rings, sides):
    """Vertices (rings*sides, 3) and triangles (2*rings*sides, 3) of a torus around the z
    axis, counter-clockwise seen from outside."""
    u = 2.0 * math.pi * np.arange(rings) / rings
    v = 2.0 * math.pi * np.arange(sides) / sides
    uu, vv = np.meshgrid(u, v, indexing="ij")
    ring = MAJOR_RADIUS + MINOR_RADIUS * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu), ring * np.sin(uu), MINOR_RADIUS * np.sin(vv)], -1)
    i, j = np.meshgrid(np.arange(rings), np.arange(sides), indexing="ij")
    a = i * sides + j
    b = (i + 1) % rings * sides + j
    c = (i + 1) % rings * sides + (j + 1) % sides
    d = i * sides + (j + 1) % sides
    faces = np.concatenate([np.stack([a, b, c], -1), np.stack([a, c, d], -1)]).reshape(-1, 3)
    return vertices.reshape(-1, 3).astype(np.float32), faces.astype(np.uint32)


def torus_points(rings, sides):
    """Points on the torus at cell centres of a (u, v) grid, with outward normals scaled by
    the surface area of their cell."""
    du, dv = 2.0 * math.pi / rings, 2.0 * math.pi / sides
    u = du * (np.arange(rings) + 0.5)
    v = dv * (np.arange(sides) + 0.5)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    ring = MAJOR_RADIUS + MINOR_RADIUS * np.cos(vv)
    points = np.stack([ring * np.cos(uu), ring * np.sin(uu), MINOR_RADIUS * np.sin(vv)], -1)
    outward = np.stack([np.cos(vv) * np.cos(uu), np.cos(vv) * np.sin(uu), np.sin(vv)], -1)
    area = ring * MINOR_RADIUS * du * dv
    normals = outward * area[..., None]
    return points.reshape(-1, 3).astype(np.float32), normals.reshape(-1, 3).astype(np.float32)


def number(value, width=9):
    """Four decimals, without the sign of values that round to zero."""
    text = f"{value:.4f}"
    return (text[1:] if text == "-0.0000" else text).rjust(width)


def device_arrays():
    """to_device / to_host functions of whatever gives CUDA arrays here: the host platform
    layer's companion module, or CuPy or PyTorch on a GPU."""
    try:
        import hostcuda

        return "hostcuda (emulated device)", hostcuda.to_device, hostcuda.to_host
    except ImportError:
        pass
    try:
        import cupy

        return "CuPy", cupy.asarray, lambda a: cupy.asnumpy(cupy.from_dlpack(a))
    except ImportError:
        pass
    import torch

    return (
        "PyTorch",
        lambda a: torch.from_numpy(a).cuda(),
        lambda a: torch.from_dlpack(a).cpu().numpy(),
    )


# Colour ramp from deep blue (0, outside) through pale grey to dark orange (1, inside).
RAMP_STOPS = np.array([-0.25, 0.0, 0.5, 1.0, 1.25])
RAMP_COLOURS = np.array(
    [[10, 20, 70], [40, 70, 150], [235, 235, 230], [215, 110, 30], [120, 40, 10]], float
)


def colourise(values):
    channels = [np.interp(values, RAMP_STOPS, RAMP_COLOURS[:, k]) for k in range(3)]
    image = np.stack(channels, -1).astype(np.uint8)
    # The w = 1/2 level set (the surface) as a thin dark line.
    inside = values > 0.5
    edge = np.zeros_like(inside)
    edge[:-1, :] |= inside[:-1, :] != inside[1:, :]
    edge[:, :-1] |= inside[:, :-1] != inside[:, 1:]
    image[edge] = (20, 20, 20)
    return image


def render(rows, resolution, path):
    """rows: [(label, field), ...] per row, all fields resolution x resolution."""
    margin, title, bar = 12, 22, 58
    columns = max(len(row) for row in rows)
    width = columns * (resolution + margin) + margin
    height = len(rows) * (title + resolution) + bar + margin
    canvas = Image.new("RGB", (width, height), (255, 255, 255))
    draw = ImageDraw.Draw(canvas)
    for r, row in enumerate(rows):
        top = r * (title + resolution)
        for c, (label, field) in enumerate(row):
            x = margin + c * (resolution + margin)
            # Row 0 of the image is the top: flip so that the slice's vertical axis points up.
            canvas.paste(Image.fromarray(colourise(field[::-1])), (x, top + title))
            draw.text((x, top + 5), label, fill=(0, 0, 0))
    ramp = np.linspace(-0.25, 1.25, width - 2 * margin)
    strip = colourise(np.tile(ramp, (12, 1)))
    y = len(rows) * (title + resolution) + 8
    canvas.paste(Image.fromarray(strip), (margin, y))
    for value in (0.0, 0.5, 1.0):
        x = margin + int((value + 0.25) / 1.5 * (width - 2 * margin))
        draw.line([(x, y + 12), (x, y + 16)], fill=(0, 0, 0))
        draw.text((x - 8, y + 19), f"{value:g}", fill=(0, 0, 0))
    draw.text((margin, y + 33), "winding number", fill=(0, 0, 0))
    path.parent.mkdir(parents=True, exist_ok=True)
    canvas.save(path)


def render_tree(engine, path):
    """Lays out the engine's tree dump with Graphviz's dot into a PNG at `path`; returns the
    numbers of nodes and leaves shown."""
    text = engine.dump()
    dot = shutil.which("dot")
    if dot is None:
        raise SystemExit("Graphviz's dot is needed for the tree picture (Debian package graphviz)")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.with_suffix(".dot").write_text(text)
    subprocess.run([dot, "-Tpng", "-o", str(path)], input=text, text=True, check=True)
    nodes = len(re.findall(r"^  N\d+ \[shape=none", text, flags=re.MULTILINE))
    leaves = len(re.findall(r"^  L\d+ \[shape=none", text, flags=re.MULTILINE))
    return nodes, leaves


def speed_up_on_a_finer_mesh(queries, to_device, to_host, rings=384, sides=96):
    """Times compute against brute_force on a finer torus mesh, where the tree pays: the
    same slice queries, as many as brute_force answers in about a third of a second."""
    vertices, faces = torus_mesh(rings=rings, sides=sides)
    engine = vortan_module.VortanEngine(to_device(vertices), to_device(faces))
    to_host(engine.compute(to_device(queries[:1].astype(np.float32))))  # construction done
    order = np.random.default_rng(3).permutation(len(queries))
    count = 256
    while True:
        sample = to_device(queries[order[:count]].astype(np.float32))
        start = time.perf_counter()
        to_host(engine.brute_force(sample))
        exact_seconds = time.perf_counter() - start
        if exact_seconds > 0.3 or count == len(queries):
            break
        count = min(2 * count, len(queries))
    start = time.perf_counter()
    to_host(engine.compute(sample))
    approximated = time.perf_counter() - start
    return (
        f"{len(faces)}-triangle torus, {count} of the queries: compute "
        f"{approximated / count * 1e6:.1f} us, brute_force {exact_seconds / count * 1e6:.1f} us "
        f"per query (speed-up of compute {exact_seconds / approximated:.1f}x)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resolution", type=int, default=160, help="grid points per side")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("build/demo/torus_slice.png"))
    parser.add_argument(
        "--tree-output", type=pathlib.Path, default=None,
        help="picture of a small engine's tree (default: torus_tree.png beside --output)",
    )
    args = parser.parse_args()
    n = args.resolution

    backend_name, to_device, to_host = device_arrays()
    vertices, faces = torus_mesh(rings=48, sides=24)
    points, normals = torus_points(rings=64, sides=32)
    print(f"device arrays: {backend_name}")
    print(
        f"torus: major radius {MAJOR_RADIUS}, minor radius {MINOR_RADIUS}; "
        f"mesh of {len(faces)} triangles, point cloud of {len(points)} points"
    )

    start = time.perf_counter()
    mesh = vortan_module.VortanEngine(to_device(vertices), to_device(faces))
    cloud = vortan_module.VortanEngine(to_device(points), to_device(normals))
    built = time.perf_counter() - start

    # Pixel centres of each slice; the probe points follow the grids.
    axis = (np.arange(n) + 0.5) / n * 2.0 * EXTENT - EXTENT
    ga, gb = (g.ravel() for g in np.meshgrid(axis, axis, indexing="xy"))
    zeros = np.zeros(n * n)
    slices = [
        # (plane, axis labels, grid points, exact area of the torus' cross-section)
        ("z = 0", np.stack([ga, gb, zeros], -1), 4.0 * math.pi * MAJOR_RADIUS * MINOR_RADIUS),
        ("y = 0", np.stack([ga, zeros, gb], -1), 2.0 * math.pi * MINOR_RADIUS**2),
    ]
    probes = [
        ("tube centre", (MAJOR_RADIUS, 0.0, 0.0), "1"),
        ("inside the tube", (-0.5, 0.45, 0.1), "1"),
        ("centre of the hole", (0.0, 0.0, 0.0), "0"),
        ("above the tube", (0.0, MAJOR_RADIUS, 0.4), "0"),
        ("far outside", (2.0, -2.0, 1.0), "0"),
    ]
    queries = np.vstack([grid for _, grid, _ in slices] + [[p for _, p, _ in probes]])
    device_queries = to_device(queries.astype(np.float32))

    engines = {"triangle mesh": mesh, "point cloud": cloud}
    start = time.perf_counter()
    values = {label: to_host(engine.compute(device_queries)) for label, engine in engines.items()}
    approximated = time.perf_counter() - start
    start = time.perf_counter()
    exact = {label: to_host(engine.brute_force(device_queries)) for label, engine in engines.items()}
    exact_seconds = time.perf_counter() - start
    print(
        f"construction {built:.2f} s; {2 * len(queries)} queries: compute {approximated:.2f} s, "
        f"brute_force {exact_seconds:.2f} s"
    )
    print(speed_up_on_a_finer_mesh(queries, to_device, to_host))
    for label, result in values.items():
        deviation = np.abs(result.astype(np.float64) - exact[label])
        verdicts = int(np.count_nonzero((result > 0.5) != (exact[label] > 0.5)))
        print(
            f"{label}: compute vs brute_force max |difference| {deviation.max():.1e}, "
            f"mean {deviation.mean():.1e}; inside/outside differs at {verdicts} of {len(result)}"
        )

    cell_area = (2.0 * EXTENT / n) ** 2
    rows = []
    for k, (plane, _, exact_area) in enumerate(slices):
        print(
            f"\nslice {plane}: {n} x {n} grid over [-{EXTENT:g}, {EXTENT:g}]^2, "
            f"cross-section area {exact_area:.4f}"
        )
        print(f"{'':16}{'inside':>9}{'outside':>9}{'area':>9}{'min':>9}{'max':>9}")
        row = []
        for label, result in values.items():
            field = result[k * n * n : (k + 1) * n * n]
            inside = int(np.count_nonzero(field > 0.5))
            print(
                f"{label:16}{inside:9d}{n * n - inside:9d}{number(inside * cell_area)}"
                f"{number(field.min())}{number(field.max())}"
            )
            row.append((f"{label}, {plane}", field.reshape(n, n)))
        rows.append(row)

    first_probe = len(slices) * n * n
    print(f"\n{'probe':20}{'(x, y, z)':>22}{'mesh':>10}{'points':>10}{'expected':>10}")
    for k, (label, position, expected) in enumerate(probes):
        where = "(" + ", ".join(f"{c:.2f}" for c in position) + ")"
        mesh_value = values["triangle mesh"][first_probe + k]
        cloud_value = values["point cloud"][first_probe + k]
        print(f"{label:20}{where:>22}{number(mesh_value, 10)}{number(cloud_value, 10)}{expected:>10}")

    render(rows, n, args.output)
    print(f"\nwrote {args.output} (winding number: blue 0, orange 1; black line w = 1/2)")

    # A coarse point cloud of the same torus keeps the tree small enough to read.
    small_points, small_normals = torus_points(rings=24, sides=12)
    small = vortan_module.VortanEngine(to_device(small_points), to_device(small_normals))
    tree_output = args.tree_output or args.output.with_name("torus_tree.png")
    nodes, leaves = render_tree(small, tree_output)
    print(
        f"wrote {tree_output} (tree of a {len(small_points)}-point torus: "
        f"{nodes} nodes, {leaves} leaves; DOT text beside it)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
