"""`tesselmark matrix -o OUT.zarr` (or `rf`, `kf`, `wrf`): the matrix into a
zarr store, tile by tile, on a Dask cluster.

A store is a folder that fills over minutes or hours, so it cannot appear
whole by a rename at the end. Each tile's marker is written after its
cells instead: a run stopped part way (Ctrl-C, a lost machine, a full disk)
keeps the tiles it finished, and the same command with --resume computes
the rest. Without --resume an existing OUT is refused, never replaced. A
store this run created and stored no tile in is removed again: it holds
nothing to resume.

    OUT.zarr/
      matrix/     n x n (n x m with --against), one chunk per tile
      tiles/      one marker per tile, set once the tile is stored
      zarr.json   names, leaf_names, metric, burnin, rooted, provenance,
                  complete, ...
"""

from __future__ import annotations

import os
import shutil
import signal
import tempfile

from .cluster import chunk_of, early_client, need_extra
from .errors import DataError, Interrupted, Terminated, UsageError, os_reason
from .inputs import read_with_against
from .progress import Bars

SUFFIX = ".zarr"
_OPTIONS = (("--scheduler", "scheduler"), ("--workers", "workers"), ("--chunk", "chunk"), ("--resume", "resume"))


def is_store(out: str | None) -> bool:
    return out is not None and os.path.splitext(_plain(out))[1].lower() == SUFFIX


def refuse_options(args) -> None:
    """The cluster options of matrix (and its shortcuts) are for stores
    only."""
    for flag, name in _OPTIONS:
        if getattr(args, name) not in (None, False):
            raise UsageError(f"{flag} is for a matrix written to a .zarr store (-o OUT.zarr)")


def run(args, measure) -> int:
    need_extra("writing .zarr", store=True)
    out = _plain(args.out)
    existed = _check_destination(out, args.resume)
    bars = Bars.from_args(args)
    chunk = chunk_of(args)
    import tesselkit.dask as tkd

    writing = False
    try:
        # The cluster comes up while the trees are read.
        with early_client(args) as starting:
            trees, against = read_with_against(args, measure, bars)
            client = starting.result()
            writing = True
            counts = tkd.to_zarr(
                trees,
                out,
                measure.name,
                chunk,
                client=client,
                resume=args.resume,
                normalize=measure.normalize,
                other=against,
                progress=bars.stage("computing", "tiles"),
                params=dict(measure.params),
            )
    except tkd.StoreMismatch as error:
        # Its words, in the command's: OUT as given, --chunk for chunks=.
        message = str(error).replace(os.path.abspath(out), out).replace("chunks=", "--chunk ")
        raise UsageError(message) from None
    except OSError as error:
        if not writing:
            raise DataError(f"cannot start a Dask cluster here: {os_reason(error)}") from None
        raise DataError(f"cannot write {out}: {os_reason(error)}{_left_behind(out, existed, args.resume)}") from None
    except KeyboardInterrupt:
        raise Interrupted(f"interrupted{_left_behind(out, existed, args.resume)}") from None
    except Terminated:
        stopped = Interrupted(f"terminated{_left_behind(out, existed, args.resume)}")
        stopped.status = 128 + signal.SIGTERM
        raise stopped from None
    except DataError as error:  # a worker lost for good
        error.message += _left_behind(out, existed, args.resume)
        raise
    finally:
        bars.close()
    label = measure.label
    columns = len(trees) if against is None else len(against)
    line = (
        f"{out}: {label} matrix of {len(trees):,} x {columns:,} trees in {counts.total:,} "
        f"tile{'s' if counts.total != 1 else ''} of {chunk:,}; {counts.computed:,} computed now"
    )
    if counts.skipped:
        line += f", {counts.skipped:,} stored before"
    print(line)
    return 0


def _plain(out: str) -> str:
    """OUT without the slash that completing a folder's name in a shell
    adds."""
    return out.rstrip("/") or out


def _state(out: str) -> str:
    """What is at `out`: "none", "other" (anything but a store of ours),
    "complete" or "partial"."""
    if not os.path.lexists(out):
        return "none"
    if not os.path.isdir(out):
        return "other"
    import zarr

    from .._store import TOOL

    try:
        attrs = dict(zarr.open_group(store=out, mode="r").attrs)
    except Exception:
        return "other"
    if attrs.get("tool") != TOOL:
        return "other"
    return "complete" if attrs.get("complete") else "partial"


def _check_destination(out: str, resume: bool) -> bool:
    """Refuses, before any tree is read, an OUT that cannot be written or
    must not be; returns whether it exists."""
    folder = os.path.dirname(out) or "."
    if not os.path.isdir(folder):
        raise UsageError(f"cannot write {out}: the folder {folder} does not exist")
    state = _state(out)
    if state == "other":
        raise UsageError(f"{out} exists and is not a store of distances; choose another name")
    if state == "complete" and not resume:
        raise UsageError(f"{out} exists and is complete; remove it first, or choose another name")
    if state == "partial" and not resume:
        raise UsageError(f"{out} exists, part written; add --resume to complete it, or remove it first")
    _check_writable(out if state != "none" else folder, out)
    return state != "none"


def _check_writable(folder: str, out: str) -> None:
    try:
        os.rmdir(tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".probe", dir=folder))
    except OSError as error:
        raise UsageError(f"cannot write {out}: {os_reason(error)}") from None


def _left_behind(out: str, existed: bool, resumed: bool) -> str:
    """How a failed run leaves the store, as the end of its error line."""
    import numpy as np
    import zarr

    if not os.path.isdir(out):
        return ""
    try:
        group = zarr.open_group(store=out, mode="r")
        markers = np.asarray(group["tiles"][...])
        square = group.attrs.get("columns") is None
    except Exception:
        markers = None
    if markers is not None:
        stored = int(np.count_nonzero(markers == 1))
        rows = markers.shape[0]
        total = rows * (rows + 1) // 2 if square else markers.size
        if stored or existed:
            again = "run the command again" if resumed else "add --resume to the command"
            return f"; {stored:,} of {total:,} tiles are stored in {out}: {again} to complete it"
    if not existed:
        # Created by this run and nothing in it yet (or not even its
        # layout): as if it had never been started.
        shutil.rmtree(out, ignore_errors=True)
    return ""
