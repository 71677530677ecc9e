"""Distance matrices into files, the format chosen by OUT's suffix.

    .csv / .tsv   a header row of column tree names (first cell empty), then
                  one row per tree: its name, then its distances
    .phy          PHYLIP: n on the first line, then per tree its name
                  (padded to 10 characters) and its n distances
    .npz          numpy arrays `matrix` and `names` (and `against_names` for
                  a rectangle), and `provenance`: how the trees were read,
                  as JSON (`against_provenance` for the columns' trees)
    .npy          the matrix alone, for np.load(..., mmap_mode="r")

Both numpy formats are written by `npz`, the matrix computed straight into
the file.

Tables of one row per tree or pair (nearest, summary) go the same way:
their text cells are the row's prefix, their number its one value.

Text is formatted natively, in parallel, straight into the file; Python
only prepares the names. Integers are written plainly and floating-point
values in the shortest form that reads back to the same number.
"""

from __future__ import annotations

import json

import numpy as np

from .errors import UsageError

MATRIX_SUFFIXES = (".csv", ".tsv", ".phy", ".npz", ".npy")
ARRAY_SUFFIXES = (".npz", ".npy")
_SEPARATORS = {".csv": ",", ".tsv": "\t", ".phy": " "}


def check_shape(suffix: str, square: bool) -> None:
    if suffix == ".phy" and not square:
        raise UsageError(
            "a PHYLIP distance matrix is square, and --against makes a rectangle; write .csv, .tsv or .npz"
        )


def provenance_arrays(trees, against=None) -> dict[str, np.ndarray]:
    """.npz members that say how the sets were read: their provenance as
    JSON text, one str each, which np.load reads without pickles."""
    arrays = {"provenance": np.array([json.dumps(trees.provenance)])}
    if against is not None:
        arrays["against_provenance"] = np.array([json.dumps(against.provenance)])
    return arrays


def write_matrix(dest, matrix: np.ndarray, names, against_names=None, progress=None) -> None:
    """Writes `matrix` as text (rows named by `names`, columns by
    `against_names`, or by `names` again for a square) into the
    destination's temporary file. OSError and KeyboardInterrupt reach the
    caller."""
    from .. import _core

    separator = _SEPARATORS[dest.suffix]
    columns = names if against_names is None else against_names
    if dest.suffix == ".phy":
        header = f"{len(names)}\n"
        prefixes = [_phylip_name(name).ljust(10) + " " for name in names]
    else:
        header = separator.join([""] + [_quoted(name, separator) for name in columns]) + "\n"
        prefixes = [_quoted(name, separator) + separator for name in names]
    encoded = [p.encode("utf-8") for p in prefixes]
    ends = np.cumsum([len(p) for p in encoded], dtype=np.int64)
    matrix = np.ascontiguousarray(matrix)
    with dest.file("wb") as f:
        _core.write_text(f.fileno(), header.encode("utf-8"), b"".join(encoded), ends, matrix, separator, progress)


def write_table(dest, header, columns, values: np.ndarray, progress=None) -> None:
    """Writes a .csv or .tsv table of rows that end in a number into the
    destination's temporary file: the `header` cells, then per row its text
    cells and its value from `values` (one per row).

    columns: one (codes, labels) per text column; row r holds
    labels[codes[r]]. A name is quoted and measured once however many rows
    repeat it, and the rows are joined by numpy, not a loop per row.
    """
    separator = _SEPARATORS[dest.suffix]
    head = separator.join(_quoted(cell, separator) for cell in header) + "\n"
    text = sizes = None
    for codes, labels in columns:
        cells = np.array([_quoted(label, separator) + separator for label in labels], dtype=object)
        lengths = np.array([len(cell.encode("utf-8")) for cell in cells], dtype=np.int64)
        text = cells[codes] if text is None else text + cells[codes]
        sizes = lengths[codes] if sizes is None else sizes + lengths[codes]
    prefixes = "".join(text.tolist()).encode("utf-8")
    column = np.ascontiguousarray(values).reshape(-1, 1)
    from .. import _core

    with dest.file("wb") as f:
        _core.write_text(f.fileno(), head.encode("utf-8"), prefixes, np.cumsum(sizes), column, separator, progress)


def _quoted(name: str, separator: str) -> str:
    """A CSV field: quoted when it holds the separator, a quote, a line
    break or edge spaces, quotes doubled."""
    if any(c in name for c in (separator, '"', "\n", "\r")) or name != name.strip():
        return '"' + name.replace('"', '""') + '"'
    return name


def _phylip_name(name: str) -> str:
    """PHYLIP readers split a row at whitespace: none inside a name."""
    return "_".join(name.split()) or "_"
