"""Generalised winding numbers, signed distances and closest points of triangle meshes,
triangle soups and oriented point clouds, through a tree built once per surface.

Arrays in, the same kind of arrays out: NumPy arrays (and lists, and anything NumPy
reads), PyTorch tensors on the CPU or a CUDA device, CuPy and JAX arrays. Results come
back as the queries' kind of array, on their device, in their float dtype.

    >>> import vortan
    >>> s = vortan.Surface(vertices, faces)          # (M, 3) floats, (N, 3) integers
    >>> w = s.winding_number(queries)                # (Q,): about 1 inside, 0 outside
    >>> d = s.signed_distance(queries)               # (Q,): negative inside
    >>> dist, point, index = s.closest_point(queries)
    >>> inside = s.contains(queries)                 # (Q,) bool: w > 1/2
    >>> grid = s.grid(resolution=128)                # Grid: values, origin, spacing, save()
    >>> vortan.winding_number(vertices, faces, queries)   # one call: build and query

Surfaces: ``Surface(vertices, faces)``, ``Surface(triangles)`` for an (N, 3, 3) soup,
``Surface.points(points, normals, areas=None)`` for an oriented point cloud,
``Surface.read(path)`` for a mesh or point-cloud file, ``Surface.solve_normals(points)``
for bare points. The command line ``vortan`` (``python -m vortan``) works on files.

The extension module ``vortan_module`` underneath takes CUDA DLPack arrays only; this
package moves host arrays there and back (on the host build, the CPU runs the engine).
"""

from __future__ import annotations

from typing import Optional, Tuple

from vortan.surface import Array, ArrayLike, Grid, Surface

try:
    import vortan_module as _module
except ImportError:  # the command's help and file diagnostics work without the engine
    _module = None
else:
    # The engine's factories announce themselves on standard output, which callers of the
    # extension module may rely on; this package's callers' standard output stays theirs.
    _module._set_trace(False)

__all__ = [
    "Surface",
    "Grid",
    "winding_number",
    "contains",
    "signed_distance",
    "closest_point",
    "set_num_threads",
    "get_num_threads",
]


def winding_number(vertices: ArrayLike, faces: ArrayLike, queries: ArrayLike,
                   beta: Optional[float] = None, exact: bool = False) -> Array:
    """Winding numbers of a triangle mesh at query points, in one call.

    Parameters
    ----------
    vertices : array-like, shape (M, 3)
        Vertex positions, any real dtype.
    faces : array-like, shape (N, 3), integer
        Vertex indices of each triangle, counter-clockwise seen from outside.
    queries : array-like, shape (..., 3)
    beta : float, optional
        Accuracy of the approximation (default 2.3; larger is more accurate).
    exact : bool
        Sum over every triangle instead (the reference).

    Returns
    -------
    array, shape (...)
        About 1 inside, 0 outside; the queries' kind of array and float dtype.

    See Also
    --------
    Surface.winding_number : the same for a surface queried more than once.
    """
    return Surface(vertices, faces).winding_number(queries, beta=beta, exact=exact)


def contains(vertices: ArrayLike, faces: ArrayLike, queries: ArrayLike,
             beta: Optional[float] = None) -> Array:
    """Whether each query point is inside a triangle mesh (winding number above 1/2).

    Parameters as for :func:`winding_number`; returns a bool array of shape (...).
    """
    return Surface(vertices, faces).contains(queries, beta=beta)


def signed_distance(vertices: ArrayLike, faces: ArrayLike, queries: ArrayLike,
                    truncate: Optional[float] = None, beta: Optional[float] = None) -> Array:
    """Signed distances from query points to a triangle mesh, negative inside.

    Parameters as for :func:`winding_number`, with ``truncate`` clamping |d| to that
    length. Returns an array of shape (...) in the mesh's units.
    """
    return Surface(vertices, faces).signed_distance(queries, truncate=truncate, beta=beta)


def closest_point(vertices: ArrayLike, faces: ArrayLike, queries: ArrayLike) -> Tuple[Array, Array, Array]:
    """The closest point of a triangle mesh to each query point.

    Returns
    -------
    distance : array, shape (...)
    point : array, shape (..., 3)
    index : array, shape (...), int64
        The index of the nearest triangle.
    """
    return Surface(vertices, faces).closest_point(queries)


def set_num_threads(threads: Optional[int]) -> None:
    """Threads of the engine's CPU execution (the host build) for the work that starts
    from now on; None returns to ``VORTAN_NUM_THREADS`` or one per processor. Results do
    not depend on it. No effect on a GPU."""
    count = 0 if threads is None else int(threads)
    if threads is not None and count < 1:
        raise ValueError(f"threads must be at least 1 (None: the default), got {threads}")
    import vortan_module

    vortan_module._set_num_threads(count)


def get_num_threads() -> int:
    """Threads the engine's CPU execution uses now (0 on the CUDA build)."""
    import vortan_module

    return int(vortan_module._num_threads())
