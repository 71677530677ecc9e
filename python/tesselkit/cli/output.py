"""Output files that appear complete or not at all.

A `Destination` is OUT as the user named it. It is checked and its
temporary file is created beside it before any tree is read, so a folder
that does not exist or cannot be written to is reported at once, not after
minutes of work. The result goes into the temporary file, which replaces
OUT only when it is complete; on any failure or interrupt it is removed.

    out/space.png           what the user asked for; untouched until the end
    out/.space.png.k3x9.part  the work in progress, same folder, same disk
"""

from __future__ import annotations

import os
import tempfile

from .errors import DataError, UsageError, os_reason


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Destination:
    def __init__(self, path: str, suffixes: tuple[str, ...], what: str) -> None:
        self.path = path
        self.suffix = os.path.splitext(path)[1].lower()
        if self.suffix not in suffixes:
            choices = ", ".join(suffixes[:-1]) + " or " + suffixes[-1]
            given = f"'{self.suffix}'" if self.suffix else "no suffix"
            raise UsageError(f"{path}: the suffix chooses the {what} format; {given} is not one of {choices}")
        self.fd: int | None = None
        self.temp: str | None = None

    def open(self) -> None:
        folder = os.path.dirname(self.path) or "."
        if os.path.isdir(self.path):
            raise UsageError(f"cannot write {self.path}: it is a folder")
        if not os.path.isdir(folder):
            raise UsageError(f"cannot write {self.path}: the folder {folder} does not exist")
        name = os.path.basename(self.path)
        try:
            self.fd, self.temp = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
        except OSError as error:
            raise UsageError(f"cannot write {self.path}: {os_reason(error)}") from None
        # mkstemp makes the file private; the result gets the usual mode.
        os.fchmod(self.fd, 0o666 & ~_umask())

    def file(self, mode: str = "wb"):
        """The temporary file as a file object; closing it closes the
        descriptor."""
        fd, self.fd = self.fd, None
        return os.fdopen(fd, mode)

    def commit(self) -> None:
        try:
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None
            os.replace(self.temp, self.path)
        except OSError as error:
            raise DataError(f"cannot write {self.path}: {os_reason(error)}") from None
        self.temp = None

    def discard(self) -> None:
        if self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
            self.fd = None
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None

    def write_failed(self, error: OSError) -> DataError:
        return DataError(f"cannot write {self.path}: {os_reason(error)}")

    def __enter__(self) -> "Destination":
        self.open()
        return self

    def __exit__(self, kind, value, traceback) -> None:
        # Whatever ended the block before commit(), even Ctrl-C, leaves no
        # file behind.
        self.discard()
