"""File to TreeSet from Python: MB of tree text per second through
`tesselkit.read`, with one CPU and with two, for the file as it is and for
its gzip, against the Python first pass (`tesselmark_io.read_trees` and
`_core.from_newick` on its texts) in the same sitting.

Usage: python3 bench/file_read.py FILE [ROUNDS]

FILE is a NEXUS or Newick tree file, for example /work/data/syn_200x10000.t.
Its gzip is written beside a temporary copy. Every call runs in a fresh
process pinned with `taskset` (the worker pool takes one thread per CPU of
the mask); the ways are run in turn, round after round, and each figure is
the best of ROUNDS. Rates are of the uncompressed text.
"""

import gzip
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import sys, time
way, path = sys.argv[1], sys.argv[2]
import tesselkit
from tesselkit import _core
begin = time.perf_counter()
if way == "python":
    from tesselmark_io import read_trees
    names, texts, maps, indices = read_trees(path)
    trees = _core.from_newick(list(texts), maps, indices, False, True, None)
    n = trees.tree_count
else:
    n = len(tesselkit.read(path))
print(time.perf_counter() - begin, n)
"""


def main():
    path = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = os.path.getsize(path)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE.parent / "python"), env.get("PYTHONPATH", "")]))
    with tempfile.TemporaryDirectory() as tmp:
        packed = os.path.join(tmp, os.path.basename(path) + ".gz")
        with open(path, "rb") as src, gzip.open(packed, "wb", compresslevel=6) as dst:
            dst.write(src.read())
        ways = [
            ("native", path, "0"),
            ("native", path, "0,1"),
            ("native", packed, "0"),
            ("native", packed, "0,1"),
            ("python", path, "0"),
            ("python", path, "0,1"),
        ]
        best = {}
        for _ in range(rounds):
            for way, file, cpus in ways:
                out = subprocess.run(
                    ["taskset", "-c", cpus, sys.executable, "-c", CHILD, way, file],
                    capture_output=True, text=True, check=True, env=env,
                ).stdout.split()
                key = (way, file, cpus)
                best[key] = min(best.get(key, float("inf")), float(out[0]))
        print(f"{path}: {size / 1e6:.1f} MB, gzip {os.path.getsize(packed) / 1e6:.1f} MB, "
              f"{out[1]} trees; best of {rounds}")
        for way, file, cpus in ways:
            t = best[way, file, cpus]
            kind = "gzip " if file == packed else "plain"
            label = "tesselkit.read" if way == "native" else "read_trees + from_newick"
            print(f"  {label:24} {kind} {len(cpus.split(','))} CPU(s): {t:6.3f} s  {size / t / 1e6:6.0f} MB/s")
        for file in (path, packed):
            one, two = best["native", file, "0"], best["native", file, "0,1"]
            print(f"  tesselkit.read {'gzip ' if file == packed else 'plain'} 2 CPUs / 1 CPU: {one / two:.2f}x")
        print(f"  tesselkit.read / Python first pass, 2 CPUs: "
              f"{best['python', path, '0,1'] / best['native', path, '0,1']:.1f}x faster")


if __name__ == "__main__":
    main()
