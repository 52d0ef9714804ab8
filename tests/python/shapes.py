"""Closed test shapes and independent double-precision references of the winding number."""

import math

import numpy as np


def icosphere(subdivisions=1, radius=1.0, center=(0.0, 0.0, 0.0)):
    """Vertices (M, 3) float32 and faces (N, 3) uint32 of a sphere whose faces are
    counter-clockwise seen from outside."""
    t = (1.0 + math.sqrt(5.0)) / 2.0
    vertices = [
        (-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0),
        (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
        (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1),
    ]
    faces = [
        (0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11),
        (1, 5, 9), (5, 11, 4), (11, 10, 2), (10, 7, 6), (7, 1, 8),
        (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9),
        (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1),
    ]
    vertices = [np.array(v, dtype=np.float64) / np.linalg.norm(v) for v in vertices]
    for _ in range(subdivisions):
        midpoints = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in midpoints:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                midpoints[key] = len(vertices) - 1
            return midpoints[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = refined
    v = np.asarray(vertices) * radius + np.asarray(center)
    return v.astype(np.float32), np.asarray(faces, dtype=np.uint32)


def sphere_points(count, radius=1.0, center=(0.0, 0.0, 0.0)):
    """Points (N, 3) on a sphere (Fibonacci lattice) with outward normals scaled by the
    area each point represents, both float32."""
    i = np.arange(count) + 0.5
    polar = np.arccos(1.0 - 2.0 * i / count)
    azimuth = math.pi * (1.0 + math.sqrt(5.0)) * i
    directions = np.stack(
        [np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1
    )
    area = 4.0 * math.pi * radius * radius / count
    points = directions * radius + np.asarray(center)
    return points.astype(np.float32), (directions * area).astype(np.float32)


def triangle_contributions(triangles, queries):
    """(Q, N) signed solid angles / 4 pi of each triangle at each query, in double
    precision. A triangle subtends no solid angle from a point of its boundary (numerator
    and denominator both vanish there)."""
    tri = np.asarray(triangles, dtype=np.float64)[None, :, :, :]
    q = np.asarray(queries, dtype=np.float64)[:, None, None, :]
    rel = tri - q
    a, b, c = rel[..., 0, :], rel[..., 1, :], rel[..., 2, :]
    la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
    numerator = np.einsum("...i,...i", a, np.cross(b, c))
    denominator = (
        la * lb * lc
        + np.einsum("...i,...i", a, b) * lc
        + np.einsum("...i,...i", a, c) * lb
        + np.einsum("...i,...i", b, c) * la
    )
    return np.where(
        (numerator == 0.0) & (denominator == 0.0),
        0.0,
        np.arctan2(numerator, denominator) / (2.0 * math.pi),
    )


def triangle_winding_numbers(triangles, queries):
    """Sum of signed solid angles / 4 pi, in double precision."""
    return triangle_contributions(triangles, queries).sum(axis=1)


def _smoothing(t):
    erf = np.vectorize(math.erf)(t)
    return erf - 2.0 / math.sqrt(math.pi) * t * np.exp(-t * t)


def point_dipole_matrix(points, queries, epsilon):
    """(Q, N, 3) double-precision kernel of the regularised dipoles: the winding number at
    query q is the sum over points i and axes c of K[q, i, c] * normals[i, c]. f = 1/r^3
    from r = 2 epsilon on, S(r/epsilon)/r^3 below, its limit very close to the point."""
    inverse = float(np.float32(1.0) / np.float32(epsilon)) if epsilon > 0 else math.inf
    d = np.asarray(points, np.float64)[None, :, :] - np.asarray(queries, np.float64)[:, None, :]
    r2 = np.einsum("...i,...i", d, d)
    r = np.sqrt(r2)
    t = inverse * r
    with np.errstate(divide="ignore", invalid="ignore"):
        plain = 1.0 / (r2 * r)
        damped = np.where(t < 2.0, _smoothing(np.where(np.isfinite(t), t, 0.0)) / (r2 * r), plain)
        limit = inverse**3 * 4.0 / (3.0 * math.sqrt(math.pi)) if math.isfinite(inverse) else 0.0
        factor = np.where(t < 0.1, limit, damped)
    factor = np.where(r2 < 1e-18, 0.0, factor)
    return d * (factor / (4.0 * math.pi))[..., None]


def point_contributions(points, normals, queries, epsilon):
    """(Q, N) regularised dipoles (d . n) f(r) / 4 pi of each point at each query, in
    double precision (point_dipole_matrix)."""
    kernel = point_dipole_matrix(points, queries, epsilon)
    return np.einsum("qic,ic->qi", kernel, np.asarray(normals, np.float64))


def point_winding_numbers(points, normals, queries, epsilon):
    """Sum of regularised dipoles (d . n) f(r) / 4 pi in double precision."""
    return point_contributions(points, normals, queries, epsilon).sum(axis=1)


def torus_points(count, major=1.0, minor=0.35, seed=0):
    """Points (N, 3) drawn uniformly by area from a torus about the z axis, float32, and
    their unit outward normals (double)."""
    rng = np.random.default_rng(seed)
    u, v, keep = [], [], 0
    while keep < count:
        uu = rng.uniform(0.0, 2.0 * math.pi, 2 * count)
        vv = rng.uniform(0.0, 2.0 * math.pi, 2 * count)
        # The area element grows with the distance from the axis.
        accept = rng.uniform(0.0, 1.0, 2 * count) < (major + minor * np.cos(vv)) / (major + minor)
        u.append(uu[accept])
        v.append(vv[accept])
        keep += int(accept.sum())
    u, v = np.concatenate(u)[:count], np.concatenate(v)[:count]
    normals = np.stack([np.cos(v) * np.cos(u), np.cos(v) * np.sin(u), np.sin(v)], axis=1)
    ring = np.stack([np.cos(u), np.sin(u), np.zeros_like(u)], axis=1) * major
    return (ring + minor * normals).astype(np.float32), normals


def hemisphere_points(count):
    """Points (N, 3) of the open unit hemisphere z >= 0 (a Fibonacci lattice, so evenly
    spread), float32, and their unit outward normals (double)."""
    points, _ = sphere_points(2 * count)
    upper = points[points[:, 2] >= 0.0][:count]
    normals = upper.astype(np.float64)
    return upper, normals / np.linalg.norm(normals, axis=1, keepdims=True)


def hemisphere_axis_winding_number(z):
    """Exact winding number of the open unit hemisphere z >= 0 (outward normals) at the
    point (0, 0, z) of its axis, z not 0 or 1: the half ball's indicator minus the disc
    z = 0 that closes it, whose solid angle seen from the axis is 2 pi (1 - |z| / sqrt(1 +
    z^2))."""
    z = np.asarray(z, np.float64)
    disc = 0.5 * (1.0 - np.abs(z) / np.sqrt(1.0 + z * z))
    inside = (z > 0.0) & (z < 1.0)
    # The disc's normal points down (out of the half ball): it counts positively above.
    return np.where(inside, 1.0, 0.0) - np.where(z > 0.0, disc, -disc)


def central_gradient(field, queries, step=1e-5):
    """(Q, 3) central differences of field(queries) -> (Q,), in double precision."""
    q = np.asarray(queries, np.float64)
    columns = []
    for k in range(3):
        offset = np.zeros(3)
        offset[k] = step
        columns.append((field(q + offset) - field(q - offset)) / (2.0 * step))
    return np.stack(columns, axis=1)


def closest_points_on_triangles(triangles, query):
    """Closest point of every triangle (N, 3, 3) to one query, in double precision, by
    barycentric regions: the projection where it falls inside, else the nearest point of
    the three edges. Returns (N, 3) points and (N,) distances."""
    t = np.asarray(triangles, dtype=np.float64)
    q = np.asarray(query, dtype=np.float64)
    a, b, c = t[:, 0], t[:, 1], t[:, 2]

    def on_segment(s, e):
        d = e - s
        length2 = np.einsum("ij,ij->i", d, d)
        u = np.einsum("ij,ij->i", q - s, d) / np.where(length2 > 0, length2, 1.0)
        u = np.clip(np.where(length2 > 0, u, 0.0), 0.0, 1.0)
        return s + u[:, None] * d

    candidates = [on_segment(a, b), on_segment(b, c), on_segment(c, a)]
    ab, ac, ap = b - a, c - a, q - a
    d00, d01, d11 = (np.einsum("ij,ij->i", x, y) for x, y in ((ab, ab), (ab, ac), (ac, ac)))
    d20, d21 = np.einsum("ij,ij->i", ap, ab), np.einsum("ij,ij->i", ap, ac)
    den = d00 * d11 - d01 * d01
    safe = np.where(den > 0, den, 1.0)
    v, w = (d11 * d20 - d01 * d21) / safe, (d00 * d21 - d01 * d20) / safe
    inside = (den > 0) & (v >= 0) & (w >= 0) & (v + w <= 1)
    projected = a + v[:, None] * ab + w[:, None] * ac
    candidates.append(np.where(inside[:, None], projected, candidates[0]))
    stacked = np.stack(candidates)  # (4, N, 3)
    distances = np.linalg.norm(stacked - q, axis=2)
    best = np.argmin(distances, axis=0)
    n = np.arange(len(t))
    return stacked[best, n], distances[best, n]
