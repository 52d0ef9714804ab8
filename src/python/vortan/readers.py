"""Reading surfaces (triangle meshes, oriented point clouds) and query points from files.

Meshes come through trimesh, which triangulates polygons (binary PLY files of triangles
are read directly, without importing it); point clouds come from PLY
vertices with `nx ny nz` (and an optional `area` property), from text tables and from
NumPy files. Everything the engine would choke on (no faces, indices out of range,
non-finite coordinates, missing normals) is refused here with a one-line message.
"""

import dataclasses
import io
import logging
import pathlib
import warnings

import numpy as np

from vortan.errors import CommandError

MESH_SUFFIXES = (".obj", ".ply", ".stl", ".off", ".glb", ".gltf")
TABLE_SUFFIXES = (".xyz", ".csv", ".txt")
POINT_CLOUD_SUFFIXES = (".ply",) + TABLE_SUFFIXES + (".npy",)
QUERY_SUFFIXES = (".npy",) + TABLE_SUFFIXES + (".ply",)

# The PLY vertex property that holds the area a point represents.
AREA_PROPERTY = "area"

# trimesh reports what it repaired through logging; the command reports for itself.
logging.getLogger("trimesh").addHandler(logging.NullHandler())


@dataclasses.dataclass
class Mesh:
    path: pathlib.Path
    vertices: np.ndarray  # (M, 3) float32
    faces: np.ndarray  # (N, 3) uint32, counter-clockwise seen from the front


@dataclasses.dataclass
class PointCloud:
    path: pathlib.Path
    points: np.ndarray  # (N, 3) float32
    normals: np.ndarray  # (N, 3) float64 as read: any length, zero allowed
    areas: "np.ndarray | None"  # (N,) float64 when the file gives them


def _format_list(suffixes):
    return " ".join(dict.fromkeys(suffixes))


def _check_readable(path):
    if not path.exists():
        raise CommandError(f"{path}: no such file")
    if path.is_dir():
        raise CommandError(f"{path}: is a directory, not a file")
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise CommandError(f"{path}: cannot read: {error.strerror}") from None


def _one_line(error):
    text = " ".join(str(error).split()) or type(error).__name__
    return text if len(text) <= 200 else text[:197] + "..."


def _load_with_trimesh(path, loader):
    import trimesh

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return loader(trimesh, str(path))
    except CommandError:
        raise
    except Exception as error:  # the reader's own words, whatever broke inside it
        raise CommandError(f"{path}: cannot read as {path.suffix[1:].upper()}: {_one_line(error)}") from None


def _finite_float32(path, values, what):
    """values as float32, refusing NaN and infinities (also those a cast to float32 makes)."""
    with np.errstate(over="ignore", invalid="ignore"):
        cast = np.ascontiguousarray(values, dtype=np.float32)
    bad = ~np.isfinite(cast).all(axis=1)
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        raise CommandError(
            f"{path}: {int(bad.sum())} {what} have non-finite coordinates "
            f"(NaN, infinite or beyond float32), the first is number {first}"
        )
    return cast


def _mesh(path, vertices, faces):
    vertices = np.asarray(vertices)
    faces = np.asarray(faces)
    if faces.size == 0:
        raise CommandError(f"{path}: a mesh without faces")
    faces = faces.reshape(-1, 3).astype(np.int64)
    outside = (faces < 0) | (faces >= len(vertices))
    if outside.any():
        row = int(np.flatnonzero(outside.any(axis=1))[0])
        index = int(faces[row][outside[row]][0])
        raise CommandError(
            f"{path}: face {row} refers to vertex {index}, but the file has {len(vertices)} vertices"
        )
    vertices = _finite_float32(path, vertices, "vertices")
    return Mesh(path, vertices, faces.astype(np.uint32))


def _ply_vertex_columns(loaded):
    """name -> (N,) float64 of every vertex property of a PLY file trimesh loaded. trimesh
    keeps the properties it has no place for (normals, areas of a point cloud) only in its
    raw record: a dict of columns (ASCII) or a structured array."""
    raw = loaded.metadata.get("_ply_raw", {}).get("vertex", {}).get("data", {})
    names = raw.dtype.names or () if isinstance(raw, np.ndarray) else tuple(raw)
    return {name: np.asarray(raw[name], dtype=np.float64).reshape(-1) for name in names}


# PLY scalar types as NumPy type codes (without the byte order).
_PLY_TYPES = {
    "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
    "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
    "float": "f4", "float32": "f4", "double": "f8", "float64": "f8",
}


def _binary_ply_triangles(path):
    """(vertices, faces) of a binary PLY file laid out as mesh exporters write it: an
    element `vertex` of scalar properties with x y z, then an element `face` whose only
    property is a list of vertex indices, every face a triangle. Read straight into
    arrays, which spares importing trimesh (and SciPy with it): most of the reading time of
    a mesh of 50,000 triangles. None for any other file, which then goes through trimesh
    (ASCII files, polygons, other elements first, per-face properties)."""
    with open(path, "rb") as file:
        head = file.read(1 << 16)
        end = head.find(b"end_header")
        if not head.startswith(b"ply") or end < 0:
            return None
        newline = head.find(b"\n", end)
        if newline < 0:
            return None
        try:
            lines = head[:end].decode("ascii").splitlines()
        except UnicodeDecodeError:
            return None
        order, elements = None, []
        for line in lines[1:]:
            words = line.split()
            if not words or words[0] in ("comment", "obj_info"):
                continue
            if words[:2] == ["format", "binary_little_endian"]:
                order = "<"
            elif words[:2] == ["format", "binary_big_endian"]:
                order = ">"
            elif words[0] == "element" and len(words) == 3 and words[2].isdigit():
                elements.append((words[1], int(words[2]), []))
            elif words[0] == "property" and elements:
                elements[-1][2].append(words[1:])
            else:
                return None
        if order is None or [name for name, _, _ in elements[:2]] != ["vertex", "face"]:
            return None
        (_, vertex_count, vertex_properties), (_, face_count, face_properties) = elements[:2]
        if face_count == 0:
            return None  # a point cloud
        if any(len(p) != 2 or p[0] not in _PLY_TYPES for p in vertex_properties):
            return None
        vertex_type = np.dtype([(name, order + _PLY_TYPES[kind]) for kind, name in vertex_properties])
        if not {"x", "y", "z"} <= set(vertex_type.names or ()):
            return None
        if len(face_properties) != 1:
            return None
        face = face_properties[0]
        if len(face) != 4 or face[0] != "list" or face[1] not in _PLY_TYPES or face[2] not in _PLY_TYPES:
            return None
        count_type, index_type = _PLY_TYPES[face[1]], _PLY_TYPES[face[2]]
        if count_type[0] == "f" or index_type[0] == "f":
            return None
        face_type = np.dtype([("count", order + count_type), ("indices", order + index_type, 3)])
        file.seek(newline + 1)
        data = file.read(vertex_count * vertex_type.itemsize + face_count * face_type.itemsize)
    if len(data) < vertex_count * vertex_type.itemsize + face_count * face_type.itemsize:
        return None
    vertices = np.frombuffer(data, vertex_type, vertex_count)
    faces = np.frombuffer(data, face_type, face_count, offset=vertex_count * vertex_type.itemsize)
    if (faces["count"] != 3).any():
        return None  # polygons (or lists of another length): trimesh triangulates them
    xyz = np.stack([vertices[name].astype(np.float64) for name in ("x", "y", "z")], axis=1)
    return xyz, faces["indices"].astype(np.int64)


def _ply(path):
    """A PLY file holds a mesh when it has faces, a point cloud otherwise."""
    triangles = _binary_ply_triangles(path)
    if triangles is not None:
        return _mesh(path, *triangles)
    loaded = _load_with_trimesh(path, lambda trimesh, name: trimesh.load(name, process=False))
    faces = getattr(loaded, "faces", None)
    if faces is not None and len(faces) > 0:
        return _mesh(path, loaded.vertices, faces)
    columns = _ply_vertex_columns(loaded)
    if not all(name in columns for name in ("x", "y", "z")):
        raise CommandError(f"{path}: a PLY file without vertex coordinates x y z")
    if not all(name in columns for name in ("nx", "ny", "nz")):
        raise CommandError(
            f"{path}: a point cloud without normals (no faces, and no vertex properties nx ny nz)"
        )
    table = np.stack([columns[name] for name in ("x", "y", "z", "nx", "ny", "nz")], axis=1)
    area = columns.get(AREA_PROPERTY)
    return _point_cloud(path, table if area is None else np.column_stack([table, area]))


def _table(path):
    """A text table of numbers: whitespace or commas between values, '#' comments and at
    most one header line."""
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        raise CommandError(f"{path}: not a text table (not UTF-8 text)") from None
    text = text.replace(",", " ")
    for skip in (0, 1):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # an empty file is caught below
                table = np.loadtxt(io.StringIO(text), dtype=np.float64, ndmin=2, skiprows=skip)
            break
        except ValueError as error:
            problem = error
    else:
        raise CommandError(f"{path}: not a table of numbers: {_one_line(problem)}")
    if table.size == 0:
        raise CommandError(f"{path}: no points in the file")
    return table


def _npy(path):
    try:
        table = np.load(path, allow_pickle=False)
    except Exception as error:
        raise CommandError(f"{path}: cannot read as NPY: {_one_line(error)}") from None
    if table.ndim != 2 or not np.issubdtype(table.dtype, np.number):
        raise CommandError(f"{path}: expected a 2-D array of numbers, found {table.dtype} {table.shape}")
    if len(table) == 0:
        raise CommandError(f"{path}: no points in the file")
    return table.astype(np.float64)


def _point_cloud(path, table):
    columns = table.shape[1]
    if columns < 6:
        raise CommandError(
            f"{path}: a point cloud without normals ({columns} columns; expected x y z nx ny nz, "
            "optionally followed by the area of each point)"
        )
    if columns > 7:
        raise CommandError(
            f"{path}: {columns} columns; expected 6 (x y z nx ny nz) or 7 (x y z nx ny nz area)"
        )
    points = _finite_float32(path, table[:, :3], "points")
    normals = table[:, 3:6]
    if not np.isfinite(normals).all():
        raise CommandError(f"{path}: some normals are not finite")
    areas = None
    if columns == 7:
        areas = table[:, 6]
        if not np.isfinite(areas).all() or (areas < 0).any():
            raise CommandError(f"{path}: point areas must be finite and not negative")
    return PointCloud(path, points, normals, areas)


def _unknown_format(path, accepted):
    shown = path.suffix or "no suffix"
    return CommandError(f"{path}: unknown format '{shown}' (accepted: {accepted})")


def _readable_suffix(path, suffixes, accepted):
    """The lower-case suffix of a readable file whose suffix is one of `suffixes`;
    `accepted` lists them for the error."""
    _check_readable(path)
    suffix = path.suffix.lower()
    if suffix not in suffixes:
        raise _unknown_format(path, accepted)
    return suffix


def read_surface(path):
    """A Mesh or a PointCloud from a file, chosen by its suffix (and, for PLY, by whether
    it has faces)."""
    path = pathlib.Path(path)
    suffix = _readable_suffix(
        path, MESH_SUFFIXES + POINT_CLOUD_SUFFIXES,
        f"meshes {_format_list(MESH_SUFFIXES)}; point clouds {_format_list(POINT_CLOUD_SUFFIXES)}",
    )
    if suffix == ".ply":
        return _ply(path)
    if suffix in MESH_SUFFIXES:
        mesh = _load_with_trimesh(
            path, lambda trimesh, name: trimesh.load_mesh(name, process=False)
        )
        return _mesh(path, mesh.vertices, mesh.faces)
    table = _npy(path) if suffix == ".npy" else _table(path)
    return _point_cloud(path, table)


@dataclasses.dataclass
class Points:
    path: pathlib.Path
    points: np.ndarray  # (N, 3) float32
    normals: "np.ndarray | None"  # (N, 3) float64 as read, when the file has them


def read_points(path):
    """Points whose normals are to be solved for: PLY vertices (a mesh's faces are
    ignored), a table or an NPY array with columns x y z and optionally nx ny nz; any
    normals in the file are returned as read."""
    path = pathlib.Path(path)
    suffix = _readable_suffix(path, POINT_CLOUD_SUFFIXES,
                              f"point clouds {_format_list(POINT_CLOUD_SUFFIXES)}")
    if suffix == ".ply":
        loaded = _load_with_trimesh(path, lambda trimesh, name: trimesh.load(name, process=False))
        columns = _ply_vertex_columns(loaded)
        if not all(name in columns for name in ("x", "y", "z")):
            # trimesh keeps no raw record for some files (meshes): their vertices then.
            vertices = np.asarray(getattr(loaded, "vertices", np.zeros((0, 3))), np.float64)
            columns = dict(zip(("x", "y", "z"), vertices.T)) if len(vertices) else {}
        if not columns:
            raise CommandError(f"{path}: a PLY file without vertex coordinates x y z")
        wanted = ("x", "y", "z", "nx", "ny", "nz")
        table = np.stack([columns[name] for name in wanted if name in columns], axis=1)
        if table.shape[1] not in (3, 6):
            table = table[:, :3]
    else:
        table = _npy(path) if suffix == ".npy" else _table(path)
    if len(table) == 0:
        raise CommandError(f"{path}: no points in the file")
    if table.shape[1] < 3:
        raise CommandError(f"{path}: {table.shape[1]} columns; points need x y z")
    points = _finite_float32(path, table[:, :3], "points")
    normals = None
    if table.shape[1] >= 6:
        normals = table[:, 3:6]
        if not np.isfinite(normals).all():
            raise CommandError(f"{path}: some normals are not finite")
    return Points(path, points, normals)


def read_queries(path):
    """(Q, 3) float32 query points: the first three columns of a table or NPY array, or the
    vertices of a PLY file."""
    path = pathlib.Path(path)
    suffix = _readable_suffix(path, QUERY_SUFFIXES, f"query points {_format_list(QUERY_SUFFIXES)}")
    if suffix == ".ply":
        loaded = _load_with_trimesh(path, lambda trimesh, name: trimesh.load(name, process=False))
        table = np.asarray(getattr(loaded, "vertices", np.zeros((0, 3))))
        if len(table) == 0:
            raise CommandError(f"{path}: no points in the file")
    else:
        table = _npy(path) if suffix == ".npy" else _table(path)
    if table.shape[1] < 3:
        raise CommandError(f"{path}: {table.shape[1]} columns; query points need x y z")
    return _finite_float32(path, table[:, :3], "query points")
