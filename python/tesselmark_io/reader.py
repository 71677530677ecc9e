"""`read_trees`: tree files in, the four tree arguments of a pairwise call out.

Two passes over the files. The first, the native tree-file splitter, reads
and checks everything and keeps only names, offsets and translate maps, so
every fault is raised before a single tree is handed out and `names` and
`map_indices` are complete when the call starts. The second pass is the
returned iterator, which re-reads just the checked byte ranges while the
extension consumes them.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Iterator

from tesselkit import _core

from .errors import TreeFileError
from .stream import stream_trees


@dataclass(eq=False)
class Block:
    """The trees of one trees block (or plain file), read with one map."""

    line: int  # where its taxa are fixed: the translate command, else the first tree
    translate: dict[str, str]  # empty: labels are names
    taxa: list[str] | None  # sorted; None when nothing fixes them


@dataclass(eq=False)
class ScannedFile:
    """One file after the first pass, burn-in already removed."""

    path: str
    stamp: tuple[int, int]  # size and modification time, to notice a change
    blocks: list[Block]
    names: list[str]
    lines: memoryview
    starts: memoryview
    ends: memoryview
    block_of: memoryview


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
    files = [_scan_file(os.fsdecode(path), burnin) for path in paths]
    _check_same_taxa(files)
    names: list[str] = []
    translate_maps: list[dict[str, str]] = []
    map_indices: list[int] = []
    for scanned in files:
        base = len(translate_maps)
        translate_maps.extend(block.translate for block in scanned.blocks)
        names.extend(scanned.names)
        map_indices.extend(base + index for index in scanned.block_of)
    return names, stream_trees(files), translate_maps, map_indices


def _scan_file(path: str, burnin: int | float) -> ScannedFile:
    """Reads and checks the file at `path`; raises TreeFileError for any fault."""
    with open(path, "rb") as stream:  # a missing file is the OSError users expect
        info = os.fstat(stream.fileno())
    stem = os.path.splitext(os.path.basename(path))[0]
    texts, fault = _core.file_texts(os.fsencode(path), path, stem)
    if fault is not None:
        raise TreeFileError(path, *fault)
    names, lines, starts, ends, block_of, blocks = texts
    drop = burnin if isinstance(burnin, int) else int(burnin * len(names))
    return ScannedFile(
        path,
        (info.st_size, info.st_mtime_ns),
        [Block(*block) for block in blocks],
        names[drop:],
        memoryview(lines).cast("Q")[drop:],
        memoryview(starts).cast("Q")[drop:],
        memoryview(ends).cast("Q")[drop:],
        memoryview(block_of).cast("I")[drop:],
    )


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
    first: tuple[ScannedFile, set[str]] | None = None
    for scanned in files:
        for block in scanned.blocks:
            if block.taxa is None:
                continue
            taxa = set(block.taxa)
            if first is None:
                first = scanned, taxa
            elif taxa != first[1]:
                raise _taxa_differ(scanned, block, taxa, first[0], first[1])


def _taxa_differ(scanned: ScannedFile, block: Block, taxa: set[str], other: ScannedFile, expected: set[str]):
    def some(names: set[str]) -> str:
        shown = ", ".join(f"'{name}'" for name in sorted(names, key=lambda n: n.encode("utf-8"))[:3])
        return shown + (", ..." if len(names) > 3 else "")

    missing, extra = expected - taxa, taxa - expected
    parts = []
    if missing:
        parts.append(f"{len(missing)} missing ({some(missing)})")
    if extra:
        parts.append(f"{len(extra)} not there ({some(extra)})")
    return TreeFileError(scanned.path, block.line, f"the taxa differ from those of {other.path}: " + "; ".join(parts))
