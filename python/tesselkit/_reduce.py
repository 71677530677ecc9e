"""Answers about all pairs without the matrix: nearest trees, mean
distances and histograms, computed tile by tile in one process.

Memory is the tree set, one tile of distances and the per-tree results:
each tile is folded into per-tree state by the native kernels and its
buffer reused for the next. The same per-tile steps run on a Dask cluster
(tesselkit.dask), where partial results are merged in the grid's tile
order, so both give the same numbers for the same `chunks`.
"""

from __future__ import annotations

import operator

import numpy as np

from . import _core
from ._leaves import check_comparable
from ._metrics import Measure
from ._tiles import DEFAULT_CHUNK, Grid, Tile, buffer, compute, tile_view

_EMPTY_INDEX = np.iinfo(np.int64).max


# ---- arguments --------------------------------------------------------------


def check_request(trees, metric, other, normalize, params=None) -> Measure:
    """The measure asked for, or the error computing it would raise, for
    tree sets (whose type the callers check: `tesselkit._treeset.check_sets`)."""
    if other is not None:
        check_comparable(trees, other)
    measure = Measure.of(metric, normalize, params)
    trees._trees.check(measure.name, None if other is None else other._trees, measure.normalize, params or None)
    return measure


def check_progress(progress):
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable(done, total), not {type(progress).__name__}")
    return progress


def check_k(k, n: int, other) -> int:
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"k must be an int, not {type(k).__name__}")
    k = operator.index(k)
    most = n - 1 if other is None else len(other)
    if not 1 <= k <= most:
        whom = f"{n - 1} other trees" if other is None else f"{most} trees in other"
        raise ValueError(f"k must be between 1 and the {whom}, got {k}")
    return k


# ---- per-tile steps, shared with the Dask tasks -------------------------------


def empty_lists(trees: int, k: int, dtype: np.dtype) -> tuple[np.ndarray, np.ndarray]:
    dist = np.full((trees, k), np.nan if dtype.kind == "f" else np.iinfo(dtype).max, dtype)
    index = np.full((trees, k), _EMPTY_INDEX, np.int64)
    return dist, index


def sum_dtype(cells: np.dtype) -> np.dtype:
    return np.dtype(np.int64 if cells.kind == "u" else np.float64)


def nearest_lists(cells: np.ndarray, tile: Tile, k: int):
    """A tile's own nearest lists: (row_dist, row_index, col_dist,
    col_index), the column lists None unless the tile is a block. For a
    diagonal tile the row lists hold both sides."""
    row_dist, row_index = empty_lists(tile.shape[0], k, cells.dtype)
    col_dist = col_index = None
    if tile.kind == "block":
        col_dist, col_index = empty_lists(tile.shape[1], k, cells.dtype)
    elif tile.kind == "diagonal":
        col_dist, col_index = row_dist, row_index
    _core.nearest_offer(cells, tile.kind, tile.r0, tile.c0, row_dist, row_index, col_dist, col_index)
    if tile.kind != "block":
        col_dist = col_index = None
    return row_dist, row_index, col_dist, col_index


def tile_sums(cells: np.ndarray, tile: Tile):
    """A tile's row sums and, for a block, its column sums (else None)."""
    kind = sum_dtype(cells.dtype)
    rows = np.empty(tile.shape[0], kind)
    cols = np.empty(tile.shape[1], kind) if tile.kind == "block" else None
    _core.tile_sums(cells, tile.kind, rows, cols)
    return rows, cols


def value_bins(leaves: int) -> int:
    # Largest RF between two trees on L leaves is below 2L.
    return 2 * max(leaves, 1)


def tile_counts(cells: np.ndarray, tile: Tile, edges: np.ndarray | None, bins: int) -> np.ndarray:
    counts = np.zeros(bins, np.int64)
    if edges is None:
        _core.count_values(cells, tile.kind, counts)
    else:
        _core.count_bins(cells, tile.kind, edges, counts)
    return counts


# ---- in process ----------------------------------------------------------------


def _tiles(trees, other, measure: Measure, chunks, progress):
    """Each tile of the grid in order, computed into one reused buffer."""
    grid = Grid.of(trees, other, chunks)
    buf = buffer(grid, measure.dtype)
    done = 0
    if progress is not None:
        progress(0, grid.pairs)
    for tile in grid.tiles():
        yield tile, compute(trees, other, measure, tile, tile_view(buf, tile))
        done += tile.pairs
        if progress is not None:
            progress(done, grid.pairs)


def nearest(trees, k, metric="rf", other=None, *, normalize=False, chunks=DEFAULT_CHUNK, progress=None,
            params=None):
    measure = check_request(trees, metric, other, normalize, params)
    k = check_k(k, len(trees), other)
    check_progress(progress)
    dist, index = empty_lists(len(trees), k, measure.dtype)
    for tile, cells in _tiles(trees, other, measure, chunks, progress):
        rows = slice(tile.r0, tile.r1)
        if tile.kind == "block":
            cols = slice(tile.c0, tile.c1)
            col_dist, col_index = dist[cols], index[cols]
        elif tile.kind == "diagonal":
            col_dist, col_index = dist[rows], index[rows]
        else:
            col_dist = col_index = None
        _core.nearest_offer(cells, tile.kind, tile.r0, tile.c0, dist[rows], index[rows], col_dist, col_index)
    return index, dist


def mean_distance(trees, metric="rf", other=None, *, normalize=False, chunks=DEFAULT_CHUNK, progress=None,
                  params=None):
    measure = check_request(trees, metric, other, normalize, params)
    check_progress(progress)
    others = len(trees) - 1 if other is None else len(other)
    if others < 1:
        raise ValueError("the mean distance to the other trees needs at least two trees")
    total = np.zeros(len(trees), sum_dtype(measure.dtype))
    for tile, cells in _tiles(trees, other, measure, chunks, progress):
        rows, cols = tile_sums(cells, tile)
        total[tile.r0 : tile.r1] += rows
        if cols is not None:
            total[tile.c0 : tile.c1] += cols
    return total / others


def counts_values(measure: Measure) -> bool:
    """Whether a histogram counts each distance value apart: uint32 counts,
    which stay below twice the number of taxa."""
    return measure.dtype == np.uint32


def tile_dtype(measure: Measure) -> np.dtype:
    """The cells a histogram's tiles are computed in: the measure's own, or
    float64 for binning counts of other kinds."""
    if counts_values(measure) or measure.dtype.kind == "f":
        return measure.dtype
    return np.dtype(np.float64)


def histogram_plan(trees, measure: Measure, bins, range):
    """(edges for the kernel or None for counts per value, bins to count)."""
    if counts_values(measure):
        return None, value_bins(len(trees.leaf_names))
    if bins is None:
        bins = 10
    if isinstance(bins, (int, np.integer)) and not isinstance(bins, bool):
        if bins < 1:
            raise ValueError(f"bins must be at least 1, got {bins}")
        if range is None:
            if not measure.normalize:
                raise ValueError(
                    f"a histogram of {measure.metric.label} distances needs range=(low, high) or bin edges: "
                    "the distances are not kept, so their range is not known before counting"
                )
            range = (0.0, 1.0)
        edges = np.histogram_bin_edges(np.empty(0), bins=int(bins), range=range)
    else:
        if range is not None:
            raise ValueError("range is for a number of bins, not for bin edges")
        edges = np.asarray(bins, dtype=np.float64)
    if edges.ndim != 1 or len(edges) < 2 or not np.all(np.isfinite(edges)) or not np.all(np.diff(edges) > 0):
        raise ValueError("bin edges must be at least two finite, increasing numbers")
    return np.ascontiguousarray(edges, dtype=np.float64), len(edges) - 1


def histogram_result(counts: np.ndarray, edges: np.ndarray | None, bins, range):
    """The counts and edges a caller gets back: per distance value for RF
    (up to the largest distance seen), or the bins of a float metric; RF
    with `bins` is binned as numpy would bin the distances themselves."""
    if edges is not None:
        return counts, edges
    values = np.flatnonzero(counts)
    if bins is None and range is None:
        top = int(values[-1]) + 1 if len(values) else 1
        return counts[:top].copy(), np.arange(top + 1, dtype=np.int64)
    if range is None and len(values) == 0:
        range = (0, 1)
    hist, out_edges = np.histogram(values, bins=10 if bins is None else bins, range=range, weights=counts[values])
    return hist.astype(np.int64), out_edges


def histogram(trees, metric="rf", bins=None, *, range=None, other=None, normalize=False, chunks=DEFAULT_CHUNK,
              progress=None, params=None):
    measure = check_request(trees, metric, other, normalize, params)
    check_progress(progress)
    edges, count = histogram_plan(trees, measure, bins, range)
    counts = np.zeros(count, np.int64)
    for tile, cells in _tiles(trees, other, measure.computed_as(tile_dtype(measure)), chunks, progress):
        if edges is None:
            _core.count_values(cells, tile.kind, counts)
        else:
            _core.count_bins(cells, tile.kind, edges, counts)
    return histogram_result(counts, edges, bins, range)
