"""Distances beyond one machine: tiles on a Dask cluster, matrices in zarr.

    import tesselkit, tesselkit.dask
    from distributed import Client
    client = Client("scheduler:8786")          # or Client(LocalCluster(...))
    ts = tesselkit.read("run1.t", "run2.t", burnin=0.25, lengths=False)
    d = tesselkit.dask.distance_array(ts)      # lazy n x n dask array
    tesselkit.dask.to_zarr(ts, "rf.zarr")      # every tile into a zarr store
    idx, dist = tesselkit.dask.nearest(ts, 10) # no matrix at all

The matrix is cut into tiles of `chunks` x `chunks` trees (tesselkit._tiles);
each tile is one block call of the tree set, so its cells are the full
matrix's cells. Of a square only the tiles on and above the diagonal are
computed; the ones below are their transposes. The tree set is scattered to
every worker once (broadcast) and each task refers to it, so it never
travels with a task. Without a distributed client (none given, none
current) everything runs in this process, tile after tile.
"""

from __future__ import annotations

import contextlib
import os
import uuid

import numpy as np

from . import _reduce, _store
from ._metrics import UINT16_MAX_LEAVES, checked_dtype
from ._store import StoreMismatch, TileCounts
from ._tiles import DEFAULT_CHUNK, Grid, Tile, buffer, compute, tile_view
from ._treeset import check_sets

__all__ = [
    "cluster",
    "distance_array",
    "to_zarr",
    "nearest",
    "mean_distance",
    "histogram",
    "TileCounts",
    "StoreMismatch",
]


@contextlib.contextmanager
def cluster(scheduler: str | None = None, workers: int | None = None):
    """A distributed client for the functions here, closed on exit.

    With `scheduler` (an address such as "tcp://host:8786") it joins that
    cluster; its workers are best started one per machine with one thread
    (`dask worker ADDRESS --nworkers 1 --nthreads 1`), since a tile call
    uses every CPU it may. Otherwise it starts a LocalCluster of `workers`
    worker processes on this machine (default: one per CPU this process may
    use), one thread each, every worker on its own share of the CPUs: tile
    calls of two workers on the same CPUs slow each other down. The client
    is not made the default one: pass it as `client=`.
    """
    from distributed import Client, LocalCluster

    if scheduler is not None:
        if workers is not None:
            raise ValueError("give a scheduler address or a number of workers, not both")
        with Client(scheduler, set_as_default=False) as client:
            yield client
        return
    if workers is None:
        workers = len(os.sched_getaffinity(0))
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive int, got {workers!r}")
    # The dashboard on a free port: a fixed one would clash with any other
    # cluster of this machine.
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        with Client(local, set_as_default=False) as client:
            # Registered plugins also set up workers that start later, such
            # as one restarted after its process died.
            client.register_plugin(_cpu_share_plugin(workers))
            yield client


def _share_cpus(name, workers: int) -> list[int]:
    """Moves every thread of this worker process to its share of the CPUs:
    the k-th of each `workers` of them, for worker `name` k. The engine's
    threads, started later, inherit it."""
    cpus = sorted(os.sched_getaffinity(0))
    k = int(name) % workers
    mine = set(cpus[k::workers]) or {cpus[k % len(cpus)]}
    for thread in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(thread), mine)
    return sorted(mine)


def _cpu_share_plugin(workers: int):
    from distributed import WorkerPlugin

    class CpuShare(WorkerPlugin):
        name = "tesselkit-cpu-share"

        def setup(self, worker):
            _share_cpus(worker.name, workers)

    return CpuShare()


def distance_array(
    trees,
    metric: str = "rf",
    chunks: int = DEFAULT_CHUNK,
    normalize: bool = False,
    *,
    other=None,
    dtype=None,
    client=None,
    params: dict | None = None,
):
    """The distance matrix as a lazy dask array, one task per tile.

    n x n for the trees of one set, or n x m against `other` (a reference
    set). Blocks are `chunks` trees square; of a square, each block above
    the diagonal is computed once and the one below is its transpose. With
    a distributed client (given, or the current one) the tree set is
    scattered to every worker now; otherwise it travels in the graph once.
    `params`: the metric's parameters (tesselkit.METRICS).
    """
    import dask.array as da
    from dask import delayed

    check_sets(trees, other)
    measure = _computed_as(_reduce.check_request(trees, metric, other, normalize, params), dtype, trees)
    cells = measure.dtype
    grid = Grid.of(trees, other, chunks)
    shared, shared_other = _share(trees, other, _client(client), lazy=True)
    token = uuid.uuid4().hex
    blocks = [[None] * grid.col_blocks for _ in range(grid.row_blocks)]
    for tile in grid.tiles():
        task = delayed(_tile_task, pure=True)(
            shared,
            shared_other,
            measure,
            tile,
            dask_key_name=(f"tesselkit-tile-{token}", tile.bi, tile.bj),
        )
        block = da.from_delayed(task, tile.shape, cells)
        blocks[tile.bi][tile.bj] = block
        if tile.kind == "block":
            blocks[tile.bj][tile.bi] = block.T
    return da.block(blocks)


def to_zarr(
    trees,
    path,
    metric: str = "rf",
    chunks: int = DEFAULT_CHUNK,
    client=None,
    resume: bool = False,
    *,
    normalize: bool = False,
    other=None,
    dtype=None,
    burnin=None,
    progress=None,
    params: dict | None = None,
) -> TileCounts:
    """Computes the distance matrix into a zarr store at `path`, tile by
    tile, and returns how many tiles this run computed.

    The store is a group with the array `matrix` (n x n, or n x m against
    `other`; chunked like the tiles, compressed; RF in uint16 cells up to
    32,767 taxa unless `dtype` says otherwise) and attributes `names`,
    `leaf_names`, `metric`, `rooted`, `burnin` and `thin` (from the set's
    provenance, unless `burnin` is given), `provenance`, `version` and
    `complete`. A store already at `path` is
    replaced if it is a tesselkit store; anything else there is refused.

    resume=True keeps the tiles an interrupted run stored completely and
    computes the rest; the store must have been made from the same trees,
    metric, dtype and chunks (StoreMismatch otherwise). With no store at
    `path` it starts one. progress: a callable(done_tiles, total_tiles),
    called on this thread as tiles finish. With a distributed client (given,
    or the current one) tiles run on its workers, else in this process.
    """
    check_sets(trees, other)
    measure = _reduce.check_request(trees, metric, other, normalize, params)
    _reduce.check_progress(progress)
    if dtype is None and np.dtype(np.uint16) in measure.metric.dtypes and not measure.normalize \
            and len(trees.leaf_names) <= UINT16_MAX_LEAVES:
        # Every distance fits, and half the bytes halve the work of
        # transposing, compressing and writing every tile.
        dtype = np.uint16
    measure = _computed_as(measure, dtype, trees)
    cells = measure.dtype
    grid = Grid.of(trees, other, chunks)
    path = _store.location(path)
    attrs = _store.describe(trees, other, measure, grid.chunk, burnin)
    group = _store.open_to_resume(path, attrs) if resume else None
    if group is None:
        group = _store.create(path, attrs, grid, cells)
        stored = np.zeros((grid.row_blocks, grid.col_blocks), bool)
    else:
        stored = _store.stored_tiles(group, grid)
    tiles = grid.tiles()
    pending = [tile for tile in tiles if not stored[tile.bi, tile.bj]]
    counts = TileCounts(len(tiles), len(pending), len(tiles) - len(pending))
    report = _Report(progress, counts.skipped, counts.total)
    client = _client(client)
    if client is None:
        buf = buffer(grid, cells)
        for tile in pending:
            tile_cells = compute(trees, other, measure, tile, tile_view(buf, tile))
            _store.write_tile(path, tile, tile_cells)
            report.one()
    else:
        shared, shared_other = _share(trees, other, client)
        token = uuid.uuid4().hex
        futures = [
            client.submit(
                _store.compute_and_write,
                shared,
                shared_other,
                measure,
                path,
                tile,
                key=f"tesselkit-store-{token}-{tile.bi}-{tile.bj}",
                pure=False,
                retries=1,
            )
            for tile in pending
        ]
        _wait(client, futures, lambda future, result: report.one())
    _store.finish(group)
    return counts


def nearest(
    trees,
    k: int,
    metric: str = "rf",
    other=None,
    *,
    normalize: bool = False,
    chunks: int = DEFAULT_CHUNK,
    client=None,
    progress=None,
    params: dict | None = None,
):
    """TreeSet.nearest with the tiles on a Dask cluster: (indices,
    distances), n x k, equal to the in-process result. Each tile's task
    returns the k nearest within the tile; they are merged here."""
    check_sets(trees, other)
    measure = _reduce.check_request(trees, metric, other, normalize, params)
    k = _reduce.check_k(k, len(trees), other)
    _reduce.check_progress(progress)
    client = _client(client)
    if client is None:
        return _reduce.nearest(trees, k, metric, other, normalize=normalize, chunks=chunks, progress=progress,
                               params=params)
    dist, index = _reduce.empty_lists(len(trees), k, measure.dtype)

    def merge(tile: Tile, part) -> None:
        row_dist, row_index, col_dist, col_index = part
        _core_merge(dist[tile.r0 : tile.r1], index[tile.r0 : tile.r1], row_dist, row_index)
        if col_dist is not None:
            _core_merge(dist[tile.c0 : tile.c1], index[tile.c0 : tile.c1], col_dist, col_index)

    _run_tiles(client, trees, other, measure, chunks, ("nearest", k), merge, progress)
    return index, dist


def mean_distance(
    trees,
    metric: str = "rf",
    other=None,
    *,
    normalize: bool = False,
    chunks: int = DEFAULT_CHUNK,
    client=None,
    progress=None,
    params: dict | None = None,
):
    """TreeSet.mean_distance with the tiles on a Dask cluster, to the bit:
    the per-tile sums are added in the grid's tile order whatever order
    they arrive in."""
    check_sets(trees, other)
    measure = _reduce.check_request(trees, metric, other, normalize, params)
    _reduce.check_progress(progress)
    client = _client(client)
    if client is None:
        return _reduce.mean_distance(trees, metric, other, normalize=normalize, chunks=chunks, progress=progress,
                                     params=params)
    others = len(trees) - 1 if other is None else len(other)
    if others < 1:
        raise ValueError("the mean distance to the other trees needs at least two trees")
    grid = Grid.of(trees, other, chunks)
    total = np.zeros(len(trees), _reduce.sum_dtype(measure.dtype))
    adder = _OrderedSums(grid, total)
    _run_tiles(client, trees, other, measure, chunks, ("sums", None), adder.add, progress)
    return total / others


def histogram(
    trees,
    metric: str = "rf",
    bins=None,
    *,
    range=None,
    other=None,
    normalize: bool = False,
    chunks: int = DEFAULT_CHUNK,
    client=None,
    progress=None,
    params: dict | None = None,
):
    """TreeSet.histogram with the tiles on a Dask cluster."""
    check_sets(trees, other)
    measure = _reduce.check_request(trees, metric, other, normalize, params)
    _reduce.check_progress(progress)
    client = _client(client)
    if client is None:
        return _reduce.histogram(
            trees, metric, bins, range=range, other=other, normalize=normalize, chunks=chunks, progress=progress,
            params=params,
        )
    edges, count = _reduce.histogram_plan(trees, measure, bins, range)
    measure = measure.computed_as(_reduce.tile_dtype(measure))
    counts = np.zeros(count, np.int64)

    def add(tile: Tile, part) -> None:
        counts[...] += part

    _run_tiles(client, trees, other, measure, chunks, ("counts", (edges, count)), add, progress)
    return _reduce.histogram_result(counts, edges, bins, range)


# ---- the cluster's side ----------------------------------------------------------


def _tile_task(trees, other, measure, tile: Tile) -> np.ndarray:
    return compute(trees, other, measure, tile, np.empty(tile.shape, measure.dtype))


def _reduce_task(trees, other, measure, tile: Tile, what: str, param):
    cells = compute(trees, other, measure, tile, np.empty(tile.shape, measure.dtype))
    if what == "nearest":
        return _reduce.nearest_lists(cells, tile, param)
    if what == "sums":
        return _reduce.tile_sums(cells, tile)
    edges, count = param
    return _reduce.tile_counts(cells, tile, edges, count)


# ---- this side -----------------------------------------------------------------


def _client(client):
    """The client given, else the current distributed client, else None."""
    if client is not None:
        return client
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _share(trees, other, client, lazy: bool = False):
    """What tasks take as the tree sets: futures of copies broadcast to every
    worker, or (no client) the sets themselves, as one graph key each when
    they go into a lazy graph."""
    sets = [trees] if other is None else [trees, other]
    if client is not None:
        shared = [client.scatter(s, broadcast=True, hash=False) for s in sets]
    elif lazy:
        from dask import delayed

        shared = [delayed(s, name=f"tesselkit-trees-{uuid.uuid4().hex}") for s in sets]
    else:
        shared = sets
    return shared[0], (shared[1] if other is not None else None)


def _computed_as(measure, dtype, trees):
    """The measure computed in `dtype`, checked as the tree set checks an
    `out` array."""
    return measure.computed_as(checked_dtype(measure.metric, measure.normalize, dtype, None, len(trees.leaf_names)))


def _core_merge(into_dist, into_index, from_dist, from_index) -> None:
    from . import _core

    _core.nearest_merge(into_dist, into_index, from_dist, from_index)


class _Report:
    """Calls progress(done, total) as units finish."""

    def __init__(self, progress, done: int, total: int):
        self.progress, self.done, self.total = progress, done, total
        if progress is not None:
            progress(done, total)

    def one(self, units: int = 1) -> None:
        self.done += units
        if self.progress is not None:
            self.progress(self.done, self.total)


def _wait(client, futures, each) -> None:
    """Calls each(future, result) as futures finish, raising the first task
    error. On any way out but success (an error, Ctrl-C) the rest are
    cancelled."""
    from distributed import as_completed

    try:
        for future in as_completed(futures, loop=client.loop):
            each(future, future.result())
            future.release()
    except BaseException:
        client.cancel(futures)
        raise


def _run_tiles(client, trees, other, measure, chunks, job, fold, progress) -> None:
    """Runs a reduction's task for every tile of the grid and folds each
    result in here, as it arrives: fold(tile, result)."""
    grid = Grid.of(trees, other, chunks)
    shared, shared_other = _share(trees, other, client)
    what, param = job
    token = uuid.uuid4().hex
    tiles = {}
    futures = []
    for tile in grid.tiles():
        future = client.submit(
            _reduce_task,
            shared,
            shared_other,
            measure,
            tile,
            what,
            param,
            key=f"tesselkit-{what}-{token}-{tile.bi}-{tile.bj}",
            pure=False,
            retries=1,
        )
        tiles[future.key] = tile
        futures.append(future)
    report = _Report(progress, 0, grid.pairs)

    def each(future, result) -> None:
        tile = tiles[future.key]
        fold(tile, result)
        report.one(tile.pairs)

    _wait(client, futures, each)


class _OrderedSums:
    """Adds per-tile sums into per-tree totals in the grid's tile order, as
    the in-process loop does, whatever order tiles finish in: a float total
    then has the same bits. A part that comes early waits for those before
    it in its block."""

    def __init__(self, grid: Grid, total: np.ndarray):
        self.total = total
        self.chunk = grid.chunk
        # Per block of trees: the (tile, side) parts it takes, in order.
        self.order: dict[int, list] = {}
        for tile in grid.tiles():
            self.order.setdefault(tile.bi, []).append((tile.bi, tile.bj, "rows"))
            if tile.kind == "block":
                self.order.setdefault(tile.bj, []).append((tile.bi, tile.bj, "cols"))
        self.next = {block: 0 for block in self.order}
        self.waiting: dict[tuple, np.ndarray] = {}

    def add(self, tile: Tile, part) -> None:
        rows, cols = part
        self.waiting[(tile.bi, tile.bj, "rows")] = rows
        if cols is not None:
            self.waiting[(tile.bi, tile.bj, "cols")] = cols
        self._advance(tile.bi)
        if cols is not None:
            self._advance(tile.bj)

    def _advance(self, block: int) -> None:
        order = self.order.get(block, [])
        span = slice(block * self.chunk, block * self.chunk + self.chunk)
        while self.next[block] < len(order) and order[self.next[block]] in self.waiting:
            self.total[span] += self.waiting.pop(order[self.next[block]])
            self.next[block] += 1
