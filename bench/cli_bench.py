"""Benchmarks of the `tesselmark` command: whole processes against the
in-process calls they wrap, and where the time goes.

Usage: python3 bench/cli_bench.py [--trees FILE] [--rounds N]
       [--only rf,write,plot,converge,zarr,nearest,summary]

  rf        `tesselmark rf FILE -o rf.npz` and `-o rf.npy` as whole
            processes (start-up, imports, reading, computing, writing)
            against `tesselkit.read(FILE).rf()` timed inside one process,
            run alternately, best of N each, with their ratios.
  write     CSV, TSV and PHYLIP writing rates of the RF matrix (uint32) and
            of the KF matrix (float64) of FILE, in MB/s of output and
            cells/s, beside numpy's savetxt on the first 200 rows.
  plot      `tesselmark plot FILE -o space.png`, whole process, and its
            stages in process (read, RF, MDS, drawing).
  converge  `tesselmark converge RUN1 RUN2`, whole process, on two runs of
            10,000 trees (the second made with make_trees.py), and its
            stages in process.

  zarr      `tesselmark rf FILE -o rf.zarr --workers 2` as a whole process
            (start-up, reading, the cluster, every tile computed, encoded
            and written) against computing the same tiles (uint16, 4096
            square) alone in one process; alternately.
  nearest   `tesselmark nearest FILE -k 10 -o n.npz` against
            `read(FILE).nearest(10)` in one process; alternately.
  summary   `tesselmark summary FILE [--metric kf] -o s.npz` against
            read(FILE), mean_distance and histogram in one process (KF:
            the row for the histogram's bound and the fine bins too).

FILE defaults to /work/data/syn_200x10000.t (10,000 trees on 200 taxa,
NEXUS). The command is the `tesselmark` beside this interpreter, or
`python -m tesselkit`. Output goes to bench/out/cli.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = HERE / "out" / "cli"
SHARED = pathlib.Path(
    os.environ.get("TESSELMARK_SHARED", ROOT.parent / "shared" if (ROOT.parent / "shared").exists() else "/work/shared")
)
DEFAULT_TREES = pathlib.Path("/work/data/syn_200x10000.t")


def command():
    script = pathlib.Path(sys.executable).with_name("tesselmark")
    return [str(script)] if script.exists() else [sys.executable, "-m", "tesselkit"]


def whole(args, cwd):
    start = time.perf_counter()
    proc = subprocess.run([*command(), *map(str, args)], cwd=cwd, capture_output=True, text=True)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"tesselmark {' '.join(map(str, args))} failed:\n{proc.stderr}")
    return took


CHILD_RF = r"""
import sys, time
import tesselkit
start = time.perf_counter()
m = tesselkit.read(sys.argv[1]).rf()
print(time.perf_counter() - start)
"""


def in_child(code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=True)
    return float(proc.stdout.split()[-1])


def bench_rf(trees, rounds, work):
    suffixes = (".npz", ".npy")
    cli = {suffix: [] for suffix in suffixes}
    call = []
    for _ in range(rounds):  # alternately, so all see the same machine
        for suffix in suffixes:
            cli[suffix].append(whole(["rf", trees, "-q", "-o", f"rf{suffix}"], work))
            (work / f"rf{suffix}").unlink()
        call.append(in_child(CHILD_RF, trees))
    best_call = min(call)
    print(f"read(...).rf() in process: best {best_call:.2f} s  (all: {', '.join(f'{t:.2f}' for t in call)})")
    for suffix in suffixes:
        best = min(cli[suffix])
        print(
            f"rf, whole process to {suffix}: best {best:.2f} s, ratio {best / best_call:.2f} to the call  "
            f"(all: {', '.join(f'{t:.2f}' for t in cli[suffix])})"
        )


CHILD_TILES = r"""
import sys, time
import numpy as np
import tesselkit
from tesselkit._metrics import Measure
from tesselkit._tiles import Grid, buffer, compute, tile_view
ts = tesselkit.read(sys.argv[1], lengths=False)
measure = Measure.of("rf").computed_as(np.uint16)  # what a store of RF holds
grid = Grid.of(ts, None, 4096)
buf = buffer(grid, measure.dtype)
start = time.perf_counter()
for tile in grid.tiles():
    compute(ts, None, measure, tile, tile_view(buf, tile))
print(time.perf_counter() - start)
"""

CHILD_NEAREST = r"""
import sys, time
import tesselkit
start = time.perf_counter()
tesselkit.read(sys.argv[1], lengths=False).nearest(10)
print(time.perf_counter() - start)
"""

CHILD_SUMMARY = r"""
import sys, time
import numpy as np
import tesselkit
start = time.perf_counter()
metric = sys.argv[2]
ts = tesselkit.read(sys.argv[1], lengths=metric != "rf")
mean = ts.mean_distance(metric)
if metric == "rf":
    ts.histogram(metric)
else:
    # What the command does: one row for the bound, 4096 fine bins.
    bound = float(np.sort(mean)[-2:].sum()) * 1.000000001
    ts.histogram(metric, bound * np.arange(4097) / 4096)
print(time.perf_counter() - start)
"""


def alternate(name, args, child, child_args, rounds, work, cleanup=None):
    cli, call = [], []
    for _ in range(rounds):
        cli.append(whole(args, work))
        if cleanup:
            cleanup()
        call.append(in_child(child, *child_args))
    best_cli, best_call = min(cli), min(call)
    print(f"{name}, whole process: best {best_cli:.2f} s  (all: {', '.join(f'{t:.2f}' for t in cli)})")
    print(f"{name}, in process:    best {best_call:.2f} s  (all: {', '.join(f'{t:.2f}' for t in call)})")
    print(f"ratio whole process / in process: {best_cli / best_call:.2f}")


def bench_zarr(trees, rounds, work):
    store = work / "rf.zarr"
    alternate(
        "rf -o rf.zarr --workers 2 (against the tiles alone)",
        ["rf", trees, "-q", "-o", store, "--workers", "2"],
        CHILD_TILES,
        [trees],
        rounds,
        work,
        cleanup=lambda: shutil.rmtree(store),
    )


def bench_nearest(trees, rounds, work):
    alternate("nearest -k 10", ["nearest", trees, "-q", "-k", "10", "-o", "n.npz"], CHILD_NEAREST, [trees], rounds, work)


def bench_summary(trees, rounds, work):
    for metric in ("rf", "kf"):
        alternate(
            f"summary --metric {metric}",
            ["summary", trees, "-q", "--metric", metric, "-o", "s.npz"],
            CHILD_SUMMARY,
            [trees, metric],
            rounds,
            work,
        )


def bench_write(trees, rounds, work):
    import numpy as np

    import tesselkit
    from tesselkit.cli.output import Destination
    from tesselkit.cli.writers import write_matrix

    ts = tesselkit.read(trees)
    for metric in ("rf", "kf"):
        matrix = getattr(ts, metric)()
        cells = matrix.size
        for suffix in (".csv", ".tsv", ".phy"):
            best, best_cpu, size = float("inf"), float("inf"), 0
            path = work / f"m{suffix}"
            for _ in range(rounds):
                start, start_cpu = time.perf_counter(), time.process_time()
                with Destination(str(path), (suffix,), "matrix") as dest:
                    write_matrix(dest, matrix, ts.names)
                    dest.commit()
                best = min(best, time.perf_counter() - start)
                best_cpu = min(best_cpu, time.process_time() - start_cpu)
                size = path.stat().st_size
                path.unlink()
            # CPU seconds of all threads: on a loaded machine a steadier
            # measure of the work than the wall clock.
            print(
                f"{metric} {matrix.dtype} -> {suffix}: {best:.2f} s, {size / 1e6:,.0f} MB, "
                f"{size / best / 1e6:,.0f} MB/s, {cells / best / 1e6:,.0f} M cells/s; "
                f"{best_cpu:.2f} CPU s ({size / best_cpu / 1e6:,.0f} MB per CPU second)"
            )
        rows = matrix[:200]
        start = time.perf_counter()
        fmt = "%d" if matrix.dtype.kind == "u" else "%.17g"
        np.savetxt(work / "savetxt.csv", rows, delimiter=",", fmt=fmt)
        took = time.perf_counter() - start
        print(f"{metric} numpy.savetxt, first 200 rows: {rows.size / took / 1e6:.1f} M cells/s "
              f"(the whole matrix would take {took * len(matrix) / 200:.0f} s)")
        (work / "savetxt.csv").unlink()


def stages_plot(trees):
    import tesselkit
    from tesselkit.mds import pcoa
    from tesselkit.plots import tree_space_figure

    t0 = time.perf_counter()
    ts = tesselkit.read(trees, lengths=False)
    t1 = time.perf_counter()
    m = ts.rf()
    t2 = time.perf_counter()
    coords = pcoa(m, 2)
    t3 = time.perf_counter()
    fig = tree_space_figure(m, ts.files, ["run"], coordinates=coords)
    fig.savefig(os.devnull, format="png", dpi=200)
    t4 = time.perf_counter()
    return {"read": t1 - t0, "rf": t2 - t1, "mds": t3 - t2, "draw": t4 - t3}


def stages_converge(runs):
    import tesselkit
    from tesselkit import converge as cv

    t0 = time.perf_counter()
    ts = tesselkit.read(*runs, lengths=False)
    t1 = time.perf_counter()
    rows = cv._run_rows(ts.files)
    cv.split_counts(ts, rows)
    t2 = time.perf_counter()
    for r in rows:
        cv.lag_curve(ts[r])
    t3 = time.perf_counter()
    return {"read": t1 - t0, "split counts": t2 - t1, "lag curves": t3 - t2}


def bench_plot(trees, rounds, work):
    took = min(whole(["plot", trees, "-q", "-o", "space.png"], work) for _ in range(rounds))
    print(f"plot, whole process: best {took:.2f} s")
    print("  in process: " + ", ".join(f"{k} {v:.2f} s" for k, v in stages_plot(trees).items()))


def second_run():
    path = OUT / "data" / "syn_200x10000_run2.t"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        part = path.with_suffix(".part")
        with open(part, "w") as handle:
            subprocess.run(
                [sys.executable, str(SHARED / "tools" / "make_trees.py"), "--taxa", "200", "--trees", "10000",
                 "--seed", "8", "--nexus"],
                stdout=handle,
                check=True,
            )
        part.rename(path)
    return path


def bench_converge(trees, rounds, work):
    runs = [trees, second_run()]
    took = min(whole(["converge", *runs, "-q"], work) for _ in range(rounds))
    print(f"converge on two runs of 10,000 trees, whole process: best {took:.2f} s")
    print("  in process: " + ", ".join(f"{k} {v:.2f} s" for k, v in stages_converge(runs).items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trees", type=pathlib.Path, default=DEFAULT_TREES)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="rf,write,plot,converge")
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    trees = args.trees.resolve()
    work = pathlib.Path(tempfile.mkdtemp(dir=OUT))
    try:
        for name in args.only.split(","):
            print(f"== {name}")
            {
                "rf": bench_rf,
                "write": bench_write,
                "plot": bench_plot,
                "converge": bench_converge,
                "zarr": bench_zarr,
                "nearest": bench_nearest,
                "summary": bench_summary,
            }[name](
                trees, args.rounds, work
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
