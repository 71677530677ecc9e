"""First pass over one tree file: where every tree lies and what its labels mean.

The pass reads the file once, statement by statement, and keeps per tree only
its name and where its Newick text lies (offsets and line), so that the
second pass can hand the texts out without parsing anything. Every check
that can fail is made here: the file's structure, its translate blocks, and
that every leaf label of every tree resolves to a taxon name.

A file is split into units, each with its own translate map: every trees
block of a NEXUS file is one, a plain Newick file is one.
"""

from __future__ import annotations

import os
import re
from array import array
from dataclasses import dataclass, field

from .errors import TreeFileError
from .labels import is_quoted, label_name, leaf_labels, requote
from .nexus import command_name, next_word, skip
from .statements import Statement, statements

_NEXUS = re.compile(rb"(?:\xef\xbb\xbf)?[ \t\n\f\r]*#nexus(?![^ \t\n\f\r\[;])", re.IGNORECASE)
_BOM = b"\xef\xbb\xbf"


@dataclass(eq=False)
class Unit:
    """The trees that share one translate map."""

    line: int = 0  # where its taxa are fixed: the translate command, else the first tree
    translate: dict[bytes, bytes] | None = None  # None: labels are names
    known: set[bytes] = field(default_factory=set)  # labels that resolve through `translate`
    names: set[bytes] = field(default_factory=set)  # the taxon names of `translate`
    first_labels: list[bytes] | None = None
    seen: set[bytes] = field(default_factory=set)  # without translate: every label met
    trees: int = 0

    def taxa(self) -> set[bytes] | None:
        """The unit's taxon names, or None when nothing fixes them."""
        if self.translate is not None:
            return self.names
        if self.first_labels is None:
            return None
        return {label_name(label) for label in self.first_labels}

    def translate_map(self) -> dict[str, str]:
        """The map the extension looks labels up in; empty means labels are
        names, so a unit gets entries only when a label is quoted."""
        if self.translate is not None:
            pairs = self.translate.items()
        elif any(is_quoted(label) for label in self.seen):
            pairs = ((label, label_name(label)) for label in self.seen)
        else:
            return {}
        return {label.decode("utf-8"): name.decode("utf-8") for label, name in pairs}


@dataclass(eq=False)
class ScannedFile:
    """One file after the first pass, burn-in already removed."""

    path: str
    stamp: tuple[int, int]  # size and modification time, to notice a change
    units: list[Unit] = field(default_factory=list)
    names: list[str] = field(default_factory=list)
    starts: array = field(default_factory=lambda: array("q"))
    ends: array = field(default_factory=lambda: array("q"))
    lines: array = field(default_factory=lambda: array("q"))
    unit_of: array = field(default_factory=lambda: array("q"))


def scan_file(path: str, burnin: int | float) -> ScannedFile:
    """Reads and checks the file at `path`; raises TreeFileError for any fault."""
    with open(path, "rb") as stream:
        info = os.fstat(stream.fileno())
        head = stream.read(4096)
        nexus = _NEXUS.match(head)
        begin = nexus.end() if nexus else len(_BOM) if head.startswith(_BOM) else 0
        stream.seek(begin)
        scanner = _Scanner(ScannedFile(path, (info.st_size, info.st_mtime_ns)))
        parts = statements(stream, path, begin, 1 + head.count(b"\n", 0, begin))
        if nexus:
            scanner.read_nexus(parts)
        else:
            scanner.read_newick(parts, os.path.splitext(os.path.basename(path))[0])
    scanned = scanner.file
    drop = burnin if isinstance(burnin, int) else int(burnin * len(scanned.names))
    if drop:
        del scanned.names[:drop], scanned.starts[:drop], scanned.ends[:drop]
        del scanned.lines[:drop], scanned.unit_of[:drop]
    return scanned


class _Scanner:
    def __init__(self, scanned: ScannedFile) -> None:
        self.file = scanned
        self.path = scanned.path

    def fail(self, line: int | None, what: str) -> TreeFileError:
        return TreeFileError(self.path, line, what)

    def read_newick(self, parts, stem: str) -> None:
        unit = Unit()
        self.file.units.append(unit)
        for st in parts:
            pos = skip(st.text, 0)
            if pos == len(st.text):
                if not st.closed:
                    break  # blanks and comments after the last tree
                raise self.fail(st.line_at(pos), "';' with no tree before it")
            if not st.closed:
                raise self.fail(st.line_at(pos), "tree without ';' at the end of the file")
            self.add_tree(unit, 0, st, pos, f"{stem}:{unit.trees + 1}")

    def read_nexus(self, parts) -> None:
        block: bytes | None = None  # name of the open block
        begin_line = 0
        unit = Unit()
        for st in parts:
            word = command_name(st.text)
            if word is None:
                continue
            command = word.value
            if not st.closed:
                what = "tree" if command in (b"tree", b"utree") else f"'{_show(command)}'"
                raise self.fail(st.line_at(word.start), f"{what} statement without ';'")
            if block is None:
                if command == b"begin":
                    name = next_word(st.text, word.end)
                    block = name.value.lower() if name is not None else b""
                    begin_line = st.line_at(word.start)
                    if block == b"trees":
                        unit = Unit(line=begin_line)
                        self.file.units.append(unit)
            elif command in (b"end", b"endblock"):
                block = None
            elif block != b"trees":
                pass
            elif command in (b"tree", b"utree"):
                self.read_tree_command(unit, st, word.end)
            elif command == b"translate":
                self.read_translate(unit, st, word)
            elif not command.isalpha():
                raise self.fail(st.line_at(word.start), "expected a 'tree NAME = ...;' statement")
        if block is not None:
            raise self.fail(begin_line, f"'begin {_show(block)};' has no 'end;' (the file ends inside the block)")
        if not self.file.units:
            raise self.fail(None, "a NEXUS file without a trees block")

    def read_tree_command(self, unit: Unit, st: Statement, pos: int) -> None:
        text = st.text
        name = next_word(text, pos)
        if name is not None and name.mark and name.value == b"*":
            name = next_word(text, name.end)
        if name is None or name.mark:
            raise self.fail(st.line_at(pos), "tree statement without a name")
        equals = next_word(text, name.end)
        if equals is None or equals.value != b"=" or not equals.mark:
            raise self.fail(st.line_at(name.start), "tree statement without '=' after its name")
        start = skip(text, equals.end)
        if start == len(text):
            raise self.fail(st.line_at(start), "tree statement without a tree after '='")
        self.add_tree(unit, len(self.file.units) - 1, st, start, name.value.decode("utf-8"))

    def read_translate(self, unit: Unit, st: Statement, command) -> None:
        line = st.line_at(command.start)
        if unit.translate is not None:
            raise self.fail(line, "a second translate command in one trees block")
        if unit.trees:
            raise self.fail(line, "translate command after the first tree of its block")
        translate: dict[bytes, bytes] = {}
        entry = []
        pos = command.end
        while True:
            word = next_word(st.text, pos)
            if word is None or (word.mark and word.value == b","):
                if entry:  # an empty entry, as after a trailing ',', is harmless
                    self.add_translation(translate, unit.names, entry, st)
                    entry = []
                if word is None:
                    break
            else:
                entry.append(word)
            pos = word.end
        unit.translate = translate
        unit.known = set(translate)
        unit.line = line

    def add_translation(self, translate: dict, names: set, entry: list, st: Statement) -> None:
        line = st.line_at(entry[0].start)
        if len(entry) != 2 or entry[0].mark or entry[1].mark:
            shown = _show(st.text[entry[0].start : entry[-1].end])
            raise self.fail(line, f"translate entry '{shown}' is not a label followed by a name")
        label, name = entry[0].value, entry[1].value
        if label in translate:
            raise self.fail(line, f"translate label '{_show(label)}' is given twice")
        if name in names:
            raise self.fail(line, f"taxon '{_show(name)}' is translated twice")
        translate[label] = name
        names.add(name)

    def add_tree(self, unit: Unit, unit_index: int, st: Statement, pos: int, name: str) -> None:
        line = st.line_at(pos)
        text = st.text[pos:] + b";"
        if b"'" in text:
            try:
                text = requote(text)
            except ValueError as e:
                raise self.fail(line, str(e)) from None
        labels = leaf_labels(text)
        if unit.translate is not None:
            if not unit.known.issuperset(labels):
                self.resolve(unit, labels, name, line)
        else:
            if unit.first_labels is None:
                unit.first_labels = labels
                unit.line = line
            unit.seen.update(labels)
        unit.trees += 1
        scanned = self.file
        scanned.names.append(name)
        scanned.starts.append(st.offset + pos)
        scanned.ends.append(st.offset + len(st.text) + 1)
        scanned.lines.append(line)
        scanned.unit_of.append(unit_index)

    def resolve(self, unit: Unit, labels: list[bytes], tree: str, line: int) -> None:
        """Admits labels that name a translated taxon by its quoted key or by
        the taxon's own name, as NEXUS allows; any other label is a fault."""
        for label in labels:
            if label in unit.known:
                continue
            inner = label_name(label)
            if is_quoted(label) and inner in unit.translate:
                name = unit.translate[inner]
            elif inner in unit.names:
                name = inner
            else:
                raise self.fail(line, f"leaf label '{_show(label)}' of tree '{tree}' is not in the translate block")
            unit.translate[label] = name
            unit.known.add(label)


def _show(text: bytes) -> str:
    return text.decode("utf-8", "replace")
