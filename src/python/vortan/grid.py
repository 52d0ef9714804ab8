"""A regular grid of query points at the centres of the cells of a box.

Sample (i, j, k) sits at origin + (i, j, k) * spacing, where origin is the centre of the
first cell; the field is stored with shape (NX, NY, NZ), x the slowest axis. Positions
are produced a range of flat indices at a time, so a large grid never holds all its
points at once.
"""

import dataclasses
import math
import os

import numpy as np

from vortan.errors import CommandError


@dataclasses.dataclass(frozen=True)
class Grid:
    lower: np.ndarray  # (3,) float64, the box's minimum corner
    upper: np.ndarray  # (3,) float64, the box's maximum corner
    shape: tuple  # (NX, NY, NZ)

    @property
    def spacing(self):
        return (self.upper - self.lower) / np.asarray(self.shape, dtype=np.float64)

    @property
    def origin(self):
        """The centre of cell (0, 0, 0)."""
        return self.lower + 0.5 * self.spacing

    @property
    def count(self):
        return math.prod(self.shape)

    def axis(self, dimension):
        """Sample coordinates along one axis (float64)."""
        return self.origin[dimension] + np.arange(self.shape[dimension]) * self.spacing[dimension]

    def positions(self, start, stop):
        """(stop - start, 3) float32 positions of the samples with flat indices
        [start, stop) in C order, as the engine's grid operation places them: the float32
        origin plus the index times the float32 spacing, rounded once. A position depends
        on its index only, not on the range."""
        index = np.unravel_index(np.arange(start, stop, dtype=np.int64), self.shape)
        origin = self.origin.astype(np.float32).astype(np.float64)
        spacing = self.spacing.astype(np.float32).astype(np.float64)
        columns = [origin[d] + index[d] * spacing[d] for d in range(3)]
        return np.stack(columns, axis=1).astype(np.float32)


def padded_bounds(lower, upper, padding):
    """The box around [lower, upper] grown on every side by `padding` times its largest
    side."""
    lower = np.asarray(lower, dtype=np.float64)
    upper = np.asarray(upper, dtype=np.float64)
    largest = float((upper - lower).max())
    if largest <= 0.0:
        raise CommandError("the surface has no extent (all its points coincide): give --bounds")
    margin = padding * largest
    return lower - margin, upper + margin


def make_grid(lower, upper, resolution=None, spacing=None):
    """A grid over [lower, upper]: `resolution` is one count for every axis or three; with
    `spacing`, cells of that side from the minimum corner, as many as cover the box (the
    box grows to a whole number of cells)."""
    lower = np.asarray(lower, dtype=np.float64)
    upper = np.asarray(upper, dtype=np.float64)
    if not (np.isfinite(lower).all() and np.isfinite(upper).all()) or (upper <= lower).any():
        raise CommandError(
            "bounds must be finite with each maximum above its minimum, got "
            f"({', '.join(f'{v:g}' for v in lower)}) to ({', '.join(f'{v:g}' for v in upper)})"
        )
    if spacing is not None:
        if not (math.isfinite(spacing) and spacing > 0):
            raise CommandError(f"--spacing must be a positive number, got {spacing:g}")
        cells = np.ceil((upper - lower) / spacing - 1e-9)
        if (cells > 2**40).any():
            raise CommandError(f"--spacing {spacing:g} makes over 2^40 cells along an axis")
        shape = tuple(max(1, int(n)) for n in cells)
        upper = lower + np.asarray(shape, dtype=np.float64) * spacing
    else:
        counts = list(resolution)
        if len(counts) == 1:
            counts *= 3
        if len(counts) != 3:
            raise CommandError(f"--resolution takes one count or three (NX NY NZ), got {len(counts)}")
        if min(counts) < 1:
            raise CommandError(f"--resolution counts must be at least 1, got {' '.join(map(str, counts))}")
        shape = tuple(int(n) for n in counts)
    return Grid(lower, upper, shape)


def available_memory():
    """Bytes of memory this process can still use without swapping (the kernel's
    MemAvailable; all physical memory where that is not reported)."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def _size(count):
    for unit, scale in (("PiB", 2**50), ("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count} bytes"


def check_fits(grid, bytes_per_sample, working_set):
    """Refuses a grid whose output (plus the fixed working set of the chunks) would not fit
    in the memory available now."""
    needed = grid.count * bytes_per_sample
    available = available_memory()
    if needed + working_set > available:
        nx, ny, nz = grid.shape
        raise CommandError(
            f"a {nx} x {ny} x {nz} grid needs {_size(needed)} for its output, but only "
            f"{_size(available)} of memory is available: lower --resolution or raise --spacing"
        )
