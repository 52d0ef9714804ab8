"""Writing results: grids as .npy (the field alone) or .npz (the field with its geometry
and the command's parameters), values at points as .npy or .csv. Output paths are checked
before any work, so a long run never ends in an unwritable file."""

import os
import pathlib

import numpy as np

from vortan.errors import CommandError

GRID_SUFFIXES = (".npy", ".npz")
POINT_VALUE_SUFFIXES = (".npy", ".csv")
PICTURE_SUFFIXES = (".png", ".pdf", ".svg", ".jpg", ".jpeg")
ORIENTED_SUFFIXES = (".ply",)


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


def write_point_values(path, queries, values):
    """.npy: the (Q,) values; .csv: x, y, z and the value per line, with a header."""
    if path.suffix.lower() == ".npy":
        _write(path, "values", lambda file: np.save(file, values))
        return
    table = np.column_stack([queries.astype(np.float64), values.astype(np.float64)])
    _write(path, "values", lambda file: np.savetxt(
        file, table, delimiter=",", header="x,y,z,winding_number", comments="", fmt="%.9g"))


def write_oriented_cloud(path, points, scaled_normals):
    """A binary PLY point cloud with vertex properties x y z, the unit normal nx ny nz and
    the point's area (the length of its scaled normal); a zero normal stays zero."""
    scaled = np.asarray(scaled_normals, dtype=np.float64)
    areas = np.linalg.norm(scaled, axis=1)
    unit = scaled / np.where(areas > 0.0, areas, 1.0)[:, None]
    names = ["x", "y", "z", "nx", "ny", "nz", "area"]
    records = np.zeros(len(points), dtype=[(name, "<f4") for name in names])
    for name, column in zip(names, np.column_stack([points, unit, areas]).T):
        records[name] = column
    header = "\n".join(
        ["ply", "format binary_little_endian 1.0", f"element vertex {len(points)}"]
        + [f"property float {name}" for name in names] + ["end_header"]
    ) + "\n"
    _write(path, "point cloud", lambda file: file.write(header.encode() + records.tobytes()))
