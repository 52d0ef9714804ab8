"""What `grid` and `batch` compute for one surface, whichever process runs it: the request
(the grid's box and resolution, the method and its parameters), the grid's field whole or
one slab of x planes at a time, and training samples (points uniform in the box and near
the surface, with their w).

Every function here depends only on its arguments, so a worker of a cluster computes the
same bits as the single-process command.
"""

import dataclasses
import zlib

import numpy as np

from vortan import grid as grids
from vortan.errors import CommandError
from vortan.evaluation import BYTES_PER_CHUNK_QUERY, GPU_CHUNK, evaluate, evaluate_grid


@dataclasses.dataclass(frozen=True)
class FieldRequest:
    """The options of `grid` (and of `batch`, which computes the same per input)."""

    resolution: tuple = (64,)
    spacing: "float | None" = None
    bounds: "tuple | None" = None
    padding: float = 0.05
    occupancy: bool = False
    exact: bool = False
    beta: float = -1.0
    epsilon: float = -1.0
    chunk_size: "int | None" = None
    # Signed distances instead of w, |d| clamped to `truncate` (None: not clamped).
    sdf: bool = False
    truncate: "float | None" = None
    per_query: bool = False

    @classmethod
    def from_args(cls, args):
        return cls(
            resolution=tuple(args.resolution or (64,)),
            spacing=args.spacing,
            bounds=None if args.bounds is None else tuple(args.bounds),
            padding=args.padding,
            occupancy=args.occupancy,
            exact=args.exact,
            beta=args.beta,
            epsilon=args.epsilon,
            chunk_size=args.chunk_size,
            sdf=args.sdf,
            truncate=args.truncate,
            per_query=getattr(args, "per_query", False),
        )

    @property
    def method(self):
        return "brute_force" if self.exact else "signed_distance" if self.sdf else "compute"

    @property
    def dtype(self):
        return np.dtype(np.uint8 if self.occupancy else np.float32)

    def parameters(self, source, command):
        """What an output records beside the values: name -> scalar or text."""
        return {
            "source": str(source),
            "method": self.method,
            "beta": self.beta,
            "epsilon": self.epsilon,
            "occupancy": self.occupancy,
            "truncate": np.inf if self.truncate is None else self.truncate,
            "command": command,
        }


def sample_box(surface, request):
    """The box that grids and uniform samples cover: --bounds, or the padded bounding box."""
    if request.bounds is not None:
        return np.asarray(request.bounds[:3], np.float64), np.asarray(request.bounds[3:], np.float64)
    return grids.padded_bounds(*surface.bounds(), request.padding)


def surface_grid(surface, request):
    lower, upper = sample_box(surface, request)
    return grids.make_grid(lower, upper, resolution=request.resolution, spacing=request.spacing)


def check_grid_fits(grid, request, planes=None):
    """Refuses a grid (or a slab of `planes` x planes of it) whose output would not fit in
    memory: the float32 field, and the mask made from it when asked for."""
    planes = grid.shape[0] if planes is None else planes
    part = grids.Grid(grid.lower, grid.upper, (planes,) + tuple(grid.shape[1:]))
    grids.check_fits(part, 4 + (2 if request.occupancy else 0),
                     min(request.chunk_size or GPU_CHUNK, part.count) * BYTES_PER_CHUNK_QUERY)


def grid_field(surface, grid, request, start, stop, *, label="grid", quiet=True, always=False):
    """w on x planes [start, stop) of the grid: (stop - start, NY, NZ) float32. A sample's
    value depends on its index only, so slabs put together equal the whole grid bit for
    bit; this is the one place that computes grids."""
    plane = grid.shape[1] * grid.shape[2]
    first = start * plane
    count = (stop - start) * plane
    field = np.empty(count, dtype=np.float32)
    if request.exact or request.per_query or request.sdf:
        evaluate(surface, lambda a, b: grid.positions(first + a, first + b), count, field,
                 exact=request.exact, beta=request.beta, epsilon=request.epsilon,
                 chunk_size=request.chunk_size, label=label, quiet=quiet, always=always,
                 sdf=request.sdf, truncate=np.inf if request.truncate is None else request.truncate)
    else:  # the grid operation, which shares the far field between neighbouring cells
        evaluate_grid(surface, grid, field, start=start, stop=stop, beta=request.beta,
                      epsilon=request.epsilon, slab_cells=request.chunk_size, label=label,
                      quiet=quiet, always=always)
    return field.reshape((stop - start,) + tuple(grid.shape[1:]))


def stored_values(field, request):
    """What an output holds of a grid's w: w itself, or the uint8 occupancy w > 1/2."""
    return (field > 0.5).astype(np.uint8) if request.occupancy else field


# Near-surface samples are displaced from the surface by a normal distribution with this
# standard deviation, a fraction of the bounding box's largest side.
DEFAULT_NOISE = 0.01


def sample_generator(seed, name):
    """The random generator of one input's samples: the seed and the input's file name, so
    that the samples of a file do not depend on which process, or in what order, made them."""
    return np.random.default_rng([seed, zlib.crc32(name.encode())])


def _surface_points(surface, count, rng):
    """`count` points on the surface, uniform by area: on triangles for a mesh, the cloud's
    own points in proportion to the area each represents for a point cloud."""
    if surface.kind != "points":
        corners = (surface.vertices.astype(np.float64)[surface.faces] if surface.kind == "mesh"
                   else surface.triangles.astype(np.float64))
        edge1, edge2 = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
        weights = 0.5 * np.linalg.norm(np.cross(edge1, edge2), axis=1)
    else:
        weights = np.linalg.norm(surface.scaled_normals.astype(np.float64), axis=1)
    total = weights.sum()
    if not total > 0.0:
        raise CommandError(f"{surface.path}: the surface has no area to sample near")
    cumulative = np.cumsum(weights / total)
    chosen = np.minimum(np.searchsorted(cumulative, rng.random(count), side="right"), len(weights) - 1)
    if surface.kind == "points":
        return surface.point_positions[chosen].astype(np.float64)
    # Uniform in a triangle: the square root of one number picks the distance from the
    # first corner, the other the position across.
    r1, r2 = np.sqrt(rng.random(count)), rng.random(count)
    a, b, c = corners[chosen, 0], corners[chosen, 1], corners[chosen, 2]
    return (1.0 - r1)[:, None] * a + (r1 * (1.0 - r2))[:, None] * b + (r1 * r2)[:, None] * c


def training_samples(surface, request, count, *, seed=0, noise=DEFAULT_NOISE,
                     label="samples", quiet=True):
    """`count` points, the first half uniform in the sample box, the rest on the surface
    displaced by a normal distribution of `noise` times the bounding box's largest side,
    and the winding number at each: a dict of arrays for an .npz."""
    rng = sample_generator(seed, surface.path.name)
    lower, upper = sample_box(surface, request)
    extent_lower, extent_upper = surface.bounds()
    sigma = noise * float((extent_upper - extent_lower).max())
    uniform = count // 2
    near = count - uniform
    positions = np.concatenate([
        rng.uniform(lower, upper, size=(uniform, 3)),
        _surface_points(surface, near, rng) + rng.normal(0.0, sigma, size=(near, 3)),
    ]).astype(np.float32)
    values = np.empty(count, dtype=np.float32)
    evaluate(surface, lambda a, b: positions[a:b], count, values, exact=request.exact,
             beta=request.beta, epsilon=request.epsilon, chunk_size=request.chunk_size,
             label=label, quiet=quiet)
    samples = {
        "points": positions,
        "w": values,
        "uniform_count": np.int64(uniform),
        "bounds": np.concatenate([lower, upper]),
        "sigma": np.float64(sigma),
        "seed": np.int64(seed),
    }
    if request.occupancy:
        samples["occupancy"] = (values > 0.5).astype(np.uint8)
    return samples
