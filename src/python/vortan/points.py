"""Scaled normals of an oriented point cloud: unit normals times the area each point
represents, from the file's area column or, without one, estimated from the spacing of
the nearest neighbours."""

import math

import numpy as np

from vortan.errors import CommandError

# Neighbours whose spacing estimates a point's area: on square, hexagonal, Fibonacci and
# random samples of a surface the median estimate below lands within 6 % of the true area
# per point (random samples scatter about it by a quarter).
NEIGHBOURS = 16


def estimate_areas(points):
    """Area per point: a disc reaching the k-th nearest neighbour holds about k points,
    the one on its rim counted half, so one point stands for pi r_k^2 / (k - 1/2) of the
    surface."""
    from scipy.spatial import cKDTree

    count = len(points)
    if count < 2:
        raise CommandError("cannot estimate the area of a single point: give an area column")
    k = min(NEIGHBOURS, count - 1)
    positions = np.asarray(points, dtype=np.float64)
    distances, _ = cKDTree(positions).query(positions, k=k + 1)
    return math.pi * distances[:, k] ** 2 / (k - 0.5)


def areas_of(cloud, notify):
    """(N,) float64 areas per point: the file's, or estimated (which `notify(text)` hears)."""
    if cloud.areas is not None:
        return cloud.areas
    areas = estimate_areas(cloud.points)
    notify(
        f"{cloud.path} has no per-point areas: estimated from the spacing of each "
        f"point's {min(NEIGHBOURS, len(cloud.points) - 1)} nearest neighbours "
        "(SciPy cKDTree)"
    )
    return areas


def scaled_normals(cloud, notify, areas=None):
    """(N, 3) float32 normals of unit length times the point's area (`areas`, else the
    cloud's own or estimated ones). A zero normal gives no direction and stays zero: that
    point contributes nothing. `notify(text)` reports what was estimated or dropped."""
    if areas is None:
        areas = areas_of(cloud, notify)
    lengths = np.linalg.norm(cloud.normals, axis=1)
    zero = lengths == 0
    if zero.any():
        notify(f"{cloud.path}: {int(zero.sum())} points have zero normals and contribute nothing")
    unit = cloud.normals / np.where(zero, 1.0, lengths)[:, None]
    return (unit * areas[:, None]).astype(np.float32)
