"""`tesselmark matrix --metric NAME` (and its shortcuts `rf`, `kf`, `wrf`):
the distance matrix into a file, or a summary. (Into a zarr store on a Dask
cluster: `store`.)

Without -o the matrix is summarised on stdout: how many trees and taxa,
the mean, smallest and largest distance over all pairs, and with several
files the mean within a file against the mean between files, the first
sign of runs that sampled different trees.
"""

from __future__ import annotations

import contextlib

import numpy as np

from .._metrics import Measure
from . import store
from .errors import DataError
from .inputs import read_with_against, run_labels
from .measures import check_rooting, measure_of
from .npz import ArrayFile
from .output import Destination
from .progress import Bars
from .writers import ARRAY_SUFFIXES, MATRIX_SUFFIXES, check_shape, provenance_arrays, write_matrix


def run(args) -> int:
    measure = measure_of(args)
    check_rooting(measure, args.rooted)
    if store.is_store(args.out):
        return store.run(args, measure)
    store.refuse_options(args)
    bars = Bars.from_args(args)
    with contextlib.ExitStack() as stack:
        dest = None
        if args.out is not None:
            dest = Destination(args.out, MATRIX_SUFFIXES + (store.SUFFIX,), "matrix")
            check_shape(dest.suffix, args.against is None)
            stack.enter_context(dest)
        trees, against = read_with_against(args, measure, bars)
        computing = bars.stage("computing", "pairs")
        if dest is not None and dest.suffix in ARRAY_SUFFIXES:
            write_array(dest, trees, against, measure, computing)
        elif dest is None:
            matrix = compute(trees, against, measure, computing)
            print(summary(trees, against, matrix, measure, args))
            return 0
        else:
            matrix = compute(trees, against, measure, computing)
            try:
                write_matrix(
                    dest,
                    matrix,
                    trees.names,
                    against.names if against is not None else None,
                    bars.stage("writing", "rows"),
                )
            except OSError as error:
                raise dest.write_failed(error) from None
        dest.commit()
    return 0


def write_array(dest, trees, against, measure: Measure, progress) -> None:
    """The matrix computed straight into an .npy or .npz file, with the
    names and provenance beside it in an .npz."""
    shape = (len(trees), len(trees) if against is None else len(against))
    try:
        out = ArrayFile(dest, "matrix", shape, measure.dtype)
    except OSError as error:
        raise dest.write_failed(error) from None
    compute(trees, against, measure, progress, out=out.array)
    members = {"names": np.array(trees.names, dtype=str)}
    if against is not None:
        members["against_names"] = np.array(against.names, dtype=str)
    members.update(provenance_arrays(trees, against))
    try:
        out.close(members)
    except OSError as error:
        raise dest.write_failed(error) from None


def compute(trees, against, measure: Measure, progress, out=None) -> np.ndarray:
    try:
        return trees.distances(against, progress=progress, out=out, **measure.options())
    except ValueError as error:
        raise DataError(" ".join(str(error).split())) from None
    except MemoryError:
        n, m = len(trees), len(against) if against is not None else len(trees)
        raise DataError(f"not enough memory for a {n:,} x {m:,} matrix; thin the trees (--thin)") from None


def summary(trees, against, matrix: np.ndarray, measure: Measure, args) -> str:
    label = measure.label
    taxa = len(trees.leaf_names)
    lines = []
    if against is None:
        n = len(trees)
        lines.append(f"{label}: {n:,} trees on {taxa:,} taxa, {n * (n - 1) // 2:,} pairs")
        mean, low, high = _square_stats(matrix)
    else:
        lines.append(f"{label}: {len(trees):,} trees against {len(against):,} on {taxa:,} taxa")
        mean, low, high = float(matrix.mean(dtype=np.float64)), matrix.min(), matrix.max()
    lines.append(f"  mean {format_value(mean)}   min {format_value(low)}   max {format_value(high)}")
    if against is None and len(args.files) > 1:
        within, between = within_between(matrix, trees.files, len(args.files))
        labels = run_labels(args.files)
        lines.append(f"  within files  mean {format_value(within)}")
        lines.append(f"  between files mean {format_value(between)}")
        counts = np.bincount(trees.files, minlength=len(args.files))
        lines.append("  files: " + ", ".join(f"{name} ({c:,})" for name, c in zip(labels, counts)))
    return "\n".join(lines)


def _square_stats(matrix: np.ndarray):
    """Mean, min and max over the pairs i != j of a square with zero
    diagonal, without a copy of it."""
    n = matrix.shape[0]
    total = matrix.sum(dtype=np.uint64 if matrix.dtype.kind == "u" else np.float64)
    mean = float(total) / (n * (n - 1))
    high = matrix.max()
    diagonal = matrix.reshape(-1)[:: n + 1]  # a view of the diagonal
    diagonal[:] = high
    low = matrix.min()
    diagonal[:] = 0
    return mean, low, high


def within_between(matrix: np.ndarray, files: np.ndarray, count: int):
    """Mean distance over pairs of trees of one file, and of two files."""
    starts = np.flatnonzero(np.r_[True, files[1:] != files[:-1]])
    sizes = np.diff(np.r_[starts, len(files)]).astype(np.float64)
    kind = np.uint64 if matrix.dtype.kind == "u" else np.float64
    rows = np.add.reduceat(matrix, starts, axis=0, dtype=kind)
    blocks = np.add.reduceat(rows, starts, axis=1).astype(np.float64)
    same = np.trace(blocks)
    pairs_same = float(np.sum(sizes * (sizes - 1)))
    pairs_all = float(len(files)) * (len(files) - 1)
    within = same / pairs_same if pairs_same else float("nan")
    between = (blocks.sum() - same) / (pairs_all - pairs_same) if pairs_all > pairs_same else float("nan")
    return within, between


def format_value(value) -> str:
    value = float(value)
    if value == int(value) and abs(value) < 1e15:
        return f"{int(value):,}"
    return f"{value:,.4g}" if abs(value) >= 1e4 else f"{value:.4g}"
