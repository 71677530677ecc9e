"""The quartet distance over all pairs of a tree file, against tqdist.

    python bench/quartet_peers.py [--runs 3] [--peer-pairs 5000] [--full] [--big]

Makes MCMC-like sets with ../shared/tools/make_trees.py (cached in
bench/.cache): 1,000 trees of 100 taxa, and with --big 1,000 trees of 1,000
taxa. Times, best of --runs, each by process:

  ours    tesselkit in a fresh interpreter: read the file, every pair into
          a numpy matrix; wall time of the whole process (start-up and
          import included), and the call alone
  tqdist  the PyPI package's quartet_distance_raw over pairs of the same
          file's trees, in one Python process (the package has no all-pairs
          entry point, so each call parses both of its trees); over
          --peer-pairs pairs scaled to all pairs, or every pair with --full

and checks that both give the same counts on the pairs tqdist ran (its
normalised value times C(n, 4): the raw one is not trusted on polytomies;
these sets are binary).
"""

from __future__ import annotations

import argparse
import itertools
import math
import os
import random
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SHARED = Path(os.environ.get("TESSELMARK_SHARED", HERE.parent.parent / "shared"))


def make_set(taxa: int, trees: int, seed: int) -> Path:
    cache = HERE / ".cache"
    cache.mkdir(exist_ok=True)
    path = cache / f"quartet_{taxa}x{trees}_s{seed}.nwk"
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        subprocess.run(
            [sys.executable, str(SHARED / "tools" / "make_trees.py"),
             "--taxa", str(taxa), "--trees", str(trees), "--seed", str(seed),
             "--out", str(tmp)],
            check=True)
        tmp.rename(path)
    return path


OURS = """
import sys, time
t0 = time.perf_counter()
import numpy as np, tesselkit
ts = tesselkit.read(sys.argv[1], lengths=False)
d = ts.distances(metric="quartet")
print(time.perf_counter() - t0, int(d.sum() // 2))
if len(sys.argv) > 2:
    np.save(sys.argv[2], d)
"""


def run_ours(path: Path, runs: int) -> tuple[float, float, int]:
    """Best process and call times, and the sum of the distances."""
    best, best_call, total = math.inf, math.inf, 0
    for _ in range(runs):
        t0 = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", OURS, str(path)], check=True,
                             capture_output=True, text=True).stdout.split()
        best = min(best, time.perf_counter() - t0)
        best_call, total = min(best_call, float(out[0])), int(out[1])
    return best, best_call, total


def our_matrix(path: Path):
    import tesselkit

    return tesselkit.read(str(path), lengths=False).distances(metric="quartet")


def run_tqdist(path: Path, pairs: list[tuple[int, int]], runs: int):
    import tqdist

    trees = [line.strip() for line in path.read_text().splitlines() if line.strip()]
    best, values = math.inf, []
    for _ in range(runs):
        t0 = time.perf_counter()
        values = [tqdist.quartet_distance(trees[i], trees[j]) for i, j in pairs]
        best = min(best, time.perf_counter() - t0)
    return best, values


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--peer-pairs", type=int, default=5000)
    ap.add_argument("--full", action="store_true", help="every pair through tqdist")
    ap.add_argument("--big", action="store_true", help="also 1,000 x 1,000 taxa")
    args = ap.parse_args()

    sets = [(100, 1000)] + ([(1000, 1000)] if args.big else [])
    rows = []
    for taxa, count in sets:
        path = make_set(taxa, count, 3)
        ours, call, total = run_ours(path, args.runs)
        print(f"{count} trees x {taxa} taxa: tesselkit {ours:.2f} s (call {call:.2f} s), "
              f"sum of the distances {total}", flush=True)
        all_pairs = count * (count - 1) // 2
        if taxa > 100:  # tqdist at this size takes days for all pairs
            rows.append((taxa, count, ours, call, None, None))
            continue
        pairs = list(itertools.combinations(range(count), 2))
        if not args.full:
            pairs = random.Random(1).sample(pairs, min(args.peer_pairs, len(pairs)))
        peer, values = run_tqdist(path, pairs, args.runs)
        scaled = peer * all_pairs / len(pairs)
        matrix = our_matrix(path)
        total = math.comb(taxa, 4)
        wrong = sum(round(v * total) != matrix[i][j]
                    for (i, j), v in zip(pairs, values))
        if wrong:
            sys.exit(f"{wrong} of {len(pairs)} pairs differ from tqdist")
        rows.append((taxa, count, ours, call, scaled, len(pairs)))

    print()
    print(f"{'trees x taxa':>16}  {'tesselkit (s)':>13}  {'call (s)':>8}  {'tqdist (s)':>10}"
          f"  {'ratio':>6}  tqdist pairs timed")
    for taxa, count, ours, call, peer, timed in rows:
        name = f"{count} x {taxa}"
        if peer is None:
            print(f"{name:>16}  {ours:13.2f}  {call:8.2f}  {'-':>10}  {'-':>6}")
        else:
            print(f"{name:>16}  {ours:13.2f}  {call:8.2f}  {peer:10.1f}  {peer / ours:5.0f}x  {timed}")


if __name__ == "__main__":
    main()
