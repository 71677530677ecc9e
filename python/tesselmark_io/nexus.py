"""The words of a NEXUS command: what the first pass needs to read commands.

A NEXUS command is a run of words up to its ';' (the statement splitter has
already cut there). A word is bare, 'single-quoted' ('' stands for a quote) or
"double-quoted"; ',', '=' and '*' stand alone; blanks, [comments] and stray
']' may sit between any two words. Command words are case-insensitive, names
are taken as written.
"""

from __future__ import annotations

import re
from typing import NamedTuple

_SKIP = re.compile(rb"(?:[ \t\n\f\r\]]|\[[^\]]*\])*")
_WORD = re.compile(rb"'((?:[^']|'')*)'|\"([^\"]*)\"|([^ \t\n\f\r\[\]'\",=*]+)|([,=*])")


class Word(NamedTuple):
    value: bytes  # the text, quotes removed
    start: int
    end: int
    mark: bool  # True for the stand-alone ',', '=' and '*'


def skip(text: bytes, pos: int) -> int:
    """The first position at or after `pos` that is not a blank or a comment."""
    return _SKIP.match(text, pos).end()


def next_word(text: bytes, pos: int) -> Word | None:
    """The word after `pos`, or None at the end of the command."""
    pos = skip(text, pos)
    m = _WORD.match(text, pos)
    if m is None:
        return None
    single, double, bare, mark = m.groups()
    if single is not None:
        value = single.replace(b"''", b"'")
    else:
        value = double if double is not None else bare if bare is not None else mark
    return Word(value, pos, m.end(), mark is not None)


def command_name(text: bytes) -> Word | None:
    """The command's first word, lower-cased, or None for a command of
    blanks and comments only."""
    word = next_word(text, 0)
    if word is None:
        return None
    return word._replace(value=word.value.lower())
