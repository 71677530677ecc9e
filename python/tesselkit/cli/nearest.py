"""`tesselmark nearest`: the k nearest trees of every tree, by any metric,
without the matrix.

Tiles of distances are folded into each tree's list of its k nearest as
they are computed (TreeSet.nearest here, tesselkit.dask.nearest on a
cluster), so memory is the trees, one tile and the n x k lists however
many trees there are. Ties go to the neighbour that comes first in the
set: the lists do not depend on the tile size or the order tiles finish.

    -o .tsv/.csv   tree, rank, neighbour, distance: one row per pair
    -o .npz        indices, distances (n x k), names, neighbour_names,
                   provenance (and against_provenance) as JSON
    no -o          one line per tree: its k nearest and their distances
"""

from __future__ import annotations

import contextlib

import numpy as np

from .cluster import chunk_of, client_for, reduction, start_reduction
from .errors import UsageError
from .matrix import format_value
from .npz import write_npz
from .writers import provenance_arrays, write_table

SUFFIXES = (".tsv", ".csv", ".npz")


def run(args) -> int:
    with contextlib.ExitStack() as stack:
        measure, bars, dest, trees, against = start_reduction(args, stack, SUFFIXES)
        candidates = len(trees) - 1 if against is None else len(against)
        if args.k > candidates:
            whose = "other trees" if against is None else "--against trees"
            raise UsageError(f"-k {args.k} asks for more than the {candidates:,} {whose}")
        with client_for(args, local_by_default=False) as client:
            index, dist = reduction(
                client,
                trees,
                "nearest",
                args.k,
                measure.name,
                against,
                measure=measure,
                chunks=chunk_of(args),
                progress=bars.stage("computing", "pairs"),
            )
        neighbours = trees if against is None else against
        label = measure.label
        if dest is None:
            bars.close()
            print(table(trees.names, neighbours.names, index, dist, label))
            return 0
        try:
            if dest.suffix == ".npz":
                write_npz(
                    dest,
                    {
                        "indices": index,
                        "distances": dist,
                        "names": np.array(trees.names, dtype=str),
                        "neighbour_names": np.array(neighbours.names, dtype=str),
                        **provenance_arrays(trees, against),
                    },
                )
            else:
                n, k = index.shape
                write_table(
                    dest,
                    ["tree", "rank", "neighbour", "distance"],
                    [
                        (np.repeat(np.arange(n), k), trees.names),
                        (np.tile(np.arange(k), n), [str(r) for r in range(1, k + 1)]),
                        (index.reshape(-1), neighbours.names),
                    ],
                    dist.reshape(-1),
                    bars.stage("writing", "rows"),
                )
        except OSError as error:
            raise dest.write_failed(error) from None
        dest.commit()
    return 0


def table(names, neighbour_names, index: np.ndarray, dist: np.ndarray, label: str) -> str:
    """Aligned columns: the tree, then per rank its neighbour and the
    distance."""
    k = index.shape[1]
    header = ["tree"]
    for rank in range(1, k + 1):
        header += ["nearest" if k == 1 else _ordinal(rank), label]
    rows = [header]
    for name, row, values in zip(names, index.tolist(), dist.tolist()):
        cells = [name]
        for j, value in zip(row, values):
            cells += [neighbour_names[j], format_value(value)]
        rows.append(cells)
    widths = [max(len(row[c]) for row in rows) for c in range(len(header))]
    lines = []
    for row in rows:
        cells = [
            cell.rjust(width) if c % 2 == 0 and c else cell.ljust(width)
            for c, (cell, width) in enumerate(zip(row, widths))
        ]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def _ordinal(k: int) -> str:
    suffix = "th" if 10 <= k % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(k % 10, "th")
    return f"{k}{suffix}"
