#!/usr/bin/env python3
"""Writes a mesh with what real meshes have: a closed sphere with a hole cut into its top,
a patch of faces flipped on its +x side and a bar pushed through its -x side (the two
parts intersect). Ray parity and a distance signed by the nearest face have no clean
inside for it; the winding number does: about 1 inside, 2 where the bar is inside the
sphere, fractional only near the hole and the flipped patch (and `vortan --sdf` signs its
distances by it)."""

import argparse
import pathlib
import sys

import numpy as np
import trimesh


def broken_mesh(subdivisions=3):
    sphere = trimesh.creation.icosphere(subdivisions=subdivisions, radius=1.0)
    faces = sphere.faces.copy()
    centres = sphere.vertices[faces].mean(axis=1)
    hole = centres[:, 2] > 0.9
    flipped = (centres[:, 0] > 0.75) & ~hole
    faces[flipped] = faces[flipped][:, ::-1]
    shell = trimesh.Trimesh(sphere.vertices, faces[~hole], process=False)
    bar = trimesh.creation.box(extents=(1.4, 0.5, 0.5))
    bar.apply_translation((-1.0, 0.0, -0.2))
    return trimesh.util.concatenate([shell, bar])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=pathlib.Path, help="mesh file to write (.ply, .obj, .stl, .off)")
    args = parser.parse_args()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    mesh = broken_mesh()
    mesh.export(args.output)
    print(f"wrote {args.output}: {len(mesh.faces)} triangles (a hole, a flipped patch, intersecting parts)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
