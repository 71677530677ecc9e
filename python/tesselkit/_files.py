"""Tree files into a TreeSet: argument checks, names, files and paths around
the native reader (`_core.read_files`).

Each path is opened here once, so that a missing or unreadable file is the
OSError Python users expect, and its first bytes tell a gzip, bzip2 or xz
archive from plain text whatever the file is called. Plain files are then
read natively with the interpreter lock released; archives through Python's
own decompressors, one chunk at a time. "-" is standard input (_stdin).
What was read, and what burnin and thinning left of each file, becomes the
set's provenance.
"""

from __future__ import annotations

import bz2
import contextlib
import errno
import gzip
import itertools
import lzma
import numbers
import os
import stat
from dataclasses import dataclass

import numpy as np

from . import _core, _provenance
from ._labels import STDIN, STDIN_LABEL, file_stems
from ._leaves import leaf_choice
from ._stdin import standard_input

# Leading bytes of each compressed format, and how to read it over a raw file.
_ARCHIVES = (
    (b"\x1f\x8b", lambda raw: gzip.GzipFile(fileobj=raw, mode="rb")),
    (b"BZh", lambda raw: bz2.BZ2File(raw, "rb")),
    (b"\xfd7zXZ\x00", lambda raw: lzma.LZMAFile(raw, "rb")),
)


class TreeFileError(ValueError):
    """A tree file that cannot be read as given. The message names the file,
    and the line and the tree where there is one; `path` is the file as it
    was given (None when the fault is not one file's)."""

    def __init__(self, message: str, path: str | None = None) -> None:
        super().__init__(message)
        self.path = path

    def __reduce__(self):
        return (type(self), (str(self), self.path))


@dataclass(frozen=True)
class FileRead:
    """What a read of tree files gives, for the tree set to be made of."""

    trees: object  # _core.Trees
    names: list[str]  # distinct, one per tree
    files: np.ndarray  # int32: per tree, its file's index in `paths`
    paths: tuple[str, ...]  # as given
    pruned: bytes | None  # uint32 per tree: taxa pruned away
    made: dict  # provenance


def read_files(paths, *, burnin, thin, rooted, lengths, progress, leaves="same") -> FileRead:
    if not paths:
        raise TypeError("read() needs at least one tree file")
    burnin = _checked_burnin(burnin)
    thin = _checked_thin(thin)
    choice = leaf_choice(leaves)
    shown = [os.fsdecode(os.fspath(p)) for p in paths]
    if shown.count(STDIN) > 1:
        raise ValueError("standard input (-) can be read only once; give it once")
    stems = file_stems(shown)
    # A fractional burnin counts each file's trees first, and "common"
    # surveys the taxa of every tree first: both read each file twice.
    twice = isinstance(burnin, float) or choice == "common"
    with contextlib.ExitStack() as stack:
        inputs, stats, displays = [], [], []
        total = 0
        for path, given, stem in zip(paths, shown, stems):
            if given == STDIN:
                display = STDIN_LABEL
                source = stack.enter_context(standard_input(twice, _ARCHIVES))
                if source.opener is None:
                    opener, size, info = _probe(source.path)
                    path = source.path
                else:
                    opener, size, info = source.opener, None, None
                if not source.regular:
                    info = None
            else:
                display = given
                opener, size, info = _probe(path)
                if size is None and isinstance(burnin, float):
                    raise ValueError(
                        f"a fractional burnin counts the trees of a file first, so {display} must be a file "
                        f"that can be read twice, not a pipe; give burnin as a count"
                    )
                if size is None and twice:
                    raise ValueError(
                        f'leaves="common" finds the taxa of every tree first, so {display} must be a file '
                        f"that can be read twice, not a pipe; give the taxa as a list"
                    )
            inputs.append((_printable(display), _printable(stem), os.fsencode(path), opener))
            stats.append(info)
            displays.append(display)
            total += size or 0
        if isinstance(burnin, float):
            total *= 2  # each file is read once to count its trees
        if choice == "common":
            total *= 2  # and once to find the taxa every tree has
        try:
            trees, names, files, _lines, totals, pruned = _core.read_files(
                inputs, burnin, thin, bool(rooted), bool(lengths), total, progress, choice
            )
        except ValueError as error:
            message = str(error)
            raise TreeFileError(message, _file_named(message, displays, shown)) from None
    if trees is None:
        # Every tree was dropped: each file had trees, or it would have failed.
        raise TreeFileError(f"burnin {burnin} leaves 0 of {totals[0]} trees in {displays[0]}", shown[0])
    files = np.frombuffer(files, dtype=np.uint32).astype(np.int32)
    if len(paths) > 1 or STDIN in shown:
        # Every name says its file by its stem; plain Newick trees are
        # already named "<stem>:<k>" and keep that name.
        prefixed = [len(paths) > 1 or given == STDIN for given in shown]
        names = [
            f"{stems[k]}:{name}" if prefixed[k] and not _has_stem(name, stems[k]) else name
            for k, name in zip(files.tolist(), names)
        ]
    kept = np.bincount(files, minlength=len(paths)).tolist()
    made = _provenance.of_files(
        shown, stats, totals, kept, burnin=burnin, thin=thin, rooted=rooted, lengths=lengths, leaves=choice,
        taxa=len(trees.leaf_names),
    )
    return FileRead(trees, _unique(names), files, tuple(shown), pruned, made)


def _has_stem(name: str, stem: str) -> bool:
    head, colon, tail = name.rpartition(":")
    return bool(colon) and head == _printable(stem) and tail.isdigit()


def _checked_burnin(burnin) -> int | float:
    if isinstance(burnin, (bool, np.bool_)) or not isinstance(burnin, (numbers.Integral, numbers.Real)):
        raise TypeError(f"burnin must be an int or a float, not {type(burnin).__name__}")
    if isinstance(burnin, numbers.Integral):
        burnin = int(burnin)
        if burnin < 0:
            raise ValueError(f"burnin must not be negative, got {burnin}")
        return burnin
    burnin = float(burnin)
    if not 0.0 <= burnin < 1.0:
        raise ValueError(f"a fractional burnin must be at least 0 and below 1, got {burnin}")
    # A share of nothing needs no count of the trees first.
    return burnin if burnin > 0.0 else 0


def _checked_thin(thin) -> int:
    if isinstance(thin, (bool, np.bool_)) or not isinstance(thin, numbers.Integral):
        raise TypeError(f"thin must be an int, not {type(thin).__name__}")
    if thin < 1:
        raise ValueError(f"thin must be at least 1, got {int(thin)}")
    return int(thin)


def _probe(path):
    """(opener, size on disk, stat): opener is None for plain text, else a
    callable giving a fresh (decompressing reader, raw file) pair; size and
    stat are None for a pipe."""
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(info.st_mode):
        # A pipe (a shell's "<(zcat run1.t.gz)") can be read only once: its
        # first bytes are not looked at, and it is read as plain text.
        return None, None, None
    with open(path, "rb") as handle:
        head = handle.read(6)
        size = os.fstat(handle.fileno()).st_size
    for magic, make in _ARCHIVES:
        if head.startswith(magic):
            return _opener(path, make), size, info
    return None, size, info


def _opener(path, make):
    def open_pair():
        raw = open(path, "rb")
        try:
            return make(raw), raw
        except BaseException:
            raw.close()
            raise

    return open_pair


def _printable(text: str) -> str:
    # A name the file system does not spell in UTF-8 is shown escaped.
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _file_named(message: str, displays: list[str], shown: list[str]) -> str | None:
    """The file (as given) that a reader's message starts with; the longest
    match wins: "a.t" must not claim "a.t.gz: ..."."""
    named = [k for k, shown_as in enumerate(displays) if message.startswith(f"{shown_as}:")]
    return shown[max(named, key=lambda k: len(displays[k]))] if named else None


def _unique(names: list[str]) -> list[str]:
    """The names, with later repeats of a name suffixed "~2", "~3", ..."""
    seen: dict[str, int] = {}
    out = []
    taken = set(names)
    for name in names:
        if name not in seen:
            seen[name] = 1
            out.append(name)
            continue
        for k in itertools.count(seen[name] + 1):
            candidate = f"{name}~{k}"
            if candidate not in taken:
                break
        seen[name] = k
        taken.add(candidate)
        out.append(candidate)
    return out
