"""Writing results: grids as .npy (the field alone) or .npz (the field with its geometry
and the command's parameters), values at points as .npy or .csv. Output paths are checked
before any work, so a long run never ends in an unwritable file."""

import os
import pathlib

import numpy as np

from vortan.errors import CommandError

GRID_SUFFIXES = (".npy", ".npz")
POINT_VALUE_SUFFIXES = (".npy", ".csv", ".npz")
# With closest points and primitive indices: a table or an archive.
POINT_TABLE_SUFFIXES = (".csv", ".npz")
PICTURE_SUFFIXES = (".png", ".pdf", ".svg", ".jpg", ".jpeg")


def check_writable(path, suffixes, what):
    """Refuses an output path with another suffix, in a missing folder, or that cannot be
    opened for writing (it is left as it was)."""
    path = pathlib.Path(path)
    if path.is_dir():
        raise CommandError(f"{path}: cannot write the {what}: is a directory")
    if path.suffix.lower() not in suffixes:
        shown = f"'{path.suffix}'" if path.suffix else "no suffix"
        raise CommandError(f"{path}: a {what} file must end in {' or '.join(suffixes)}, not {shown}")
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        raise CommandError(f"{path}: cannot write the {what}: {error.strerror}") from None
    if not existed:
        os.remove(path)
    return path


def _write(path, what, writer):
    """writer(file) into `path` opened here, so NumPy appends no suffix of its own."""
    try:
        with open(path, "wb") as file:
            writer(file)
    except OSError as error:
        raise CommandError(f"{path}: cannot write the {what}: {error.strerror or error}") from None


def write_grid(path, values, grid, parameters):
    """values: the (NX, NY, NZ) field or occupancy. parameters: name -> scalar or text,
    stored beside it in an .npz."""
    if path.suffix.lower() == ".npy":
        _write(path, "grid", lambda file: np.save(file, values))
        return
    _write(path, "grid", lambda file: np.savez(
        file,
        field=values,
        origin=grid.origin,
        spacing=grid.spacing,
        shape=np.asarray(grid.shape, dtype=np.int64),
        bounds=np.concatenate([grid.lower, grid.upper]),
        **{name: np.asarray(value) for name, value in parameters.items()},
    ))


def write_point_values(path, queries, values, name="winding_number", closest=None):
    """.npy: the (Q,) values; .csv: x, y, z and the value (column `name`) per line, with a
    header; .npz: `queries` and `name`. `closest` (points, indices) adds the closest
    points and primitive indices: .csv columns closest_x, closest_y, closest_z and
    primitive, .npz keys closest_point and primitive_index."""
    suffix = path.suffix.lower()
    if suffix == ".npy":
        _write(path, "values", lambda file: np.save(file, values))
        return
    if suffix == ".npz":
        extra = {} if closest is None else {"closest_point": closest[0], "primitive_index": closest[1]}
        _write(path, "values", lambda file: np.savez(file, queries=queries, **{name: values}, **extra))
        return
    columns = [queries.astype(np.float64), values.astype(np.float64)]
    header = f"x,y,z,{name}"
    if closest is not None:
        columns += [closest[0].astype(np.float64), closest[1].astype(np.float64)]
        header += ",closest_x,closest_y,closest_z,primitive"
    table = np.column_stack(columns)
    formats = ["%.9g"] * 4 + (["%.9g"] * 3 + ["%d"] if closest is not None else [])
    _write(path, "values", lambda file: np.savetxt(
        file, table, delimiter=",", header=header, comments="", fmt=formats))
