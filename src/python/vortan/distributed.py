"""Past one process: many surfaces, or one huge grid, on Dask distributed.

    with local_client(workers=2) as client:                   # or distributed.Client(address)
        results = batch(client, ["meshes/*.obj"], "out", FieldRequest(resolution=(128,)))
        zarr_grid(client, "big.ply", "big.zarr", FieldRequest(resolution=(1024,)))

`batch` runs one task per input and writes `<output_dir>/<input file name>.npz`: the grid
that `vortan grid` writes for it, or training samples. Outputs appear only when complete
(written under a temporary name, then renamed) and finished ones are skipped, so a rerun
resumes; a failing input becomes a "failed" result with its one-line error and the rest go
on. A worker that dies mid-task loses nothing: the scheduler runs the task again
elsewhere (up to its allowed failures).

`zarr_grid` computes a grid slab by slab (whole x planes, one Zarr chunk each) and writes
each slab from the worker that computed it, so no process ever holds more than a slab of
the grid. The surface is read once, by the caller, and sent to the workers; each worker
builds its engine on its first slab and reuses it for the others (a small per-process
cache keyed by the surface's content). That cache was chosen over actors, which pin all
calls to one worker and are not retried when it dies, and over worker plugins, which
would have to be installed and removed around every grid: slab tasks stay ordinary tasks,
balanced and retried by the scheduler.

Inputs and outputs are paths that every worker must reach (one machine, or a shared file
system on a cluster). With `client=None` both run in this process, without Dask: the
reference the cluster reproduces bit for bit.
"""

import collections
import contextlib
import dataclasses
import glob
import math
import os
import pathlib
import threading
import time

from vortan import fields, readers, writers
from vortan.errors import CommandError
from vortan.fields import FieldRequest
from vortan.surface import Surface

__all__ = ["BatchResult", "FieldRequest", "batch", "expand_inputs", "local_client", "zarr_grid",
           "worker_threads"]

SURFACE_SUFFIXES = tuple(dict.fromkeys(readers.MESH_SUFFIXES + readers.POINT_CLOUD_SUFFIXES))
OUTPUT_SUFFIX = ".npz"

# A Zarr slab holds at most this many bytes of values, and a grid has at least this many
# slabs when it has the planes for them (so that two workers share even a small grid).
SLAB_BYTES = 32 * 2**20
SLABS_AT_LEAST = 16


# ---------------------------------------------------------------------------------------
# Cluster


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def worker_threads(workers):
    """Threads each engine of `workers` worker processes on this machine computes with:
    VORTAN_NUM_THREADS when set, else an equal share of the cores, so that the workers
    together use every core without oversubscribing them."""
    given = os.environ.get("VORTAN_NUM_THREADS")
    if given and given.isdigit() and int(given) > 0:
        return int(given)
    return max(1, cores() // workers)


@contextlib.contextmanager
def local_client(workers=None):
    """A Dask client of a local cluster of `workers` processes (default: one per core),
    each running one task at a time with its share of the cores, no dashboard."""
    import logging

    from distributed import Client, LocalCluster

    workers = workers or cores()
    threads = str(worker_threads(workers))
    cluster = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
        silence_logs=logging.ERROR,
        # The engine's native loops read VORTAN_NUM_THREADS; NumPy's libraries read the others.
        env={"VORTAN_NUM_THREADS": threads, "OMP_NUM_THREADS": threads},
    )
    try:
        with Client(cluster) as client:
            yield client
    finally:
        cluster.close()


def _show_progress(futures):
    from distributed import progress

    progress(futures, notebook=False)


# ---------------------------------------------------------------------------------------
# Batches


@dataclasses.dataclass
class BatchResult:
    input: str
    output: str
    status: str  # "written", "skipped" or "failed"
    seconds: float = 0.0
    detail: str = ""  # what was written, or the one-line error


def _is_pattern(text):
    return any(character in text for character in "*?[")


def expand_inputs(items):
    """Surface files named by `items`: files, folders (the surface files directly in them,
    hidden ones left out) and glob patterns ('**' reaches into subfolders), in order, each
    once. Refuses names that match nothing and inputs whose outputs would share a name."""
    found = {}
    for item in map(str, items):
        if _is_pattern(item):
            matches = sorted(path for path in glob.glob(item, recursive=True) if os.path.isfile(path))
            if not matches:
                raise CommandError(f"{item}: no files match")
        elif os.path.isdir(item):
            matches = sorted(
                entry.path for entry in os.scandir(item)
                if entry.is_file() and not entry.name.startswith(".")
                and pathlib.Path(entry.name).suffix.lower() in SURFACE_SUFFIXES
            )
            if not matches:
                raise CommandError(f"{item}: no surface files ({' '.join(SURFACE_SUFFIXES)}) in this folder")
        elif os.path.exists(item):
            matches = [item]
        else:
            raise CommandError(f"{item}: no such file or folder")
        for match in matches:
            found.setdefault(os.path.realpath(match), pathlib.Path(match))
    by_name = {}
    for path in found.values():
        other = by_name.setdefault(path.name, path)
        if other is not path:
            raise CommandError(
                f"{other} and {path} have the same file name, so their outputs would too: "
                "run them in separate batches with separate output folders"
            )
    return list(found.values())


def output_path(output_dir, source):
    return pathlib.Path(output_dir) / (pathlib.Path(source).name + OUTPUT_SUFFIX)


def process_input(source, output, request, samples=None, seed=0, noise=fields.DEFAULT_NOISE, command="",
                  folder=None):
    """One input of a batch, in whatever process runs it: its grid (or `samples` training
    samples) written to `output`. Relative paths are taken from `folder` (the caller's
    working folder, which a worker's may not be; default this process's) and shown as
    given. Returns a BatchResult; never raises for bad input."""
    source, output = pathlib.Path(source), pathlib.Path(output)
    folder = pathlib.Path(folder or os.getcwd())
    source_at, output_at = folder / source, folder / output
    if output_at.exists():
        return BatchResult(str(source), str(output), "skipped", detail="already there")
    from vortan.evaluation import built

    start = time.perf_counter()
    try:
        surface = built(Surface.read(source_at))
        parameters = request.parameters(source, command)
        if samples is not None:
            values = fields.training_samples(surface, request, samples, seed=seed, noise=noise)
            writers.write_samples(output_at, values, parameters)
            detail = f"{samples} samples"
        else:
            grid = fields.surface_grid(surface, request)
            fields.check_grid_fits(grid, request)
            field = fields.grid_field(surface, grid, request, 0, grid.shape[0])
            writers.write_grid(output_at, fields.stored_values(field, request), grid, parameters)
            detail = " x ".join(map(str, grid.shape)) + (" occupancy" if request.occupancy else " grid")
        status = "written"
    except CommandError as error:
        status, detail = "failed", str(error)
    except MemoryError:
        status, detail = "failed", "out of memory"
    except Exception as error:  # a fault of this input's run: reported, the batch goes on
        status, detail = "failed", f"unexpected {type(error).__name__}: {' '.join(str(error).split())}"
    if status == "failed":
        # Messages name the files as the user did.
        detail = detail.replace(str(source_at), str(source)).replace(str(output_at), str(output))
        if not detail.startswith(str(source)):
            detail = f"{source}: {detail}"
    return BatchResult(str(source), str(output), status, time.perf_counter() - start, detail)


def batch(client, inputs, output_dir, request=FieldRequest(), *, samples=None, seed=0,
          noise=fields.DEFAULT_NOISE, command="", progress=False, on_result=None):
    """Runs every input (files, folders, glob patterns) as one task on `client` (None: in
    this process) and returns their BatchResults in input order. `on_result(result)` is
    called as each one completes (without `progress`, which draws Dask's bar instead)."""
    if samples is not None and not (math.isfinite(noise) and noise >= 0):
        raise CommandError(f"the near-surface noise must be a number of at least 0, got {noise:g}")
    sources = expand_inputs(inputs)
    output_dir = pathlib.Path(output_dir)
    try:
        output_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CommandError(f"{output_dir}: cannot make the output folder: {error.strerror}") from None
    outputs = [output_path(output_dir, source) for source in sources]
    results = [None] * len(sources)
    pending = []
    for index, (source, output) in enumerate(zip(sources, outputs)):
        if output.exists():
            results[index] = BatchResult(str(source), str(output), "skipped", detail="already there")
        else:
            pending.append(index)
    arguments = dict(request=request, samples=samples, seed=seed, noise=noise, command=command)
    try:
        if client is None:
            for index in pending:
                results[index] = process_input(sources[index], outputs[index], **arguments)
                if on_result is not None:
                    on_result(results[index])
        else:
            _batch_on_cluster(client, sources, outputs, pending, results, arguments, progress, on_result)
    finally:
        # Writers killed mid-write leave their temporary files; no writer is left now.
        for output in outputs:
            writers.remove_stale_temporaries(output)
    return results


def _batch_on_cluster(client, sources, outputs, pending, results, arguments, progress, on_result):
    from distributed import as_completed, wait

    futures = {
        client.submit(process_input, str(sources[index]), str(outputs[index]), **arguments, folder=os.getcwd(),
                      key=f"vortan-batch-{index}-{os.urandom(4).hex()}", pure=False): index
        for index in pending
    }
    try:
        if progress:
            _show_progress(list(futures))
            wait(list(futures))
            completed = futures
        else:
            completed = as_completed(futures)
        for future in completed:
            index = futures[future]
            try:
                results[index] = future.result()
            except Exception as error:  # the task never finished
                text = " ".join(str(error).split())
                if type(error).__name__ == "KilledWorker":
                    text = f"the workers running it kept dying ({text})"
                else:
                    text = f"the cluster could not run it: {type(error).__name__}: {text}"
                results[index] = BatchResult(str(sources[index]), str(outputs[index]), "failed",
                                             detail=f"{sources[index]}: {text}")
            if on_result is not None and not progress:
                on_result(results[index])
    except BaseException:
        client.cancel(list(futures))
        raise


# ---------------------------------------------------------------------------------------
# Grids into Zarr


_engines = collections.OrderedDict()  # surface key -> Surface with its engine, in this process
_engines_lock = threading.Lock()
# Engines kept per process: the grid being computed, and one more for a caller
# alternating between two surfaces.
ENGINES_KEPT = 2


def _engine_for(key, surface):
    """This process's Surface for the surface `key`, its engine built on first use, then
    reused; returns (surface, whether its engine was built now)."""
    from vortan.evaluation import built

    with _engines_lock:
        if key in _engines:
            _engines.move_to_end(key)
            return _engines[key], False
        _engines[key] = built(surface)
        while len(_engines) > ENGINES_KEPT:
            _engines.popitem(last=False)
        return _engines[key], True


def _zarr_slab(key, surface, store, grid, request, start, stop):
    """Computes and writes one slab on a worker; returns (start, stop, engine built here)."""
    surface, built = _engine_for(key, surface)
    field = fields.grid_field(surface, grid, request, start, stop)
    writers.write_zarr_slab(store, start, fields.stored_values(field, request))
    return start, stop, built


def slab_planes(grid, dtype, planes=None):
    """x planes per slab (and Zarr chunk): `planes`, or as many as keep a slab within
    SLAB_BYTES while the grid still has SLABS_AT_LEAST slabs."""
    nx, ny, nz = grid.shape
    if planes is None:
        planes = min(SLAB_BYTES // max(1, ny * nz * dtype.itemsize), -(-nx // SLABS_AT_LEAST))
    return max(1, min(nx, int(planes)))


@dataclasses.dataclass
class ZarrGridResult:
    grid: object  # vortan.grid.Grid
    slabs: int
    planes: int
    engines_built: int


def zarr_grid(client, source, output, request=FieldRequest(), *, surface=None, command="",
              planes=None, progress=False, notify=lambda text: None):
    """Writes the grid of the surface in `source` as a chunked Zarr array at `output`
    (origin, spacing, shape, bounds and the parameters as attributes), slab by slab on
    `client`'s workers (None: in this process). `surface`: the vortan.Surface already
    read from `source`. Returns a ZarrGridResult."""
    output = writers.check_zarr_writable(output)
    surface = surface or Surface.read(pathlib.Path(source), notify=notify)
    grid = fields.surface_grid(surface, request)
    planes = slab_planes(grid, request.dtype, planes)
    fields.check_grid_fits(grid, request, planes)
    store = writers.ZarrGrid(output, grid, request.dtype, planes, request.parameters(source, command))
    slabs = store.slabs(grid.shape[0])
    try:
        if client is None:
            built = _zarr_in_process(store, grid, request, surface, slabs, progress)
        else:
            built = _zarr_on_cluster(client, store, grid, request, surface, slabs, progress)
        store.finish()
    except BaseException:
        store.discard()
        raise
    return ZarrGridResult(grid, len(slabs), planes, built)


def _zarr_in_process(store, grid, request, surface, slabs, progress):
    from vortan.evaluation import built
    from vortan.progress import Progress

    built(surface)
    plane = grid.shape[1] * grid.shape[2]
    with Progress(grid.count, len(slabs), "grid", not progress) as bar:
        for start, stop in slabs:
            field = fields.grid_field(surface, grid, request, start, stop)
            writers.write_zarr_slab(store.temporary, start, fields.stored_values(field, request))
            bar.advance((stop - start) * plane)
    return 1


def _zarr_on_cluster(client, store, grid, request, surface, slabs, progress):
    from dask.base import tokenize
    from distributed import wait

    key = tokenize(surface.path.name, *surface._inputs)
    [shared] = client.scatter([surface], broadcast=True, hash=False)
    run = os.urandom(4).hex()
    futures = [
        client.submit(_zarr_slab, key, shared, str(store.temporary), grid, request, start, stop,
                      key=f"vortan-slab-{run}-{start}", pure=False)
        for start, stop in slabs
    ]
    try:
        if progress:
            _show_progress(futures)
        wait(futures)
        for future in futures:
            if future.status == "error":
                error = future.exception()
                if isinstance(error, CommandError):
                    raise CommandError(str(error))
                raise error
        return sum(built for _, _, built in client.gather(futures))
    finally:
        client.cancel(futures + [shared])
