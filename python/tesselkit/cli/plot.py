"""`tesselmark plot`: the tree-space map of the runs and their chains.

The map is classical MDS of the full distance matrix of the trees shown;
above --max-trees trees each run is thinned evenly for it (the matrix
grows with the square of the count), and a note says so.
"""

from __future__ import annotations

import contextlib
import importlib.util
import re

import numpy as np

from .errors import DataError, UsageError
from .inputs import check_readable, on_shared_taxa, read_files_of, read_whole, run_labels
from .matrix import compute
from .measures import check_rooting, measure_of
from .output import Destination
from .progress import Bars

PICTURE_SUFFIXES = (".png", ".svg", ".pdf")
# Tree names that carry the chain's generation: MrBayes "gen.5000",
# BEAST "STATE_5000", and the like.
_GENERATION = re.compile(r"(?i)(?:gen|generation|state|iter|iteration)[._ -]?(\d+)")


def run(args) -> int:
    require_plotting()
    measure = measure_of(args)
    check_rooting(measure, args.rooted)
    bars = Bars.from_args(args)
    with contextlib.ExitStack() as stack:
        dest = stack.enter_context(Destination(args.out, PICTURE_SUFFIXES, "picture"))
        check_readable([*args.files, *([args.reference] if args.reference is not None else [])])
        trees = read_files_of(args, measure, bars.stage("reading", "trees"))
        if len(trees) < 3:
            raise DataError(f"{len(trees)} trees read; a map needs at least 3")
        shown, step = thin_for_map(trees, args.max_trees)
        if step > 1 and not args.quiet:
            bars.note(
                f"tesselmark: note: {len(trees):,} trees; the map shows every {_ordinal(step)} "
                f"of each run ({len(shown):,}; see --max-trees)"
            )
        reference = None
        if args.reference is not None:
            ref = read_whole([args.reference], args, measure)
            shown, ref = on_shared_taxa(shown, ref[:1], args.leaves, "--reference")
            reference = compute(shown, ref, measure, None)[:, 0]
        matrix = compute(shown, None, measure, bars.stage("computing", "pairs"))
        labels = run_labels(args.files)
        positions, xlabel = chain_positions(shown.names, shown.files, len(args.files))
        from ..mds import pcoa
        from ..plots import tree_space_figure

        coordinates = pcoa(matrix, 2)
        title = args.title or _title(labels, len(trees), args.burnin, step)
        figure = tree_space_figure(
            matrix,
            shown.files,
            labels,
            coordinates=coordinates,
            positions=positions,
            xlabel=xlabel,
            reference=reference,
            reference_name=f"the first tree of {args.reference}" if args.reference else None,
            metric=measure.label,
            title=title,
        )
        save_figure(figure, dest)
        dest.commit()
    return 0


def require_plotting() -> None:
    """Pictures need matplotlib and scipy: say so before any work."""
    missing = [name for name in ("matplotlib", "scipy") if importlib.util.find_spec(name) is None]
    if missing:
        raise UsageError(f"pictures need {' and '.join(missing)}: pip install {' '.join(missing)}")


def save_figure(figure, dest) -> None:
    try:
        with dest.file("wb") as f:
            figure.savefig(f, format=dest.suffix[1:], dpi=200)
    except OSError as error:
        raise dest.write_failed(error) from None


def thin_for_map(trees, limit: int):
    """The trees to map (each run thinned by one common step so that at
    most `limit` remain) and the step."""
    n = len(trees)
    if n <= limit:
        return trees, 1
    step = -(-n // limit)
    files = trees.files
    keep = np.concatenate([np.flatnonzero(files == r)[::step] for r in np.unique(files)])
    return trees[keep], step


def chain_positions(names, files, runs: int):
    """The generation of each tree when every name carries one, with the
    axis label; else None (sample order)."""
    values = np.empty(len(names), np.int64)
    for k, name in enumerate(names):
        match = _GENERATION.search(name.rsplit(":", 1)[-1])
        if match is None:
            return None, "sample (tree order in each run)"
        values[k] = int(match.group(1))
    files = np.asarray(files)
    for r in range(runs):
        chain = values[files == r]
        if np.any(np.diff(chain) <= 0):
            return None, "sample (tree order in each run)"
    return values, "generation"


def _ordinal(k: int) -> str:
    suffix = "th" if 10 <= k % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(k % 10, "th")
    return f"{k}{suffix}"


def _title(labels, trees: int, burnin, step: int) -> str:
    head = labels[0] if len(labels) == 1 else f"{len(labels)} runs"
    parts = [f"{head}: {trees:,} trees"]
    if burnin:
        parts.append(f"burnin {burnin:.0%}" if isinstance(burnin, float) else f"burnin {burnin:,} trees")
    if step > 1:
        parts.append(f"every {_ordinal(step)} tree mapped")
    return ", ".join(parts)
