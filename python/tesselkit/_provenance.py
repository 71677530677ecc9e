"""How a tree set was made, as a plain dict that outputs carry along.

    {"tool": "tesselmark", "version": "0.1.0", "made_by": "read",
     "files": [{"path": "run1.t", "absolute_path": "/data/run1.t",
                "size": 5308416, "modified": "2026-03-01T12:00:00+00:00",
                "trees": 4001, "burnin": 1000, "thinned": 0, "kept": 3001}],
     "burnin": 0.25, "thin": 1, "rooted": false, "lengths": true,
     "leaves": "same", "taxa": 123, "trees": 1500,
     "selection": {"start": 0, "stop": 3000, "step": 2}}

Burnin and thin are kept as given; each file says what they did to it
(trees dropped by burnin, then by thinning). A set keeps the part fixed when
it was made. A view adds which trees of the set as made it holds
("selection": an even progression as range() takes it, any other choice as
a list of positions), worked out only when asked, so the views that tiles
make cost nothing. A set pruned to fewer taxa says so ("pruned_to").
"""

from __future__ import annotations

import copy
import datetime
import os

import numpy as np

from . import _core

TOOL = "tesselmark"


def of_files(paths, stats, totals, kept, *, burnin, thin, rooted, lengths, leaves, taxa) -> dict:
    """A set read from files: `paths` as given, `stats` an os.stat_result
    per file (None where it is not a regular file), `totals` the trees of
    each file and `kept` the trees kept of each."""
    files = []
    for path, info, total, left in zip(paths, stats, totals, kept):
        dropped = min(total, burnin if isinstance(burnin, int) else int(burnin * total))
        files.append(
            {
                "path": path,
                "absolute_path": None if info is None or path == "-" else os.path.abspath(path),
                "size": None if info is None else info.st_size,
                "modified": None if info is None else _when(info.st_mtime),
                "trees": int(total),
                "burnin": int(dropped),
                "thinned": int(total - dropped - left),
                "kept": int(left),
            }
        )
    return _common("read", files, burnin, thin, rooted, lengths, leaves, taxa)


def of_strings(*, rooted, lengths, leaves, taxa) -> dict:
    """A set made from Newick strings."""
    return _common("from_newick", [], None, None, rooted, lengths, leaves, taxa)


def pruned(made: dict, positions, taxa: list[str]) -> dict:
    """A set cut down to `taxa` from the trees at `positions` (None: all)
    of a set made as `made` says."""
    out = _chosen(made, positions)
    out["pruned_to"] = list(taxa)
    out["taxa"] = len(taxa)
    return out


def of_view(made: dict, positions, trees: int) -> dict:
    """A fresh copy of `made` for the `trees` trees at `positions` (None:
    the whole set as made)."""
    out = _chosen(made, positions)
    out["trees"] = trees
    return out


def _chosen(made: dict, positions) -> dict:
    out = copy.deepcopy(made)
    if positions is not None:
        if "selection" in out:
            # A set pruned from a view: its positions go through the view's.
            positions = _positions(out["selection"])[positions]
        out["selection"] = selection(positions)
    return out


def selection(positions) -> dict | list[int]:
    """Positions as {"start", "stop", "step"} (range()'s) when they step
    evenly, else as a list."""
    positions = np.asarray(positions, dtype=np.int64)
    if len(positions) == 0:
        return {"start": 0, "stop": 0, "step": 1}
    start = int(positions[0])
    if len(positions) == 1:
        return {"start": start, "stop": start + 1, "step": 1}
    steps = np.diff(positions)
    step = int(steps[0])
    if step != 0 and bool(np.all(steps == step)):
        return {"start": start, "stop": int(positions[-1]) + step, "step": step}
    return positions.tolist()


def _positions(chosen) -> np.ndarray:
    if isinstance(chosen, dict):
        return np.arange(chosen["start"], chosen["stop"], chosen["step"], dtype=np.int64)
    return np.asarray(chosen, dtype=np.int64)


def _common(made_by, files, burnin, thin, rooted, lengths, leaves, taxa) -> dict:
    return {
        "tool": TOOL,
        "version": _core.__version__,
        "made_by": made_by,
        "files": files,
        "burnin": burnin,
        "thin": thin,
        "rooted": bool(rooted),
        "lengths": bool(lengths),
        "leaves": "same" if leaves is None else (leaves if isinstance(leaves, str) else list(leaves)),
        "taxa": taxa,
    }


def _when(mtime: float) -> str:
    return datetime.datetime.fromtimestamp(mtime, datetime.timezone.utc).isoformat()
