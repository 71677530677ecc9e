"""Cutting a tree file into ';'-terminated statements without holding the file.

A statement ends at a ';' outside any quoted run ('single' or "double") and
outside any [comment]; comments do not nest, the first ']' ends one. The file
is read in binary chunks and only the unfinished statement is carried from
one chunk to the next, so memory stays near one chunk plus the longest
statement. Everything works on bytes: the characters that matter here are
ASCII, and UTF-8 never uses an ASCII byte inside a multi-byte character, so
offsets found here are the file offsets a later pass can seek to.
"""

from __future__ import annotations

from typing import BinaryIO, Iterator, NamedTuple

from .errors import TreeFileError

CHUNK = 1 << 20

_OPENINGS = (b"[", b'"', b"'")
_OPEN_COMMENT = ord("[")


class Statement(NamedTuple):
    offset: int  # file offset of the statement's first byte
    line: int  # line number of that byte
    text: bytes  # the statement without its ';'
    closed: bool  # False only for a tail that the file ends without a ';'

    def line_at(self, pos: int) -> int:
        """Line number of the byte at `pos` within `text`."""
        return self.line + self.text.count(b"\n", 0, pos)


def statements(stream: BinaryIO, path: str, offset: int, line: int) -> Iterator[Statement]:
    """Yields the statements of `stream`, which is positioned at file `offset`
    on line `line`; a tail after the last ';' comes last with `closed` False.
    Raises TreeFileError for a comment or quote that is never closed and for
    text that is not UTF-8."""
    buf = b""
    base = offset  # file offset of buf[0]
    start = 0  # first byte of the current statement in buf
    pos = 0  # where the search for the next special byte resumes
    eof = False
    while True:
        # A ';' is found at memchr speed; only the stretch before it is then
        # searched for an opening comment or quote, which most statements lack
        # (a regex over a character class would walk every byte in Python's
        # matching engine).
        semi = buf.find(b";", pos)
        limit = len(buf) if semi < 0 else semi
        i = _first_opening(buf, pos, limit)
        if i < 0 and semi >= 0:
            text = buf[start:semi]
            _check_utf8(text, path, line)
            yield Statement(base + start, line, text, True)
            line += text.count(b"\n")
            start = pos = semi + 1
            continue
        if i >= 0:
            c = buf[i]
            j = buf.find(b"]" if c == _OPEN_COMMENT else bytes((c,)), i + 1)
            if j >= 0:
                pos = j + 1
                continue
            if eof:
                what = "a '[' comment is never closed" if c == _OPEN_COMMENT else f"a {chr(c)} quote is never closed"
                raise TreeFileError(path, line + buf.count(b"\n", start, i), what)
            pos = i  # rescan from the open run once more text is in
        elif eof:
            break
        else:
            pos = len(buf)
        # Keep only the unfinished statement; read at least as much as it
        # holds, so a statement far longer than a chunk costs linear time.
        buf = buf[start:]
        base += start
        pos -= start
        start = 0
        more = stream.read(max(CHUNK, len(buf)))
        if more:
            buf += more
        else:
            eof = True
    if start < len(buf):
        text = buf[start:]
        _check_utf8(text, path, line)
        yield Statement(base + start, line, text, False)


def _first_opening(buf: bytes, pos: int, limit: int) -> int:
    """Position of the first '[', '"' or "'" in buf[pos:limit], or -1."""
    first = -1
    for opening in _OPENINGS:
        i = buf.find(opening, pos, limit)
        if i >= 0 and (first < 0 or i < first):
            first = i
            limit = i
    return first


def _check_utf8(text: bytes, path: str, line: int) -> None:
    if text.isascii():
        return
    try:
        text.decode("utf-8")
    except UnicodeDecodeError as e:
        raise TreeFileError(path, line + text.count(b"\n", 0, e.start), "the text is not valid UTF-8") from None
