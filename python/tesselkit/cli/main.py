"""The argument parser of `tesselmark` and the one place where a failure
becomes a line on stderr and an exit status.

    0    done
    1    bad data: a tree file that cannot be read, burnin that leaves too
         few trees, taxa that differ, a write that failed (disk full)
    2    bad usage: unknown options or values, an input path that does not
         exist, an output path whose folder or suffix does not work, a
         .zarr store that exists (without --resume) or holds another
         matrix, a scheduler that cannot be reached, a missing dask extra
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

from .._metrics import METRICS
from . import cluster
from .errors import EXIT_DATA, EXIT_INTERRUPTED, CommandError, Terminated, UsageError
from .inputs import parse_burnin, parse_leaves, parse_positive, parse_thin
from .measures import add_metric, add_options, metric_epilog

PROG = "tesselmark"


class _Parser(argparse.ArgumentParser):
    """argparse, with its usage errors as one line and status 2."""

    def error(self, message: str):
        raise UsageError(f"{message} (see '{self.prog} --help')")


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
    group.add_argument(
        "--leaves",
        type=parse_leaves,
        default="same",
        metavar="common|FILE",
        help="trees on different taxa: prune every tree to the taxa all trees share (common), "
        "or to the taxa listed in FILE, one per line (default: all trees must have the same taxa)",
    )
    shown = parser.add_argument_group("messages")
    shown.add_argument("-q", "--quiet", action="store_true", help="no progress bars")
    shown.add_argument(
        "--progress", action="store_true", help="progress bars on stderr even when it is not a terminal"
    )


MATRIX_EPILOG = """\
The suffix of OUT chooses the format: .csv or .tsv (a header row and a
first column of tree names), .phy (square PHYLIP distance matrix), .npz
(numpy arrays `matrix`, `names` and `provenance`, how the trees were read)
or .npy (the matrix alone, for np.load(OUT, mmap_mode="r")). Without -o, a
summary is printed. With several files, tree names are prefixed by the
file's name (run1:gen.500). FILE "-" reads the trees from standard input.

With -o OUT.zarr the matrix goes into a zarr store (a folder), tile by
tile, on a Dask cluster: N worker processes of this machine (--workers;
one per CPU by default) or the cluster at --scheduler. A run that stops
part way keeps the tiles it finished, and the same command with --resume
computes the rest.

examples:
  tesselmark {m} run1.t run2.t{x} --burnin 0.25 -o {o}.csv
  tesselmark {m} run1.t run2.t{x} --burnin 25%
  zcat run1.t.gz | tesselmark {m} -{x} -o {o}.npy
  tesselmark {m} genes.nwk{x} --against species.nwk -o {o}.npz
  tesselmark {m} run*.t{x} --burnin 0.25 -o {o}.zarr --workers 8
  tesselmark {m} run*.t{x} --burnin 0.25 -o {o}.zarr --scheduler tcp://head:8786 --resume
"""

NEAREST_EPILOG = """\
For each tree of FILE, its K nearest trees among the other trees of FILE
(or among the --against trees) and their distances; of trees at the same
distance, the one read first. The distances are computed tile by tile and
never held as a matrix. The suffix of OUT chooses the format: .tsv or .csv
(columns tree, rank, neighbour, distance: one row per pair) or .npz (arrays
indices, distances, names, neighbour_names, provenance). Without -o, a line
per tree.

examples:
  tesselmark nearest run1.t run2.t --burnin 0.25 -k 5 -o nearest.tsv
  tesselmark nearest genes.nwk --against species.nwk --metric kf
  tesselmark nearest big.trees -k 10 -o nearest.npz --workers 8
"""

SUMMARY_EPILOG = """\
For each tree of FILE, its mean distance to the other trees (or to the
--against trees), and the histogram of the distances of all pairs, both
computed tile by tile without the matrix. Integer distances (RF) are
counted per value (in N bins with --bins N); others in --bins bins (10)
spanning the distances found, or those of --range. The suffix of OUT
chooses the format: .tsv or .csv (columns tree, file, mean_distance) or
.npz (arrays names, mean, counts, edges, provenance). Without -o, a summary
with the histogram.

examples:
  tesselmark summary run1.t run2.t --burnin 0.25
  tesselmark summary run1.t --metric kf --bins 20 -o summary.npz
  tesselmark summary genes.nwk --against species.nwk -o means.tsv --workers 4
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
Per file (run): the number of trees, the approximate effective sample size
from distances at growing lags (Lanfear, Hua & Warren 2016; RF by default,
any metric with --metric), and the mean distance between its trees.
Between runs: the mean distance between their trees and the average
standard deviation of split frequencies (ASDSF) over splits seen in at
least 10%% of some run.

examples:
  tesselmark converge run1.t run2.t --burnin 0.25
  tesselmark converge run1.t run2.t --burnin 0.25 -o report.json --plot converge.png
"""

# The metrics that keep a command of their own besides `matrix --metric`.
SHORTCUTS = ("rf", "kf", "wrf")


def _matrix_command(commands, name: str, metric: str | None) -> None:
    """`matrix` (any metric, by --metric) or a metric's own command."""
    if metric is None:
        title = "the distance matrix, by any metric (--metric)"
        what = "by the metric --metric names"
        names = None
        examples = MATRIX_EPILOG.format(m="matrix", x=" --metric kf", o="kf")
    else:
        row = METRICS[metric]
        title = f"the matrix of {row.label} distances (matrix --metric {metric})"
        what = f"by {row.description}"
        names = [metric]
        examples = MATRIX_EPILOG.format(m=name, x="", o=name)
    sub = commands.add_parser(
        name,
        help=title,
        description=f"The matrix of distances between all trees of the files, or between them and the "
        f"--against trees, {what}.",
        epilog=examples + "\n" + metric_epilog(names),
        formatter_class=_Formatter,
    )
    sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files (- for standard input)")
    sub.add_argument(
        "-o", "--out", metavar="OUT", help="output file (.csv, .tsv, .phy, .npz, .npy) or store (.zarr)"
    )
    sub.add_argument(
        "--against",
        nargs="+",
        metavar="FILE",
        help="compare with these trees instead (the rectangle FILE x against; read whole)",
    )
    if metric is None:
        add_metric(sub)
    add_options(sub, names)
    _common(sub)
    store = cluster.add_options(sub, "a .zarr store (-o OUT.zarr)")
    store.add_argument("--resume", action="store_true", help="complete the store that a stopped run left")
    sub.set_defaults(run="matrix", normalize=False)
    if metric is not None:
        sub.set_defaults(metric=metric)


def _reduction_command(commands, name, title, description, epilog) -> None:
    sub = commands.add_parser(
        name, help=title, description=description, epilog=epilog + "\n" + metric_epilog(), formatter_class=_Formatter
    )
    sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files (- for standard input)")
    sub.add_argument("-o", "--out", metavar="OUT", help="output file (.tsv, .csv, .npz)")
    add_metric(sub)
    if name == "nearest":
        sub.add_argument("-k", type=parse_positive, default=1, metavar="K", help="how many nearest trees (default 1)")
    else:
        sub.add_argument(
            "--bins", type=parse_positive, metavar="N", help="histogram bins (RF: one per value unless given)"
        )
        sub.add_argument(
            "--range",
            type=float,
            nargs=2,
            metavar=("LOW", "HIGH"),
            help="histogram bins from LOW to HIGH (pairs outside are not counted)",
        )
    sub.add_argument("--against", nargs="+", metavar="FILE", help="measure against these trees instead (read whole)")
    add_options(sub)
    _common(sub)
    cluster.add_options(sub, "on a Dask cluster (default: in this process)")
    sub.set_defaults(run=name, normalize=False)


def commands_listed() -> list[str]:
    """The commands, in the order `--help` lists them."""
    return ["matrix", *SHORTCUTS, "nearest", "summary", "plot", "converge"]


def build_parser() -> argparse.ArgumentParser:
    from .. import __version__

    labels = ", ".join(row.label for row in METRICS.values())
    parser = _Parser(
        prog=PROG,
        description=f"Distances between phylogenetic trees ({labels}) from tree files: "
        "matrices, nearest trees and summaries, tree-space maps and convergence figures.",
        epilog="Run 'tesselmark COMMAND --help' for a command's options and examples.",
        formatter_class=_Formatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    _matrix_command(commands, "matrix", None)
    for metric in SHORTCUTS:
        _matrix_command(commands, metric, metric)
    _reduction_command(
        commands,
        "nearest",
        "the nearest trees of every tree",
        "The K nearest trees of every tree, and their distances, without the matrix.",
        NEAREST_EPILOG,
    )
    _reduction_command(
        commands,
        "summary",
        "mean distance per tree and the histogram of all pairs",
        "How far each tree lies from the others on average, and how the distances of all pairs "
        "spread, without the matrix.",
        SUMMARY_EPILOG,
    )

    sub = commands.add_parser(
        "plot",
        help="the tree-space map of the runs (PCoA) and their chains",
        description="A picture of tree space: where each run's trees lie, and how each chain moved.",
        epilog=PLOT_EPILOG + "\n" + metric_epilog(),
        formatter_class=_Formatter,
    )
    sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files, one per run")
    sub.add_argument("-o", "--out", metavar="OUT", required=True, help="picture file (.png, .svg, .pdf)")
    add_metric(sub)
    sub.add_argument("--reference", metavar="FILE", help="chain panel: distances to the first tree of FILE")
    sub.add_argument(
        "--max-trees",
        type=parse_thin,
        default=20000,
        metavar="N",
        help="map at most N trees, thinning each run evenly (default 20000)",
    )
    sub.add_argument("--title", help="the figure's title")
    add_options(sub)
    _common(sub)
    sub.set_defaults(run="plot", normalize=False)

    sub = commands.add_parser(
        "converge",
        help="effective sample size, within/between-run distances and ASDSF",
        description="Did the runs converge on the same trees, and how many independent trees did each sample?",
        epilog=CONVERGE_EPILOG + "\n" + metric_epilog(),
        formatter_class=_Formatter,
    )
    sub.add_argument("files", nargs="+", metavar="FILE", help="NEXUS or Newick tree files, one per run")
    sub.add_argument("-o", "--out", metavar="OUT", help="also write the report as JSON (.json)")
    sub.add_argument("--plot", metavar="FILE", help="draw the ESS lag curves and split frequencies (.png, .svg, .pdf)")
    add_metric(sub)
    add_options(sub)
    _common(sub)
    sub.set_defaults(run="converge", normalize=False)
    return parser


def _dispatch(args) -> int:
    import importlib

    return importlib.import_module(f".{args.run}", __package__).run(args)


def _on_sigterm(signum, frame):
    raise Terminated()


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
            listed = commands_listed()
            raise UsageError(
                f"choose a command: {', '.join(listed[:-1])} or {listed[-1]} (see 'tesselmark --help')"
            )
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
    except Terminated:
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

