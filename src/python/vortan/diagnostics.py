"""What a surface file holds and what that means for telling inside from outside.

Counts come straight from the face array with NumPy. Vertices at the same position are
welded first, because many files (STL always, OBJ with texture seams often) repeat a
vertex per face: edges are edges between positions.
"""

import numpy as np


def _triple(values):
    return "(" + ", ".join(f"{v:.6g}" for v in values) + ")"


def _plural(count, word, suffix="s"):
    return f"{count} {word}{'' if count == 1 else suffix}"


def _components(vertex_count, edges, members):
    """Connected components among the vertices `members`, joined by `edges` (E, 2)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    if len(members) == 0:
        return 0
    ones = np.ones(len(edges), dtype=np.int8)
    graph = coo_matrix((ones, (edges[:, 0], edges[:, 1])), shape=(vertex_count, vertex_count))
    _, labels = connected_components(graph, directed=False)
    return len(np.unique(labels[members]))


def _bounding_box(points):
    lower, upper = points.min(axis=0), points.max(axis=0)
    size = " x ".join(f"{v:.6g}" for v in upper - lower)
    return f"{_triple(lower)} to {_triple(upper)}, size {size}"


def mesh_report(mesh):
    """(label, text) rows describing a Mesh, the last one the verdict."""
    vertices = mesh.vertices.astype(np.float64)
    faces = mesh.faces.astype(np.int64)
    positions, welded_of = np.unique(vertices, axis=0, return_inverse=True)
    welded = welded_of.reshape(-1)[faces]
    count = len(positions)
    used = np.unique(welded)

    a, b, c = welded[:, 0], welded[:, 1], welded[:, 2]
    corners = positions[welded]
    twice_area = np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)
    degenerate = (a == b) | (b == c) | (c == a) | (twice_area == 0.0)
    proper = welded[~degenerate]

    # Duplicates: the same three positions again; the same cyclic order counts the face
    # twice, the reverse order cancels it.
    unordered = np.unique(np.sort(proper, axis=1), axis=0)
    face_rows = np.arange(len(proper))[:, None]
    rotate = (np.arange(3)[None, :] + np.argmin(proper, axis=1)[:, None]) % 3
    smallest_first = proper[face_rows, rotate]
    ordered = np.unique(smallest_first, axis=0)
    same_copies = len(proper) - len(ordered)
    opposite_copies = len(ordered) - len(unordered)

    directed = np.concatenate([proper[:, [0, 1]], proper[:, [1, 2]], proper[:, [2, 0]]])
    lo, hi = directed.min(axis=1), directed.max(axis=1)
    undirected_keys, uses = np.unique(lo * count + hi, return_counts=True)
    boundary = uses == 1
    non_manifold = int(np.count_nonzero(uses > 2))
    _, direction_uses = np.unique(directed[:, 0] * count + directed[:, 1], return_counts=True)
    same_direction = int(np.count_nonzero(direction_uses > 1))

    boundary_edges = np.stack(np.divmod(undirected_keys[boundary], count), axis=1)
    loops = _components(count, boundary_edges, np.unique(boundary_edges))
    face_edges = np.concatenate([welded[:, [0, 1]], welded[:, [1, 2]]])
    components = _components(count, face_edges, used)

    centre = positions[used].mean(axis=0)
    p = positions[proper] - centre
    volume = float(np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() / 6.0)

    unused = len(mesh.vertices) - len(np.unique(faces))
    boundary_count = int(np.count_nonzero(boundary))
    closed = boundary_count == 0 and non_manifold == 0
    rows = [
        ("file", f"{mesh.path} (triangle mesh)"),
        ("vertices", f"{len(mesh.vertices)} ({count} distinct positions, {unused} unused)"),
        ("faces", f"{len(faces)} triangles"),
        ("bounding box", _bounding_box(mesh.vertices)),
        ("components", f"{components} (parts joined by shared edges)"),
        ("boundary edges", f"{boundary_count} in {_plural(loops, 'loop')} (holes or open borders)"
            if boundary_count else "0 (no holes)"),
        ("non-manifold edges", f"{non_manifold} (used by more than two faces)"),
        ("orientation", "consistent (every shared edge is used once in each direction)"
            if same_direction == 0 else
            f"inconsistent: {_plural(same_direction, 'edge')} used twice in the same direction "
            "(faces flipped against their neighbours)"),
        ("duplicate faces", f"{same_copies + opposite_copies} ({same_copies} same orientation: counted "
            f"twice; {opposite_copies} reversed: cancel)"),
        ("degenerate faces", f"{int(np.count_nonzero(degenerate))} (repeated vertex or zero area)"),
        ("signed volume", f"{volume:.6g}" + ("" if closed else " (the surface is not closed)")),
    ]

    if closed and same_direction == 0 and same_copies + opposite_copies == 0:
        if volume >= 0:
            verdict = ("closed and consistently oriented, facing outwards: the winding number is 1 "
                       "inside and 0 outside (2 where parts overlap), as a ray-parity test would say")
        else:
            verdict = ("closed and consistently oriented but facing inwards: the winding number is "
                       "-1 inside and 0 outside, so w < -0.5 is inside (or reverse the faces)")
    else:
        defects = []
        if boundary_count:
            defects.append("holes")
        if same_direction:
            defects.append("flipped faces")
        if non_manifold or same_copies or opposite_copies:
            defects.append("non-manifold or duplicate faces")
        verdict = (f"not a clean closed surface ({', '.join(defects)}): ray parity and a distance "
                   "signed by the nearest face give no reliable inside here, while the winding "
                   "number stays near 1 deep inside and 0 outside and only turns fractional near "
                   "the defects, so w > 0.5 is a robust inside (--occupancy writes it; --sdf "
                   "takes its sign from it)")
    rows.append(("verdict", verdict))
    return rows


def point_cloud_report(cloud, areas, estimated):
    """(label, text) rows describing an oriented point cloud and its point areas."""
    lengths = np.linalg.norm(cloud.normals, axis=1)
    zero = int(np.count_nonzero(lengths == 0))
    source = "estimated from neighbour spacing (no area column)" if estimated else "from the file"
    return [
        ("file", f"{cloud.path} (oriented point cloud)"),
        ("points", f"{len(cloud.points)}"),
        ("bounding box", _bounding_box(cloud.points)),
        ("normals", f"{zero} of zero length; lengths as read {lengths.min():.6g} to {lengths.max():.6g} "
            "(used as directions only)"),
        ("point areas", f"{source}: total {areas.sum():.6g}, per point {areas.min():.6g} to {areas.max():.6g}"),
        ("verdict", "an oriented point cloud has no faces to repair: the winding number is about 1 "
            "inside and 0 outside where the normals point outwards and the areas match the "
            "sampling; it blurs over gaps instead of leaking through them"),
    ]


def format_report(rows):
    width = max(len(label) for label, _ in rows) + 1
    return "\n".join(f"{label + ':':<{width}} {text}" for label, text in rows)
