"""Distance matrices into files, the format chosen by OUT's suffix.

    .csv / .tsv   a header row of column tree names (first cell empty), then
                  one row per tree: its name, then its distances
    .phy          PHYLIP: n on the first line, then per tree its name
                  (padded to 10 characters) and its n distances
    .npz          numpy arrays `matrix` and `names` (and `against_names` for
                  a rectangle)

Text is formatted natively, in parallel, straight into the file; Python
only prepares the names. Integers are written plainly and floating-point
values in the shortest form that reads back to the same number.
"""

from __future__ import annotations

import numpy as np

from .errors import UsageError

MATRIX_SUFFIXES = (".csv", ".tsv", ".phy", ".npz")
_SEPARATORS = {".csv": ",", ".tsv": "\t", ".phy": " "}


def check_shape(suffix: str, square: bool) -> None:
    if suffix == ".phy" and not square:
        raise UsageError(
            "a PHYLIP distance matrix is square, and --against makes a rectangle; write .csv, .tsv or .npz"
        )


def write_matrix(dest, matrix: np.ndarray, names, against_names=None, progress=None) -> None:
    """Writes `matrix` (rows named by `names`, columns by `against_names`,
    or by `names` again for a square) into the destination's temporary
    file. OSError and KeyboardInterrupt reach the caller."""
    if dest.suffix == ".npz":
        arrays = {"matrix": matrix, "names": np.array(names, dtype=str)}
        if against_names is not None:
            arrays["against_names"] = np.array(against_names, dtype=str)
        with dest.file("wb") as f:
            np.savez(f, **arrays)
        return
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


def _quoted(name: str, separator: str) -> str:
    """A CSV field: quoted when it holds the separator, a quote, a line
    break or edge spaces, quotes doubled."""
    if any(c in name for c in (separator, '"', "\n", "\r")) or name != name.strip():
        return '"' + name.replace('"', '""') + '"'
    return name


def _phylip_name(name: str) -> str:
    """PHYLIP readers split a row at whitespace: none inside a name."""
    return "_".join(name.split()) or "_"
