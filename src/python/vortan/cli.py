"""The `vortan` command: winding-number fields of mesh and point-cloud files.

    vortan grid MESH [--resolution N | N N N | --spacing H] [--output F.npy|F.npz]
                     [--occupancy | --sdf [--truncate D]] [--picture F.png]
    vortan points MESH QUERIES [--sdf] [--closest] [--output F.npy|F.csv|F.npz]
    vortan info MESH

Bad input ends the command with one line on standard error ("vortan: error: ...") and
exit status 1; wrong usage with argparse's usage message and status 2.
"""

import argparse
import math
import os
import pathlib
import shlex
import sys
import time

import numpy as np

from vortan import diagnostics, grid as grids, points, readers, writers
from vortan.errors import CommandError
from vortan.evaluation import (BYTES_PER_CHUNK_QUERY, LARGEST_CHUNK, SMALLEST_CHUNK, build_engine,
                               evaluate)

SURFACE_HELP = (
    "surface file: a triangle mesh (.obj .ply .stl .off .glb .gltf; polygons are "
    "triangulated) or an oriented point cloud (.ply vertices with nx ny nz and optionally "
    f"'{readers.AREA_PROPERTY}'; .xyz .csv .txt or .npy with columns x y z nx ny nz [area]). "
    "Without areas they are estimated from the spacing of neighbouring points."
)


SDF_HELP = ("write the signed distance to the surface instead of w: negative inside (where "
            "w > 1/2, w from the approximation at --beta), to the nearest point for point clouds")


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _common_options():
    common = argparse.ArgumentParser(add_help=False)
    group = common.add_argument_group("evaluation")
    group.add_argument("--beta", type=float, default=-1.0,
                       help="accuracy of the approximation: larger is more accurate and slower "
                            "(negative: the engine's default, 2.3 for meshes, 2.0 for point clouds)")
    group.add_argument("--epsilon", type=float, default=-1.0,
                       help="regularisation scale of point clouds (negative: the default, 1/250)")
    group.add_argument("--exact", action="store_true",
                       help="sum over every primitive (brute force) instead of the approximation")
    group.add_argument("--chunk-size", type=_positive_int, metavar="N",
                       help=f"queries per device call (default: 1/64 of them, {SMALLEST_CHUNK} to "
                            f"{LARGEST_CHUNK}); results do not depend on it")
    group.add_argument("--quiet", action="store_true", help="no progress bar and no notes")
    return common


def make_parser():
    parser = argparse.ArgumentParser(
        prog="vortan",
        description="Generalised winding numbers of mesh and point-cloud files: about 1 inside a "
                    "surface and 0 outside, fractional near holes, robust to flipped, duplicated "
                    "and intersecting faces.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    common = _common_options()

    grid = commands.add_parser(
        "grid", parents=[common], help="the field on a regular grid",
        description="The winding number at the cell centres of a regular grid over the surface's "
                    "bounding box. The field has shape (NX, NY, NZ), x the slowest axis; sample "
                    "(i, j, k) lies at origin + (i, j, k) * spacing.",
    )
    grid.add_argument("mesh", type=pathlib.Path, metavar="MESH", help=SURFACE_HELP)
    size = grid.add_mutually_exclusive_group()
    size.add_argument("--resolution", type=_positive_int, nargs="+", metavar="N",
                      help="cells along every axis (one count) or along x, y and z (three); default 64")
    size.add_argument("--spacing", type=float, metavar="H",
                      help="cubic cells of side H from the box's minimum corner, as many as cover the box")
    grid.add_argument("--bounds", type=float, nargs=6, metavar=("XMIN", "YMIN", "ZMIN", "XMAX", "YMAX", "ZMAX"),
                      help="the box to sample (default: the bounding box, padded)")
    grid.add_argument("--padding", type=float, default=0.05,
                      help="margin around the bounding box, a fraction of its largest side (default 0.05)")
    grid.add_argument("--output", "-o", type=pathlib.Path,
                      help=".npy (the field) or .npz (field, origin, spacing, shape, bounds and the "
                           "command's parameters); default MESH_grid.npy in the current folder")
    grid.add_argument("--occupancy", action="store_true", help="write w > 0.5 as uint8 instead of w")
    grid.add_argument("--sdf", action="store_true", help=SDF_HELP)
    grid.add_argument("--truncate", type=float, metavar="D",
                      help="with --sdf: clamp |d| to D (the truncated field); cells farther than D "
                           "from the surface need no distance search")
    grid.add_argument("--picture", type=pathlib.Path, metavar="FILE.png",
                      help="three orthogonal slices through the grid's centre, with the w = 1/2 contour")
    grid.set_defaults(run=run_grid)

    at_points = commands.add_parser(
        "points", parents=[common], help="the field at given points",
        description="The winding number at each query point, in the order of the file.",
    )
    at_points.add_argument("mesh", type=pathlib.Path, metavar="MESH", help=SURFACE_HELP)
    at_points.add_argument("queries", type=pathlib.Path, metavar="QUERIES",
                           help="query points: .npy or .csv/.xyz/.txt (first three columns x y z) or "
                                ".ply (its vertices)")
    at_points.add_argument("--sdf", action="store_true", help=SDF_HELP)
    at_points.add_argument("--closest", action="store_true",
                           help="also write each query's closest point on the surface and the index of "
                                "its nearest triangle (or point): .csv columns closest_x, closest_y, "
                                "closest_z, primitive; .npz keys closest_point, primitive_index")
    at_points.add_argument("--output", "-o", type=pathlib.Path,
                           help=".npy (the values), .csv (x, y, z, value[, closest point, primitive]) or "
                                ".npz (queries, the values[, closest_point, primitive_index]); default "
                                "QUERIES_winding.npy (QUERIES_sdf.npy with --sdf, .npz with --closest) in "
                                "the current folder")
    at_points.set_defaults(run=run_points)

    info = commands.add_parser(
        "info", help="what the file holds and what it means for inside and outside",
        description="Counts, bounding box, holes, non-manifold edges, duplicate and degenerate faces, "
                    "orientation and components of a surface, and a verdict on how far inside and "
                    "outside are defined by it.",
    )
    info.add_argument("mesh", type=pathlib.Path, metavar="MESH", help=SURFACE_HELP)
    info.set_defaults(run=run_info)
    return parser


class Session:
    """What every subcommand shares: its arguments and how it talks to the user."""

    def __init__(self, args, argv):
        self.args = args
        self.command_line = shlex.join(["vortan", *argv])

    def note(self, text):
        if not self.args.quiet:
            print(f"vortan: {text}", file=sys.stderr)


def _surface_and_normals(session):
    surface = readers.read_surface(session.args.mesh)
    if isinstance(surface, readers.Mesh):
        return surface, None
    return surface, points.scaled_normals(surface, session.note)


def _method(args):
    return "brute_force" if args.exact else "signed_distance" if args.sdf else "compute"


def _check_sdf_options(args):
    if args.sdf and args.exact:
        raise CommandError("--sdf takes its sign from the approximation at --beta: leave out --exact")
    truncate = getattr(args, "truncate", None)
    if truncate is not None:
        if not args.sdf:
            raise CommandError("--truncate applies to --sdf only")
        if not (truncate > 0 and math.isfinite(truncate)):
            raise CommandError(f"--truncate must be a positive number, got {truncate:g}")


def _run_queries(session, surface, normals, positions, count, output, label, closest=None):
    from vortan.device_arrays import find_device_arrays

    args = session.args
    device = find_device_arrays()
    engine = build_engine(surface, normals, device)
    start = time.perf_counter()
    truncate = getattr(args, "truncate", None)
    evaluate(engine, device, positions, count, output, exact=args.exact, beta=args.beta,
             epsilon=args.epsilon, chunk_size=args.chunk_size, label=label, quiet=args.quiet,
             sdf=args.sdf, truncate=float("inf") if truncate is None else truncate, closest=closest)
    seconds = time.perf_counter() - start
    rate = count / seconds if seconds > 0 else float("inf")
    return f"{count} queries ({_method(args)}, {device.name}) in {seconds:.2f} s, {rate:,.0f} queries/s"


def run_grid(session):
    args = session.args
    _check_sdf_options(args)
    if args.sdf and args.occupancy:
        raise CommandError("--occupancy and --sdf write different fields: choose one")
    suffix = "_occupancy.npy" if args.occupancy else "_sdf.npy" if args.sdf else "_grid.npy"
    output = writers.check_writable(args.output or pathlib.Path(args.mesh.stem + suffix),
                                    writers.GRID_SUFFIXES, "grid")
    if args.picture is not None:
        writers.check_writable(args.picture, writers.PICTURE_SUFFIXES, "picture")

    surface, normals = _surface_and_normals(session)
    if args.bounds is not None:
        lower, upper = args.bounds[:3], args.bounds[3:]
    else:
        extent = surface.vertices if isinstance(surface, readers.Mesh) else surface.points
        lower, upper = grids.padded_bounds(extent.min(axis=0), extent.max(axis=0), args.padding)
    grid = grids.make_grid(lower, upper, resolution=args.resolution or [64], spacing=args.spacing)
    # The float32 field, and the mask made from it when asked for.
    grids.check_fits(grid, 4 + (2 if args.occupancy else 0),
                     min(args.chunk_size or LARGEST_CHUNK, grid.count) * BYTES_PER_CHUNK_QUERY)

    field = np.empty(grid.count, dtype=np.float32)
    summary = _run_queries(session, surface, normals, grid.positions, grid.count, field, "grid")
    field = field.reshape(grid.shape)
    values = (field > 0.5).astype(np.uint8) if args.occupancy else field
    writers.write_grid(output, values, grid, {
        "source": str(args.mesh),
        "method": _method(args),
        "beta": args.beta,
        "epsilon": args.epsilon,
        "occupancy": args.occupancy,
        "truncate": np.inf if args.truncate is None else args.truncate,
        "command": session.command_line,
    })
    shape = " x ".join(map(str, grid.shape))
    kind = ("occupancy (uint8)" if args.occupancy else
            "signed distance (float32)" if args.sdf else "w (float32)")
    session.note(f"wrote {output}: {shape} grid of {kind}; {summary}")
    if args.picture is not None:
        from vortan.picture import write_picture

        what = "signed distance to" if args.sdf else "winding number of"
        write_picture(args.picture, field, grid, f"{what} {args.mesh.name}, {shape} grid",
                      signed_distance=args.sdf)
        session.note(f"wrote {args.picture}: slices through the grid's centre")
    return 0


def run_points(session):
    args = session.args
    _check_sdf_options(args)
    default = args.queries.stem + ("_sdf" if args.sdf else "_winding") + (".npz" if args.closest else ".npy")
    output = writers.check_writable(args.output or pathlib.Path(default),
                                    writers.POINT_TABLE_SUFFIXES if args.closest else writers.POINT_VALUE_SUFFIXES,
                                    "values with closest points" if args.closest else "values")
    surface, normals = _surface_and_normals(session)
    queries = readers.read_queries(args.queries)
    values = np.empty(len(queries), dtype=np.float32)
    closest = None
    if args.closest:
        closest = (np.empty((len(queries), 3), dtype=np.float32), np.empty(len(queries), dtype=np.int64))
    summary = _run_queries(session, surface, normals, lambda start, stop: queries[start:stop],
                           len(queries), values, "points", closest)
    writers.write_point_values(output, queries, values,
                               "signed_distance" if args.sdf else "winding_number", closest)
    session.note(f"wrote {output}: {summary}")
    return 0


def run_info(session):
    surface = readers.read_surface(session.args.mesh)
    if isinstance(surface, readers.Mesh):
        rows = diagnostics.mesh_report(surface)
    else:
        estimated = surface.areas is None
        areas = points.estimate_areas(surface.points) if estimated else surface.areas
        rows = diagnostics.point_cloud_report(surface, areas, estimated)
    print(diagnostics.format_report(rows))
    return 0


def main(argv=None):
    """Runs the command with `argv` (default: the process's arguments); returns the exit
    status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = make_parser()
    args = parser.parse_args(argv)
    if not hasattr(args, "quiet"):
        args.quiet = False
    try:
        return args.run(Session(args, argv))
    except CommandError as error:
        print(f"vortan: error: {error}", file=sys.stderr)
    except MemoryError:
        print("vortan: error: out of memory", file=sys.stderr)
    except KeyboardInterrupt:
        print("vortan: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # a fault of the command itself: still one line
        if os.environ.get("VORTAN_TRACEBACK"):
            raise
        text = " ".join(str(error).split())
        print(f"vortan: error: unexpected {type(error).__name__}: {text} "
              "(VORTAN_TRACEBACK=1 shows where)", file=sys.stderr)
    return 1
