"""The argument parser of `tesselmark` and the one place where a failure
becomes a line on stderr and an exit status.

    0    done
    1    bad data: a tree file that cannot be read, burnin that leaves too
         few trees, taxa that differ, a write that failed (disk full)
    2    bad usage: unknown options or values, an input path that does not
         exist, an output path whose folder or suffix does not work
    130  interrupted (Ctrl-C); 143 on SIGTERM

Every error is one line starting "tesselmark: error:"; no traceback for
anything a user can cause.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading

from .errors import EXIT_DATA, EXIT_INTERRUPTED, CommandError, UsageError
from .inputs import parse_burnin, parse_thin

PROG = "tesselmark"


class _Parser(argparse.ArgumentParser):
    """argparse, with its usage errors as one line and status 2."""

    def error(self, message: str):
        raise UsageError(f"{message} (see '{self.prog} --help')")


class _Terminated(BaseException):
    """SIGTERM, unwound like Ctrl-C so that partial files are removed."""


class _Formatter(argparse.HelpFormatter):
    """Descriptions wrapped to the terminal; epilogs, which hold examples,
    kept line for line."""

    def __init__(self, prog):
        super().__init__(prog, max_help_position=30)

    def _fill_text(self, text, width, indent):
        if "\n" in text:
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


def _common(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("reading")
    group.add_argument(
        "--burnin",
        type=parse_burnin,
        default=0,
        metavar="B",
        help="drop the first trees of each file: a count (250), a fraction (0.25) or a percentage (25%%)",
    )
    group.add_argument("--thin", type=parse_thin, default=1, metavar="K", help="then keep every K-th tree")
    group.add_argument("--rooted", action="store_true", help="compare clades of rooted trees, not bipartitions")
    shown = parser.add_argument_group("messages")
    shown.add_argument("-q", "--quiet", action="store_true", help="no progress bars")
    shown.add_argument(
        "--progress", action="store_true", help="progress bars on stderr even when it is not a terminal"
    )


MATRIX_EPILOG = """\
The suffix of OUT chooses the format: .csv or .tsv (a header row and a
first column of tree names), .phy (square PHYLIP distance matrix) or .npz
(numpy arrays `matrix` and `names`). Without -o, a summary is printed.
With several files, tree names are prefixed by the file's name (run1:gen.500).

examples:
  tesselmark {m} run1.t run2.t --burnin 0.25 -o {m}.csv
  tesselmark {m} run1.t run2.t --burnin 25%
  tesselmark {m} genes.nwk --against species.nwk -o {m}.npz
"""

PLOT_EPILOG = """\
Left: classical multidimensional scaling (PCoA) of the distance matrix, one
colour per file, light to dark along each chain. Right: each chain's
distance to its first tree (or to the first tree of --reference).
The suffix of OUT chooses the format: .png, .svg or .pdf.

examples:
  tesselmark plot run1.t run2.t --burnin 0.25 -o space.png
  tesselmark plot run*.trees --metric kf --reference ml.tre -o space.pdf
"""

CONVERGE_EPILOG = """\
Per file (run): the number of trees, the approximate topological effective
sample size from RF distances at growing lags (Lanfear, Hua & Warren 2016),
and the mean RF distance between its trees. Between runs: the mean RF
distance between their trees and the average standard deviation of split
frequencies (ASDSF) over splits seen in at least 10%% of some run.

examples:
  tesselmark converge run1.t run2.t --burnin 0.25
  tesselmark converge run1.t run2.t --burnin 0.25 -o report.json --plot converge.png
"""


def build_parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = _Parser(
        prog=PROG,
        description="Distances between phylogenetic trees (RF, KF, weighted RF) from tree files: "
        "matrices, tree-space maps and convergence figures.",
        epilog="Run 'tesselmark COMMAND --help' for a command's options and examples.",
        formatter_class=_Formatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    for metric, title in (
        ("rf", "Robinson-Foulds distances"),
        ("kf", "Kuhner-Felsenstein branch scores"),
        ("wrf", "weighted Robinson-Foulds distances"),
    ):
        sub = commands.add_parser(
            metric,
            help=f"the matrix of {title}",
            description=f"The matrix of {title} between all trees of the files, "
            "or between them and the --against trees.",
            epilog=MATRIX_EPILOG.format(m=metric),
            formatter_class=_Formatter,
        )
        sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files")
        sub.add_argument("-o", "--out", metavar="OUT", help="output file (.csv, .tsv, .phy, .npz)")
        sub.add_argument(
            "--against",
            nargs="+",
            metavar="FILE",
            help="compare with these trees instead (the rectangle FILE x against; read whole)",
        )
        if metric == "rf":
            sub.add_argument(
                "--normalize", action="store_true", help="RF / (s_i + s_j), s the non-trivial splits of each tree"
            )
        _common(sub)
        sub.set_defaults(run="matrix", normalize=False)

    sub = commands.add_parser(
        "plot",
        help="the tree-space map of the runs (PCoA) and their chains",
        description="A picture of tree space: where each run's trees lie, and how each chain moved.",
        epilog=PLOT_EPILOG,
        formatter_class=_Formatter,
    )
    sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files, one per run")
    sub.add_argument("-o", "--out", metavar="OUT", required=True, help="picture file (.png, .svg, .pdf)")
    sub.add_argument("--metric", choices=("rf", "kf", "wrf"), default="rf", help="distance (default rf)")
    sub.add_argument("--reference", metavar="FILE", help="chain panel: distances to the first tree of FILE")
    sub.add_argument(
        "--max-trees",
        type=parse_thin,
        default=20000,
        metavar="N",
        help="map at most N trees, thinning each run evenly (default 20000)",
    )
    sub.add_argument("--title", help="the figure's title")
    _common(sub)
    sub.set_defaults(run="plot")

    sub = commands.add_parser(
        "converge",
        help="effective sample size, within/between-run distances and ASDSF",
        description="Did the runs converge on the same trees, and how many independent trees did each sample?",
        epilog=CONVERGE_EPILOG,
        formatter_class=_Formatter,
    )
    sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files, one per run")
    sub.add_argument("-o", "--out", metavar="OUT", help="also write the report as JSON (.json)")
    sub.add_argument("--plot", metavar="FILE", help="draw the ESS lag curves and split frequencies (.png, .svg, .pdf)")
    _common(sub)
    sub.set_defaults(run="converge")
    return parser


def _dispatch(args) -> int:
    if args.run == "matrix":
        from . import matrix

        return matrix.run(args)
    if args.run == "plot":
        from . import plot

        return plot.run(args)
    from . import converge

    return converge.run(args)


def _on_sigterm(signum, frame):
    raise _Terminated()


def main(argv=None) -> int:
    """Runs the command line `argv` (default sys.argv[1:]); returns the exit
    status."""
    # Signal handlers belong to the main thread; elsewhere SIGTERM keeps
    # its default.
    main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _on_sigterm) if main_thread else None
    try:
        parser = build_parser()
        try:
            args = parser.parse_args(argv)
        except SystemExit as done:  # --help, --version
            return done.code if isinstance(done.code, int) else 0
        if args.command is None:
            raise UsageError("choose a command: rf, kf, wrf, plot or converge (see 'tesselmark --help')")
        return _dispatch(args)
    except CommandError as error:
        _say(f"{PROG}: error: {error.message}")
        return error.status
    except KeyboardInterrupt:
        _say(f"{PROG}: error: interrupted")
        return EXIT_INTERRUPTED
    except MemoryError:
        _say(f"{PROG}: error: not enough memory; use fewer trees (--burnin, --thin)")
        return EXIT_DATA
    except _Terminated:
        _say(f"{PROG}: error: terminated")
        return 128 + signal.SIGTERM
    except BrokenPipeError:
        # stdout went away (| head): nothing left to say, and nowhere to;
        # the interpreter's own flush at exit must not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    finally:
        if main_thread:
            signal.signal(signal.SIGTERM, previous)


def _say(line: str) -> None:
    try:
        sys.stdout.flush()  # what was printed comes before the error
    except (OSError, ValueError):
        pass
    print(line, file=sys.stderr)

