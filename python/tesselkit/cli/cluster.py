"""Where a command's tiles run, and the client it holds while they do.

    --workers N        a LocalCluster of N worker processes on this machine
    --scheduler ADDR   the workers of a cluster that is already running
    neither            in this process (nearest, summary), or a LocalCluster
                       with a worker per CPU (a .zarr store)

Ctrl-C at a terminal signals every process of the foreground group. The
workers of a LocalCluster start with SIGINT blocked, so the key reaches this
process alone: it cancels the tiles and closes the cluster, which stops the
workers in order rather than each dying with a traceback on the terminal.
Distributed's own log lines are silenced for the same reason: what goes
wrong reaches the user as the command's one line.

    this process   SIGINT blocked ----- unblocked: a Ctrl-C of that moment
                   | LocalCluster start |  arrives now
    loop thread    +--- created blocked, spawns the workers (and any it
                        restarts later) with the same mask
"""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import socket
import sys
import warnings

from .errors import DataError, UsageError, os_reason
from .inputs import parse_positive

DEFAULT_CHUNK = 4096
EXTRA = "pip install 'tesselmark[dask]'"


def add_options(parser, what: str):
    """--scheduler, --workers (one or the other) and --chunk, in a group
    titled `what`, which is returned."""
    group = parser.add_argument_group(what)
    where = group.add_mutually_exclusive_group()
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the tiles on the Dask cluster at ADDRESS (tcp://host:8786)",
    )
    where.add_argument(
        "--workers",
        type=parse_positive,
        metavar="N",
        help="run the tiles on N worker processes of this machine",
    )
    group.add_argument(
        "--chunk",
        type=parse_positive,
        metavar="N",
        help=f"tiles of N x N trees (default {DEFAULT_CHUNK})",
    )
    return group


def on_cluster(args) -> bool:
    return args.scheduler is not None or args.workers is not None


def need_extra(what: str, store: bool = False) -> None:
    """Refuses, before any tree is read, a run that needs the packages of
    the dask extra when one of them is missing."""
    try:
        import dask.array  # noqa: F401
        import distributed  # noqa: F401

        if store:
            import zarr  # noqa: F401
    except ImportError:
        raise UsageError(f"{what} needs the dask extra: {EXTRA}") from None


def chunk_of(args) -> int:
    return DEFAULT_CHUNK if args.chunk is None else args.chunk


@contextlib.contextmanager
def client_for(args, *, local_by_default: bool):
    """The distributed client the options ask for, closed on exit; None to
    run in this process."""
    if not on_cluster(args) and not local_by_default:
        yield None
        return
    import tesselkit.dask as tkd

    _quiet_logs()
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            _probe(args.scheduler)
            try:
                client = stack.enter_context(tkd.cluster(scheduler=args.scheduler))
            except (OSError, ValueError) as error:
                # A client that never connected complains again when it is
                # collected; the error below says all there is to say.
                sys.unraisablehook = lambda _: None
                raise UsageError(f"cannot join the scheduler at {args.scheduler}: {_one_line(error)}") from None
        else:
            with _interrupts_held():
                client = stack.enter_context(tkd.cluster(workers=args.workers))
        _quiet_logs()  # a LocalCluster set its own levels as it started
        from distributed import KilledWorker

        try:
            yield client
        except KilledWorker:
            raise DataError(
                "a worker process died twice on the same tile (out of memory? try a smaller --chunk)"
            ) from None


@contextlib.contextmanager
def early_client(args):
    """client_for(args, local_by_default=True), started at once on another
    thread, so that a LocalCluster's worker processes start up while this
    thread reads the trees. Yields a future of the client; on the way out
    (also on an error, once the start has ended) the client is closed here,
    with the way out passed to it."""
    import concurrent.futures
    import sys

    held = contextlib.ExitStack()
    with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="tesselmark-cluster") as starter:
        starting = starter.submit(held.enter_context, client_for(args, local_by_default=True))
        try:
            yield starting
        except BaseException:
            concurrent.futures.wait([starting])
            if not held.__exit__(*sys.exc_info()):
                raise
        else:
            concurrent.futures.wait([starting])
            held.close()


def reduction(client, trees, name: str, *args, measure, **options):
    """TreeSet.<name>(*args) by `measure` in this process (client None), or
    its twin in tesselkit.dask on the client's cluster; both give the same
    numbers."""
    params = dict(measure.params)
    if client is None:
        return getattr(trees, name)(*args, normalize=measure.normalize, **options, **params)
    import tesselkit.dask as tkd

    return getattr(tkd, name)(trees, *args, normalize=measure.normalize, client=client, params=params, **options)


def _probe(address: str) -> None:
    """An address that cannot be reached is reported at once, without a
    client that retries until its timeout."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        if scheme not in ("tcp", "tls"):
            return  # the client knows best
        host, port = parse_host_port(location)
    except ValueError as error:
        raise UsageError(f"--scheduler {address}: {_one_line(error)}") from None
    try:
        with socket.create_connection((host, port), timeout=10):
            pass
    except OSError as error:
        reason = "timed out" if isinstance(error, TimeoutError) else os_reason(error)
        raise UsageError(f"cannot reach the scheduler at {address}: {reason}") from None


def _quiet_logs() -> None:
    # The workers of a LocalCluster are spawned with this environment and
    # set up their logging from it as they import distributed.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    # A LocalCluster's scheduler serves HTTP on 8787 or, when another
    # cluster has it, elsewhere with a warning; nobody here looks at it.
    warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
    # Above CRITICAL: a scheduler logs closed connections as critical when
    # its client leaves after Ctrl-C.
    for name in ("distributed", "tornado"):
        logging.getLogger(name).setLevel(logging.CRITICAL + 10)


@contextlib.contextmanager
def _interrupts_held():
    """SIGINT blocked in this thread while a LocalCluster starts: the threads
    it starts inherit the mask, and so do the worker processes they spawn."""
    from multiprocessing import resource_tracker

    # The first spawn of a thread starts the resource tracker, which
    # unblocks SIGINT in that thread once the tracker runs: started here
    # first, it leaves the mask alone.
    resource_tracker.ensure_running()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def start_reduction(args, stack, suffixes):
    """What nearest and summary do first: the measure the options ask for,
    the extra checked when a cluster is asked for, the bars, the table's
    destination (None without -o) held in `stack`, then the trees and the
    --against trees (None without)."""
    from .inputs import read_with_against
    from .measures import check_rooting, measure_of
    from .output import Destination
    from .progress import Bars

    measure = measure_of(args)
    check_rooting(measure, args.rooted)
    if on_cluster(args):
        need_extra("running on a Dask cluster")
    bars = Bars.from_args(args)
    dest = None
    if args.out is not None:
        dest = stack.enter_context(Destination(args.out, suffixes, "table"))
    trees, against = read_with_against(args, measure, bars)
    return measure, bars, dest, trees, against
