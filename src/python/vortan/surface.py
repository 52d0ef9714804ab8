"""`vortan.Surface`: one surface, its tree built once, every field of it on any array.

A Surface holds a triangle mesh, a triangle soup or an oriented point cloud and the engine
built over it (at its first query, then reused by every call). Queries come in as NumPy
arrays (or lists, or anything NumPy reads), PyTorch tensors, CuPy or JAX arrays, and the
results go back as the same kind of array, on the same device, in the queries' float
dtype. Host arrays are evaluated on the host build's CPU (or copied to the first GPU and
back on a CUDA build), a chunk of queries at a time, so a large query set needs only the
output plus one chunk's working set.
"""

from __future__ import annotations

import math
import pathlib
import threading
from typing import Any, Callable, Optional, Sequence, Tuple, Union

import numpy as np

from vortan import arrays, device_arrays, evaluation, fields, level_set, readers
from vortan import points as point_areas

ArrayLike = Any
"""Anything array-like: a NumPy array, a (nested) list, a PyTorch tensor, a CuPy or JAX
array, or another DLPack producer."""

Array = Any
"""A result: the kind of array the queries were (NumPy for lists), on their device."""

__all__ = ["Surface", "Grid", "ArrayLike", "Array"]


def _parameter(value, name):
    if value is None:
        return -1.0
    value = float(value)
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be a positive number (None: the default), got {value:g}")
    return value


class _Mover:
    """How host arrays reach the engine's device and results come back to the host."""

    def __init__(self, name, to_device, to_host, gpu):
        self.name = name
        self.to_device = to_device
        self.to_host = to_host
        self.gpu = gpu


def _mover_for(kind, device):
    """A mover for an engine on CUDA device `device` built from arrays of `kind`."""
    if kind == "torch":
        import torch

        return _Mover("PyTorch", lambda a: torch.from_numpy(a).to(f"cuda:{device}"),
                      lambda r: torch.from_dlpack(r).cpu().numpy(), True)
    if kind == "cupy":
        import cupy

        def to_device(a):
            with cupy.cuda.Device(device):
                return cupy.asarray(a)

        return _Mover("CuPy", to_device, lambda r: cupy.asnumpy(cupy.from_dlpack(r)), True)
    if kind == "jax":
        import jax

        gpu = [d for d in jax.devices() if d.id == device][0]
        return _Mover("JAX", lambda a: jax.device_put(a, gpu),
                      lambda r: _waited(r, lambda x: np.asarray(jax.dlpack.from_dlpack(x))), True)
    found = device_arrays.find_device_arrays()
    if device == 0:
        return found
    try:
        import hostcuda
    except ImportError:
        raise ValueError(f"host arrays cannot reach CUDA device {device} without its framework") from None
    return _Mover(found.name, lambda a: hostcuda.to_device(a, device), found.to_host, found.gpu)


def _waited(result, then):
    import vortan_module

    vortan_module._wait(result)
    return then(result)


class Grid:
    """A field sampled at the cell centres of a regular grid.

    Attributes
    ----------
    values : numpy.ndarray, shape (NX, NY, NZ), float32
        The field, x the slowest axis: the winding number (dimensionless) or the signed
        distance (in the surface's units, negative inside).
    origin : numpy.ndarray, shape (3,), float64
        Position of the centre of cell (0, 0, 0).
    spacing : numpy.ndarray, shape (3,), float64
        Cell sides along x, y and z; cell (i, j, k) is centred at
        ``origin + (i, j, k) * spacing``.
    lower, upper : numpy.ndarray, shape (3,), float64
        Corners of the box the cells fill.
    field : str
        ``"winding_number"`` or ``"signed_distance"``.
    """

    def __init__(self, values, layout, field, parameters):
        self.values: np.ndarray = values
        self._layout = layout
        self.field: str = field
        self._parameters = dict(parameters)

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(NX, NY, NZ) cells."""
        return tuple(self._layout.shape)

    @property
    def origin(self) -> np.ndarray:
        return self._layout.origin

    @property
    def spacing(self) -> np.ndarray:
        return self._layout.spacing

    @property
    def lower(self) -> np.ndarray:
        return np.asarray(self._layout.lower, dtype=np.float64)

    @property
    def upper(self) -> np.ndarray:
        return np.asarray(self._layout.upper, dtype=np.float64)

    @property
    def inside(self) -> np.ndarray:
        """(NX, NY, NZ) bool: w > 1/2 (or a negative signed distance)."""
        return self.values < 0 if self.field == "signed_distance" else self.values > 0.5

    def positions(self) -> np.ndarray:
        """(NX * NY * NZ, 3) float32 cell centres in C order, as the engine placed them."""
        return self._layout.positions(0, self._layout.count)

    def save(self, path: Union[str, "pathlib.Path"]) -> None:
        """Writes the grid: ``.npy`` (the values alone) or ``.npz`` (``field``,
        ``origin``, ``spacing``, ``shape``, ``bounds`` and the parameters it was made
        with). The file appears under its name only once complete."""
        from vortan import writers

        path = pathlib.Path(path)
        if path.suffix.lower() not in (".npy", ".npz"):
            raise ValueError(f"path: a grid is saved as .npy or .npz, not {path.suffix or 'no suffix'!r}")
        writers.write_grid(path, self.values, self._layout, self._parameters)

    def __repr__(self):
        return (f"Grid({self.field}, shape={self.shape}, origin={self.origin.tolist()}, "
                f"spacing={self.spacing.tolist()})")


class Surface:
    """A surface whose winding-number field, distances and closest points are evaluated
    through one tree, built at the first query and reused by every call.

    Parameters
    ----------
    vertices : array-like, shape (M, 3), or (N, 3, 3) without ``faces``
        Vertex positions of an indexed triangle mesh, any real dtype (computed in
        float32). Without ``faces``: a triangle soup, N triangles of three vertices.
    faces : array-like, shape (N, 3), integer, optional
        Each row the indices of a triangle's three vertices, counter-clockwise seen from
        outside (the winding number is then 1 inside and 0 outside).

    Other constructors: :meth:`Surface.points` (an oriented point cloud),
    :meth:`Surface.read` (a file), :meth:`Surface.solve_normals` (bare points).

    Raises
    ------
    ValueError
        A wrong shape, a NaN or infinite coordinate, an index outside the vertices, no
        triangles, or arrays on different devices; before any work.
    TypeError
        An array of a dtype that is not real numbers (indices: not integers).

    Examples
    --------
    >>> import numpy as np, vortan
    >>> s = vortan.Surface(vertices, faces)
    >>> s.winding_number(np.zeros((1, 3)))   # about 1 at a point inside
    """

    def __init__(self, vertices: ArrayLike, faces: Optional[ArrayLike] = None):
        if faces is None:
            triangles = arrays.convert(vertices, "triangles", trailing=(3, 3))
            if triangles.shape[0] == 0:
                raise ValueError("triangles: the surface has no triangles")
            arrays.check_finite(triangles, "triangles")
            self._setup("triangles", (triangles.host if triangles.host is not None else triangles.array,),
                        triangles)
            return
        vertex_array = arrays.convert(vertices, "vertices")
        face_array = arrays.convert(faces, "faces", index=True)
        arrays.same_placement([vertex_array, face_array])
        if face_array.shape[0] == 0:
            raise ValueError("faces: the surface has no triangles")
        arrays.check_finite(vertex_array, "vertices")
        indices = arrays.check_indices(face_array, vertex_array.shape[0])
        data = vertex_array.host if vertex_array.host is not None else vertex_array.array
        self._setup("mesh", (data, indices), vertex_array)

    def _setup(self, kind, inputs, first, path=None, engine=None):
        self._kind = kind
        self._inputs = inputs
        self._placement = first.placement
        self._origin_kind = first.kind
        self._engine = engine
        self._mover = None
        self._lock = threading.Lock()
        self._source = None  # what the file reader made of it, for Surface.read
        self._areas = None  # a point cloud's areas per point, as read or estimated
        self.path = pathlib.Path(path) if path is not None else None

    # -- constructors --------------------------------------------------------------------

    @classmethod
    def _host(cls, kind, inputs, path=None, engine=None):
        surface = cls.__new__(cls)
        surface._setup(kind, tuple(inputs), arrays.Argument("", "numpy", arrays.Placement(None), (), None),
                       path, engine)
        return surface

    @classmethod
    def points(cls, points: ArrayLike, normals: Optional[ArrayLike] = None,
               areas: Optional[ArrayLike] = None, *, scaled_normals: Optional[ArrayLike] = None) -> "Surface":
        """An oriented point cloud.

        Parameters
        ----------
        points : array-like, shape (N, 3)
            Point positions.
        normals : array-like, shape (N, 3), optional
            Outward normals; only their directions count (a zero normal makes its point
            contribute nothing). Without normals they are solved for, as by
            :meth:`solve_normals`.
        areas : array-like, shape (N,), optional
            Surface area each point stands for, in squared units; estimated from the
            spacing of each point's nearest neighbours when not given (as the command
            does for files without areas).
        scaled_normals : array-like, shape (N, 3), optional
            Instead of ``normals`` and ``areas``: normals whose length is the area.

        Returns
        -------
        Surface
        """
        if scaled_normals is not None:
            if normals is not None or areas is not None:
                raise ValueError("scaled_normals: give either scaled_normals or normals (and areas), not both")
            point_array = arrays.convert(points, "points")
            normal_array = arrays.convert(scaled_normals, "scaled_normals")
            arrays.same_placement([point_array, normal_array])
            cls._check_cloud(point_array, normal_array)
            surface = cls.__new__(cls)
            inputs = tuple(a.host if a.host is not None else a.array for a in (point_array, normal_array))
            surface._setup("points", inputs, point_array)
            return surface
        if normals is None:
            if areas is not None:
                raise ValueError("areas: without normals the areas come from the solve: leave them out")
            return cls.solve_normals(points)
        point_array = arrays.convert(points, "points")
        normal_array = arrays.convert(normals, "normals")
        arrays.same_placement([point_array, normal_array])
        cls._check_cloud(point_array, normal_array)
        host_points = cls._to_host(point_array)
        host_normals = cls._to_host(normal_array).astype(np.float64)
        host_areas = None
        if areas is not None:
            area_array = arrays.convert(areas, "areas", trailing=(), what="(N,)")
            host_areas = cls._to_host(area_array).astype(np.float64)
            if len(host_areas) != len(host_points):
                raise ValueError(f"areas: {len(host_areas)} values for {len(host_points)} points")
            if not np.isfinite(host_areas).all() or (host_areas < 0).any():
                raise ValueError("areas: must be finite and not negative")
        cloud = readers.PointCloud(pathlib.Path("points"), host_points, host_normals, host_areas)
        scaled = point_areas.scaled_normals(cloud, lambda text: None)
        return cls._host("points", (host_points, scaled))

    @staticmethod
    def _check_cloud(point_array, normal_array):
        if point_array.shape[0] == 0:
            raise ValueError("points: the surface has no points")
        if normal_array.shape[0] != point_array.shape[0]:
            raise ValueError(f"{normal_array.name}: {normal_array.shape[0]} rows for "
                             f"{point_array.shape[0]} points")
        arrays.check_finite(point_array, "points")
        arrays.check_finite(normal_array, "normals")

    @staticmethod
    def _to_host(argument):
        if argument.host is not None:
            return argument.host
        value = argument.array
        if argument.kind == "torch":
            return value.cpu().numpy()
        if argument.kind == "cupy":
            import cupy

            return cupy.asnumpy(value)
        if argument.kind == "jax":
            return np.asarray(value)
        return device_arrays.find_device_arrays().to_host(value)

    @classmethod
    def read(cls, path: Union[str, "pathlib.Path"], *,
             notify: Optional[Callable[[str], None]] = None) -> "Surface":
        """A surface from a file: a triangle mesh (.obj .ply .stl .off .glb .gltf) or an
        oriented point cloud (.ply vertices with nx ny nz and optionally ``area``;
        .xyz .csv .txt or .npy with columns x y z nx ny nz [area]), as the ``vortan``
        command reads them. Point areas missing from the file are estimated.

        Parameters
        ----------
        path : str or path
        notify : callable, optional
            Called with a line of text for what was estimated or dropped.

        Raises
        ------
        ValueError
            A missing, unreadable or malformed file (one line naming it).
        """
        notify = notify or (lambda text: None)
        surface = readers.read_surface(path)
        if isinstance(surface, readers.Mesh):
            result = cls._host("mesh", (surface.vertices, surface.faces), surface.path)
        else:
            areas = point_areas.areas_of(surface, notify)
            scaled = point_areas.scaled_normals(surface, notify, areas)
            result = cls._host("points", (surface.points, scaled), surface.path)
            result._areas = areas
        result._source = surface
        return result

    @classmethod
    def solve_normals(cls, points: ArrayLike, hints: Optional[ArrayLike] = None, *,
                      hint_values: Optional[ArrayLike] = None, alpha_extra: float = 0.2,
                      tolerance: float = 2e-2, max_iterations: int = 100,
                      beta: Optional[float] = None, epsilon: Optional[float] = None,
                      exact: bool = False,
                      progress: Optional[Callable[[int, float, float], None]] = None) -> "Surface":
        """An oriented point cloud from bare points: the scaled normals (direction and area
        per point) that make the winding number 1/2 at every point, as on a closed surface.

        Parameters
        ----------
        points : array-like, shape (N, 3)
        hints : array-like, shape (K, 3), optional
            Extra positions whose winding numbers are known (``hint_values``), for
            example just outside and inside the surface, to fix which side is outside.
        hint_values : array-like, shape (K,), optional
            The winding numbers at ``hints`` (0 outside, 1 inside).
        alpha_extra : float
            Weight of the hints against w = 1/2 at the points.
        tolerance : float
            Stop when the objective's gradient has fallen to this fraction of its start.
        max_iterations : int
            At most this many conjugate-gradient iterations (a RuntimeWarning when they
            end before the tolerance).
        beta, epsilon : float, optional
            Accuracy and regularisation of the winding numbers the solve evaluates.
        exact : bool
            Evaluate them by summing over every point (O(N^2) per iteration).
        progress : callable, optional
            Called as ``progress(iteration, residual, gradient)`` after each iteration.

        Returns
        -------
        Surface
            The point cloud with the solved scaled normals (its engine is the solve's).
        """
        import vortan_module

        point_array = arrays.convert(points, "points")
        if point_array.shape[0] == 0:
            raise ValueError("points: no points to solve for")
        arrays.check_finite(point_array, "points")
        host_points = cls._to_host(point_array)
        if (hints is None) != (hint_values is None):
            raise ValueError("hint_values: give hints and hint_values together")
        if hints is None:
            extra, extra_wn = np.zeros((0, 3), np.float32), np.zeros(0, np.float32)
        else:
            extra = cls._to_host(arrays.convert(hints, "hints"))
            extra_wn = cls._to_host(arrays.convert(hint_values, "hint_values", trailing=(), what="(K,)"))
            if len(extra_wn) != len(extra):
                raise ValueError(f"hint_values: {len(extra_wn)} values for {len(extra)} hints")
        device = device_arrays.find_device_arrays()
        engine = vortan_module.VortanEngine.solve_normals(
            device.to_device(host_points), device.to_device(np.ascontiguousarray(extra, np.float32)),
            device.to_device(np.ascontiguousarray(extra_wn, np.float32)), alpha_extra=alpha_extra,
            tolerance=tolerance, max_iterations=max_iterations,
            beta=_parameter(beta, "beta"), epsilon=_parameter(epsilon, "epsilon"), exact=exact,
            progress=progress,
        )
        normals = device.to_host(engine.scaled_normals)
        surface = cls._host("points", (host_points, normals), engine=engine)
        surface._mover = device
        return surface

    # -- what it holds -------------------------------------------------------------------

    @property
    def kind(self) -> str:
        """``"mesh"``, ``"triangles"`` (a soup) or ``"points"``."""
        return self._kind

    def __len__(self) -> int:
        """Number of primitives: triangles, or points."""
        return int(self._inputs[1].shape[0] if self._kind == "mesh" else self._inputs[0].shape[0])

    @property
    def vertices(self) -> Optional[np.ndarray]:
        """(M, 3) float32 vertex positions of a mesh on the host (None otherwise)."""
        return self._host_input("mesh", 0)

    @property
    def faces(self) -> Optional[np.ndarray]:
        """(N, 3) uint32 faces of a mesh on the host (None otherwise)."""
        return self._host_input("mesh", 1)

    @property
    def triangles(self) -> Optional[np.ndarray]:
        """(N, 3, 3) float32 triangles of a soup on the host (None otherwise)."""
        return self._host_input("triangles", 0)

    @property
    def point_positions(self) -> Optional[np.ndarray]:
        """(N, 3) float32 positions of a point cloud on the host (None otherwise)."""
        return self._host_input("points", 0)

    @property
    def scaled_normals(self) -> Optional[np.ndarray]:
        """(N, 3) float32 scaled normals of a point cloud on the host (length: the area
        a point stands for; None otherwise)."""
        return self._host_input("points", 1)

    def _host_input(self, kind: str, index: int) -> Optional[np.ndarray]:
        """The input array `index` of a surface of this kind held on the host, else None."""
        if self._kind != kind or self._placement.device is not None:
            return None
        return self._inputs[index]

    def bounds(self) -> Tuple[np.ndarray, np.ndarray]:
        """(lower, upper) corners of the bounding box, (3,) float64 each."""
        extent = self._inputs[0]
        if self._placement.device is not None:
            extent = self._to_host(arrays.Argument("", self._origin_kind, self._placement, (), None,
                                                   array=extent))
        extent = np.asarray(extent, dtype=np.float64).reshape(-1, 3)
        return extent.min(axis=0), extent.max(axis=0)

    def __repr__(self):
        where = self._placement.describe()
        source = f", path={str(self.path)!r}" if self.path is not None else ""
        return f"Surface({self._kind}, {len(self)} primitives, {where}{source})"

    def __getstate__(self):
        # The engine stays in its process; another process builds its own.
        state = self.__dict__.copy()
        state["_engine"] = None
        state["_mover"] = None
        state["_lock"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()

    # -- the engine ----------------------------------------------------------------------

    @property
    def engine(self):
        """The extension module's ``VortanEngine`` over this surface (built now if not
        yet), for the operations it offers beyond this class."""
        self._build()
        return self._engine

    @property
    def device_name(self) -> str:
        """What evaluates host queries: the host build's CPU or the GPU framework used."""
        return self._device().name

    def _device(self):
        if self._mover is None:
            if self._placement.device is None:
                self._mover = device_arrays.find_device_arrays()
            else:
                self._mover = _mover_for(self._origin_kind, self._placement.device)
        return self._mover

    def _build(self):
        if self._engine is not None:
            return
        import vortan_module

        with self._lock:
            if self._engine is not None:
                return
            if self._placement.device is None:
                device = self._device()
                inputs = [device.to_device(np.ascontiguousarray(a)) for a in self._inputs]
            else:
                device, inputs = None, list(self._inputs)
            self._engine = vortan_module.VortanEngine(*inputs)
            if device is not None and not device.gpu:
                # The last construction step may still run; the inputs' frees below would
                # wait for it holding the interpreter lock.
                vortan_module._wait(inputs[0])

    # -- queries -------------------------------------------------------------------------

    def _queries(self, queries):
        argument = arrays.convert(queries, "queries", leading_any=True, what="(..., 3)")
        if argument.on_device and argument.placement != self._placement:
            engine_place = self._placement if self._placement.device is not None else arrays.Placement(0)
            if argument.placement != engine_place:
                raise ValueError(f"queries: {argument.placement.describe()}, but the surface is "
                                 f"{self._placement.describe()}: put them on one device")
        return argument

    def _run(self, queries, call, outputs, *, chunk_size=None, progress=False, label="queries"):
        """Evaluates `call(engine, device_queries, stream)` (a tuple of device results,
        one per output) over `queries` in chunks. outputs: (trailing shape, dtype, float)
        per result. Returns the results as the queries' kind of array."""
        argument = self._queries(queries)
        self._build()
        leading = argument.shape[:-1]
        count = int(np.prod(leading, dtype=np.int64)) if leading else 1
        if argument.on_device:
            return self._run_on_device(argument, call, outputs, leading, count, chunk_size)
        device = self._device()
        positions = argument.host.reshape(-1, 3)
        results = [np.empty((count,) + tuple(trailing), dtype=dtype) for trailing, dtype, _ in outputs]

        def step(start, stop):
            # Kept until the results are back: freeing device memory waits for the device,
            # and would with the interpreter lock held.
            chunk = device.to_device(positions[start:stop])
            values = call(self._engine, chunk, 0)
            for result, value in zip(results, values):
                result[start:stop] = device.to_host(value)
            del chunk

        evaluation.run_chunks(count, self._chunk(count, chunk_size, progress, device.gpu), step,
                              label=label, quiet=not progress, always=bool(progress))
        out = tuple(arrays.host_as(argument, result, floating=floating, shape=leading + tuple(trailing))
                    for result, (trailing, _, floating) in zip(results, outputs))
        return out if len(out) > 1 else out[0]

    @staticmethod
    def _chunk(count, chunk_size, progress, gpu):
        if chunk_size is not None:
            if int(chunk_size) < 1:
                raise ValueError(f"chunk_size must be at least 1, got {chunk_size}")
            return int(chunk_size)
        if gpu:
            return evaluation.GPU_CHUNK
        # Without a bar to move, the largest chunk: fewer calls, the same memory bound.
        return evaluation.default_chunk_size(count) if progress else evaluation.LARGEST_CHUNK

    def _run_on_device(self, argument, call, outputs, leading, count, chunk_size):
        if argument.kind == "dlpack":
            # An array of no framework we know: one call, the engine's own arrays back.
            if len(argument.shape) != 2:
                raise ValueError(f"queries: a CUDA array of another framework must have shape (Q, 3), "
                                 f"got {argument.shape}")
            values = call(self._engine, argument.array, 0)
            return tuple(values) if len(outputs) > 1 else values[0]
        flat = argument.array.reshape(-1, 3) if count else argument.array.reshape(0, 3)
        step = int(chunk_size or evaluation.GPU_CHUNK)
        pieces = [[] for _ in outputs]
        for start in range(0, max(count, 1), step):
            chunk = flat[start:start + step]
            values = call(self._engine, chunk, argument.stream)
            for piece, value, (trailing, _, floating) in zip(pieces, values, outputs):
                piece.append(arrays.result_as(argument, value, None, floating=floating))
        out = []
        for piece, (trailing, _, _) in zip(pieces, outputs):
            whole = piece[0] if len(piece) == 1 else _concatenate(argument.kind, piece)
            out.append(whole.reshape(leading + tuple(trailing)))
        return tuple(out) if len(out) > 1 else out[0]

    def winding_number(self, queries: ArrayLike, beta: Optional[float] = None,
                       epsilon: Optional[float] = None, exact: bool = False, *,
                       chunk_size: Optional[int] = None, progress: bool = False) -> Array:
        """Generalised winding number at each query point.

        Parameters
        ----------
        queries : array-like, shape (..., 3)
            Query positions, in the surface's units.
        beta : float, optional
            Accuracy of the tree approximation: a group of primitives farther than beta
            times its radius is replaced by its expansion. Larger is more accurate and
            slower; default 2.3 for triangles, 2.0 for points.
        epsilon : float, optional
            Regularisation length of point clouds (default 1/250); ignored for triangles.
        exact : bool
            Sum over every primitive instead (O(N) per query): the reference.
        chunk_size : int, optional
            Queries per engine call (results do not depend on it).
        progress : bool
            Show a progress bar (tqdm) on standard error.

        Returns
        -------
        array, shape (...)
            Dimensionless: about 1 inside a closed surface, 0 outside, fractional near
            holes; NaN at a query with a NaN or infinite coordinate. The queries' kind
            of array, device and float dtype.
        """
        beta_, epsilon_ = _parameter(beta, "beta"), _parameter(epsilon, "epsilon")
        if exact:
            call = lambda e, q, s: (e.brute_force(q, epsilon=epsilon_, stream=s),)  # noqa: E731
        else:
            call = lambda e, q, s: (e.compute(q, beta=beta_, epsilon=epsilon_, stream=s),)  # noqa: E731
        return self._run(queries, call, [((), np.float32, True)], chunk_size=chunk_size,
                         progress=progress, label="winding numbers")

    def contains(self, queries: ArrayLike, beta: Optional[float] = None,
                 epsilon: Optional[float] = None, *, chunk_size: Optional[int] = None,
                 progress: bool = False) -> Array:
        """Whether each query point is inside: winding number above 1/2.

        Parameters and the result's kind as for :meth:`winding_number`; the result is
        a bool array of shape (...).
        """
        w = self.winding_number(queries, beta, epsilon, chunk_size=chunk_size, progress=progress)
        return w > 0.5

    def signed_distance(self, queries: ArrayLike, truncate: Optional[float] = None,
                        beta: Optional[float] = None, epsilon: Optional[float] = None, *,
                        chunk_size: Optional[int] = None, progress: bool = False) -> Array:
        """Signed distance to the surface: negative inside (where w > 1/2, w from the
        approximation at ``beta``), to the nearest point for point clouds.

        Parameters
        ----------
        queries : array-like, shape (..., 3)
        truncate : float, optional
            Clamp |d| to this length; primitives farther than it are not searched.
        beta, epsilon, chunk_size, progress
            As for :meth:`winding_number`.

        Returns
        -------
        array, shape (...)
            In the surface's units; NaN at a non-finite query.
        """
        beta_, epsilon_ = _parameter(beta, "beta"), _parameter(epsilon, "epsilon")
        limit = float("inf") if truncate is None else _parameter(truncate, "truncate")
        call = lambda e, q, s: (e.signed_distance(q, beta=beta_, epsilon=epsilon_, stream=s,  # noqa: E731
                                                  truncate=limit),)
        return self._run(queries, call, [((), np.float32, True)], chunk_size=chunk_size,
                         progress=progress, label="signed distances")

    def closest_point(self, queries: ArrayLike, *, chunk_size: Optional[int] = None,
                      progress: bool = False) -> Tuple[Array, Array, Array]:
        """The nearest point of the surface to each query.

        Parameters
        ----------
        queries : array-like, shape (..., 3)

        Returns
        -------
        distance : array, shape (...)
            Unsigned, in the surface's units.
        point : array, shape (..., 3)
            The closest point (on a triangle, or the nearest point of a cloud).
        index : array, shape (...), int64
            The nearest triangle's (or point's) index in the input; -1 for a query with
            a non-finite coordinate.
        """
        call = lambda e, q, s: e.closest_point(q, stream=s)  # noqa: E731
        return self._run(queries, call, [((), np.float32, True), ((3,), np.float32, True),
                                         ((), np.int64, False)],
                         chunk_size=chunk_size, progress=progress, label="closest points")

    def gradient(self, queries: ArrayLike, beta: Optional[float] = None,
                 epsilon: Optional[float] = None, exact: bool = False, *,
                 chunk_size: Optional[int] = None, progress: bool = False) -> Array:
        """Gradient of the winding number with respect to the query position.

        Parameters as for :meth:`winding_number` (``exact`` sums every primitive's
        closed-form gradient).

        Returns
        -------
        array, shape (..., 3)
            In the inverse of the surface's length unit.
        """
        beta_, epsilon_ = _parameter(beta, "beta"), _parameter(epsilon, "epsilon")
        if exact:
            call = lambda e, q, s: (e.gradient_brute_force(q, epsilon=epsilon_, stream=s),)  # noqa: E731
        else:
            call = lambda e, q, s: (e.gradient(q, beta=beta_, epsilon=epsilon_, stream=s),)  # noqa: E731
        return self._run(queries, call, [((3,), np.float32, True)], chunk_size=chunk_size,
                         progress=progress, label="gradients")

    # -- grids ---------------------------------------------------------------------------

    def level_set(self, resolution: int = 256, *, level: float = 0.5,
                  bounds: Optional[Sequence[float]] = None, padding: float = 0.05,
                  exact: bool = False, beta: Optional[float] = None,
                  epsilon: Optional[float] = None, progress: bool = False):
        """The surface w = level as a closed, consistently wound (outward), manifold
        triangle mesh: a broken mesh repaired, a point cloud reconstructed (as
        ``vortan surface`` does).

        Parameters
        ----------
        resolution : int
            Cubic cells along the box's longest side.
        level : float
            Strictly between 0 and 1.
        bounds : (xmin, ymin, zmin, xmax, ymax, zmax), optional
            The box; default the bounding box grown by ``padding`` times its largest
            side. A surface leaving the box is closed by caps on its faces.
        padding : float
        exact, beta, epsilon :
            As for :meth:`winding_number`.
        progress : bool
            Show progress bars.

        Returns
        -------
        (vertices, faces)
            (V, 3) float64 positions and (F, 3) int64 indices, counter-clockwise seen from
            outside, as the kind of array (and on the device) the surface was made from;
            both empty when w never crosses the level in the box.
        """
        level = float(level)
        if not 0.0 < level < 1.0:
            raise ValueError(f"level: must lie between 0 and 1, got {level:g}")
        if int(resolution) < 1:
            raise ValueError(f"resolution: must be at least 1, got {resolution}")
        result = self._level_set(int(resolution), level=level, bounds=bounds, padding=padding,
                                 exact=exact, beta=_parameter(beta, "beta"),
                                 epsilon=_parameter(epsilon, "epsilon"), quiet=not progress,
                                 always=bool(progress))
        return self._as_origin(result.vertices), self._as_origin(result.faces)

    def _level_set(self, resolution, *, level, bounds, padding, exact, beta, epsilon,
                   label="surface", quiet=True, always=False):
        """The level set as a level_set.Extraction on the host (the command's path)."""

        if bounds is not None:
            bounds = tuple(float(v) for v in bounds)
            if len(bounds) != 6:
                raise ValueError(f"bounds: six numbers (xmin, ymin, zmin, xmax, ymax, zmax), got {len(bounds)}")
        lower, upper = fields.sample_box(self, fields.FieldRequest(bounds=bounds, padding=padding))
        self._build()
        triangles = None
        if self._kind == "mesh" and self.vertices is not None:
            triangles = self.vertices.astype(np.float64)[self.faces.astype(np.int64)]
        elif self._kind == "triangles" and self.triangles is not None:
            triangles = self.triangles.astype(np.float64)
        return level_set.extract_level_set(
            self._engine, self._device(), lower, upper, resolution, level=level, beta=beta,
            epsilon=epsilon, exact=exact, points=self._kind == "points", triangles=triangles,
            label=label, quiet=quiet, always=always)

    def _as_origin(self, host):
        """A host result as the kind of array the surface was made from, on its device."""
        kind, device = self._origin_kind, self._placement.device
        if device is None:
            return arrays.host_as(arrays.Argument("", kind, self._placement, host.shape, host.dtype),
                                  host, floating=False)
        if kind == "torch":
            import torch

            return torch.from_numpy(np.ascontiguousarray(host)).to(f"cuda:{device}")
        if kind == "cupy":
            import cupy

            with cupy.cuda.Device(device):
                return cupy.asarray(host)
        if kind == "jax":
            import jax

            return jax.device_put(host, [d for d in jax.devices() if d.id == device][0])
        return host

    def grid(self, resolution: Union[int, Sequence[int]] = 64, *, spacing: Optional[float] = None,
             bounds: Optional[Sequence[float]] = None, padding: float = 0.05, sdf: bool = False,
             truncate: Optional[float] = None, exact: bool = False, beta: Optional[float] = None,
             epsilon: Optional[float] = None, per_query: bool = False,
             chunk_size: Optional[int] = None, progress: bool = False) -> Grid:
        """The field at the cell centres of a regular grid over the surface.

        Parameters
        ----------
        resolution : int or (int, int, int)
            Cells along every axis, or along x, y and z.
        spacing : float, optional
            Instead of ``resolution``: cubic cells of this side from the box's minimum
            corner, as many as cover the box.
        bounds : (xmin, ymin, zmin, xmax, ymax, zmax), optional
            The box; default the bounding box grown by ``padding`` times its largest side.
        padding : float
        sdf : bool
            The signed distance instead of the winding number (``truncate`` clamps it).
        exact : bool
            Sum over every primitive at every cell (the reference).
        beta, epsilon : float, optional
            As for :meth:`winding_number`.
        per_query : bool
            Evaluate every cell as an unrelated query instead of the grid operation,
            which shares the far field between neighbouring cells (same accuracy).
        chunk_size : int, optional
            Cells per engine call (a slab of whole x planes for the grid operation).
        progress : bool
            Show a progress bar.

        Returns
        -------
        Grid
            ``values`` (NX, NY, NZ) float32 NumPy array, x slowest, with ``origin``,
            ``spacing`` and :meth:`Grid.save`.
        """

        if spacing is not None:
            counts = (64,)
        elif isinstance(resolution, (int, np.integer)):
            counts = (int(resolution),)
        else:
            counts = tuple(int(n) for n in resolution)
            if len(counts) not in (1, 3):
                raise ValueError(f"resolution: one count or three (NX, NY, NZ), got {len(counts)}")
        if min(counts) < 1:
            raise ValueError(f"resolution: counts must be at least 1, got {counts}")
        if sdf and exact:
            raise ValueError("exact: the signed distance takes its sign from the approximation at beta")
        if truncate is not None and not sdf:
            raise ValueError("truncate: applies to sdf=True only")
        if bounds is not None:
            bounds = tuple(float(v) for v in bounds)
            if len(bounds) != 6:
                raise ValueError(f"bounds: six numbers (xmin, ymin, zmin, xmax, ymax, zmax), got {len(bounds)}")
        request = fields.FieldRequest(
            resolution=counts, spacing=spacing, bounds=bounds, padding=padding, exact=exact,
            beta=_parameter(beta, "beta"), epsilon=_parameter(epsilon, "epsilon"),
            chunk_size=chunk_size, sdf=sdf,
            truncate=None if truncate is None else _parameter(truncate, "truncate"),
            per_query=per_query,
        )
        layout = fields.surface_grid(self, request)
        values = fields.grid_field(self, layout, request, 0, layout.shape[0],
                                   quiet=not progress, always=bool(progress))
        return Grid(values, layout, "signed_distance" if sdf else "winding_number",
                    request.parameters(self.path if self.path is not None else "array", "vortan.Surface.grid"))

    # Used by the command line and the grid: evaluation into host outputs ----------------

    def _evaluate_host(self, positions, count, output, *, method="compute", beta=-1.0, epsilon=-1.0,
                       truncate=float("inf"), chunk_size=None, label="queries", quiet=True,
                       always=False, closest=None):
        """Fills output[0:count] with the values of `method` at positions(start, stop)
        ((n, 3) float32 host arrays), one chunk at a time; `closest`, when given, is a pair
        ((count, 3) float32, (count,) int64) for the closest points and primitive indices."""
        self._build()
        device = self._device()
        engine = self._engine
        chunk_size = chunk_size or evaluation.default_chunk_size(count, device.gpu)

        def step(start, stop):
            queries = device.to_device(np.ascontiguousarray(positions(start, stop), np.float32))
            try:
                if method == "brute_force":
                    result = engine.brute_force(queries, epsilon=epsilon)
                elif method == "signed_distance":
                    result = engine.signed_distance(queries, beta=beta, epsilon=epsilon, truncate=truncate)
                else:
                    result = engine.compute(queries, beta=beta, epsilon=epsilon)
                if closest is not None:
                    _, point, index = engine.closest_point(queries)
            except MemoryError:
                raise MemoryError(f"not enough device memory for a chunk of {stop - start} queries") from None
            output[start:stop] = device.to_host(result)
            if closest is not None:
                closest[0][start:stop] = device.to_host(point)
                closest[1][start:stop] = device.to_host(index)

        evaluation.run_chunks(count, chunk_size, step, label=label, quiet=quiet, always=always)

    def _evaluate_grid(self, layout, output, *, beta, epsilon, start=0, stop=None, slab_cells=None,
                       label="grid", quiet=True, always=False):
        """Fills output with x planes [start, stop) of the grid through the engine's grid
        operation, a slab of whole x planes at a time."""
        self._build()
        device = self._device()
        nx, ny, nz = layout.shape
        stop = nx if stop is None else stop
        planes = evaluation.slab_planes(layout.shape, slab_cells)
        origin = tuple(float(v) for v in layout.origin)
        spacing = tuple(float(v) for v in layout.spacing)

        def step(first_cell, last_cell):
            first = start + first_cell // (ny * nz)
            count = (last_cell - first_cell) // (ny * nz)
            try:
                result = self._engine.grid(origin, spacing, layout.shape, beta=beta, epsilon=epsilon,
                                           block_start=(first, 0, 0), block_shape=(count, ny, nz))
            except MemoryError:
                raise MemoryError(f"not enough device memory for a slab of {count * ny * nz} cells") from None
            output[first_cell:last_cell] = device.to_host(result).reshape(-1)

        evaluation.run_chunks((stop - start) * ny * nz, planes * ny * nz, step, label=label,
                              quiet=quiet, always=always, unit=" cells")


def _concatenate(kind, pieces):
    if kind == "torch":
        import torch

        return torch.cat(pieces)
    if kind == "cupy":
        import cupy

        return cupy.concatenate(pieces)
    if kind == "jax":
        import jax.numpy as jnp

        return jnp.concatenate(pieces)
    raise ValueError("queries: more queries than one call takes from this kind of array: "
                     "give chunk_size, or a framework array")

