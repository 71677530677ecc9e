"""`read_trees`: tree files in, the four tree arguments of a pairwise call out.

Two passes over the files. The first reads and checks everything and keeps
only names, offsets and translate maps, so every fault is raised before a
single tree is handed out and `names` and `map_indices` are complete when the
call starts. The second pass is the returned iterator, which re-reads just
the checked byte ranges while the extension consumes them.
"""

from __future__ import annotations

import os
from typing import Iterator

from .errors import TreeFileError
from .scan import ScannedFile, Unit, scan_file
from .stream import stream_trees


def read_trees(
    *paths: str | os.PathLike, burnin: int | float = 0
) -> tuple[list[str], Iterator[str], list[dict[str, str]], list[int]]:
    """Reads NEXUS and plain Newick tree files for the pairwise functions.

    Returns (names, newick_iter, translate_maps, map_indices), ready to be
    passed on as in tesselmark.pairwise_rf_from_newick_iter(*read_trees(path)).
    Each file may be a NEXUS file with trees blocks (tree names as given in
    the file) or a plain Newick file (trees named "<file stem>:<k>", k
    counting the trees of the file from 1). Every trees block gets its own
    translate map (label -> taxon name); a block without a translate command
    and a plain Newick file get an empty map, meaning labels are names, unless
    they use quoted labels. burnin drops the first trees of each file: a
    count (int) or a fraction of the file's trees (float, 0 <= burnin < 1,
    rounded down). All files must hold the same taxa.

    Every file is read and checked before anything is returned; a malformed
    file raises TreeFileError (a ValueError) naming the file and line. The
    returned iterator reads the trees again, one at a time.
    """
    burnin = _checked_burnin(burnin)
    files = [scan_file(os.fsdecode(path), burnin) for path in paths]
    _check_same_taxa(files)
    names: list[str] = []
    translate_maps: list[dict[str, str]] = []
    map_indices: list[int] = []
    for scanned in files:
        base = len(translate_maps)
        translate_maps.extend(unit.translate_map() for unit in scanned.units)
        names.extend(scanned.names)
        map_indices.extend(base + index for index in scanned.unit_of)
    return names, stream_trees(files), translate_maps, map_indices


def _checked_burnin(burnin: object) -> int | float:
    if isinstance(burnin, bool) or not isinstance(burnin, (int, float)):
        raise TypeError(f"burnin must be an int or a float, not {type(burnin).__name__}")
    if isinstance(burnin, int):
        if burnin < 0:
            raise ValueError(f"burnin must not be negative, got {burnin}")
    elif not 0.0 <= burnin < 1.0:
        raise ValueError(f"a fractional burnin must be at least 0 and below 1, got {burnin}")
    return burnin


def _check_same_taxa(files: list[ScannedFile]) -> None:
    first: tuple[ScannedFile, set[bytes]] | None = None
    for scanned in files:
        for unit in scanned.units:
            taxa = unit.taxa()
            if taxa is None:
                continue
            if first is None:
                first = scanned, taxa
            elif taxa != first[1]:
                raise _taxa_differ(scanned, unit, taxa, first[0], first[1])


def _taxa_differ(scanned: ScannedFile, unit: Unit, taxa: set[bytes], other: ScannedFile, expected: set[bytes]):
    def some(names: set[bytes]) -> str:
        shown = ", ".join(f"'{name.decode('utf-8')}'" for name in sorted(names)[:3])
        return shown + (", ..." if len(names) > 3 else "")

    missing, extra = expected - taxa, taxa - expected
    parts = []
    if missing:
        parts.append(f"{len(missing)} missing ({some(missing)})")
    if extra:
        parts.append(f"{len(extra)} not there ({some(extra)})")
    return TreeFileError(scanned.path, unit.line, f"the taxa differ from those of {other.path}: " + "; ".join(parts))
