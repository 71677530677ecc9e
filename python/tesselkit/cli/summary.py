"""`tesselmark summary`: how far each tree lies from the others, and how
the distances of all pairs spread, without the matrix.

Two passes over the tiles, each holding one tile at a time: the mean
distance of every tree (TreeSet.mean_distance), then the histogram of all
pairs (TreeSet.histogram); on a cluster their tesselkit.dask twins.

    -o .tsv/.csv   tree, file, mean_distance: one row per tree
    -o .npz        names, mean, counts, edges (counts[b]: pairs with
                   edges[b] <= d < edges[b + 1], the last bin closed),
                   provenance (and against_provenance) as JSON
    no -o          trees, taxa, the spread of the means, the histogram

The bins. RF is counted per value (edges 0, 1, 2, ...), or with --bins N
in N bins from its smallest to its largest distance, as numpy bins the
distances themselves. Other metrics (and normalized RF) are counted in bins
fixed before counting, while the largest distance is not known yet. A
normalised distance lies in [0, 1]. For a metric, the per-tree means bound
every distance (the triangle inequality through every third tree, below).
The pairs are counted in fine bins up to that bound, and the occupied fine
bins are joined into --bins N (default 10). A distance that keeps no
triangle inequality may pass the bound: then the pairs are counted again
over twice the span, until every pair is counted.

    0                                                          bound
    |  |  |  |  |##|##|##|##|##|##|##|##|  |  |  |  |  |  |  |  |   fine
                |     1     |     2     |     3     |              --bins 3

--range LOW HIGH sets N bins of its own instead, for every metric.
"""

from __future__ import annotations

import contextlib

import numpy as np

from .._reduce import counts_values
from .cluster import chunk_of, client_for, reduction, start_reduction
from .errors import DataError, UsageError
from .inputs import run_labels
from .matrix import format_value
from .npz import write_npz
from .writers import provenance_arrays, write_table

SUFFIXES = (".tsv", ".csv", ".npz")
DEFAULT_BINS = 10
ROWS = 12  # histogram rows printed for RF counted per value
_FINE = 4096
_BAR = 40


def run(args) -> int:
    if args.range is not None and not (np.all(np.isfinite(args.range)) and args.range[0] < args.range[1]):
        raise UsageError(f"--range {format_value(args.range[0])} {format_value(args.range[1])}: LOW must be below HIGH")
    with contextlib.ExitStack() as stack:
        measure, bars, dest, trees, against = start_reduction(args, stack, SUFFIXES)
        options = {"measure": measure, "chunks": chunk_of(args)}
        with client_for(args, local_by_default=False) as client:
            progress = bars.stage("mean distances", "pairs")
            means = reduction(client, trees, "mean_distance", measure.name, against, progress=progress, **options)
            counts, edges = histogram(client, trees, against, measure, means, args, bars, options)
        if dest is None:
            bars.close()
            print(report(trees, against, measure, args, means, counts, edges))
            return 0
        try:
            if dest.suffix == ".npz":
                members = {"names": np.array(trees.names, dtype=str), "mean": means, "counts": counts, "edges": edges}
                write_npz(dest, {**members, **provenance_arrays(trees, against)})
            else:
                write_table(
                    dest,
                    ["tree", "file", "mean_distance"],
                    [(np.arange(len(trees)), trees.names), (trees.files, run_labels(args.files))],
                    means,
                    bars.stage("writing", "rows"),
                )
        except OSError as error:
            raise dest.write_failed(error) from None
        dest.commit()
    return 0


def histogram(client, trees, against, measure, means, args, bars, options):
    """(counts, edges) of all pairs, binned as the module says."""
    progress = bars.stage("histogram", "pairs")
    name = measure.name
    if args.range is not None or counts_values(measure):
        bins = args.bins if args.bins is not None or args.range is None else DEFAULT_BINS
        return reduction(
            client, trees, "histogram", name, bins, range=args.range, other=against, progress=progress, **options
        )
    if not np.all(np.isfinite(means)):
        raise DataError(
            f"some {measure.label} distances are not finite numbers (branch lengths of inf or nan?)"
        )
    bound = 1.0 if measure.normalize else _bound(trees, against, measure, means)
    pairs = len(trees) * (len(trees) - 1) // 2 if against is None else len(trees) * len(against)
    fine = max(_FINE, 16 * (args.bins or DEFAULT_BINS))
    while True:
        edges = bound * np.arange(fine + 1) / fine
        counts, _ = reduction(client, trees, "histogram", name, edges, other=against, progress=progress, **options)
        # Finite means make every distance finite: each pair is counted once
        # the bound is wide enough.
        if int(counts.sum()) == pairs:
            return _joined(counts, bound, fine, args.bins or DEFAULT_BINS)
        bound *= 2.0


def _bound(trees, against, measure, means: np.ndarray) -> float:
    """A number no distance of a pair exceeds, from the per-tree means of a
    metric (KF, wRF), with finite means.

    All pairs of n trees: d(i,j) <= d(i,k) + d(k,j) for each of the n trees
    k; summed over k, n d(i,j) <= (n-1)(mean_i + mean_j).
    Against m trees: d(i,j) <= d(i,j') + d(j',i0) + d(i0,j) for each j' of
    them; averaged over j', d(i,j) <= mean_i + mean_i0 + d(i0,j), with one
    row of distances for the tree i0 of the smallest mean.
    """
    if against is None:
        n = len(means)
        top = np.sort(means)[-2:]
        bound = (n - 1) / n * float(top.sum())
    else:
        i0 = int(np.argmin(means))
        row = trees[i0 : i0 + 1].distances(against, **measure.options())
        bound = float(means.max()) + float(means[i0]) + float(row.max())
    # The bound holds for exact numbers; the margin covers rounding in
    # the distances and means.
    bound *= 1.0 + 1e-9
    return bound if bound > 0 else 1.0


def _joined(fine_counts: np.ndarray, bound: float, fine: int, bins: int):
    """The occupied span of the fine bins, joined into at most `bins`
    bins of whole fine bins; edges beyond the bound count nothing."""
    occupied = np.flatnonzero(fine_counts)
    if len(occupied) == 0:
        first, last = 0, fine
    else:
        first, last = int(occupied[0]), int(occupied[-1]) + 1
    width = -(-(last - first) // bins)
    count = -(-(last - first) // width)
    padded = np.concatenate([fine_counts, np.zeros(count * width, fine_counts.dtype)])
    starts = first + width * np.arange(count)
    counts = np.add.reduceat(padded[: first + count * width], starts)
    edges = bound * np.arange(first, first + count * width + 1, width) / fine
    return counts, edges


def report(trees, against, measure, args, means, counts, edges) -> str:
    label = measure.label
    taxa = len(trees.leaf_names)
    n = len(trees)
    if against is None:
        pairs = n * (n - 1) // 2
        lines = [f"{label}: {n:,} trees on {taxa:,} taxa, {pairs:,} pairs"]
        whom = "the other trees"
    else:
        pairs = n * len(against)
        lines = [f"{label}: {n:,} trees against {len(against):,} on {taxa:,} taxa, {pairs:,} pairs"]
        whom = "the --against trees"
    if args.leaves != "same":
        lines.append("  " + pruning_line(trees, against, args.leaves))
    low, high = int(np.argmin(means)), int(np.argmax(means))
    lines.append(
        f"  mean distance to {whom}: mean {format_value(means.mean())}, "
        f"min {format_value(means[low])} ({trees.names[low]}), max {format_value(means[high])} ({trees.names[high]})"
    )
    lines.append("  distances of all pairs:")
    lines += histogram_rows(counts, edges, per_value=np.issubdtype(edges.dtype, np.integer))
    outside = pairs - int(counts.sum())
    if outside:
        lines.append(f"  {outside:,} pairs outside --range")
    return "\n".join(lines)


def pruning_line(trees, against, leaves) -> str:
    """Which taxa were kept, and how many each tree lost to keep them."""
    how = "the taxa all trees share" if leaves == "common" else "the taxa of --leaves"
    pruned = trees.pruned if against is None else np.concatenate([trees.pruned, against.pruned])
    shown = ", ".join(trees.leaf_names[:5]) + (", ..." if len(trees.leaf_names) > 5 else "")
    if not pruned.any():
        lost = "no tree lost a taxon"
    else:
        lost = (
            f"{int(np.count_nonzero(pruned)):,} of {len(pruned):,} trees pruned, "
            f"{int(pruned.min())}-{int(pruned.max())} taxa each (mean {pruned.mean():.1f})"
        )
    return f"taxa kept: {len(trees.leaf_names):,}, {how} ({shown}); {lost}"


def histogram_rows(counts: np.ndarray, edges: np.ndarray, per_value: bool) -> list[str]:
    """A few rows of text: each bin (or range of values), its count and a
    bar; empty bins at either end left out."""
    if per_value:
        values = np.flatnonzero(counts)
        if len(values) <= ROWS:
            labels = [str(v) for v in values]
            sums = counts[values]
        else:
            first, last = int(values[0]), int(values[-1]) + 1
            width = -(-(last - first) // ROWS)
            starts = np.arange(first, last, width)
            sums = np.add.reduceat(counts[first:last], starts - first)
            labels = [f"{s}-{min(s + width, last) - 1}" for s in starts]
    else:
        occupied = np.flatnonzero(counts)
        if len(occupied) == 0:
            return []
        span = range(int(occupied[0]), int(occupied[-1]) + 1)
        lows = [format_value(edges[b]) for b in span]
        highs = [format_value(edges[b + 1]) for b in span]
        low_width, high_width = max(map(len, lows)), max(map(len, highs))
        labels = [f"{lo:>{low_width}} - {hi:>{high_width}}" for lo, hi in zip(lows, highs)]
        sums = counts[span.start : span.stop]
    if len(sums) == 0:
        return []
    top = int(sums.max()) or 1
    label_width = max(len(text) for text in labels)
    count_width = max(len(f"{int(c):,}") for c in sums)
    rows = []
    for text, c in zip(labels, sums.tolist()):
        bar = "#" * (max(1, round(_BAR * c / top)) if c else 0)
        rows.append(f"    {text:>{label_width}}  {c:>{count_width},}  {bar}".rstrip())
    return rows
