"""Second pass: the Newick texts of the checked trees, one at a time.

The first pass left, per tree, where its text lies in its file. Here the
files are opened again and only those byte ranges are read, in file order
through one buffered reader, and each is decoded on its own: no parsing, so
this pass runs at about the speed of reading the file. A file that changed in
between (other size or modification time, or a range that no longer holds a
tree) raises the first pass's kind of error rather than handing out text
nobody checked.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Iterator

from tesselkit import _core

from .errors import TreeFileError

if TYPE_CHECKING:
    from .reader import ScannedFile

_CHUNK = 1 << 20
_CHANGED = "the file changed after it was checked; read it again"


def stream_trees(files: list[ScannedFile]) -> Iterator[str]:
    """Yields the Newick text of every tree of `files`, ending in ';'."""
    for scanned in files:
        if not scanned.names:
            continue
        try:
            stream = open(scanned.path, "rb", buffering=_CHUNK)
        except OSError as e:
            raise TreeFileError(scanned.path, None, f"cannot be opened again: {e.strerror}") from None
        with stream:
            info = os.fstat(stream.fileno())
            if (info.st_size, info.st_mtime_ns) != scanned.stamp:
                raise TreeFileError(scanned.path, scanned.lines[0], _CHANGED)
            for start, end, line in zip(scanned.starts, scanned.ends, scanned.lines):
                stream.seek(start)
                raw = stream.read(end - start)
                try:
                    if len(raw) != end - start or not raw.endswith(b";"):
                        raise ValueError
                    # The pairwise functions read only double quotes as quotes.
                    text = _core.pairwise_text(raw) if b"'" in raw else raw.decode("utf-8")
                except ValueError:
                    raise TreeFileError(scanned.path, line, _CHANGED) from None
                yield text
