"""Reading at the speed of memory: files to tree sets and to distances, this
tree against a baseline install, side by side in one sitting.

Usage:
  python3 bench/read_speed.py [--base PYTHON] [--small FILE] [--big FILE]
                              [--gzip] [--rounds N]

--base is the interpreter of a venv holding the code to compare against
(for example /work/venvs/read-base/bin/python); without it only this tree's
figures are shown. --small is a NEXUS file of 10,000 trees of 200 taxa with
lengths (/work/data/syn_200x10000.t); --big one of 100,000 such trees (about
1.24 GB), made once with `python3 ../shared/tools/make_trees.py --nexus`
when the path does not exist; leave it out to skip the rows that need it.
--gzip adds the rate of the small file gzipped, and that of inflating it
alone, the most a read of it could reach. Every figure is the best of
--rounds fresh processes, pinned with taskset; the two installs run in
turn, round after round, so that both see the same machine. This tree is
whatever this interpreter imports (PYTHONPATH included, for a development
build); the baseline runs without PYTHONPATH.

Rows: the time of the call, and for the distance rows the reading and the
computing inside it, as `read + compute`.
"""

from __future__ import annotations

import argparse
import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SHARED = pathlib.Path(os.environ.get("TESSELMARK_SHARED", HERE.parent.parent / "shared"))

# One measurement in a fresh process: prints "read compute pairs".
CHILD = r"""
import sys, time
job, path = sys.argv[1], sys.argv[2]
import tesselkit
begin = time.perf_counter()
lengths = job not in ("read-nolengths", "rf", "reference", "tiles")
if job == "inflate":
    import gzip
    with gzip.open(path, "rb") as f:
        while f.read(1 << 20):
            pass
else:
    trees = tesselkit.read(path, lengths=lengths)
read = time.perf_counter() - begin
pairs = 0
begin = time.perf_counter()
if job in ("rf", "tiles"):
    trees.rf()
    pairs = len(trees) * (len(trees) - 1) // 2
elif job in ("kf", "wrf"):
    getattr(trees, job)()
elif job == "reference":
    trees[:1].rf(trees)
    pairs = len(trees)
compute = time.perf_counter() - begin if job not in ("read", "read-nolengths", "inflate") else 0.0
print(read, compute, pairs)
"""

ROWS = [
    # (label, job, file key, CPUs)
    ("read, NEXUS 10,000 x 200, 1 CPU", "read", "small", "0"),
    ("read, NEXUS 10,000 x 200, 2 CPUs", "read", "small", "0,1"),
    ("read, gzip of the same, 2 CPUs", "read", "packed", "0,1"),
    ("  inflating it alone (Python's gzip), 1 CPU", "inflate", "packed", "0"),
    ("read, NEXUS 100,000 x 200, 2 CPUs", "read", "big", "0,1"),
    ("  the same, lengths=False", "read-nolengths", "big", "0,1"),
    ("one reference against 100,000, file -> distances", "reference", "big", "0,1"),
    ("RF 10,000 x 200, file -> matrix", "rf", "small", "0,1"),
    ("KF 10,000 x 200, file -> matrix", "kf", "small", "0,1"),
    ("wRF 10,000 x 200, file -> matrix", "wrf", "small", "0,1"),
    ("RF pairs per second, 10,000 x 200, 2 CPUs", "tiles", "small", "0,1"),
]


def run(python: str, job: str, path: str, cpus: str, baseline: bool) -> tuple[float, float, int]:
    env = dict(os.environ)
    if baseline:
        env.pop("PYTHONPATH", None)  # the baseline uses its own install alone
    out = subprocess.run(
        ["taskset", "-c", cpus, python, "-c", CHILD, job, path],
        env=env,
        check=True,
        capture_output=True,
        text=True,
        cwd=tempfile.gettempdir(),
    ).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])


def shown(job: str, size: int, best: tuple[float, float, int]) -> str:
    read, compute, pairs = best
    if job.startswith("read") or job == "inflate":
        return f"{read:.3f} s = {size / read / 1e6:,.0f} MB/s"
    if job == "tiles":
        return f"{pairs / compute / 1e6:,.0f} M/s"
    return f"{read + compute:.3f} s ({read:.3f} + {compute:.3f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", help="interpreter of the baseline install")
    parser.add_argument("--small", default="/work/data/syn_200x10000.t")
    parser.add_argument("--big", help="NEXUS file of 100,000 x 200 (made when absent)")
    parser.add_argument("--gzip", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        files = {"small": args.small}
        if args.gzip:
            files["packed"] = os.path.join(tmp, "small.t.gz")
            with open(args.small, "rb") as src, gzip.open(files["packed"], "wb", compresslevel=6) as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
        if args.big:
            if not os.path.exists(args.big):
                make = SHARED / "tools" / "make_trees.py"
                with open(args.big, "wb") as out:
                    subprocess.run([sys.executable, str(make), "--nexus", "--trees", "100000", "--taxa", "200"], stdout=out, check=True)
            files["big"] = args.big
        sizes = {key: os.path.getsize(args.small if key == "packed" else path) for key, path in files.items()}
        installs = [("this tree", sys.executable)] + ([("baseline", args.base)] if args.base else [])
        rows = [row for row in ROWS if row[2] in files]
        best: dict[tuple[str, str], tuple[float, float, int]] = {}
        for _ in range(args.rounds):
            for label, job, key, cpus in rows:
                for name, python in installs:
                    got = run(python, job, files[key], cpus, name == "baseline")
                    old = best.get((label, name))
                    if old is None or got[0] + got[1] < old[0] + old[1]:
                        best[(label, name)] = got
        names = [name for name, _ in installs][::-1]
        width = max(len(row[0]) for row in rows)
        print(f"{'job':<{width}}  " + "  ".join(f"{name:>34}" for name in names))
        for label, job, key, _ in rows:
            cells = [shown(job, sizes[key], best[(label, name)]) for name in names]
            print(f"{label:<{width}}  " + "  ".join(f"{cell:>34}" for cell in cells))


if __name__ == "__main__":
    main()
