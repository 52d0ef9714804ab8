"""Evaluating a surface in fixed-size chunks: the chunk loop of the API and the command.

Each chunk's queries go to the device, through the engine and back into its slice of a
preallocated output, so a run holds the output plus one chunk's working
set whatever the number of queries. A query's result does not depend on the other
queries of its call, so the chunk size never changes the numbers.
"""

from vortan.errors import CommandError
from vortan.progress import Progress

# Chunks are large enough to keep a GPU busy per call and, below that, small enough for
# the progress bar to move some 64 times in a run.
SMALLEST_CHUNK = 2**14
LARGEST_CHUNK = 2**18
# On a GPU one call must fill the device several times over: the traversal hands out
# batches of 32 queries to the warps it holds at once (an A100 holds some 3,900, 124,000
# queries), and only several batches per warp even out near and far queries. 2^20 gives
# such a device about eight; smaller devices more.
GPU_CHUNK = 2**20

# Bytes one query costs while its chunk is in flight: float32 positions on the host and
# the device, float64 index arithmetic while laying out grid positions, the result on the
# device and on the host.
BYTES_PER_CHUNK_QUERY = 12 + 12 + 4 * 8 + 4 + 4


def default_chunk_size(count, gpu=False):
    if gpu:
        return max(1, min(count, GPU_CHUNK))
    return min(LARGEST_CHUNK, max(SMALLEST_CHUNK, count // 64))


def built(surface):
    """The surface with its engine built, build failures as the command's one-line errors."""
    try:
        surface.engine
    except MemoryError:
        raise CommandError(f"{surface.path}: not enough device memory to build the engine") from None
    except (RuntimeError, ValueError) as error:
        raise CommandError(f"{surface.path}: {error}") from None
    return surface


def run_chunks(count, chunk_size, step, *, label="queries", quiet=True, always=False, unit=" queries"):
    """Calls step(start, stop) over [0, count) in chunks of at most `chunk_size`, with a
    progress bar (on a terminal unless `quiet`; anywhere with `always`)."""
    chunks = -(-count // chunk_size)
    with Progress(count, chunks, label, quiet, unit=unit, always=always) as progress:
        for start in range(0, count, chunk_size):
            stop = min(count, start + chunk_size)
            step(start, stop)
            progress.advance(stop - start)


# Cells per slab of a grid evaluated by the engine's grid operation (whole x planes, at
# least one): about 4 MiB of results per call, and a progress step of 1/16 of a 256^3 grid.
SLAB_CELLS = 2**20
# Bytes one cell of a slab costs while it is in flight: the result on the device and on
# the host.
BYTES_PER_SLAB_CELL = 4 + 4


def slab_planes(shape, slab_cells=None):
    """x planes per slab: slab_cells (default SLAB_CELLS) cells' worth, at least one."""
    plane = shape[1] * shape[2]
    return max(1, (slab_cells or SLAB_CELLS) // plane)


def evaluate_grid(surface, grid, output, *, beta, epsilon, start=0, stop=None,
                  slab_cells=None, label="grid", quiet=False, always=False):
    """Fills output ((stop - start) x NY x NZ float32, x slowest) with x planes [start,
    stop) of the grid (default: all) through the engine's grid operation, a slab of whole x
    planes at a time: the output plus one slab in memory. A cell's value does not depend on
    the slabs."""
    try:
        surface._evaluate_grid(grid, output, beta=beta, epsilon=epsilon, start=start, stop=stop,
                               slab_cells=slab_cells, label=label, quiet=quiet, always=always)
    except MemoryError as error:
        raise CommandError(f"{error}: lower --chunk-size") from None
    except ValueError as error:
        raise CommandError(str(error)) from None


def evaluate(surface, positions, count, output, *, exact, beta, epsilon,
             chunk_size=None, label="queries", quiet=False, always=False, sdf=False,
             truncate=float("inf"), closest=None):
    """Fills output[0:count] with the winding numbers at positions(start, stop), one
    chunk of at most `chunk_size` queries at a time (default: default_chunk_size). With
    `sdf`, the signed distances instead (|d| clamped to `truncate`). `closest`, when given,
    is a pair of arrays ((count, 3) float32, (count,) int64) that receives each query's
    closest point and the index of its nearest primitive."""
    method = "brute_force" if exact else "signed_distance" if sdf else "compute"
    try:
        surface._evaluate_host(positions, count, output, method=method, beta=beta, epsilon=epsilon,
                               truncate=truncate, chunk_size=chunk_size, label=label, quiet=quiet,
                               always=always, closest=closest)
    except MemoryError as error:
        raise CommandError(f"{error}: lower --chunk-size") from None
