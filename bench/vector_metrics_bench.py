"""Path, weighted path and Kendall-Colijn distances against their peers.

Usage: python3 bench/vector_metrics_bench.py [--runs 3] [--limit 900]
                                             [--big FILE] [--jobs NAME,...]

Each job runs as whole processes, side by side in one run: tesselmark
(`tesselkit.read` then `TreeSet.distances`, file to matrix, on every CPU)
and, where a peer computes the same distances, phangorn's `path.dist` or
treespace's `multiDist` in R (read.tree included). The best of --runs
process times is shown, with the peak RSS of that run; a peer past --limit
is stopped. The last column compares the sums of all distances, a check
that both computed the same thing. Writes a Markdown table to stdout and
to bench/out/vector_metrics.md.

Jobs (the --big file: 10,000 trees of 200 taxa, default /work/data):
  path2k   path, 2,000 x 200, against phangorn
  wpath2k  wpath, 2,000 x 200, against phangorn
  kc2k     kc lambda 0 and 0.5, 2,000 x 200 rooted, against treespace
  path10k  path, 10,000 x 200
  kc10k    kc lambda 0 and 0.5, 10,000 x 200 rooted
"""

import argparse
import json
import os
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = HERE / "out"
SHARED = pathlib.Path(os.environ.get("TESSELMARK_SHARED", ROOT.parent / "shared"))

sys.path.insert(0, str(HERE))
from run import timed  # noqa: E402  (one process timer for every bench)

# One tesselmark process: read, compute, print the sum and the times.
TM_SCRIPT = """
import json, sys, time
import numpy as np
import tesselkit
path, metric, lam, rooted = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"
start = time.perf_counter()
ts = tesselkit.read(path, rooted=rooted, lengths=metric == "wpath" or lam != 0.0)
read = time.perf_counter() - start
params = {"lam": lam} if metric == "kc" else {}
d = ts.distances(metric=metric, **params)
total = time.perf_counter() - start
print(json.dumps({"n": len(ts), "taxa": len(ts.leaf_names), "read": read, "compute": total - read,
                  "sum": float(d.sum(dtype=np.float64)) / 2}))
"""


def best_of(cmd, runs, limit):
    """The fastest of `runs` runs: (wall, rss, stdout), or None when one ran past the limit."""
    best = None
    for _ in range(runs):
        got = timed(cmd, limit)
        if got is None:
            return None
        if best is None or got[0] < best[0]:
            best = got
    return best


def jobs(big):
    small = SHARED / "data" / "syn_200x2000.nwk"
    r = shutil.which("Rscript")
    phangorn = lambda metric, f: ["Rscript", str(HERE / "peers" / "phangorn_run.R"), metric, str(f)] if r else None
    treespace = lambda lam, f: ["Rscript", str(HERE / "peers" / "treespace_run.R"), str(lam), str(f)] if r else None
    return {
        "path2k": [("path", 0.0, False, small, phangorn("path", small), "phangorn path.dist")],
        "wpath2k": [("wpath", 0.0, False, small, phangorn("wpath", small), "phangorn path.dist")],
        "kc2k": [("kc", lam, True, small, treespace(lam, small), "treespace multiDist") for lam in (0.0, 0.5)],
        "path10k": [("path", 0.0, False, big, None, None)],
        "kc10k": [("kc", lam, True, big, None, None) for lam in (0.0, 0.5)],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--limit", type=float, default=900.0)
    parser.add_argument("--big", default="/work/data/syn_200x10000.nwk")
    parser.add_argument("--jobs", default="path2k,wpath2k,kc2k,path10k,kc10k")
    opts = parser.parse_args()
    table = jobs(pathlib.Path(opts.big))
    rows = ["| metric | trees x taxa | tool | best process s | read s | compute s | peak RSS MB "
            "| peer / tesselmark | sums agree |",
            "|---|---|---|---:|---:|---:|---:|---:|---|"]
    print("\n".join(rows), flush=True)
    for name in opts.jobs.split(","):
        for metric, lam, rooted, path, peer, peer_name in table[name]:
            label = f"{metric} (lam {lam:g})" if metric == "kc" else metric
            cmd = [sys.executable, "-c", TM_SCRIPT, str(path), metric, str(lam), "1" if rooted else "0"]
            wall, rss, stdout = best_of(cmd, opts.runs, opts.limit)
            tm = json.loads(stdout.strip().splitlines()[-1])
            size = f"{tm['n']:,} x {tm['taxa']}"
            ratio, agree, line = "", "", None
            if peer is not None:
                got = best_of(peer, 1 if opts.runs == 1 else 2, opts.limit)
                if got is None:
                    line = f"| {label} | {size} | {peer_name} | > {opts.limit:.0f} | | | | | |"
                    ratio = f"> {opts.limit / wall:.0f}x"
                else:
                    theirs = float(got[2].split()[0])
                    ratio = f"{got[0] / wall:.0f}x"
                    agree = "yes" if abs(theirs - tm["sum"]) <= 1e-9 * abs(theirs) else f"no ({theirs:.10g})"
                    line = f"| {label} | {size} | {peer_name} | {got[0]:.2f} | | | {got[1]:.0f} | | |"
            ours = (f"| {label} | {size} | tesselmark | {wall:.2f} | {tm['read']:.2f} | {tm['compute']:.2f} "
                    f"| {rss:.0f} | {ratio} | {agree} |")
            rows.append(ours)
            print(ours, flush=True)
            if line:
                rows.append(line)
                print(line, flush=True)
    OUT.mkdir(exist_ok=True)
    (OUT / "vector_metrics.md").write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
