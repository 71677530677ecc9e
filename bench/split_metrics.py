"""The split-matching metrics (cid, pid, msid, msd, nye, irf) on the three
sets of their issue, all pairs, microseconds per pair at 1 and 2 threads;
then whole `tesselmark matrix --metric cid` processes, file to matrix.

    python bench/split_metrics.py [--build build/tests] [--trees 1000]
                                  [--random-trees 100] [--runs 3]
                                  [--no-process]

Needs the C++ benchmarks built (cmake ... -DTESSELMARK_BUILD_BENCH=ON, then
`cmake --build build/tests --target split_bench`) and ../shared/tools for
the generated sets. The sets: MCMC-like trees of 200 taxa (make_trees.py
--taxa 200 --seed 2), the last trees of the bundled posterior (123 taxa),
and uniformly random trees of 200 taxa (make_trees.py --diverse; fewer,
as the solver sees every split there and a pair takes milliseconds). Each
figure is the best wall time of --runs runs, per pair. The processes: the
bundled posterior after 25 % burnin (3,001 trees) and 10,000 MCMC-like
trees of 200 taxa, each written to a .npy matrix, best wall time of --runs.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = Path(os.environ.get("TESSELMARK_SHARED", ROOT.parent / "shared"))
METRICS = ["cid", "pid", "msid", "msd", "nye", "irf"]


def run(bench: Path, path: Path, trees: int, threads: int, burnin: str) -> dict[str, float]:
    out = subprocess.run(
        [str(bench), str(path), "--trees", str(trees), "--threads", str(threads), "--burnin", burnin],
        check=True, capture_output=True, text=True,
    ).stdout
    times = {}
    for line in out.splitlines():
        m = re.match(r"(\w+)\s+([\d.]+)\s+([\d.]+)$", line.strip())
        if m and m.group(1) in METRICS:
            times[m.group(1)] = float(m.group(2))
    return times


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "tests"))
    parser.add_argument("--trees", type=int, default=1000)
    parser.add_argument("--random-trees", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-process", action="store_true", help="skip the whole-process timings")
    args = parser.parse_args()
    bench = Path(args.build) / "bench" / "split_bench"
    if not bench.exists():
        sys.exit(f"{bench} is missing: build the target split_bench first")
    make = SHARED / "tools" / "make_trees.py"
    with tempfile.TemporaryDirectory() as tmp:
        mcmc, rand = Path(tmp) / "mcmc200.nwk", Path(tmp) / "random200.nwk"
        common = [sys.executable, str(make), "--taxa", "200", "--seed", "2", "--trees"]
        mcmc.write_text(subprocess.run(common + [str(args.trees)], check=True, capture_output=True,
                                       text=True).stdout)
        rand.write_text(subprocess.run(common + [str(args.random_trees), "--diverse"], check=True,
                                       capture_output=True, text=True).stdout)
        posterior = ROOT / "examples" / "mb_sceloporus.run1.t"
        sets = [(f"MCMC-like, {args.trees} x 200 taxa", mcmc, "0", args.trees),
                (f"posterior, last {args.trees}, 123 taxa", posterior, str(4001 - args.trees), args.trees),
                (f"random, {args.random_trees} x 200 taxa", rand, "0", args.random_trees)]
        print(f"all pairs, microseconds per pair (best of {args.runs}), 1 thread / 2 threads")
        print(f"{'set':<34}" + "".join(f"{m:>20}" for m in METRICS))
        for name, path, burnin, trees in sets:
            best = {}
            for threads in (1, 2):
                for _ in range(args.runs):
                    for metric, t in run(bench, path, trees, threads, burnin).items():
                        key = (metric, threads)
                        best[key] = min(best.get(key, t), t)
            cells = [f"{best[(m, 1)]:.2f} / {best[(m, 2)]:.2f}" for m in METRICS]
            print(f"{name:<34}" + "".join(f"{c:>20}" for c in cells), flush=True)
        if not args.no_process:
            big = Path(tmp) / "mcmc200x10000.nwk"
            big.write_text(subprocess.run(common + ["10000"], check=True, capture_output=True, text=True).stdout)
            processes(tmp, [("posterior, burnin 0.25 (3,001 trees)", posterior, "0.25"),
                            ("MCMC-like, 10,000 x 200 taxa", big, "0")], args.runs)
    return 0


def processes(tmp: str, sets, runs: int) -> None:
    """Best wall seconds of whole `tesselmark matrix --metric cid` runs."""
    script = Path(sys.executable).with_name("tesselmark")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "tesselkit"]
    if subprocess.run(command + ["matrix", "--help"], capture_output=True).returncode != 0:
        print("whole processes: skipped, this command line has no 'matrix --metric'")
        return
    print(f"tesselmark matrix FILE --metric cid -o OUT.npy, seconds (best of {runs})")
    for name, path, burnin in sets:
        best = float("inf")
        for _ in range(runs):
            out = Path(tmp) / "cid.npy"
            start = time.perf_counter()
            subprocess.run(command + ["matrix", str(path), "--metric", "cid", "--burnin", burnin, "-o", str(out)],
                           check=True, capture_output=True)
            best = min(best, time.perf_counter() - start)
            out.unlink()
        print(f"{name:<40}{best:>10.1f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
