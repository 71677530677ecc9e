"""The ways a command fails on purpose, with the exit status of each.

A `UsageError` is a command line that cannot be carried out as written (an
input path that does not exist, an output folder or suffix that cannot be
written); a `DataError` is a run that failed on what it read or while
writing its result (a malformed tree, burnin that leaves too few trees, a
full disk). An `Interrupted` is Ctrl-C where work was left to resume.
`main` prints any of them as one line and exits with its status.
"""

from __future__ import annotations

EXIT_OK = 0
EXIT_DATA = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell reports it


class CommandError(Exception):
    status = EXIT_DATA

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class UsageError(CommandError):
    status = EXIT_USAGE


class DataError(CommandError):
    status = EXIT_DATA


class Interrupted(CommandError):
    """Ctrl-C (or SIGTERM), with what the user can do about the work left
    behind."""

    status = EXIT_INTERRUPTED


class Terminated(BaseException):
    """SIGTERM, unwound like Ctrl-C so that partial files are removed."""


def os_reason(error: OSError) -> str:
    """The system's words for an OSError, without the path it repeats:
    "No such file or directory"."""
    return error.strerror or str(error)
