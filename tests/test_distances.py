"""Distances of all six functions against the plain reference in reference.py.

KF and wRF are computed by the module as Ti + Tj - 2 * (shared sum), so their
rounding error scales with the trees' own sums of lengths, not with the
distance: tolerances below are relative to those sums.
"""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import reference as R
from reference import seeded_rng  # noqa: F401  (fixture)

import tesselmark as tm

RF_FUNCTIONS = [tm.pairwise_rf_from_newick_iter, tm.pairwise_rf_with_snapshots_from_newick_iter]
WEIGHTED = {  # metric -> (plain, exporting)
    "kf": (tm.pairwise_kf_from_newick_iter, tm.pairwise_kf_with_snapshots_from_newick_iter),
    "wrf": (tm.pairwise_wrf_from_newick_iter, tm.pairwise_wrf_with_snapshots_from_newick_iter),
}

TINY = pathlib.Path(__file__).resolve().parents[1] / "examples" / "tiny_6x5.nwk"


def rf_matrix(fn, texts, **kw):
    return R.square(R.call(fn, texts, **kw)[1], len(texts), "<u4")


def weighted_matrix(fn, texts, **kw):
    return R.square(R.call(fn, texts, **kw)[1], len(texts), "<f8")


def assert_weighted_close(got, want, split_sets, metric):
    """Equal up to rounding of the expanded formula; NaN exactly where expected."""
    squares, absolutes = R.scales(split_sets)
    scale = squares if metric == "kf" else absolutes
    bound = 1e-12 * (scale[:, None] + scale[None, :])
    assert np.array_equal(np.isnan(got), np.isnan(want)), (got, want)
    ok = ~np.isnan(want) & ~np.eye(len(want), dtype=bool)  # diagonal: exactly 0 below
    err = np.abs(got**2 - want**2) if metric == "kf" else np.abs(got - want)
    bad = np.argwhere(ok & ~(err <= bound))
    assert bad.size == 0, [(i, j, got[i, j], want[i, j]) for i, j in bad[:5]]
    assert np.all(np.diag(got) == 0.0)
    assert np.array_equal(got, got.T, equal_nan=True)


SETS = {  # name -> (leaves, tree_set options, written through translate maps)
    "binary": (6, {}, False),
    "multifurcating": (24, dict(max_degree=5, collapse=0.3), False),
    "unary-nodes": (16, dict(unary=0.15), False),
    "internal-labels": (12, dict(labels=0.5, lengths_missing=0.3), False),
    "two-translate-maps": (20, dict(max_degree=3), True),
    "63-leaves": (63, {}, False),
    "64-leaves": (64, dict(unary=0.05), True),
    "65-leaves": (65, dict(max_degree=4), False),
    "130-leaves": (130, dict(max_degree=3, unary=0.05, collapse=0.2), True),
}


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("config", SETS.values(), ids=SETS.keys())
def test_all_functions_match_reference(config, rooted, seeded_rng):
    leaves, options, translate = config
    names, trees = R.tree_set(seeded_rng, leaves, 10, **options)
    texts, maps, indices = R.write_set(seeded_rng, trees, names, translate)
    split_sets = [R.splits(t, rooted) for t in trees]
    rf, kf, wrf = R.distances(split_sets)
    kw = dict(rooted=rooted, maps=maps, indices=indices)

    for fn in RF_FUNCTIONS:
        got = R.call(fn, texts, **kw)
        assert got[0] == [f"tree{i}" for i in range(len(texts))]
        np.testing.assert_array_equal(R.square(got[1], len(texts), "<u4"), rf)
    for metric, want in (("kf", kf), ("wrf", wrf)):
        plain, exporting = (weighted_matrix(fn, texts, **kw) for fn in WEIGHTED[metric])
        # One computation behind both forms: the same bits.
        assert plain.tobytes() == exporting.tobytes()
        assert_weighted_close(plain, want, split_sets, metric)


def test_tiny_set_hand_checked_values():
    texts = [line for line in TINY.read_text().splitlines() if line.strip()]
    rf = [[0, 0, 4, 2, 0], [0, 0, 4, 2, 0], [4, 4, 0, 4, 4], [2, 2, 4, 0, 2], [0, 0, 4, 2, 0]]
    kf = [[0, 0.1, 0.529150, 0.489898, 0.4],
          [0.1, 0, 0.538516, 0.479583, 0.412311],
          [0.529150, 0.538516, 0, 0.547723, 0.565685],
          [0.489898, 0.479583, 0.547723, 0, 0.2],
          [0.4, 0.412311, 0.565685, 0.2, 0]]
    wrf = [[0, 0.1, 1.2, 1.2, 0.8], [0.1, 0, 1.3, 1.1, 0.9], [1.2, 1.3, 0, 1.4, 1.4],
           [1.2, 1.1, 1.4, 0, 0.4], [0.8, 0.9, 1.4, 0.4, 0]]
    for fn in RF_FUNCTIONS:
        np.testing.assert_array_equal(rf_matrix(fn, texts), rf)
    for fn in WEIGHTED["kf"]:
        np.testing.assert_allclose(weighted_matrix(fn, texts), kf, rtol=0, atol=6e-7)
    for fn in WEIGHTED["wrf"]:
        np.testing.assert_allclose(weighted_matrix(fn, texts), wrf, rtol=0, atol=1e-12)
    # Rooted, tree 5 also has the clade CDEF, which trees 1 and 2 lack.
    rooted = rf_matrix(tm.pairwise_rf_from_newick_iter, texts, rooted=True)
    assert rooted[0, 4] == rooted[1, 4] == 1


def test_drawings_of_one_unrooted_tree_are_at_distance_zero():
    # A root on a leaf's edge, a bifurcating root with a zero edge, and a
    # plain basal trifurcation: one tree, so every distance is exactly zero.
    texts = ["(A:1,(B:2,(C:4,D:5):6):7);", "((A:8,B:2):0,(C:4,D:5):6);", "(B:2,A:8,(C:4,D:5):6);"]
    for fn in RF_FUNCTIONS:
        assert not rf_matrix(fn, texts).any()
    for fn in WEIGHTED["kf"] + WEIGHTED["wrf"]:
        assert weighted_matrix(fn, texts).tobytes() == bytes(8 * 9)


# Tree 1 carries the NaN, on a pendant edge, on a split that 3+ trees share
# (dense at the default share), on one that exactly 2 trees share (sparse)
# or on one of its own.
OTHERS = ["((A:1,B:2):1,(C:1,D:1):1,(E:1,F:1):1);",
          "((A:1,C:2):1,(B:1,D:1):1,(E:1,F:1):1);",
          "((A:1,D:2):1,(B:1,C:1):1,(E:1,F:3):1);",
          "((A:1,E:2):1,(C:1,D:1):1,(B:1,F:1):1);"] * 2 + [
          "((A:2,B:2):1,(C:1,D:1):1,(E:1,F:1):2);",
          "((A:1,F:1):1,(B:1,C:1):1,(D:1,E:1):1);"]
NAN_TREES = {
    "pendant": "((A:1,B:nan):1,(C:1,D:1):1,(E:1,F:1):1);",
    "shared-split": "((A:1,B:2):NaN,(C:1,D:1):1,(E:1,F:1):1);",
    "split-of-two-trees": "((A:1,F:2):nan,(C:1,D:1):1,(B:1,E:1):1);",
    "split-of-this-tree-only": "((A:1,E:2):1,(C:1,F:1):-nan,(B:1,D:1):1);",
}


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("nan_tree", NAN_TREES.values(), ids=NAN_TREES.keys())
def test_nan_length_gives_nan_distances(nan_tree, rooted):
    texts = OTHERS[:1] + [nan_tree] + OTHERS[1:]
    split_sets = [R.splits(R.parse_plain(t), rooted) for t in texts]
    _, kf, wrf = R.distances(split_sets)
    expected_nan = np.zeros((len(texts), len(texts)), dtype=bool)
    expected_nan[1, :] = expected_nan[:, 1] = True
    expected_nan[1, 1] = False
    for metric, want in (("kf", kf), ("wrf", wrf)):
        assert np.array_equal(np.isnan(want), expected_nan)  # the setup itself
        for fn in WEIGHTED[metric]:
            assert_weighted_close(weighted_matrix(fn, texts, rooted=rooted), want, split_sets, metric)


# Child processes: the dense shares are read once per process.
CHILD = r"""
import json, sys
import tesselmark as tm
job = json.load(sys.stdin)
def run(fn, texts):
    return fn([str(i) for i in range(len(texts))], iter(texts), [{}], [0] * len(texts), job["rooted"])[1]
json.dump({
    "rf": run(tm.pairwise_rf_from_newick_iter, job["plain"]).hex(),
    "rf_exporting": run(tm.pairwise_rf_with_snapshots_from_newick_iter, job["plain"]).hex(),
    "kf": run(tm.pairwise_kf_from_newick_iter, job["plain"]),
    "wrf": run(tm.pairwise_wrf_from_newick_iter, job["plain"]),
    "wrf_negative": run(tm.pairwise_wrf_from_newick_iter, job["negative"]),
    "wrf_negative_exporting": run(tm.pairwise_wrf_with_snapshots_from_newick_iter, job["negative"]).hex(),
}, sys.stdout)
"""


def run_child(job: dict, share: str) -> dict:
    env = dict(os.environ)
    env["TESSELMARK_RF_DENSE_SHARE"] = env["TESSELMARK_WEIGHTED_DENSE_SHARE"] = share
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tm.__file__).parent)] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(job), env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.slow
@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
def test_all_dense_and_all_sparse_layouts_agree(rooted, seeded_rng):
    # Share 0 puts every shared split in a dense column, share 2 none; RF
    # reads its share only from 256 trees on.
    options = dict(max_degree=3, unary=0.05, n_bases=4, swaps=3, collapse=0.2)
    names, plain_trees = R.tree_set(seeded_rng, 14, 260, **options)
    _, negative_trees = R.tree_set(seeded_rng, 10, 40, negative=True, **options)
    job = {"rooted": rooted,
           "plain": [R.to_newick(t) for t in plain_trees],
           "negative": [R.to_newick(t) for t in negative_trees]}
    plain_sets = [R.splits(t, rooted) for t in plain_trees]
    negative_sets = [R.splits(t, rooted) for t in negative_trees]
    rf, kf, wrf = R.distances(plain_sets)
    _, _, wrf_negative = R.distances(negative_sets)
    t, u = len(plain_trees), len(negative_trees)

    for share in ("0", "2"):
        got = run_child(job, share)
        for key in ("rf", "rf_exporting"):
            np.testing.assert_array_equal(R.square(bytes.fromhex(got[key]), t, "<u4"), rf)
        assert_weighted_close(R.square(got["kf"], t, "<f8"), kf, plain_sets, "kf")
        assert_weighted_close(R.square(got["wrf"], t, "<f8"), wrf, plain_sets, "wrf")
        for form in (got["wrf_negative"], bytes.fromhex(got["wrf_negative_exporting"])):
            assert_weighted_close(R.square(form, u, "<f8"), wrf_negative, negative_sets, "wrf")
