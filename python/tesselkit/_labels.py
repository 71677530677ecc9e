"""Short, distinct labels for the files of a read: their file names, or,
where two file names are alike, the shortest tail of each path that tells
it apart from every other.

    runs/a/run1.t  runs/b/run1.t  run2.t   ->   a/run1.t  b/run1.t  run2.t

Tables and legends show the labels whole; tree names take them without
their suffixes ("a/run1:gen.500"). Standard input ("-") is "stdin". A file
given twice has no distinguishing tail, and its labels are numbered
("run1.t#1", "run1.t#2").
"""

from __future__ import annotations

import os

STDIN = "-"
STDIN_LABEL = "stdin"
_ARCHIVE_SUFFIXES = (".gz", ".bz2", ".xz")


def file_labels(paths) -> list[str]:
    """One label per path (str, as given), distinct."""
    return _distinct([_parts(path) for path in paths])


def file_stems(paths) -> list[str]:
    """Labels without the suffixes of file names, distinct: what tree names
    start with when a read has several files."""
    return _distinct([parts[:-1] + (_stem(parts[-1]),) for parts in map(_parts, paths)])


def _distinct(parts: list[tuple[str, ...]]) -> list[str]:
    labels = []
    for k, own in enumerate(parts):
        others = [other for j, other in enumerate(parts) if j != k and other != own]
        depth = 1
        while any(other[-depth:] == own[-depth:] for other in others):
            depth += 1
        labels.append("/".join(own[-depth:]))
    if len(set(labels)) == len(labels):
        return labels
    return [f"{label}#{k + 1}" if labels.count(label) > 1 else label for k, label in enumerate(labels)]


def _parts(path: str) -> tuple[str, ...]:
    if path == STDIN:
        return (STDIN_LABEL,)
    # Whole paths, so that "run1.t" and "../b/run1.t" can both grow a tail.
    return tuple(part for part in os.path.abspath(path).split(os.sep) if part) or (path,)


def _stem(name: str) -> str:
    if name.lower().endswith(_ARCHIVE_SUFFIXES):
        name = os.path.splitext(name)[0]
    return os.path.splitext(name)[0] or name
