"""Building an engine from a surface and evaluating it in fixed-size chunks.

Each chunk's queries go to the device, through `compute` (or `brute_force`) and back into
its slice of a preallocated output, so a run holds the output plus one chunk's working
set whatever the number of queries. A query's result does not depend on the other
queries of its call, so the chunk size never changes the numbers.
"""

import numpy as np

from vortan.errors import CommandError
from vortan.progress import Progress
from vortan.readers import Mesh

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


def build_engine(surface, scaled_normals, device):
    """A VortanEngine over a Mesh, or over a point cloud with its scaled normals."""
    import vortan_module

    try:
        if isinstance(surface, Mesh):
            return vortan_module.VortanEngine(
                device.to_device(surface.vertices), device.to_device(surface.faces)
            )
        return vortan_module.VortanEngine(
            device.to_device(surface.points), device.to_device(scaled_normals)
        )
    except MemoryError:
        raise CommandError(f"{surface.path}: not enough device memory to build the engine") from None
    except RuntimeError as error:
        raise CommandError(f"{surface.path}: {error}") from None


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


def evaluate_grid(engine, device, grid, output, *, beta, epsilon, start=0, stop=None,
                  slab_cells=None, label="grid", quiet=False):
    """Fills output ((stop - start) x NY x NZ float32, x slowest) with x planes [start,
    stop) of the grid (default: all) through the engine's grid operation, a slab of whole x
    planes at a time: the output plus one slab in memory. A cell's value does not depend on
    the slabs."""
    nx, ny, nz = grid.shape
    stop = nx if stop is None else stop
    planes = slab_planes(grid.shape, slab_cells)
    origin = tuple(float(v) for v in grid.origin)
    spacing = tuple(float(v) for v in grid.spacing)
    slabs = -(-(stop - start) // planes)
    with Progress((stop - start) * ny * nz, slabs, label, quiet, unit=" cells") as progress:
        for first in range(start, stop, planes):
            count = min(planes, stop - first)
            try:
                result = engine.grid(origin, spacing, grid.shape, beta=beta, epsilon=epsilon,
                                     block_start=(first, 0, 0), block_shape=(count, ny, nz))
            except MemoryError:
                raise CommandError(
                    f"not enough device memory for a slab of {count * ny * nz} cells: lower --chunk-size"
                ) from None
            except ValueError as error:
                raise CommandError(str(error)) from None
            at = (first - start) * ny * nz
            output[at:at + count * ny * nz] = device.to_host(result).reshape(-1)
            progress.advance(count * ny * nz)


def evaluate(engine, device, positions, count, output, *, exact, beta, epsilon,
             chunk_size=None, label="queries", quiet=False, sdf=False, truncate=float("inf"),
             closest=None):
    """Fills output[0:count] with the winding numbers at positions(start, stop), one
    chunk of at most `chunk_size` queries at a time (default: default_chunk_size). With
    `sdf`, the signed distances instead (|d| clamped to `truncate`). `closest`, when given,
    is a pair of arrays ((count, 3) float32, (count,) int64) that receives each query's
    closest point and the index of its nearest primitive."""
    chunk_size = chunk_size or default_chunk_size(count, device.gpu)
    chunks = -(-count // chunk_size)
    with Progress(count, chunks, label, quiet) as progress:
        for start in range(0, count, chunk_size):
            stop = min(count, start + chunk_size)
            queries = device.to_device(np.ascontiguousarray(positions(start, stop), np.float32))
            try:
                if exact:
                    result = engine.brute_force(queries, epsilon=epsilon)
                elif sdf:
                    result = engine.signed_distance(queries, beta=beta, epsilon=epsilon,
                                                    truncate=truncate)
                else:
                    result = engine.compute(queries, beta=beta, epsilon=epsilon)
                if closest is not None:
                    _, point, index = engine.closest_point(queries)
            except MemoryError:
                raise CommandError(
                    f"not enough device memory for a chunk of {stop - start} queries: lower --chunk-size"
                ) from None
            output[start:stop] = device.to_host(result)
            if closest is not None:
                closest[0][start:stop] = device.to_host(point)
                closest[1][start:stop] = device.to_host(index)
            progress.advance(stop - start)
