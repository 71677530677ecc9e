"""The split-matching distances (cid, pid, msid, msd, nye, irf) against
their definitions.

The oracle below is written from the papers (Smith 2020; Bogdanowicz &
Giaro 2012; Nye et al. 2006), not from the engine: splits are boolean
masks over the leaves, every score of a split pair is computed from the
four cells of the pair's 2 x 2 table, and the best matching is scipy's
`linear_sum_assignment` on the whole score matrix. The engine matches
shared splits first and solves only the rest, so agreement here also
checks that shortcut and the engine's solver on the matrices that are
left (ties and zeros included: msd's costs are small integers, pid's and
nye's scores are zero for every incompatible pair).
"""

from __future__ import annotations

import json
import math
import os
import random
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

import reference as R
import tesselkit
from tesselkit import TreeSet

METRICS = ["cid", "pid", "msid", "msd", "nye", "irf"]

# log2 (2k - 3)!!, the rooted binary trees on k leaves (1 for k < 3).
LOG_ROOTED = np.concatenate([[0.0, 0.0], np.cumsum([0.0] + [math.log2(2 * k - 3) for k in range(3, 600)])])


def log_rooted(k):
    return LOG_ROOTED[np.asarray(k)]


def split_info(a, b):
    """Phylogenetic information of the split a|b on a + b leaves, in bits:
    log2 of all unrooted trees over those that have the split."""
    a, b = np.asarray(a), np.asarray(b)
    out = log_rooted(a + b - 1) - log_rooted(np.maximum(a, 1)) - log_rooted(np.maximum(b, 1))
    return np.where((a < 2) | (b < 2), 0.0, out)


def cells(A, B):
    """The 2 x 2 tables of every split pair: |A∩B|, |A∖B|, |B∖A|, the rest."""
    a, b = A.astype(np.int64), B.astype(np.int64)
    n = A.shape[1]
    c11 = a @ b.T
    c12 = a.sum(1)[:, None] - c11
    c21 = b.sum(1)[None, :] - c11
    return c11, c12, c21, n - c11 - c12 - c21


def shared_phylo(A, B):
    """Information two splits share: h(S1) + h(S2) - h(S1 and S2), where
    the last counts the trees with both (none if they conflict)."""
    c11, c12, c21, c22 = cells(A, B)
    n = A.shape[1]
    h1 = split_info(c11 + c12, c21 + c22)
    h2 = split_info(c11 + c21, c12 + c22)
    out = np.zeros(c11.shape)
    done = np.zeros(c11.shape, bool)
    # A zero cell means the splits nest; the other three cells are the two
    # ends and the middle of the path the two edges lie on.
    for zero, p, q, middle in ((c11, c12, c21, c22), (c12, c11, c22, c21),
                               (c21, c11, c22, c12), (c22, c12, c21, c11)):
        hit = (zero == 0) & ~done
        both = log_rooted(n - 1) - log_rooted(np.maximum(p, 1)) - log_rooted(np.maximum(q, 1)) - log_rooted(middle + 1)
        out = np.where(hit, h1 + h2 - both, out)
        done |= hit
    return out


def matching_info(A, B):
    """Information of the most informative split both splits imply."""
    c11, c12, c21, c22 = cells(A, B)
    return np.maximum(split_info(c11, c22), split_info(c12, c21))


def mutual_clustering(A, B):
    """Mutual information of the two splits as clusterings of the leaves."""
    n = A.shape[1]
    table = np.stack(cells(A, B), axis=-1).astype(float)  # c11 c12 c21 c22
    first = np.stack([table[..., 0] + table[..., 1]] * 2 + [table[..., 2] + table[..., 3]] * 2, -1)
    second = np.stack([table[..., 0] + table[..., 2], table[..., 1] + table[..., 3]] * 2, -1)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(table > 0, table / n * np.log2(n * table / (first * second)), 0.0)
    return terms.sum(-1)


def nye_similarity(A, B):
    """Nye et al.: the better pairing of the two splits' sides, each pairing
    as good as its worse pair of sides by |X∩Y| / |X∪Y|."""
    c11, c12, c21, c22 = cells(A, B)
    alike = np.minimum(c11 / (c11 + c12 + c21), c22 / (c22 + c12 + c21))
    crossed = np.minimum(c12 / (c12 + c11 + c22), c21 / (c21 + c11 + c22))
    return np.maximum(alike, crossed)


def moved(A, B):
    """Bogdanowicz & Giaro: the leaves to move to turn one split into the other."""
    c11, c12, c21, c22 = cells(A, B)
    return np.minimum(c12 + c21, c11 + c22)


def entropy(A):
    p = A.mean(1)
    return -(p * np.log2(p) + (1 - p) * np.log2(1 - p))


def own_info(A):
    sizes = A.sum(1)
    return split_info(sizes, A.shape[1] - sizes)


# metric: (pair score, the better direction, one tree's own information)
SCORES = {
    "cid": (mutual_clustering, True, entropy),
    "pid": (shared_phylo, True, own_info),
    "msid": (matching_info, True, own_info),
    "nye": (nye_similarity, True, lambda A: np.ones(len(A))),
    "msd": (moved, False, None),
}


def best_matching(metric, A, B):
    """The optimal matching's summed score (a rectangle leaves splits over)."""
    if len(A) == 0 or len(B) == 0:
        return 0.0
    score, maximize, _ = SCORES[metric]
    m = score(A, B)
    r, c = linear_sum_assignment(m, maximize=maximize)
    return float(m[r, c].sum())


def canonical(A):
    return {tuple(x) if x[0] else tuple(~x) for x in A}


def oracle(metric, A, B, normalize=False):
    """Distance of two trees given as their non-trivial splits (bool rows)."""
    if metric == "msd":
        return best_matching("msd", A, B)
    if metric == "irf":
        only = np.array(sorted(canonical(A) ^ canonical(B)), bool).reshape(-1, A.shape[1])
        d = float(own_info(only).sum())
        total = float(own_info(A).sum() + own_info(B).sum())
    else:
        own = SCORES[metric][2]
        total = float(own(A).sum() + own(B).sum())
        d = total - 2 * best_matching(metric, A, B)
    if normalize:
        return d / total if total > 0 else 0.0
    return d


def split_masks(tree, names):
    """A tree's non-trivial splits as bool rows over `names`."""
    index = {x: i for i, x in enumerate(names)}
    rows = []
    for side in R.splits(tree, rooted=False):
        if 2 <= len(side) <= len(names) - 2:
            row = np.zeros(len(names), bool)
            row[[index[x] for x in side]] = True
            rows.append(row)
    return np.array(rows, bool).reshape(-1, len(names))


def restrict(A, keep):
    """The splits a tree keeps when pruned to the leaves `keep` (a mask)."""
    B = A[:, keep]
    sizes = B.sum(1)
    B = B[(sizes >= 2) & (sizes <= B.shape[1] - 2)]
    return np.array(sorted(canonical(B)), bool).reshape(-1, B.shape[1])


def oracle_matrix(metric, rows, cols, normalize):
    return np.array([[oracle(metric, a, b, normalize) for b in cols] for a in rows])


def agree(got, want, metric):
    if metric == "msd":
        assert got.dtype == np.uint64
        assert np.array_equal(got, want.astype(np.uint64))
    else:
        assert np.allclose(got, want, rtol=1e-9, atol=1e-9)


# Posterior-like sets (a few base trees, each perturbed) and unrelated
# trees, resolved and with polytomies.
SETS = {
    "posterior, resolved": dict(n_leaves=16, n_trees=14, max_degree=2, n_bases=2, swaps=3, collapse=0.0),
    "posterior, polytomies": dict(n_leaves=15, n_trees=14, max_degree=4, n_bases=2, swaps=3, collapse=0.25),
    "unrelated, resolved": dict(n_leaves=13, n_trees=10, max_degree=2, n_bases=10, swaps=0, collapse=0.0),
    "unrelated, polytomies": dict(n_leaves=12, n_trees=10, max_degree=3, n_bases=10, swaps=0, collapse=0.3),
}


@pytest.fixture(scope="module", params=list(SETS))
def trees(request):
    rng = random.Random(sorted(SETS).index(request.param) + 41)
    names, trees = R.tree_set(rng, lengths_missing=1.0, **SETS[request.param])
    texts, _, _ = R.write_set(rng, trees, names, translate=False)
    ts = TreeSet.from_newick(texts)
    masks = [split_masks(t, ts.leaf_names) for t in trees]
    return ts, masks


@pytest.mark.parametrize("metric", METRICS)
def test_square_and_rectangle_match_the_definitions(metric, trees):
    ts, masks = trees
    rows, cols = [3, 0, 7, 1], [2, 9, 5, 0, 8]
    for normalize in (False, True) if metric != "msd" else (False,):
        want = oracle_matrix(metric, masks, masks, normalize)
        got = ts.distances(metric=metric, normalize=normalize)
        agree(got, want, metric)
        got = ts[rows].distances(ts[cols], metric=metric, normalize=normalize)
        agree(got, want[np.ix_(rows, cols)], metric)


@pytest.mark.parametrize("metric", METRICS)
def test_pruned_trees_match_the_definitions_on_their_common_leaves(metric, trees):
    ts, masks = trees
    keep = np.ones(len(ts.leaf_names), bool)
    keep[[1, 4, len(keep) - 1]] = False
    kept = [x for x, k in zip(ts.leaf_names, keep) if k]
    pruned = [restrict(A, keep) for A in masks]
    got = ts.distances(metric=metric, leaves=kept)
    agree(got, oracle_matrix(metric, pruned, pruned, False), metric)


def test_star_trees_and_trees_without_common_splits():
    stars = TreeSet.from_newick(["(a,b,c,d,e,f);", "(a,b,c,d,e,f);", "((a,b),(c,d),(e,f));"])
    for metric in METRICS:
        d = stars.distances(metric=metric)
        assert d[0, 1] == 0
        if metric != "msd":
            # Two trees with no splits are 0 apart normalised, as for RF; a
            # star against a resolved tree is as far as can be.
            n = stars.distances(metric=metric, normalize=True)
            assert n[0, 1] == 0 and n[0, 2] == pytest.approx(1.0)


@pytest.mark.parametrize("metric", ["cid", "pid", "msid", "nye", "msd"])
def test_shared_splits_matched_first_is_exact_only_where_it_holds(metric):
    """Matching each shared split to itself before the solver runs gives the
    optimum for cid, msd and nye on every pair; pid and msid have pairs
    where the best matching pairs a shared split with another split."""
    rng = random.Random(7)
    exact = metric in ("cid", "msd", "nye")
    counterexample = False
    for _ in range(400):
        n = rng.randrange(6, 10)
        names, pair = R.tree_set(rng, n, 2, max_degree=3, n_bases=1, swaps=2, collapse=0.2, lengths_missing=1.0)
        A, B = (split_masks(t, names) for t in pair)
        shared = canonical(A) & canonical(B)
        a_only = np.array([x for x in A if (tuple(x) if x[0] else tuple(~x)) not in shared], bool).reshape(-1, n)
        b_only = np.array([x for x in B if (tuple(x) if x[0] else tuple(~x)) not in shared], bool).reshape(-1, n)
        same = np.array(sorted(shared), bool).reshape(-1, n)
        score, maximize, _ = SCORES[metric]
        fixed = float(np.diag(score(same, same)).sum()) if len(same) else 0.0
        forced = fixed + best_matching(metric, a_only, b_only)
        free = best_matching(metric, A, B)
        if exact:
            assert forced == pytest.approx(free, abs=1e-9)
        else:
            # Never better than the optimum; short of it somewhere.
            assert (forced <= free + 1e-9) if maximize else (forced >= free - 1e-9)
            counterexample |= abs(forced - free) > 1e-9
    assert exact or counterexample


def shared_data() -> Path | None:
    root = os.environ.get("TESSELMARK_SHARED")
    path = Path(root) if root else Path(__file__).resolve().parents[1].parent / "shared"
    return path if (path / "data" / "peer_suites" / "metrics_cases.json").is_file() else None


def peer_cases():
    root = shared_data()
    if root is None:
        return [pytest.param(None, marks=pytest.mark.skip(reason="the peer suites (shared/data/peer_suites) are not here; set TESSELMARK_SHARED"))]
    cases = json.loads((root / "data" / "peer_suites" / "metrics_cases.json").read_text())
    return [pytest.param(c, id=f"{c['metric']}-{k}") for k, c in enumerate(cases) if c["metric"] in METRICS]


@pytest.mark.parametrize("case", peer_cases())
def test_peer_suite_values(case):
    ts = TreeSet.from_newick([case["tree1"], case["tree2"]], lengths=False, leaves="common")
    d = ts.distances(metric=case["metric"], normalize=case["normalize"])
    assert d[0, 1] == d[1, 0]
    assert abs(float(d[0, 1]) - case["expected"]) <= case["tol"] + 1e-12, case["source"]


def test_command_line_matrix_of_cid(tmp_path):
    from test_cli import MB, tesselmark

    if tesselmark("matrix", "--help", cwd=tmp_path).returncode != 0:
        pytest.skip("this command line has no 'matrix FILE --metric NAME' yet")
    proc = tesselmark("matrix", MB, "--metric", "cid", "--burnin", "10", "-o", "cid.npz", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    with np.load(tmp_path / "cid.npz") as z:
        got = z["matrix"]
    want = tesselkit.read(MB, burnin=10).distances(metric="cid")
    assert np.array_equal(got, want)
