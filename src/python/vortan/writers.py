"""Writing results: grids as .npy (the field alone), .npz (the field with its geometry
and the command's parameters) or a chunked Zarr array written slab by slab, training
samples as .npz, values at points as .npy or .csv, surfaces as PLY, OBJ, STL or GLB.
Output paths are checked before any work, so a long run never ends in an unwritable
file, and every output appears under its name only once complete: it is written under a
temporary name beside it, then renamed."""

import glob
import os
import pathlib
import shutil
import uuid

import numpy as np

from vortan.errors import CommandError

ZARR_SUFFIX = ".zarr"
GRID_SUFFIXES = (".npy", ".npz", ZARR_SUFFIX)
POINT_VALUE_SUFFIXES = (".npy", ".csv", ".npz")
# With closest points and primitive indices: a table or an archive.
POINT_TABLE_SUFFIXES = (".csv", ".npz")
PICTURE_SUFFIXES = (".png", ".pdf", ".svg", ".jpg", ".jpeg")
ORIENTED_SUFFIXES = (".ply",)


def check_writable(path, suffixes, what):
    """Refuses an output path with another suffix, in a missing folder, or that cannot be
    opened for writing (it is left as it was)."""
    path = pathlib.Path(path)
    if path.suffix.lower() == ZARR_SUFFIX and ZARR_SUFFIX in suffixes:
        return check_zarr_writable(path)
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


def temporary_path(path):
    """A name beside `path` for writing it: hidden, unique to the writer, ending in .tmp."""
    path = pathlib.Path(path)
    return path.with_name(f".{path.name}.{uuid.uuid4().hex[:12]}.tmp")


def remove_stale_temporaries(path):
    """Removes what writers of `path` that were killed left under temporary names."""
    path = pathlib.Path(path)
    pattern = str(path.with_name(f".{glob.escape(path.name)}.*.tmp"))
    for stale in glob.glob(pattern):
        if os.path.isdir(stale):
            shutil.rmtree(stale, ignore_errors=True)
        else:
            _remove_quietly(stale)


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _write(path, what, writer):
    """writer(file) into a temporary file opened here (so NumPy appends no suffix of its
    own), renamed to `path` once complete: a reader never sees half a file."""
    temporary = temporary_path(path)
    try:
        with open(temporary, "wb") as file:
            writer(file)
        os.replace(temporary, path)
    except OSError as error:
        _remove_quietly(temporary)
        raise CommandError(f"{path}: cannot write the {what}: {error.strerror or error}") from None
    except BaseException:
        _remove_quietly(temporary)
        raise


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


def write_samples(path, samples, parameters):
    """samples: name -> array (points, w, ...); parameters as for write_grid (an array of
    the samples takes the place of a parameter of the same name: the occupancy mask of the
    occupancy flag)."""
    arrays = {name: np.asarray(value) for name, value in parameters.items()}
    arrays.update(samples)
    _write(path, "samples", lambda file: np.savez(file, **arrays))


def _is_zarr_store(path):
    return any((path / name).exists() for name in ("zarr.json", ".zarray", ".zgroup"))


def check_zarr_writable(path):
    """Refuses a Zarr output whose name holds anything but a Zarr store (which is replaced
    once the new one is complete) or whose folder cannot take it."""
    path = pathlib.Path(path)
    if path.exists() and not (path.is_dir() and _is_zarr_store(path)):
        raise CommandError(f"{path}: exists and is not a Zarr store: will not replace it")
    folder = path.parent
    if not folder.is_dir():
        raise CommandError(f"{path}: cannot write the grid: no folder {folder}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CommandError(f"{path}: cannot write the grid: folder {folder} is not writable")
    return path


class ZarrGrid:
    """A grid's (NX, NY, NZ) array in a Zarr store, chunked in slabs of whole x planes, so
    that every slab is written by one writer and no two writers share a chunk. The store
    is built under a temporary name and takes `path` in `finish`."""

    def __init__(self, path, grid, dtype, planes, parameters):
        try:
            import zarr
        except ImportError:
            # An optional dependency (the package's `distributed` extra).
            raise CommandError(f"{path}: a Zarr grid needs zarr, which is not installed: "
                               "pip install zarr") from None

        self.path = pathlib.Path(path)
        self.planes = planes
        # Absolute: workers elsewhere write their slabs into it.
        self.temporary = temporary_path(self.path.absolute())
        try:
            array = zarr.open_array(str(self.temporary), mode="w", shape=tuple(grid.shape),
                                    chunks=(planes,) + tuple(grid.shape[1:]), dtype=dtype)
            array.attrs.update({
                "origin": grid.origin.tolist(),
                "spacing": grid.spacing.tolist(),
                "shape": list(grid.shape),
                "bounds": np.concatenate([grid.lower, grid.upper]).tolist(),
                **{name: value for name, value in parameters.items()},
            })
        except OSError as error:
            self.discard()
            raise CommandError(f"{path}: cannot write the grid: {error.strerror or error}") from None

    def slabs(self, nx):
        """[start, stop) x ranges of the slabs, one chunk each."""
        return [(start, min(nx, start + self.planes)) for start in range(0, nx, self.planes)]

    def finish(self):
        """Puts the complete store under its name, replacing an older store there."""
        old = None
        if self.path.exists():
            old = temporary_path(self.path)
            os.replace(self.path, old)
        os.replace(self.temporary, self.path)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)

    def discard(self):
        shutil.rmtree(self.temporary, ignore_errors=True)


def write_zarr_slab(store, start, values):
    """values: x planes [start, start + len(values)) of the grid in the store at `store`
    (a path; opened here, so any process reaching the path can write its slabs)."""
    import zarr

    zarr.open_array(str(store), mode="r+")[start:start + len(values)] = values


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


SURFACE_SUFFIXES = (".ply", ".obj", ".stl", ".glb")


def write_mesh(path, vertices, faces):
    """A triangle mesh as binary PLY, OBJ, binary STL or GLB (by the suffix), written by
    trimesh as it is: no vertex merged, no face dropped or reordered."""
    import trimesh

    mesh = trimesh.Trimesh(np.asarray(vertices, np.float64), np.asarray(faces, np.int64),
                           process=False, validate=False)
    kind = pathlib.Path(path).suffix.lower()[1:]
    data = mesh.export(file_type=kind)
    if isinstance(data, str):
        data = data.encode()
    _write(path, "surface", lambda file: file.write(data))
