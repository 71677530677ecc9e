"""Tree files from the command line into a TreeSet, with every way that can
fail turned into one line for the user.

Burnin and thinning are applied per file by the reader. A file they leave
with too few trees is named with the counts ("burnin 25 leaves 0 of 20
trees in run1.t"), which the reader alone cannot say: the file's full
count is looked up only on that path, so a normal run reads each file once.
"""

from __future__ import annotations

import argparse
import os
import re

import numpy as np

from .._labels import STDIN, STDIN_LABEL, file_labels
from .._leaves import on_leaves
from .errors import DataError, UsageError, os_reason

_PERCENT = re.compile(r"^\s*(\d+(?:\.\d*)?)\s*%\s*$")


def parse_burnin(text: str) -> int | float:
    """argparse type of --burnin: a count of trees ("250"), a fraction of
    each file's trees ("0.25") or a percentage ("25%")."""
    value = _burnin_value(text)
    if value is None or (isinstance(value, float) and not 0.0 <= value < 1.0):
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither a count of trees (250) nor a fraction below 1 (0.25, 25%)"
        )
    return value


def _burnin_value(text: str) -> int | float | None:
    """The number `text` spells, or None when it spells none."""
    match = _PERCENT.match(text)
    try:
        if match:
            return float(match.group(1)) / 100.0
        if re.fullmatch(r"\s*\d+\s*", text):
            return int(text)
        return float(text)
    except ValueError:
        return None


def parse_thin(text: str) -> int:
    """argparse type of --thin: keep every k-th tree, k >= 1."""
    return parse_positive(text)


def parse_positive(text: str) -> int:
    """argparse type of a count of at least 1 (-k, --workers, --chunk)."""
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of at least 1")
    return value


def parse_leaves(text: str) -> str | list[str]:
    """argparse type of --leaves: "common", "same", or a file with one
    taxon per line (blank lines and lines starting with # skipped)."""
    if text in ("same", "common"):
        return text
    try:
        with open(text, encoding="utf-8") as handle:
            lines = handle.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        reason = os_reason(error) if isinstance(error, OSError) else "it is not UTF-8 text"
        raise argparse.ArgumentTypeError(f"cannot read the taxa of {text}: {reason}") from None
    names = [line.strip() for line in lines]
    names = [name for name in names if name and not name.startswith("#")]
    if not names:
        raise argparse.ArgumentTypeError(f"{text} names no taxon (one per line)")
    return names


def check_readable(paths) -> None:
    """Every input exists and opens, before any is read; standard input
    ("-") is given once at most."""
    if list(paths).count(STDIN) > 1:
        raise UsageError("standard input (-) can be read only once; give it once")
    for path in paths:
        if path == STDIN:
            continue
        if os.path.isdir(path):
            raise UsageError(f"cannot read {path}: it is a folder")
        try:
            with open(path, "rb"):
                pass
        except OSError as error:
            raise UsageError(f"cannot read {path}: {os_reason(error)}") from None


def run_labels(paths) -> list[str]:
    """Short names for the files in tables and legends: the file names, or
    where two are alike the shortest tails of their paths that differ."""
    return file_labels([str(p) for p in paths])


def read_runs(
    paths,
    *,
    burnin=0,
    thin: int = 1,
    rooted: bool = False,
    lengths: bool = True,
    progress=None,
    min_trees: int = 1,
    leaves="same",
):
    """The trees of `paths` as one TreeSet; every file must keep at least
    `min_trees` trees after burnin and thinning."""
    import tesselkit

    check_readable(paths)
    try:
        trees = tesselkit.read(
            *paths, burnin=burnin, thin=thin, rooted=rooted, lengths=lengths, progress=progress, leaves=leaves
        )
    except OSError as error:
        raise DataError(f"cannot read {error.filename or paths[0]}: {os_reason(error)}") from None
    except ValueError as error:
        # A reader that finds no tree left at all cannot tell burnin from
        # an empty file; the counts can.
        if burnin or thin > 1:
            _check_counts(paths, None, burnin, thin, min_trees)
        message = _one_file_message(str(error), paths)
        if leaves == "same" and "different leaf set" in message:
            message += " (--leaves common compares the trees on the taxa they all have)"
        raise DataError(message) from None
    _check_counts(paths, np.bincount(trees.files, minlength=len(paths)), burnin, thin, min_trees)
    return trees


def _one_file_message(message: str, paths) -> str:
    message = " ".join(message.split())  # one line, whatever the reader wrote
    shown = STDIN_LABEL if paths[0] == STDIN else str(paths[0])
    if len(paths) == 1 and shown not in message:
        return f"{shown}: {message}"
    return message


def _check_counts(paths, kept, burnin, thin, min_trees) -> None:
    # A run cut down to a single tree is never what burnin or thinning was
    # meant to do.
    cut = bool(burnin) or thin > 1
    need = max(min_trees, 2) if cut else min_trees
    for k, path in enumerate(paths):
        if kept is not None and kept[k] >= need:
            continue
        total = _count_trees(path)
        if total is None:
            continue  # the file's own error is the one to report
        left = int(kept[k]) if kept is not None else _left_after(total, burnin, thin)
        if left >= need:
            continue
        if total == 0:
            raise DataError(f"{path} holds no trees")
        short = f"; at least {need} are needed" if left else ""
        if cut:
            how = " and ".join(part for part in (f"burnin {burnin}" if burnin else "", f"thin {thin}" if thin > 1 else "") if part)
            verb = "leave" if " and " in how else "leaves"
            raise DataError(f"{how} {verb} {left} of {total} trees in {path}{short}")
        raise DataError(f"{path} holds {total} tree{'s' if total != 1 else ''}{short}")


def _left_after(total: int, burnin, thin: int) -> int:
    drop = burnin if isinstance(burnin, int) else int(burnin * total)
    left = max(0, total - drop)
    return (left + thin - 1) // thin


def _count_trees(path) -> int | None:
    import tesselkit

    if path == STDIN:
        return None  # read already: its own error is the one to report

    try:
        return len(tesselkit.read(path, lengths=False))
    except ValueError as error:
        return 0 if "no trees" in str(error) else None
    except OSError:
        return None


def on_shared_taxa(trees, against, leaves, what: str):
    """Sets read apart, ready to compare: with --leaves common both pruned
    to the taxa they share, else checked to have the same taxa."""
    if leaves == "common" and trees.leaf_names != against.leaf_names:
        try:
            return on_leaves(trees, against, "common")
        except ValueError as error:
            raise DataError(f"FILE and {what}: {error}") from None
    check_same_taxa(trees, against, what)
    return trees, against


def check_same_taxa(trees, against, what: str) -> None:
    """Sets read apart must have the same leaves to be compared."""
    ours, theirs = set(trees.leaf_names), set(against.leaf_names)
    if ours == theirs:
        return
    parts = []
    for side, names in (("only in FILE", ours - theirs), (f"only in {what}", theirs - ours)):
        if names:
            shown = ", ".join(repr(name) for name in sorted(names)[:3])
            parts.append(f"{side}: {shown}" + (f" and {len(names) - 3} more" if len(names) > 3 else ""))
    raise DataError(f"the {what} trees have other taxa than FILE's ({'; '.join(parts)})")


def read_files_of(args, measure, progress, *, min_trees: int = 1):
    """FILE's trees as the reading options say (burnin, thinning, rooting,
    leaves), with the branch lengths the metric needs."""
    return read_runs(
        args.files,
        burnin=args.burnin,
        thin=args.thin,
        rooted=args.rooted,
        lengths=measure.metric.lengths,
        progress=progress,
        min_trees=min_trees,
        leaves=args.leaves,
    )


def read_whole(paths, args, measure, progress=None):
    """Trees FILE's are measured against (--against, --reference): read
    whole, rooted and on the leaves as FILE's."""
    return read_runs(paths, rooted=args.rooted, lengths=measure.metric.lengths, progress=progress, leaves=args.leaves)


def read_with_against(args, measure, bars):
    """FILE's trees (burnin, thinning) and the --against trees (read whole),
    checked to share their taxa; the second is None without --against, and
    then FILE must give at least 2 trees."""
    check_readable([*args.files, *(args.against or [])])
    trees = read_files_of(args, measure, bars.stage("reading", "trees"))
    if args.against is None:
        if len(trees) < 2:
            raise DataError(f"{len(trees)} tree read; distances need at least 2")
        return trees, None
    against = read_whole(args.against, args, measure, bars.stage("reading --against", "trees"))
    return on_shared_taxa(trees, against, args.leaves, "--against")
