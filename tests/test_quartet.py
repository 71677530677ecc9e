"""The quartet distance against a count over every four-taxon subset, tqdist
and the Quartet package's test values.

How a metric's cells come out of tiles, views, sets read apart and Dask is
test_metrics.py's; here the square itself is checked against oracles.
"""

from __future__ import annotations

import itertools
import json
import math
import os
import random
from pathlib import Path

import numpy as np
import pytest

import reference as R
from tesselkit import TreeSet

SHARED = Path(os.environ.get("TESSELMARK_SHARED", Path(__file__).resolve().parents[2] / "shared"))
CASES = SHARED / "data" / "peer_suites" / "metrics_cases.json"


def topologies(text: str) -> dict[tuple, int]:
    """Per four-leaf set (names sorted): 0 for a star, else which pairing
    (1: ab|cd, 2: ac|bd, 3: ad|bc) some split of the tree separates."""
    root = R.parse_plain(text)
    names = sorted(R.leaves(root))
    sides = [s for s in R.splits(root, rooted=False) if 2 <= len(s) <= len(names) - 2]
    out = {}
    for q in itertools.combinations(names, 4):
        a, b, c, d = q
        out[q] = 0
        for s in sides:
            inside = [x in s for x in q]
            if sum(inside) != 2:
                continue
            out[q] = 1 if inside[0] == inside[1] else 2 if inside[0] == inside[2] else 3
            break
    return out


def brute_force(texts: list[str]) -> np.ndarray:
    tops = [topologies(t) for t in texts]
    n = len(texts)
    out = np.zeros((n, n), np.uint64)
    for i, j in itertools.combinations(range(n), 2):
        out[i, j] = out[j, i] = sum(tops[i][q] != tops[j][q] for q in tops[i])
    return out


def random_texts(seed: int, n_leaves: int, n_trees: int, max_degree: int, collapse: float):
    rng = random.Random(seed)
    names, trees = R.tree_set(rng, n_leaves, n_trees, max_degree=max_degree,
                              collapse=collapse, lengths_missing=0.0)
    texts, _, _ = R.write_set(rng, trees, names, translate=False)
    return texts


@pytest.mark.parametrize(
    "n_leaves, max_degree, collapse, rooted",
    [(4, 2, 0.0, False), (9, 2, 0.0, False), (9, 2, 0.0, True), (11, 3, 0.3, False),
     (12, 4, 0.5, True), (13, 5, 0.2, False)],
)
def test_counts_match_every_four_taxon_subset(n_leaves, max_degree, collapse, rooted):
    texts = random_texts(n_leaves * 7 + max_degree, n_leaves, 14, max_degree, collapse)
    want = brute_force(texts)
    ts = TreeSet.from_newick(texts, rooted=rooted)
    got = ts.distances(metric="quartet")
    assert got.dtype == np.uint64
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(ts.distances(metric="quartet", normalize=True),
                                  want / math.comb(n_leaves, 4))
    # Two sets read apart, rows and columns from different ones.
    a = TreeSet.from_newick(texts[:5], rooted=rooted)
    b = TreeSet.from_newick(texts[5:], rooted=rooted)
    np.testing.assert_array_equal(a.distances(b, metric="quartet"), want[:5, 5:])


def test_tqdist_agrees_on_random_sets():
    tqdist = pytest.importorskip(
        "tqdist", reason="tqdist (PyPI, built from source) is not installed here")
    for seed, (n_leaves, max_degree, collapse) in enumerate(
            [(24, 2, 0.0), (30, 3, 0.2), (40, 6, 0.4)]):
        texts = random_texts(seed, n_leaves, 8, max_degree, collapse)
        got = TreeSet.from_newick(texts).distances(metric="quartet")
        total = math.comb(n_leaves, 4)
        for i, j in itertools.combinations(range(len(texts)), 2):
            # Its normalised value, not its raw count, is right on polytomies.
            assert got[i, j] == round(tqdist.quartet_distance(texts[i], texts[j]) * total)


def peer_cases():
    if not CASES.exists():
        return []
    return [c for c in json.loads(CASES.read_text()) if c["metric"] == "quartet"]


@pytest.mark.skipif(not CASES.exists(), reason=f"no peer suites at {CASES} (set TESSELMARK_SHARED)")
@pytest.mark.parametrize("case", peer_cases(), ids=lambda c: c["note"][:40])
def test_quartet_package_values(case):
    ts = TreeSet.from_newick([case["tree1"], case["tree2"]])
    got = ts.distances(metric="quartet", normalize=case["normalize"])[0, 1]
    assert abs(float(got) - case["expected"]) <= case["tol"]


def test_the_command_maps_tree_space_by_quartets(tmp_path):
    import subprocess
    import sys

    texts = random_texts(3, 12, 10, 3, 0.2)
    (tmp_path / "run.nwk").write_text("\n".join(texts) + "\n")
    # Text kept as text in the SVG (matplotlib reads matplotlibrc from the
    # working folder), so the axis titles can be read back.
    (tmp_path / "matplotlibrc").write_text("svg.fonttype: none\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "tesselkit", "plot", "run.nwk", "--metric", "quartet",
                           "-o", "space.svg"], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=180)
    assert proc.returncode == 0, proc.stderr
    svg = (tmp_path / "space.svg").read_text()
    assert ">Tree space: classical MDS of quartet distances<" in svg
    assert ">quartet distance<" in svg
