"""Tree sets on the block engine against the six functions, in one process.

Usage:
    python bench/sets_bench.py rates     [FILE] [--repeat R]
    python bench/sets_bench.py interrupt [FILE] [--n N] [--repeat R]
    python bench/sets_bench.py tiles     [FILE] [--chunks C ...] [--metric M] [--repeat R]

rates      reads FILE (Newick, one tree per line; default
           /work/data/syn_200x10000.nwk) into a TreeSet with
           TreeSet.from_newick, then times rf(), kf(), wrf() (the square),
           a block (rows 0..n/2 against the rest, the same pairs as the
           square's off-diagonal quarter) and the six plain functions on the
           same texts, alternately, best of R. Seconds and pairs per second.
           The first rf()/kf() of a set includes laying it out; the table
           shows that first call apart.
interrupt  for RF and KF squares of N trees (the file's trees repeated up to
           N): a child process starts the call, the parent sends SIGINT
           after 0.5 s, the child reports the time from the signal to the
           exception (CLOCK_MONOTONIC is shared by both). Best and worst of R.
tiles      the square of FILE's trees as tesselkit's reductions and Dask
           compute it: tile after tile of C trees a side into one reused
           buffer (tesselkit._tiles), best of R. Wall and CPU time, pairs per
           second, and each kind of tile apart: a diagonal tile is a square
           (half its cells are pairs, the other half their mirror), the
           others rectangles. The layout is made before timing.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

DEFAULT = "/work/data/syn_200x10000.nwk"


def lines(path, n=None):
    with open(path) as f:
        texts = [line.strip() for line in f if line.strip()]
    if n is not None:
        texts = (texts * (n // len(texts) + 1))[:n]
    return texts


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def rates(args):
    import tesselmark as tm
    from tesselkit import TreeSet

    texts = lines(args.file)
    n = len(texts)
    names = [str(i) for i in range(n)]
    t = time.perf_counter()
    ts = TreeSet.from_newick(texts)
    read = time.perf_counter() - t
    print(f"{n} trees, {len(ts.leaf_names)} taxa; from_newick {read:.3f} s")
    pairs = n * (n - 1) // 2
    half = n // 2
    rows, cols = ts[:half], ts[half:]
    first = {}
    for metric in ("rf", "kf", "wrf"):
        t = time.perf_counter()
        getattr(ts, metric)()
        first[metric] = time.perf_counter() - t
    six = {
        "rf": tm.pairwise_rf_from_newick_iter,
        "kf": tm.pairwise_kf_from_newick_iter,
        "wrf": tm.pairwise_wrf_from_newick_iter,
    }
    print(f"{'metric':6} {'first':>8} {'square':>8} {'Mpairs/s':>9} {'block':>8} {'Mpairs/s':>9} "
          f"{'six fn':>8} {'Mpairs/s':>9}")
    for metric in ("rf", "kf", "wrf"):
        square = block = plain = float("inf")
        for _ in range(args.repeat):  # alternately, so load affects all alike
            square = min(square, best(lambda: getattr(ts, metric)(), 1))
            block = min(block, best(lambda: getattr(rows, metric)(cols), 1))
            plain = min(plain, best(lambda: six[metric](names, iter(texts), [{}], [0] * n), 1))
        bpairs = half * (n - half)
        print(f"{metric:6} {first[metric]:8.3f} {square:8.3f} {pairs / square / 1e6:9.1f} {block:8.3f} "
              f"{bpairs / block / 1e6:9.1f} {plain:8.3f} {pairs / plain / 1e6:9.1f}")
    print("six fn: reading included (Python strings to matrix); first: layout included")


CHILD = """
import json, sys, time
import numpy as np
from tesselkit import TreeSet
sys.path.insert(0, {here!r})
from sets_bench import lines
ts = TreeSet.from_newick(lines({file!r}, {n}))
ts[:300].{metric}()  # lays the whole set out: the square below computes only
print("ready", flush=True)
try:
    ts.{metric}()
    raised = None
except BaseException as e:
    raised = type(e).__name__
print(json.dumps({{"raised": raised, "at": time.monotonic()}}), flush=True)
"""


def interrupt(args):
    here = os.path.dirname(os.path.abspath(__file__))
    for metric in ("rf", "kf"):
        lat = []
        for _ in range(args.repeat):
            code = CHILD.format(here=here, file=args.file, n=args.n, metric=metric)
            child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=600)
            report = json.loads(out.strip().splitlines()[-1])
            assert report["raised"] == "KeyboardInterrupt", report
            lat.append(report["at"] - sent)
        print(f"{metric} square of {args.n} trees: signal to exception best {min(lat) * 1e3:.0f} ms, "
              f"worst {max(lat) * 1e3:.0f} ms over {len(lat)}")


def tiles(args):
    from tesselkit import TreeSet
    from tesselkit._reduce import check_request
    from tesselkit._tiles import Grid, buffer, compute, tile_view

    ts = TreeSet.from_newick(lines(args.file))
    n = len(ts)
    ts[:2].distances(metric=args.metric)  # lays the whole set out
    measure = check_request(ts, args.metric, None, False)
    print(f"{n} trees, {args.metric}; best of {args.repeat}")
    print(f"{'chunk':>6} {'kind':9} {'tiles':>5} {'pairs':>11} {'wall s':>7} {'cpu s':>7} {'Mpairs/s':>9} "
          f"{'per cpu s':>9}")
    for chunk in args.chunks:
        grid = Grid.of(ts, None, chunk)
        buf = buffer(grid, measure.dtype)
        kinds = {}
        for tile in grid.tiles():
            kinds.setdefault(tile.kind, []).append(tile)
        rows = {}
        for _ in range(args.repeat):
            for kind, group in kinds.items():
                wall, cpu = time.perf_counter(), time.process_time()
                for tile in group:
                    compute(ts, None, measure, tile, tile_view(buf, tile))
                wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                best_wall, best_cpu = rows.get(kind, (float("inf"), float("inf")))
                rows[kind] = (min(best_wall, wall), min(best_cpu, cpu))
        total = (sum(w for w, _ in rows.values()), sum(c for _, c in rows.values()))
        for kind, (wall, cpu) in [*rows.items(), ("all", total)]:
            group = kinds.get(kind, grid.tiles())
            pairs = sum(t.pairs for t in group)
            print(f"{chunk:6} {kind:9} {len(group):5} {pairs:11} {wall:7.3f} {cpu:7.3f} {pairs / wall / 1e6:9.1f} "
                  f"{pairs / cpu / 1e6:9.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["rates", "interrupt", "tiles"])
    parser.add_argument("file", nargs="?", default=DEFAULT)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--chunks", type=int, nargs="+", default=[4096, 2048])
    parser.add_argument("--metric", default="rf")
    args = parser.parse_args()
    {"rates": rates, "interrupt": interrupt, "tiles": tiles}[args.what](args)


if __name__ == "__main__":
    main()
