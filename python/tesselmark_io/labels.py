"""Leaf labels of one Newick text, read exactly as the tesselmark reader reads them.

The label check of the first pass is only worth something if it agrees with
the extension's own reader, so these are that reader's rules. Blanks are tab,
LF, FF, CR and space. A leaf label starts after '(' or ',' (or at the start of
the text), past blanks, [comments] and stray ']', and ends at one of
( ) , : ; [ ]. A "double-quoted" run inside a label may hold any of those and
keeps its quotes; blanks outside quotes are dropped. A label after ')' names
an internal node, not a leaf.

Single quotes mean nothing to the extension, yet they are how NEXUS and
Newick quote names, so a text holding 'single-quoted' labels is rewritten
into the double-quoted form before anyone reads it: 'Homo sapiens' becomes
"Homo sapiens", and a label that is one quoted run names the taxon between
its quotes.
"""

from __future__ import annotations

import re

# Comments and double-quoted runs are matched whole so that a ',' or '(' inside
# them is never taken for the start of a leaf; they capture nothing. No '^'
# alternative for a label at the very start: a pattern that opens with a
# character set lets the engine skip ahead at C speed, so the text gets a ','
# in front instead.
_RUNS = re.compile(rb"\[[^\]]*\]|\"[^\"]*\"|'((?:[^']|'')*)'")
_LEAF_FULL = re.compile(
    rb"\[[^\]]*\]|\"[^\"]*\""
    rb"|[(,](?:[ \t\n\f\r\]]|\[[^\]]*\])*+"
    rb"((?:[^(),:;\[\]\" \t\n\f\r]|\"[^\"]*\")(?:[^(),:;\[\]\"]|\"[^\"]*\")*+)"
)
# The same for a text without comments or quotes, which is nearly every text:
# no empty captures to filter out. The possessive quantifiers change nothing
# that matches (what follows each excludes what it repeats) but spare the
# engine its backtracking bookkeeping, which measurably speeds the check.
_LEAF_PLAIN = re.compile(rb"[(,][ \t\n\f\r\]]*+([^(),:;\[\]\" \t\n\f\r][^(),:;\[\]\"]*+)")
_CLEAN = re.compile(rb"(\"[^\"]*\")|[ \t\n\f\r]+")
_QUOTED = re.compile(rb"\"[^\"]*\"")


def requote(text: bytes) -> bytes:
    """`text` with every 'single-quoted' run outside comments and double
    quotes turned into a double-quoted one (a doubled '' inside stands for
    one quote). Raises ValueError for a run holding a double quote, which the
    double-quoted form cannot carry."""
    return _RUNS.sub(_requote_run, text)


def _requote_run(m: re.Match) -> bytes:
    inner = m.group(1)
    if inner is None:
        return m.group(0)
    inner = inner.replace(b"''", b"'")
    if b'"' in inner:
        raise ValueError(f"the quoted label {m.group(0).decode('utf-8', 'replace')} holds a double quote")
    return b'"' + inner + b'"'


def leaf_labels(text: bytes) -> list[bytes]:
    """The leaf labels of a Newick `text` (no single quotes left, see
    `requote`) in text order, blanks removed as the reader removes them."""
    if b"[" in text or b'"' in text:
        labels = [label for label in _LEAF_FULL.findall(b"," + text) if label]
    else:
        labels = _LEAF_PLAIN.findall(b"," + text)
    if b" " in text or b"\n" in text or b"\t" in text or b"\r" in text or b"\f" in text:
        labels = [_CLEAN.sub(_keep_quoted, label) for label in labels]
    return labels


def _keep_quoted(m: re.Match) -> bytes:
    return m.group(1) or b""


def is_quoted(label: bytes) -> bool:
    """Whether `label` is one double-quoted run, naming the text inside."""
    return _QUOTED.fullmatch(label) is not None


def label_name(label: bytes) -> bytes:
    """The taxon name a label stands for when no translate block applies."""
    return label[1:-1] if is_quoted(label) else label
