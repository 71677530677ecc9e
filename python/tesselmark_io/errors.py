"""The one exception that a malformed or changed tree file raises.

Every message starts with the file and, where one applies, the line, so that
a user can open the file at the fault: "run1.t:57: tree statement without ';'".
"""

from __future__ import annotations


class TreeFileError(ValueError):
    """A tree file that cannot be read as given; names its path and line."""

    def __init__(self, path: str, line: int | None, what: str) -> None:
        self.path = path
        self.line = line
        self.what = what
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {what}")

    def __reduce__(self):
        return (type(self), (self.path, self.line, self.what))
