"""The `vortan` command: winding-number fields of mesh and point-cloud files.

    vortan grid MESH [--resolution N | N N N | --spacing H] [--output F.npy|F.npz|F.zarr]
                     [--occupancy | --sdf [--truncate D]] [--picture F.png]
                     [--workers N | --scheduler ADDRESS]
    vortan batch INPUTS... --output-dir DIR [grid options | --samples N]
                     [--workers N | --scheduler ADDRESS]
    vortan points MESH QUERIES [--sdf] [--closest] [--output F.npy|F.csv|F.npz]
    vortan orient CLOUD [--output F.ply] [--keep-orientation-hints]
    vortan surface INPUT [--output F.ply|F.obj|F.stl|F.glb] [--resolution N] [--level L]
    vortan info MESH

Bad input ends the command with one line on standard error ("vortan: error: ...") and
exit status 1; wrong usage with argparse's usage message and status 2. A batch goes on
past inputs that fail, reports each with its one line and exits with 1 if any failed.
"""

import argparse
import contextlib
import math
import os
import pathlib
import shlex
import sys
import time

import numpy as np

from vortan import diagnostics, fields, level_set, orient, readers, writers
from vortan.errors import CommandError
from vortan.evaluation import GPU_CHUNK, LARGEST_CHUNK, SMALLEST_CHUNK, built, evaluate
from vortan.surface import Surface

SURFACE_HELP = (
    "surface file: a triangle mesh (.obj .ply .stl .off .glb .gltf; polygons are "
    "triangulated) or an oriented point cloud (.ply vertices with nx ny nz and optionally "
    f"'{readers.AREA_PROPERTY}'; .xyz .csv .txt or .npy with columns x y z nx ny nz [area]). "
    "Without areas they are estimated from the spacing of neighbouring points."
)


SDF_HELP = ("write the signed distance to the surface instead of w: negative inside (where "
            "w > 1/2, w from the approximation at --beta), to the nearest point for point clouds")


def _whole_number_from(minimum):
    """An argparse type: a whole number of at least `minimum`."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value
    return parse


_positive_int = _whole_number_from(1)
_non_negative_int = _whole_number_from(0)


def _grid_options(parser):
    """What a grid is made of: its box, its resolution and what its samples hold; shared
    by `grid` and `batch`, which computes the same per input (read by FieldRequest)."""
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--resolution", type=_positive_int, nargs="+", metavar="N",
                      help="cells along every axis (one count) or along x, y and z (three); default 64")
    size.add_argument("--spacing", type=float, metavar="H",
                      help="cubic cells of side H from the box's minimum corner, as many as cover the box")
    parser.add_argument("--bounds", type=float, nargs=6, metavar=("XMIN", "YMIN", "ZMIN", "XMAX", "YMAX", "ZMAX"),
                        help="the box to sample (default: the bounding box, padded)")
    parser.add_argument("--padding", type=float, default=0.05,
                        help="margin around the bounding box, a fraction of its largest side (default 0.05)")
    parser.add_argument("--occupancy", action="store_true", help="write w > 0.5 as uint8 instead of w")
    parser.add_argument("--sdf", action="store_true", help=SDF_HELP)
    parser.add_argument("--truncate", type=float, metavar="D",
                        help="with --sdf: clamp |d| to D (the truncated field); cells farther than D "
                             "from the surface need no distance search")
    return size


def _cluster_options(parser, workers_help):
    group = parser.add_argument_group("Dask distributed").add_mutually_exclusive_group()
    group.add_argument("--workers", type=_non_negative_int, metavar="N", help=workers_help)
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the existing cluster of this scheduler (e.g. tcp://host:8786); its "
                            "workers must reach the input and output paths")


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
                            f"{LARGEST_CHUNK}, on a GPU up to {GPU_CHUNK}; a grid: cells per slab of whole x "
                            "planes, default about a million); results do not depend on it")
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
    _grid_options(grid)
    grid.add_argument("--output", "-o", type=pathlib.Path,
                      help=".npy (the field), .npz (field, origin, spacing, shape, bounds and the "
                           "command's parameters) or .zarr (a chunked Zarr array written slab by slab, "
                           "the rest as attributes); default MESH_grid.npy in the current folder")
    grid.add_argument("--picture", type=pathlib.Path, metavar="FILE.png",
                      help="three orthogonal slices through the grid's centre, with the w = 1/2 contour")
    _cluster_options(grid, "compute the slabs of a .zarr output on a local Dask cluster of N worker "
                           "processes (default: in this process)")
    grid.add_argument("--per-query", action="store_true",
                      help="evaluate every cell as an unrelated query through compute (for comparison) "
                           "instead of the grid operation, which shares the far field between cells")
    grid.set_defaults(run=run_grid)

    many = commands.add_parser(
        "batch", parents=[common], help="grids or training samples of many files, on Dask",
        description="For every input, what `grid` computes (with the same options) or, with "
                    "--samples, training samples, written as DIR/<input file name>.npz. One task "
                    "per input on Dask distributed: a local cluster by default, or an existing one. "
                    "Outputs appear only when complete and finished ones are skipped, so a rerun "
                    "resumes; a failing input is reported and the rest go on; the exit status is 1 "
                    "if any failed.",
    )
    many.add_argument("inputs", nargs="+", metavar="INPUT",
                      help="surface files, folders (the surface files in them) or glob patterns "
                           "(quoted; '**' reaches into subfolders)")
    many.add_argument("--output-dir", "-d", type=pathlib.Path, required=True, metavar="DIR",
                      help="folder of the outputs (made if missing)")
    size = _grid_options(many)
    size.add_argument("--samples", type=_positive_int, metavar="N",
                      help="instead of a grid, N points (half uniform in the box, half near the surface) "
                           "with their w: .npz with points, w, bounds, sigma and seed")
    many.add_argument("--noise", type=float, default=fields.DEFAULT_NOISE,
                      help="standard deviation of the near-surface samples' displacement, a fraction of "
                           f"the bounding box's largest side (default {fields.DEFAULT_NOISE})")
    many.add_argument("--seed", type=int, default=0,
                      help="seed of the samples (each input's also depends on its file name; default 0)")
    _cluster_options(many, "worker processes of the local cluster (default: one per core; 0: every "
                           "input in this process, without Dask)")
    many.set_defaults(run=run_batch)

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

    orientation = commands.add_parser(
        "orient", help="solve a point cloud's normals (orientation and areas)",
        description="Solves for the scaled normals that make the winding number 1/2 at every "
                    "point (as it is on a closed surface) and writes the points with unit normals "
                    "and the area each stands for, ready for grid and points. The solve is "
                    "conjugate gradients on the least-squares problem, from zero normals; each "
                    "iteration's residual is shown as it goes.",
    )
    orientation.add_argument("cloud", type=pathlib.Path, metavar="CLOUD",
                             help="points: .ply (vertices), .xyz .csv .txt or .npy with columns x y z; "
                                  "normals in the file (nx ny nz) are ignored unless "
                                  "--keep-orientation-hints")
    orientation.add_argument("--output", "-o", type=pathlib.Path,
                             help=".ply with vertex properties x y z nx ny nz area; default "
                                  "CLOUD_oriented.ply in the current folder")
    orientation.add_argument("--keep-orientation-hints", action="store_true",
                             help="take the file's normals as hints of the outside: known winding "
                                  "numbers (0 out along a normal, 1 in) beside up to "
                                  f"{orient.HINTED_POINTS} of the points")
    orientation.add_argument("--alpha-extra", type=float, default=0.2,
                             help="weight of the hints against w = 1/2 at the points (default 0.2)")
    orientation.add_argument("--tolerance", type=float, default=2e-2,
                             help="stop when the objective's gradient has fallen to this fraction "
                                  "of its start (default 2e-2)")
    orientation.add_argument("--max-iterations", type=_positive_int, default=100,
                             help="stop after this many iterations (default 100)")
    orientation.add_argument("--beta", type=float, default=-1.0,
                             help="accuracy of the winding numbers the solve evaluates (negative: "
                                  "the default, 2.0)")
    orientation.add_argument("--epsilon", type=float, default=-1.0,
                             help="regularisation scale of the points during the solve (negative: "
                                  "about half their spacing)")
    orientation.add_argument("--exact", action="store_true",
                             help="evaluate by summing over every point (O(N^2) per iteration)")
    orientation.add_argument("--quiet", action="store_true", help="no progress and no notes")
    orientation.set_defaults(run=run_orient)

    surface = commands.add_parser(
        "surface", parents=[common], help="the w = 1/2 surface: a repaired mesh or a reconstructed cloud",
        description="The level set w = 1/2 (or --level) of the surface's winding number as a closed, "
                    "consistently wound, manifold triangle mesh: a mesh repaired (holes closed where "
                    "w closes them, flipped and intersecting parts resolved, inner shells removed), "
                    "an oriented point cloud reconstructed, or a bare point cloud reconstructed "
                    "after its normals are solved as `orient` does. Cells are evaluated only in a "
                    "narrow band where the level set can pass; vertices are placed on the level "
                    "set by bisection of w along the cell edges. A surface leaving the box is "
                    "closed by caps on the box's faces.",
    )
    surface.add_argument("mesh", type=pathlib.Path, metavar="INPUT",
                         help=SURFACE_HELP + " A point cloud without normals (x y z only) has "
                              "them solved first.")
    surface.add_argument("--output", "-o", type=pathlib.Path,
                         help=".ply, .obj, .stl or .glb; default INPUT_surface.ply in the current folder")
    surface.add_argument("--resolution", type=_positive_int, default=level_set.DEFAULT_RESOLUTION,
                         metavar="N", help="cubic cells along the box's longest side (default "
                                           f"{level_set.DEFAULT_RESOLUTION})")
    surface.add_argument("--level", type=float, default=0.5,
                         help="the value of w the surface follows, between 0 and 1 (default 0.5)")
    surface.add_argument("--bounds", type=float, nargs=6,
                         metavar=("XMIN", "YMIN", "ZMIN", "XMAX", "YMAX", "ZMAX"),
                         help="the box to extract in (default: the bounding box, padded)")
    surface.add_argument("--padding", type=float, default=0.05,
                         help="margin around the bounding box, a fraction of its largest side (default 0.05)")
    surface.set_defaults(run=run_surface)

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


def _surface(session):
    return Surface.read(session.args.mesh, notify=session.note)


@contextlib.contextmanager
def _dask_client(session, default_workers):
    """The Dask client that --scheduler or --workers ask for (a local cluster of
    `default_workers` when neither is given); None for 0 workers: work in this process."""
    args = session.args
    if args.scheduler is None and not (args.workers or default_workers):
        yield None
        return
    try:
        import distributed
        from vortan.distributed import local_client, worker_threads
    except ImportError as error:
        raise CommandError(f"Dask distributed is not installed ({error.name}): pip install distributed") from None
    if args.scheduler is not None:
        try:
            client = distributed.Client(args.scheduler, timeout=30)
        except (OSError, TimeoutError) as error:
            raise CommandError(f"cannot reach the Dask scheduler at {args.scheduler}: "
                               f"{' '.join(str(error).split())}") from None
        with client:
            session.note(f"cluster at {args.scheduler}: {len(client.scheduler_info()['workers'])} workers")
            yield client
        return
    workers = args.workers or default_workers
    threads = worker_threads(workers)
    session.note(f"local Dask cluster: {workers} worker process{'es' if workers > 1 else ''}, "
                 f"{threads} engine thread{'s' if threads > 1 else ''} each")
    with local_client(workers) as client:
        yield client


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


def _run_queries(session, surface, positions, count, output, label, closest=None):
    args = session.args
    built(surface)
    start = time.perf_counter()
    truncate = getattr(args, "truncate", None)
    evaluate(surface, positions, count, output, exact=args.exact, beta=args.beta,
             epsilon=args.epsilon, chunk_size=args.chunk_size, label=label, quiet=args.quiet,
             sdf=args.sdf, truncate=float("inf") if truncate is None else truncate, closest=closest)
    return _rate(count, time.perf_counter() - start, _method(args), surface.device_name)


def _rate(count, seconds, method, where):
    rate = count / seconds if seconds > 0 else float("inf")
    return f"{count} queries ({method}, {where}) in {seconds:.2f} s, {rate:,.0f} queries/s"


def run_grid(session):
    args = session.args
    _check_sdf_options(args)
    if args.sdf and args.occupancy:
        raise CommandError("--occupancy and --sdf write different fields: choose one")
    request = fields.FieldRequest.from_args(args)
    suffix = "_occupancy.npy" if args.occupancy else "_sdf.npy" if args.sdf else "_grid.npy"
    output = writers.check_writable(args.output or pathlib.Path(args.mesh.stem + suffix),
                                    writers.GRID_SUFFIXES, "grid")
    to_zarr = output.suffix.lower() == writers.ZARR_SUFFIX
    if (args.workers or args.scheduler) and not to_zarr:
        raise CommandError("--workers and --scheduler compute the slabs of a .zarr output: "
                           f"give --output FILE{writers.ZARR_SUFFIX}")
    if args.picture is not None:
        if to_zarr:
            raise CommandError("--picture needs the whole field in memory: not with a .zarr output")
        writers.check_writable(args.picture, writers.PICTURE_SUFFIXES, "picture")
    if to_zarr:
        return _grid_to_zarr(session, request, output)

    surface = _surface(session)
    grid = fields.surface_grid(surface, request)
    fields.check_grid_fits(grid, request)
    built(surface)
    start = time.perf_counter()
    field = fields.grid_field(surface, grid, request, 0, grid.shape[0], quiet=args.quiet)
    summary = _rate(grid.count, time.perf_counter() - start, request.method, surface.device_name)
    writers.write_grid(output, fields.stored_values(field, request), grid,
                       request.parameters(args.mesh, session.command_line))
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


def _grid_to_zarr(session, request, output):
    from vortan.distributed import zarr_grid

    args = session.args
    surface = _surface(session)
    with _dask_client(session, default_workers=0) as client:
        start = time.perf_counter()
        result = zarr_grid(client, args.mesh, output, request, surface=surface,
                           command=session.command_line, progress=not args.quiet and _on_terminal())
        seconds = time.perf_counter() - start
    grid = result.grid
    where = "this process" if client is None else f"{result.engines_built} workers, one engine each"
    session.note(
        f"wrote {output}: {' x '.join(map(str, grid.shape))} grid of "
        f"{'occupancy (uint8)' if args.occupancy else 'w (float32)'} in {result.slabs} slabs of "
        f"{result.planes} x planes; " + _rate(grid.count, seconds, request.method, where)
    )
    return 0


def _on_terminal():
    return sys.stdout.isatty()


def run_batch(session):
    from vortan.distributed import batch

    args = session.args
    _check_sdf_options(args)
    if args.sdf and (args.occupancy or args.samples):
        raise CommandError("--sdf writes its own field: leave out --occupancy and --samples")
    request = fields.FieldRequest.from_args(args)
    failures = []

    def report(result):
        if result.status == "failed":
            failures.append(result)
            print(f"vortan: error: {result.detail}", file=sys.stderr)

    start = time.perf_counter()
    with _dask_client(session, default_workers=None) as client:
        progress = client is not None and not args.quiet and _on_terminal()
        results = batch(client, args.inputs, args.output_dir, request, samples=args.samples,
                        seed=args.seed, noise=args.noise, command=session.command_line,
                        progress=progress, on_result=report)
    seconds = time.perf_counter() - start
    if progress:
        for result in results:
            report(result)
    print(_batch_summary(results, seconds))
    return 1 if failures else 0


def _batch_summary(results, seconds):
    """A table of the batch's results: inputs and task time per outcome, then the wall time."""
    rows = [("result", "inputs", "task seconds")]
    for status in ("written", "skipped", "failed"):
        chosen = [result for result in results if result.status == status]
        task_time = "" if status == "skipped" else f"{sum(result.seconds for result in chosen):.1f}"
        rows.append((status, str(len(chosen)), task_time))
    rows.append(("all", str(len(results)), f"{seconds:.1f} wall"))
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    return "\n".join(
        f"{row[0]:<{widths[0]}}  {row[1]:>{widths[1]}}  {row[2]:>{widths[2]}}".rstrip() for row in rows
    )


def run_points(session):
    args = session.args
    _check_sdf_options(args)
    default = args.queries.stem + ("_sdf" if args.sdf else "_winding") + (".npz" if args.closest else ".npy")
    output = writers.check_writable(args.output or pathlib.Path(default),
                                    writers.POINT_TABLE_SUFFIXES if args.closest else writers.POINT_VALUE_SUFFIXES,
                                    "values with closest points" if args.closest else "values")
    surface = _surface(session)
    queries = readers.read_queries(args.queries)
    values = np.empty(len(queries), dtype=np.float32)
    closest = None
    if args.closest:
        closest = (np.empty((len(queries), 3), dtype=np.float32), np.empty(len(queries), dtype=np.int64))
    summary = _run_queries(session, surface, lambda start, stop: queries[start:stop],
                           len(queries), values, "points", closest)
    writers.write_point_values(output, queries, values,
                               "signed_distance" if args.sdf else "winding_number", closest)
    session.note(f"wrote {output}: {summary}")
    return 0


def run_orient(session):
    args = session.args
    output = writers.check_writable(args.output or pathlib.Path(args.cloud.stem + "_oriented.ply"),
                                    writers.ORIENTED_SUFFIXES, "point cloud")
    cloud = readers.read_points(args.cloud)
    if cloud.normals is not None and not args.keep_orientation_hints:
        session.note(f"{args.cloud}: the file's normals are ignored (--keep-orientation-hints "
                     "takes them as hints)")
    if args.keep_orientation_hints and cloud.normals is None:
        raise CommandError(f"{args.cloud}: --keep-orientation-hints, but the file has no normals")
    result = orient.solve(
        cloud, hints=args.keep_orientation_hints, alpha_extra=args.alpha_extra,
        tolerance=args.tolerance, max_iterations=args.max_iterations, beta=args.beta,
        epsilon=args.epsilon, exact=args.exact, notify=session.note,
    )
    writers.write_oriented_cloud(output, cloud.points, result.normals)
    residual = "" if result.residual is None else f", residual {result.residual:.3g}"
    state = "converged" if result.converged else "stopped before the tolerance"
    session.note(f"wrote {output}: {len(cloud.points)} oriented points; {result.iterations} "
                 f"iterations ({state}{residual}) in {result.seconds:.2f} s on {result.device_name}")
    return 0


def _surface_for_level_set(session):
    """The input as a vortan.Surface: read as `grid` reads it or, for points without
    normals, with normals solved as `orient` does."""

    args = session.args
    try:
        return _surface(session)
    except CommandError as error:
        if args.mesh.suffix.lower() not in readers.POINT_CLOUD_SUFFIXES:
            raise
        try:
            cloud = readers.read_points(args.mesh)
        except CommandError:
            raise error from None
        if cloud.normals is not None:
            raise
    session.note(f"{args.mesh}: a point cloud without normals: solving for them first, as "
                 "`vortan orient` does")
    result = orient.solve(cloud, hints=False, alpha_extra=0.2, tolerance=2e-2,
                          max_iterations=100, beta=-1.0, epsilon=-1.0, exact=False,
                          notify=session.note)
    state = "converged" if result.converged else "stopped before the tolerance"
    session.note(f"normals solved: {result.iterations} iterations ({state}) in "
                 f"{result.seconds:.2f} s")
    return Surface.points(cloud.points, scaled_normals=result.normals)


def run_surface(session):
    args = session.args
    if not (0.0 < args.level < 1.0):
        raise CommandError(f"--level must lie between 0 and 1 (w's values outside and inside), "
                           f"got {args.level:g}")
    output = writers.check_writable(args.output or pathlib.Path(args.mesh.stem + "_surface.ply"),
                                    writers.SURFACE_SUFFIXES, "surface")
    surface = _surface_for_level_set(session)
    built(surface)
    start = time.perf_counter()
    result = surface._level_set(
        args.resolution, level=args.level, bounds=args.bounds, padding=args.padding,
        exact=args.exact, beta=args.beta, epsilon=args.epsilon, label=args.mesh.name,
        quiet=args.quiet,
    )
    seconds = time.perf_counter() - start
    lattice = result.lattice
    shape = " x ".join(map(str, lattice.shape))
    if len(result.faces) == 0:
        session.note(f"warning: w never crosses {args.level:g} in the box: the surface is empty")
    writers.write_mesh(output, result.vertices, result.faces)
    session.note(f"wrote {output}: {len(result.vertices)} vertices, {len(result.faces)} triangles; "
                 f"{result.evaluated:,} samples evaluated in {result.blocks} blocks of the band "
                 f"(the whole {shape} grid has {math.prod(lattice.shape):,}), {seconds:.2f} s on "
                 f"{surface.device_name}")
    return 0


def run_info(session):
    surface = Surface.read(session.args.mesh)
    source = surface._source
    if surface.kind == "mesh":
        rows = diagnostics.mesh_report(source)
    else:
        rows = diagnostics.point_cloud_report(source, surface._areas, source.areas is None)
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
