"""What pruning costs a read: trees that each lack 10 % of the taxa, read
with leaves= a list and leaves="common", against reads of the same number of
trees that need no pruning.

    python bench/leaves_bench.py /work/data/syn_200x10000.nwk [--runs 3]

From SOURCE (plain Newick, one tree per line, all on the same taxa) it
writes, next to a cache folder:
  gappy.nwk   each tree without 10 % of its taxa, drawn from a pool of 20 %
              of them, the nodes left with one child suppressed;
  kept.nwk    the gappy trees pruned to the taxa outside the pool, which
              every tree has: the same trees as a pruned read gives.
and times, best of --runs, tesselkit.read of
  SOURCE                  all taxa, no pruning
  kept.nwk                the pruned trees written out, no pruning
  gappy.nwk, leaves=LIST  one pass, every tree pruned to the kept taxa
  gappy.nwk, common       a survey of the taxa, then that pass
"""

from __future__ import annotations

import argparse
import os
import random
import re
import sys
import time
from pathlib import Path

import tesselkit

TOKEN = re.compile(r"[(),;]|[^(),;]+")


def parse(text: str):
    """(name or children, length text) nested tuples of a plain Newick tree."""
    stack: list[list] = [[]]
    last = None
    for tok in TOKEN.findall(text.strip()):
        if tok == "(":
            stack.append([])
            last = None
        elif tok == ",":
            last = None
        elif tok == ")":
            children = stack.pop()
            last = [children, ""]
            stack[-1].append(last)
        elif tok == ";":
            break
        elif last is None:
            name, _, length = tok.partition(":")
            last = [name, length]
            stack[-1].append(last)
        else:
            last[1] = tok.partition(":")[2]
    return stack[0][0]


def pruned(node, keep):
    what, length = node
    if isinstance(what, str):
        return node if what in keep else None
    kids = [k for k in (pruned(c, keep) for c in what) if k is not None]
    if not kids:
        return None
    if len(kids) == 1:
        only = kids[0]
        if length:
            only = [only[0], repr(float(only[1] or 0) + float(length))]
        return only
    return [kids, length]


def write(node) -> str:
    what, length = node
    body = what if isinstance(what, str) else "(" + ",".join(write(c) for c in what) + ")"
    return body + (":" + length if length else "")


def make_files(source: Path, folder: Path, seed: int = 1):
    gappy, kept_file = folder / "gappy.nwk", folder / "kept.nwk"
    first = parse(source.open().readline())
    taxa = sorted(_leaves(first))
    rng = random.Random(seed)
    pool = rng.sample(taxa, len(taxa) // 5)
    kept = sorted(set(taxa) - set(pool))
    if not (gappy.exists() and kept_file.exists()):
        with source.open() as src, gappy.open("w") as out, kept_file.open("w") as out_kept:
            for line in src:
                if not line.strip():
                    continue
                tree = parse(line)
                drop = set(rng.sample(pool, len(taxa) // 10))
                cut = pruned(tree, set(taxa) - drop)
                out.write(write(cut) + ";\n")
                out_kept.write(write(pruned(cut, set(kept))) + ";\n")
    return gappy, kept_file, kept


def _leaves(node):
    what, _ = node
    if isinstance(what, str):
        yield what
    else:
        for c in what:
            yield from _leaves(c)


def best(runs: int, fn) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cache", type=Path, default=Path(os.environ.get("TMPDIR", "/tmp")) / "leaves_bench")
    args = parser.parse_args()
    args.cache.mkdir(parents=True, exist_ok=True)
    gappy, kept_file, kept = make_files(args.source, args.cache)
    sizes = {p: p.stat().st_size / 1e6 for p in (args.source, gappy, kept_file)}
    rows = [
        ("all taxa, no pruning", args.source, {}),
        ("pruned trees written out", kept_file, {}),
        (f"gappy, leaves=list of {len(kept)}", gappy, {"leaves": kept}),
        ("gappy, leaves='common'", gappy, {"leaves": "common"}),
    ]
    results = {}
    for label, path, kw in rows:
        trees = tesselkit.read(path, **kw)  # warm the page cache and the pool
        assert len(trees.leaf_names) == (len(kept) if kw else len(trees.leaf_names))
        results[label] = best(args.runs, lambda: tesselkit.read(path, **kw))
        print(f"{label:36s} {sizes[path]:6.1f} MB  {results[label]:.3f} s  {len(trees):,} trees", flush=True)
    for base in ("all taxa, no pruning", "pruned trees written out"):
        for label, _, kw in rows[2:]:
            print(f"{label} / {base}: {results[label] / results[base]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
