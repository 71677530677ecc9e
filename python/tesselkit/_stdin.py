"""Standard input as a tree file ("-"), read as a file of the same kind.

    stdin is             read as
    a regular file       /dev/stdin, like any file (`tesselmark rf - < run1.t`)
    a pipe, read once    streamed: its first bytes are taken to tell gzip,
                         bzip2 or xz from text, then given back in front of
                         the rest (`zcat run1.t.gz | tesselmark rf -`)
    a pipe, read twice   copied to a temporary file first, which goes when
                         the read ends (a fractional burnin counts the
                         trees first; leaves="common" surveys the taxa)
"""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import stat
import tempfile
from dataclasses import dataclass
from typing import Callable

_FD = 0
_HEAD = 6  # the longest magic number looked for (xz's)
_SPOOL_CHUNK = 1 << 20


@dataclass(frozen=True)
class StandardInput:
    """What the reader takes for "-": a path to open like any file, or
    (a pipe read once) an opener of its (reader, raw) pair."""

    path: str | None
    opener: Callable | None
    regular: bool  # a regular file (size and time known), not a pipe


@contextlib.contextmanager
def standard_input(twice: bool, archives):
    """The input for "-"; `archives` are the (magic, make) pairs of the
    compressed formats. Anything made for it is removed on exit."""
    info = os.fstat(_FD)
    if stat.S_ISREG(info.st_mode):
        yield StandardInput("/dev/stdin", None, True)
        return
    if twice:
        with tempfile.TemporaryDirectory(prefix="tesselmark-stdin-") as folder:
            path = os.path.join(folder, "stdin")
            with open(path, "wb") as spool:
                source = io.FileIO(_FD, "rb", closefd=False)
                shutil.copyfileobj(source, spool, _SPOOL_CHUNK)
            yield StandardInput(path, None, False)
        return
    head = _head()
    make = next((make for magic, make in archives if head.startswith(magic)), None)
    used = []

    def open_pair():
        # A pipe is read once: a second opening would find it drained.
        if used:
            raise OSError("standard input can be read once only")
        used.append(True)
        raw = _Rejoined(head)
        return (raw if make is None else make(raw)), raw

    yield StandardInput(None, open_pair, False)


def _head() -> bytes:
    """Up to the first _HEAD bytes of the pipe; fewer only at its end."""
    head = b""
    while len(head) < _HEAD:
        got = os.read(_FD, _HEAD - len(head))
        if not got:
            break
        head += got
    return head


class _Rejoined(io.RawIOBase):
    """The pipe with its first bytes, taken to look at them, put back."""

    def __init__(self, head: bytes) -> None:
        super().__init__()
        self._head = head
        self._file = io.FileIO(_FD, "rb", closefd=False)
        self._at = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        view = memoryview(buffer).cast("B")
        if self._head:
            n = min(len(self._head), len(view))
            view[:n] = self._head[:n]
            self._head = self._head[n:]
        else:
            n = self._file.readinto(view) or 0
        self._at += n
        return n

    def tell(self) -> int:
        return self._at
