"""The w = level surface of an engine's field as a closed, consistently wound, manifold
triangle mesh, extracted in a narrow band.

The field is sampled at the cell centres of a grid of cubic cells (the bits `vortan grid`
gives there: the engine's grid operation over the same origin, spacing and shape).
Marching cubes runs between those samples, on blocks of BLOCK x BLOCK x BLOCK cubes, and
only on the blocks where the level set can pass; the rest of the box is never evaluated
cell by cell. Which blocks those are is decided coarse to fine (blocks of TOP cubes split
in eight until BLOCK) by a rule that is sound for a harmonic field (see `_may_cross`).

Around the grid lies a ring of virtual samples, below the level, half a cell outside the
box: a surface that leaves the box is closed by a cap on the box's faces, so the output is
always closed.

Every vertex of marching cubes lies on one lattice edge (or, in some ambiguous cubes, inside
the cube): the vertex is named by its edge, and blocks extracted separately weld exactly
along their shared faces (a cube's triangles depend only on its eight corners' values,
which are functions of the sample alone, so a face shared by two blocks is cut alike in
both). Each vertex is then moved along its edge onto the level set by w itself rather
than by a linear interpolation between corners: w jumps by 1 across a mesh's triangles,
where no interpolation can place the crossing, so on a mesh the edge's bracket is bisected
and then cut where it meets a triangle; a point cloud's smooth w takes false position.
"""

import dataclasses
import math

import numpy as np

from vortan.errors import CommandError
from vortan.progress import Progress

# Cubes per side of the blocks marching cubes runs on, and of the coarsest blocks the
# band search starts from. One call of the grid operation evaluates one block; it costs
# some milliseconds whatever its size (its far field is gathered once), so blocks of 16
# (17^3 samples) are evaluated four times faster per sample than blocks of 8, while the
# band they cover is only twice as thick.
BLOCK = 16
TOP = 64
# Cells along the longest side by default: a quick result that keeps features of a
# few hundredths of the object.
DEFAULT_RESOLUTION = 256
# Consecutive blocks along z evaluated by one call of the grid operation: a call's fixed
# cost is shared, and a run of 8 holds 17 x 17 x 129 samples.
RUN = 8
# Bisection steps per vertex: the crossing is found within 2^-8 of a cell, below the
# error of the flat triangles between the vertices at any resolution marching cubes is
# run at; each further step costs another evaluation of every vertex.
BISECTION_STEPS = 8
# Steps of false position on a smooth field (a point cloud's).
FALSE_POSITION_STEPS = 2
# Bisection steps on a mesh before the bracket is cut where it meets a triangle.
CROSSING_AFTER = 4
# Nearest a vertex may come to either end of its edge, a fraction of the edge.
END_MARGIN = 1e-3
# A triangle flatter than this (height over longest side) is flipped away (_flip_flat).
FLAT = 1e-5
# Vertices bisected per engine call.
BISECTION_CHUNK = 2**16
# How far the engine's approximation may be from the true w at a block centre.
APPROXIMATION_SLACK = 0.01
# Smallest |w - level| marching cubes sees (see _signs).
FLOOR = 0.01
# A mesh's w is a jump: its values near 0 and 1 differ only by the approximation's noise,
# which would then decide at random how marching cubes joins the two crossings of a face
# whose diagonals share a sign (small handles, measured on a scan). Values above the level
# are scaled by this so that the same choice is made everywhere.
JUMP_BIAS = 1.1
# Margin added to the range of w estimated from the coarsest blocks' centres.
RANGE_SLACK = 0.02


@dataclasses.dataclass(frozen=True)
class Lattice:
    """The samples of a grid of cubic cells of side `spacing` over the box from `lower`
    (cell centres, sample (i, j, k) at lower + (i + 1/2, j + 1/2, k + 1/2) * spacing),
    with `shape` samples per axis. Extended indices e = i + 1 number the samples with the
    virtual ring: 0 and shape + 1 are outside the box."""

    lower: np.ndarray
    spacing: float
    shape: tuple

    @property
    def origin(self):
        return self.lower + 0.5 * self.spacing

    @property
    def upper(self):
        return self.lower + self.spacing * np.asarray(self.shape, np.float64)

    @property
    def cubes(self):
        """Cubes per axis between the extended samples."""
        return tuple(n + 1 for n in self.shape)

    def position(self, extended):
        """World positions (float64) of extended sample indices (..., 3)."""
        return self.lower + (np.asarray(extended, np.float64) - 0.5) * self.spacing


def make_lattice(lower, upper, resolution):
    """The lattice of `resolution` cubic cells along the box's longest side; the other sides
    take as many cells as cover them."""
    lower = np.asarray(lower, np.float64)
    upper = np.asarray(upper, np.float64)
    if not (np.isfinite(lower).all() and np.isfinite(upper).all()) or (upper <= lower).any():
        raise CommandError(
            "bounds must be finite with each maximum above its minimum, got "
            f"({', '.join(f'{v:g}' for v in lower)}) to ({', '.join(f'{v:g}' for v in upper)})"
        )
    if int(resolution) < 1:
        raise CommandError(f"--resolution must be at least 1, got {resolution}")
    spacing = float((upper - lower).max()) / int(resolution)
    shape = tuple(max(1, int(math.ceil(n - 1e-9))) for n in (upper - lower) / spacing)
    return Lattice(lower, spacing, shape)


@dataclasses.dataclass
class Extraction:
    vertices: np.ndarray  # (V, 3) float64
    faces: np.ndarray  # (F, 3) int64, counter-clockwise seen from outside (where w < level)
    lattice: Lattice
    blocks: int  # blocks marching cubes ran on
    evaluated: int  # samples evaluated through the grid operation


class _Field:
    """The engine's w at points and on blocks of the lattice, on the host."""

    def __init__(self, engine, device, lattice, *, beta, epsilon, exact):
        self.engine, self.device, self.lattice = engine, device, lattice
        self.beta, self.epsilon, self.exact = beta, epsilon, exact
        self.evaluated = 0

    def at(self, points):
        queries = self.device.to_device(np.ascontiguousarray(points, np.float32))
        if self.exact:
            result = self.engine.brute_force(queries, epsilon=self.epsilon)
        else:
            result = self.engine.compute(queries, beta=self.beta, epsilon=self.epsilon)
        return self.device.to_host(result).astype(np.float64)

    def distance(self, points):
        queries = self.device.to_device(np.ascontiguousarray(points, np.float32))
        distance, _, _ = self.engine.closest_point(queries)
        return self.device.to_host(distance).astype(np.float64)

    def block(self, start, stop):
        """w at the real samples of extended indices [start, stop) (clipped to the box):
        (values, real start, real stop), values in the grid operation's bits."""
        lattice = self.lattice
        first = np.maximum(np.asarray(start) - 1, 0)
        last = np.minimum(np.asarray(stop) - 1, lattice.shape)
        if (last <= first).any():
            return None, first, last
        shape = tuple(int(n) for n in last - first)
        if self.exact:
            index = np.stack(np.meshgrid(*[np.arange(a, b) for a, b in zip(first, last)],
                                         indexing="ij"), axis=-1).reshape(-1, 3)
            origin = lattice.origin.astype(np.float32).astype(np.float64)
            spacing = np.float64(np.float32(lattice.spacing))
            values = self.at((origin + index * spacing).astype(np.float32)).reshape(shape)
        else:
            spacing = float(lattice.spacing)
            result = self.engine.grid(tuple(float(v) for v in lattice.origin), (spacing,) * 3,
                                      tuple(lattice.shape), beta=self.beta, epsilon=self.epsilon,
                                      block_start=tuple(int(v) for v in first), block_shape=shape)
            values = self.device.to_host(result).reshape(shape).astype(np.float64)
        self.evaluated += values.size
        return values, first, last


def _may_cross(centre_w, distance, radius, level, low, high, touches_outside):
    """Whether the level set may pass through blocks of half-diagonal `radius` whose centre
    has w = centre_w and lies `distance` from the nearest primitive.

    A block whose centre is farther from every primitive than its half-diagonal holds no
    primitive, and in the ball of radius `distance` about its centre w is harmonic (a sum
    of solid angles, or of dipoles beyond their regularisation). Within [low, high], the
    range of w, both w - low and high - w are non-negative harmonic functions there, and
    Harnack's inequality bounds them over the block (|x - c| <= r < rho = distance):
        v(c) rho (rho - r) / (rho + r)^2 <= v(x) <= v(c) rho (rho + r) / (rho - r)^2.
    A block whose bounds on w lie wholly on one side of the level has no crossing. Blocks
    nearer the surface than their radius are always kept: w jumps across the triangles.
    The range [low, high] is [0, 1] widened to the values at the coarsest blocks' centres
    and by RANGE_SLACK: exact for closed surfaces (w is 0 or 1 off the surface), an
    estimate for open surfaces and soups, whose w may stray beyond where it was sampled."""
    centre_w = np.asarray(centre_w, np.float64)
    rho = np.asarray(distance, np.float64)
    far = rho > radius * (1.0 + 1e-6)
    rho = np.where(far, rho, 2.0 * radius)
    grow = rho * (rho + radius) / (rho - radius) ** 2
    shrink = rho * (rho - radius) / (rho + radius) ** 2
    upper_w = np.minimum(centre_w + APPROXIMATION_SLACK, high)
    lower_w = np.maximum(centre_w - APPROXIMATION_SLACK, low)
    largest = np.minimum(low + (upper_w - low) * grow, high - (high - upper_w) * shrink)
    smallest = np.maximum(low + (lower_w - low) * shrink, high - (high - lower_w) * grow)
    crosses = (largest >= level) & ((smallest <= level) | touches_outside)
    return ~far | crosses


def _harmonic_margin(epsilon, points):
    """How far from a primitive w may fail to be harmonic: regularised dipoles follow 1/r^3
    exactly only from twice their regularisation scale on."""
    if not points:
        return 0.0
    return 2.0 * (epsilon if epsilon > 0 else 0.004)


def _active_blocks(field, region, level, points, epsilon, progress):
    """The finest blocks (extended-index corners, multiples of BLOCK) where the level set
    may pass, within `region` (extended cube indices [start, stop))."""
    lattice = field.lattice
    cubes = np.asarray(lattice.cubes)
    margin = _harmonic_margin(epsilon, points)
    size = BLOCK
    while size < TOP and size < cubes.max():
        size *= 2
    # The range of w over the box, from the centres of the coarsest blocks of the whole box
    # (not the region: a block's fate must not depend on which region asked for it).
    counts = -(-cubes // size)
    corners = np.stack(np.meshgrid(*[np.arange(n) * size for n in counts], indexing="ij"),
                       axis=-1).reshape(-1, 3)
    sampled = field.at(lattice.position(0.5 * (corners + np.minimum(corners + size, cubes))))
    low = min(0.0, float(sampled.min())) - RANGE_SLACK
    high = max(1.0, float(sampled.max())) + RANGE_SLACK
    if not low < level < high:
        return corners[:0], low, high
    start, stop = np.asarray(region[0]), np.asarray(region[1])
    inside = ((corners + size > start) & (corners < stop)).all(axis=1)
    blocks = corners[inside]
    while True:
        if len(blocks) == 0:
            return blocks, low, high
        ends = np.minimum(blocks + size, cubes)
        centre = 0.5 * (blocks + ends)
        points_at = lattice.position(centre)
        keep = np.zeros(len(blocks), bool)
        for at in range(0, len(blocks), BISECTION_CHUNK):
            part = slice(at, at + BISECTION_CHUNK)
            w = field.at(points_at[part])
            distance = field.distance(points_at[part]) - margin
            touches = ((blocks[part] == 0) | (ends[part] == cubes)).any(axis=1)
            radius = 0.5 * np.linalg.norm(ends[part] - blocks[part], axis=1) * lattice.spacing
            keep[part] = _may_cross(w, distance, radius, level, low, high, touches)
        blocks = blocks[keep]
        progress(size, len(blocks))
        if size == BLOCK:
            return blocks, low, high
        size //= 2
        children = (blocks[:, None, :] + size * np.array(
            [[a, b, c] for a in (0, 1) for b in (0, 1) for c in (0, 1)])[None]).reshape(-1, 3)
        inside = ((children < cubes) & (children + size > start) & (children < stop)).all(axis=1)
        blocks = children[inside]


def _tie_breaker(start, shape):
    """A number in [0, 1) per extended sample of a block, a function of the sample's
    global index alone (a hash)."""
    index = [np.arange(a, a + n, dtype=np.uint64) for a, n in zip(start, shape)]
    i, j, k = np.meshgrid(*index, indexing="ij")
    h = (i * np.uint64(0x9E3779B97F4A7C15)) ^ (j * np.uint64(0xC2B2AE3D27D4EB4F)) ^ (k * np.uint64(0x165667B19E3779F9))
    h ^= h >> np.uint64(29)
    h *= np.uint64(0xBF58476D1CE4E5B9)
    h ^= h >> np.uint64(32)
    return (h >> np.uint64(11)).astype(np.float64) / 2.0**53


def _span(block, region, cubes):
    """Extended sample indices [start, stop) of one block's cubes clipped to the region."""
    start = np.maximum(block, region[0])
    stop = np.minimum(np.minimum(block + BLOCK, region[1]), cubes) + 1
    return start, stop


def _runs(blocks):
    """The blocks in runs of at most RUN consecutive blocks along z, whose samples one call
    of the grid operation evaluates (a cell's value does not depend on the call): a list of
    index arrays into the reordered blocks, and the blocks."""
    order = np.lexsort((blocks[:, 2], blocks[:, 1], blocks[:, 0]))
    blocks = blocks[order]
    new = np.ones(len(blocks), bool)
    new[1:] = ((blocks[1:, :2] != blocks[:-1, :2]).any(axis=1)
               | (blocks[1:, 2] != blocks[:-1, 2] + BLOCK))
    runs = []
    for piece in np.split(np.arange(len(blocks)), np.flatnonzero(new)[1:]):
        runs.extend(piece[at:at + RUN] for at in range(0, len(piece), RUN))
    return runs, blocks


def _signs(field, block, region, level, bias=1.0, evaluated=None):
    """w - level on the extended samples of one block (its cubes clipped to the region),
    as marching cubes is to read them, and the block's extended start.

    Marching cubes reads the signs into the triangles, and the values themselves on a face
    whose diagonals have equal signs (which pair to join). Three changes keep every value
    a function of its sample alone, so that two blocks sharing a face cut it alike: w
    exactly at the level counts as below; magnitudes below FLOOR are raised to it, so that
    no vertex falls on a sample (a vertex is named by its edge, found from its position),
    and above 1 to it (w of a soup may reach far beyond [0, 1]);
    and a hash of the sample's index, far below the field's rounding, breaks exact ties
    between the diagonals. Values above the level are scaled by `bias`. Virtual samples are
    w = 0. Also returns w - level itself. `evaluated`: field.block's answer for a box
    holding the block's samples, cut here instead of evaluating them again."""
    lattice = field.lattice
    start, stop = _span(block, region, lattice.cubes)
    shape = tuple(int(n) for n in stop - start)
    shifted = np.full(shape, -level)
    if evaluated is None:
        values, first, last = field.block(start, stop)
    else:
        values, first, last = evaluated
        inner_first = np.maximum(start - 1, 0)
        inner_last = np.minimum(stop - 1, lattice.shape)
        if values is None or (inner_last <= inner_first).any():
            values = None
        else:
            values = values[tuple(slice(a - f, b - f) for a, b, f in zip(inner_first, inner_last, first))]
            first, last = inner_first, inner_last
    if values is not None:
        window = tuple(slice(a + 1 - s, b + 1 - s) for a, b, s in zip(first, last, start))
        shifted[window] = values - level
    sign = np.where(shifted > 0.0, 1.0, -1.0)
    magnitude = np.clip(np.abs(shifted), FLOOR, 1.0) * np.where(shifted > 0.0, bias, 1.0)
    magnitude += 1e-9 * _tie_breaker(start, shape)
    return sign * magnitude, start, shifted


def _block_triangles(values, shifted, start, shape_cubes):
    """Marching cubes of one block's signed values: faces as global edge keys (F, 3) int64
    (twice the key, plus 1 where the edge's lower end is above the level), and w - level
    at both ends of each corner's edge (F, 3, 2)."""
    from skimage.measure import marching_cubes

    if values.min() > 0 or values.max() < 0 or min(values.shape) < 2:
        return np.zeros((0, 3), np.int64), np.zeros((0, 3, 2))
    vertices, faces, _, _ = marching_cubes(values, 0.0, method="lewiner", allow_degenerate=False)
    # skimage winds its triangles counter-clockwise seen from the side above the level:
    # reversed, they face outwards.
    faces = faces[:, ::-1]
    # Every vertex lies on one lattice edge, FLOOR / (FLOOR + 1) of the edge or more from
    # its ends: whole coordinates across the edge, a fraction along it.
    # Some ambiguous cubes add a vertex inside the cube (several fractions): it is the
    # cube's own, named by the cube.
    fraction = np.abs(vertices - np.rint(vertices)) > 1e-3
    axis = np.argmax(fraction, axis=1)
    inner = fraction.sum(axis=1) > 1
    axis[inner] = CENTRE
    lower = np.rint(vertices).astype(np.int64)
    rows = np.flatnonzero(~inner)
    lower[rows, axis[rows]] = np.floor(vertices[rows, axis[rows]]).astype(np.int64)
    lower[inner] = np.floor(vertices[inner]).astype(np.int64)
    lower_above = values[lower[:, 0], lower[:, 1], lower[:, 2]] > 0
    keys = _edge_keys(lower + start, axis, shape_cubes)
    upper = lower.copy()
    upper[rows, axis[rows]] += 1
    ends = np.stack([shifted[lower[:, 0], lower[:, 1], lower[:, 2]],
                     shifted[upper[:, 0], upper[:, 1], upper[:, 2]]], axis=1)
    # The same for every block that holds the edge, since they see the same samples.
    return (keys * 2 + lower_above)[faces], ends[faces]


# The slot of a vertex inside a cube, after the three edges (axes) from a sample.
CENTRE = 3


def _edge_keys(lower, axis, cubes):
    """A vertex's name: its edge (lower sample and axis) or its cube (lower sample and
    CENTRE)."""
    samples = np.asarray(cubes, np.int64) + 1
    return ((lower[:, 0] * samples[1] + lower[:, 1]) * samples[2] + lower[:, 2]) * 4 + axis


def _edge_ends(keys, cubes):
    samples = np.asarray(cubes, np.int64) + 1
    axis = keys % 4
    flat = keys // 4
    k = flat % samples[2]
    j = (flat // samples[2]) % samples[1]
    i = flat // (samples[2] * samples[1])
    lower = np.stack([i, j, k], axis=1)
    upper = lower.copy()
    edge = np.flatnonzero(axis < CENTRE)
    upper[edge, axis[edge]] += 1
    upper[axis == CENTRE] += 1
    return lower, upper


def _edge_brackets(lattice, keys):
    """The ends a, b of the edges `keys`, their midpoints (the final position of edges to a
    virtual sample: the box's face lies halfway along them, and of Lewiner's inner
    vertices) and the indices of the edges whose crossing is still to be found."""
    lower, upper = _edge_ends(keys, lattice.cubes)
    a = lattice.position(lower)
    b = lattice.position(upper)
    shape = np.asarray(lattice.shape)
    virtual = ((lower == 0) | (upper == 0) | (lower > shape) | (upper > shape)).any(axis=1)
    real = np.flatnonzero(~virtual & (keys % 4 != CENTRE))
    return a, b, 0.5 * (a + b), real


def _place(field, keys, lower_above, level, steps, progress, triangles=None):
    """Vertex positions (float64) of the edges `keys` (`lower_above`: whether the lower
    end is the one above the level): the crossing of w with the level along each edge, by
    bisection; an edge to a virtual sample ends at the box's face, which lies halfway
    along it. `triangles` ((F, 3, 3) float64, a mesh's): after CROSSING_AFTER steps each
    bracket is cut where it passes through a triangle (_cross_triangles)."""
    a, b, positions, real = _edge_brackets(field.lattice, keys)
    for at in range(0, len(real), BISECTION_CHUNK):
        chosen = real[at:at + BISECTION_CHUNK]
        p, q = a[chosen], b[chosen]
        # Orient each edge from its sample above the level to the one below.
        above = lower_above[chosen]
        p, q = np.where(above[:, None], p, q), np.where(above[:, None], q, p)
        going = np.arange(len(chosen))
        for step in range(steps):
            if triangles is not None and step == CROSSING_AFTER:
                p[going], q[going], done = _cross_triangles(field, triangles, p[going], q[going])
                going = going[~done]
            middle = 0.5 * (p[going] + q[going])
            up = (field.at(middle) > level)[:, None]
            p[going] = np.where(up, middle, p[going])
            q[going] = np.where(up, q[going], middle)
        positions[chosen] = _off_the_ends(0.5 * (p + q), a[chosen], b[chosen])
        progress(len(chosen))
    return positions


def _off_the_ends(x, a, b):
    """x kept at least END_MARGIN of the edge [a, b] from either end, so that vertices on
    the edges around one sample never meet (which would leave a triangle of no area)."""
    direction = b - a
    t = np.einsum("ij,ij->i", x - a, direction) / np.einsum("ij,ij->i", direction, direction)
    t = np.clip(t, END_MARGIN, 1.0 - END_MARGIN)
    return a + t[:, None] * direction


def _place_smooth(field, keys, ends, level, steps, progress):
    """Vertex positions of the edges `keys` of a smooth field (a point cloud's), from w -
    level at their ends (`ends`, (V, 2)): linear interpolation, then `steps` steps of
    false position, each evaluating w once per vertex (bisection would need several times
    as many for the same accuracy here)."""
    a, b, positions, real = _edge_brackets(field.lattice, keys)
    for at in range(0, len(real), BISECTION_CHUNK):
        chosen = real[at:at + BISECTION_CHUNK]
        above = ends[chosen, 0] > 0.0
        p = np.where(above[:, None], a[chosen], b[chosen])
        q = np.where(above[:, None], b[chosen], a[chosen])
        fp = np.where(above, ends[chosen, 0], ends[chosen, 1])
        fq = np.where(above, ends[chosen, 1], ends[chosen, 0])
        for _ in range(steps + 1):
            t = np.clip(fp / np.where(fp - fq > 0, fp - fq, 1.0), 0.0, 1.0)
            x = p + t[:, None] * (q - p)
            if _ == steps:
                break
            fx = field.at(x) - level
            up = fx > 0.0
            p = np.where(up[:, None], x, p)
            fp = np.where(up, fx, fp)
            q = np.where(up[:, None], q, x)
            fq = np.where(up, fq, fx)
        positions[chosen] = _off_the_ends(x, a[chosen], b[chosen])
        progress(len(chosen))
    return positions


def _cross_triangles(field, triangles, p, q):
    """Where a mesh's w jumps, the crossing is where the edge meets a triangle: the
    triangle nearest the bracket's middle, when the bracket [p, q] passes through it,
    gives the crossing exactly (p = q there). Brackets that pass through no triangle (the
    level set of a hole, far from the triangles) are left to bisection. Returns (p, q,
    done)."""
    middle = 0.5 * (p + q)
    queries = field.device.to_device(np.ascontiguousarray(middle, np.float32))
    _, _, index = field.engine.closest_point(queries)
    corners = triangles[field.device.to_host(index)]
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    normal = np.cross(b - a, c - a)
    direction = q - p
    along = np.einsum("ij,ij->i", normal, direction)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.einsum("ij,ij->i", normal, a - p) / along
        x = p + t[:, None] * direction
        # Barycentric coordinates of x in the triangle, by the areas it makes with the sides.
        area = np.einsum("ij,ij->i", normal, normal)
        u = np.einsum("ij,ij->i", normal, np.cross(c - b, x - b)) / area
        v = np.einsum("ij,ij->i", normal, np.cross(a - c, x - c)) / area
    inside = (t >= 0.0) & (t <= 1.0) & (u >= 0.0) & (v >= 0.0) & (u + v <= 1.0)
    done = np.isfinite(t) & inside
    p = np.where(done[:, None], x, p)
    q = np.where(done[:, None], x, q)
    return p, q, done


def _flat_faces(vertices, faces, chunk=2**18):
    """Indices of the faces flatter than FLAT, and each one's longest side (0: from its
    first corner to its second, and so on); a chunk of faces at a time, so that a large
    output needs no copies of its own size."""
    found, sides_found = [], []
    for at in range(0, len(faces), chunk):
        corners = vertices[faces[at:at + chunk]]
        sides = np.roll(corners, -1, axis=1) - corners
        lengths = np.einsum("fij,fij->fi", sides, sides)
        doubled_area = np.linalg.norm(np.cross(sides[:, 0], sides[:, 1]), axis=1)
        flat = np.flatnonzero(doubled_area <= FLAT * lengths.max(axis=1))
        found.append(flat + at)
        sides_found.append(np.argmax(lengths[flat], axis=1))
    if not found:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    return np.concatenate(found), np.concatenate(sides_found)


def _flip_flat(vertices, faces, rounds=6):
    """Flat triangles (their placed vertices on one line: three vertices on one face of a
    cube, on a plane crossing it) flipped away: the longest side a-b of a flat triangle
    (a, b, m) is swapped for m-c, c the far corner of the neighbour (b, a, c), which makes
    (a, c, m) and (c, b, m). A flip keeps the mesh closed, manifold and consistently wound;
    it is skipped where m-c is already a side or the new triangles would be flat too."""
    faces = faces.copy()
    count = len(vertices)
    for _ in range(rounds):
        flat, longest = _flat_faces(vertices, faces)
        if len(flat) == 0:
            break
        # Directed sides of every face -> the face.
        tails = faces.reshape(-1)
        heads = np.roll(faces, -1, axis=1).reshape(-1)
        directed = tails * count + heads
        order = np.argsort(directed)
        directed_sorted = directed[order]
        rows = np.arange(len(flat))
        a = faces[flat, longest]
        b = faces[flat, (longest + 1) % 3]
        m = faces[flat, (longest + 2) % 3]
        at = np.searchsorted(directed_sorted, b * count + a)
        at = np.minimum(at, len(directed_sorted) - 1)
        found = directed_sorted[at] == b * count + a
        neighbour_side = order[at]
        neighbour = neighbour_side // 3
        c = faces[neighbour, (neighbour_side % 3 + 2) % 3]
        undirected = np.unique(np.minimum(tails, heads) * count + np.maximum(tails, heads))
        new_side = np.minimum(m, c) * count + np.maximum(m, c)
        position = np.minimum(np.searchsorted(undirected, new_side), len(undirected) - 1)
        exists = undirected[position] == new_side
        usable = found & ~exists & (c != m)
        # One flip per face per round: a neighbour taken once, and not itself flipped.
        usable &= ~np.isin(neighbour, flat)
        _, first = np.unique(np.where(usable, neighbour, -1 - rows), return_index=True)
        once = np.zeros(len(flat), bool)
        once[first] = True
        usable &= once
        _, first = np.unique(np.where(usable, new_side, -1 - rows), return_index=True)
        once = np.zeros(len(flat), bool)
        once[first] = True
        usable &= once
        first_new = np.stack([a, c, m], axis=1)
        second_new = np.stack([c, b, m], axis=1)
        for new in (first_new, second_new):
            corners = vertices[new]
            sides = np.roll(corners, -1, axis=1) - corners
            lengths = np.einsum("fij,fij->fi", sides, sides).max(axis=1)
            usable &= np.linalg.norm(np.cross(sides[:, 0], sides[:, 1]), axis=1) > FLAT * lengths
        if not usable.any():
            break
        faces[flat[usable]] = first_new[usable]
        faces[neighbour[usable]] = second_new[usable]
    return faces


def _centre_vertices(vertices, faces, centre):
    """Moves each vertex inside a cube to the mean of its neighbours, the cube's edge
    vertices, where marching cubes put it before they were bisected."""
    chosen = np.flatnonzero(centre)
    if len(chosen) == 0:
        return
    rows = np.flatnonzero(centre[faces].any(axis=1))
    total = np.zeros((len(vertices), 3))
    count = np.zeros(len(vertices))
    for corner in range(3):
        at = faces[rows, corner]
        for other in (1, 2):
            neighbour = faces[rows, (corner + other) % 3]
            keep = centre[at] & ~centre[neighbour]
            np.add.at(total, at[keep], vertices[neighbour[keep]])
            np.add.at(count, at[keep], 1.0)
    vertices[chosen] = total[chosen] / np.maximum(count[chosen], 1.0)[:, None]


def extract_level_set(engine, device, lower, upper, resolution, *, level=0.5, beta=-1.0,
                      epsilon=-1.0, exact=False, points=False, triangles=None,
                      steps=BISECTION_STEPS,
                      region=None, label="surface", quiet=True, always=False):
    """The level set of the engine's w over the box [lower, upper] at `resolution` cells
    along its longest side: an Extraction (vertices float64, faces int64, wound
    counter-clockwise seen from where w is below the level).

    `points`: the engine holds a point cloud (its field is smooth but not harmonic within
    its regularisation). `triangles`: a mesh's (F, 3, 3) corners, whose crossings with the
    cell edges place the vertices exactly where w jumps. `region`: (start, stop) extended cube indices; only the cubes in
    it are extracted, and they give exactly the triangles a whole run gives there."""
    lattice = make_lattice(lower, upper, resolution)
    field = _Field(engine, device, lattice, beta=beta, epsilon=epsilon, exact=exact)
    cubes = np.asarray(lattice.cubes)
    region = (np.zeros(3, np.int64), cubes) if region is None else (
        np.maximum(np.asarray(region[0], np.int64), 0), np.minimum(np.asarray(region[1], np.int64), cubes))

    notes = []
    blocks, _, _ = _active_blocks(field, region, level, points, epsilon,
                                  lambda size, count: notes.append((size, count)))
    pieces, end_values = [], []
    runs, blocks = _runs(blocks) if len(blocks) else ([], blocks)
    with Progress(len(blocks), len(runs), f"{label}: band", quiet, unit=" blocks",
                  always=always) as bar:
        for run in runs:
            spans = [_span(block, region, cubes) for block in blocks[run]]
            evaluated = field.block(np.min([a for a, _ in spans], axis=0),
                                    np.max([b for _, b in spans], axis=0))
            for block in blocks[run]:
                values, start, shifted = _signs(field, block, region, level,
                                                1.0 if points else JUMP_BIAS, evaluated)
                keys, ends = _block_triangles(values, shifted, start, lattice.cubes)
                if len(keys):
                    pieces.append(keys)
                    if points:
                        end_values.append(ends)
            bar.advance(len(run))
    if not pieces:
        return Extraction(np.zeros((0, 3)), np.zeros((0, 3), np.int64), lattice, len(blocks),
                          field.evaluated)
    face_keys = np.concatenate(pieces)
    edges, first, faces = np.unique(face_keys.reshape(-1), return_index=True, return_inverse=True)
    faces = faces.reshape(-1, 3).astype(np.int64)
    ends = np.concatenate(end_values).reshape(-1, 2)[first] if points else None
    lower_above = (edges % 2).astype(bool)
    edges //= 2
    with Progress(len(edges), -(-len(edges) // BISECTION_CHUNK), f"{label}: vertices", quiet,
                  unit=" vertices", always=always) as bar:
        if points:
            vertices = _place_smooth(field, edges, ends, level, FALSE_POSITION_STEPS,
                                     lambda n: bar.advance(n))
        else:
            vertices = _place(field, edges, lower_above, level, steps, lambda n: bar.advance(n),
                              None if triangles is None else np.asarray(triangles, np.float64))
    _centre_vertices(vertices, faces, edges % 4 == CENTRE)
    faces = _flip_flat(vertices, faces)
    return Extraction(vertices, faces, lattice, len(blocks), field.evaluated)

