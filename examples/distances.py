"""All-pairs distances of a posterior sample of trees.

Usage: python3 examples/distances.py [TREE_FILE ...] [--burnin FRACTION]

Without arguments it reads the bundled MrBayes sample (4,001 trees of 123
taxa, a NEXUS file with a translate block), drops the first 25 % as burn-in,
and prints a corner of the RF, branch score (KF) and weighted RF matrices
with a few summary figures. Any NEXUS or plain Newick tree files can be
given instead; several files (e.g. the runs of one analysis) are compared
together.
"""

import argparse
import pathlib
import statistics
import struct
import time

import tesselmark
from tesselmark_io import read_trees

HERE = pathlib.Path(__file__).resolve().parent


def show(title, names, cells, fmt):
    n = len(names)
    shown = min(n, 6)
    print(title)
    print(" " * 12 + "".join(f"{name[-10:]:>11}" for name in names[:shown]))
    for i in range(shown):
        row = cells[i * n : i * n + shown]
        print(f"{names[i][-10:]:>12}" + "".join(format(v, fmt).rjust(11) for v in row))
    upper = [cells[i * n + j] for i in range(n) for j in range(i + 1, n)]
    print(f"  {n} trees, {len(upper)} pairs: mean {statistics.fmean(upper):.4g}, "
          f"max {max(upper):.4g}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", default=[str(HERE / "mb_sceloporus.run1.t")])
    parser.add_argument("--burnin", type=float, default=0.25)
    opts = parser.parse_args()

    start = time.perf_counter()
    names, rf_bytes = tesselmark.pairwise_rf_from_newick_iter(
        *read_trees(*opts.files, burnin=opts.burnin))
    seconds = time.perf_counter() - start
    n = len(names)
    rf = struct.unpack(f"<{n * n}I", rf_bytes)
    show(f"Robinson-Foulds distances ({seconds:.2f} s including reading):", names, rf, "d")

    _, kf = tesselmark.pairwise_kf_from_newick_iter(*read_trees(*opts.files, burnin=opts.burnin))
    show("Kuhner-Felsenstein branch score distances:", names, kf, ".4f")

    _, wrf = tesselmark.pairwise_wrf_from_newick_iter(*read_trees(*opts.files, burnin=opts.burnin))
    show("Weighted Robinson-Foulds distances:", names, wrf, ".4f")


if __name__ == "__main__":
    main()
