"""Reductions over all pairs without the matrix (TreeSet.nearest,
mean_distance, histogram), checked against the full matrix of the same set.

The cells of any block are the full matrix's cells to the bit, so nearest
trees and histograms are compared exactly. Mean distances are sums in
another order than numpy's, so floats carry a tolerance; KF and wRF round
in proportion to the trees' summed lengths, not to the distance, hence an
absolute one.
"""

import pathlib
import re

import numpy as np
import pytest

import tesselkit

DATA = pathlib.Path(__file__).resolve().parent / "data"
CLOSE = {"rtol": 1e-12, "atol": 1e-11}


@pytest.fixture(scope="module")
def trees():
    # A chain's first 100 trees: many repeated topologies (RF ties at 0 and
    # beyond), all with branch lengths.
    return tesselkit.read(DATA / "syn_50x1000.first100.nwk")


def full(ts, metric, normalize=False, other=None):
    return ts.rf(other, normalize=True) if normalize else getattr(ts, metric)(other)


def upper(m):
    return m[np.triu_indices(len(m), 1)]


def brute_nearest(m, k, skip_self):
    """Row-wise k smallest by (distance, index), the diagonal left out."""
    m = np.asarray(m, np.float64).copy()
    if skip_self:
        np.fill_diagonal(m, np.inf)
    cols = np.arange(m.shape[1])
    order = np.array([np.lexsort((cols, row)) for row in m])
    return order[:, :k]


CASES = [  # metric, normalize, with a reference set, chunks
    ("rf", False, False, 1),
    ("rf", False, False, 7),
    ("rf", False, False, 100),
    ("rf", False, True, 9),
    ("rf", True, False, 16),
    ("kf", False, False, 13),
    ("wrf", False, True, 30),
]


@pytest.mark.parametrize("metric,normalize,rect,chunks", CASES)
def test_nearest_equals_a_sort_of_the_matrix(trees, metric, normalize, rect, chunks):
    ts, other = (trees[:60], trees[60:]) if rect else (trees, None)
    m = full(ts, metric, normalize, other)
    k = 6
    index, dist = ts.nearest(k, metric, other, normalize=normalize, chunks=chunks)
    assert index.shape == dist.shape == (len(ts), k) and index.dtype == np.int64
    assert dist.dtype == (np.uint32 if metric == "rf" and not normalize else np.float64)
    want = brute_nearest(m, k, skip_self=not rect)
    np.testing.assert_array_equal(index, want)
    np.testing.assert_array_equal(dist, np.take_along_axis(m, want, 1))


def test_nearest_breaks_ties_by_index():
    # Trees 0, 2 and 4 are one topology, 1 and 3 another: at k=2, tree 4's
    # nearest are 0 and 2 (distance 0) and tree 1's are 3 (0), then 0 (2),
    # the smallest index among the trees at distance 2.
    a, b = "((A,B),(C,D),E);", "((A,C),(B,D),E);"
    ts = tesselkit.TreeSet.from_newick([a, b, a, b, a], lengths=False)
    for chunks in (1, 2, 5):
        index, dist = ts.nearest(2, chunks=chunks)
        np.testing.assert_array_equal(index, [[2, 4], [3, 0], [0, 4], [1, 0], [0, 2]])
        np.testing.assert_array_equal(dist, [[0, 0], [0, 4], [0, 0], [0, 4], [0, 0]])


@pytest.mark.parametrize("metric,normalize,rect,chunks", CASES)
def test_mean_distance_equals_the_matrix_mean(trees, metric, normalize, rect, chunks):
    ts, other = (trees[:60], trees[60:]) if rect else (trees, None)
    m = full(ts, metric, normalize, other)
    got = ts.mean_distance(metric, other, normalize=normalize, chunks=chunks)
    assert got.dtype == np.float64
    want = m.sum(axis=1) / (m.shape[1] if rect else len(ts) - 1)
    if metric == "rf" and not normalize:
        np.testing.assert_array_equal(got, want)  # integer sums: exact
    else:
        np.testing.assert_allclose(got, want, **CLOSE)  # numpy sums in another order


@pytest.mark.parametrize("chunks", [1, 8, 100])
def test_histogram_of_rf_counts_each_pair_once(trees, chunks):
    m = trees.rf()
    counts, edges = trees.histogram(chunks=chunks)
    np.testing.assert_array_equal(counts, np.bincount(upper(m)))
    np.testing.assert_array_equal(edges, np.arange(len(counts) + 1))
    # Binned as numpy bins the distances themselves.
    for bins, rng in [(5, None), (4, (2, 10)), ([0, 3, 7.5, 40], None)]:
        got = trees.histogram(bins=bins, range=rng, chunks=chunks)
        want = np.histogram(upper(m), bins=bins, range=rng)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_histogram_of_float_distances_as_numpy(trees):
    kf = trees.kf()
    top = float(kf.max()) * 1.001
    for bins, rng in [(10, (0.0, top)), (7, (0.1, top / 2)), (np.linspace(0, top, 4) ** 1.5, None)]:
        counts, edges = trees.histogram("kf", bins, range=rng, chunks=17)
        want, want_edges = np.histogram(upper(kf), bins=bins, range=rng)
        np.testing.assert_array_equal(edges, want_edges)
        np.testing.assert_array_equal(counts, want)
    rect = trees[:30].histogram("rf", 4, normalize=True, other=trees[30:], chunks=8)
    want = np.histogram(trees[:30].rf(trees[30:], normalize=True).ravel(), 4, range=(0, 1))
    np.testing.assert_array_equal(rect[0], want[0])


def test_progress_counts_pairs_to_the_total(trees):
    calls = []
    trees.nearest(3, chunks=30, progress=lambda done, total: calls.append((done, total)))
    total = len(trees) * (len(trees) - 1) // 2
    assert calls[0] == (0, total) and calls[-1] == (total, total)
    assert all(a[0] < b[0] for a, b in zip(calls, calls[1:]))
    assert len(calls) == 1 + 10  # one call per tile of a 4 x 4 upper grid


def test_reductions_refuse_bad_arguments(trees):
    rf_only = tesselkit.read(DATA / "syn_50x1000.first100.nwk", lengths=False)
    other_taxa = tesselkit.TreeSet.from_newick(["((A,B),(C,D));"])
    cases = [
        (lambda: trees.nearest(0), ValueError, "k must be between 1 and the 99 other trees, got 0"),
        (lambda: trees.nearest(100), ValueError, "k must be between 1 and the 99 other trees, got 100"),
        (lambda: trees.nearest(5, other=trees[:3]), ValueError, "k must be between 1 and the 3 trees in other, got 5"),
        (lambda: trees.nearest(True), TypeError, "k must be an int, not bool"),
        (lambda: trees.nearest(2, "xx"), ValueError, "unknown metric 'xx'; the metrics are rf, kf"),
        (lambda: trees.mean_distance("kf", normalize=True), ValueError,
         "KF has no normalized form; normalize applies to rf"),
        (lambda: trees.mean_distance("rf", lam=0.5), ValueError, "rf has no parameter 'lam'; rf takes no parameters"),
        (lambda: rf_only.mean_distance("wrf"), ValueError,
         "wRF needs branch lengths; this tree set was read without them"),
        (lambda: trees.mean_distance(chunks=0), ValueError, "chunks must be at least 1, got 0"),
        (lambda: trees[:1].mean_distance(), ValueError, "the mean distance to the other trees needs at least two trees"),
        (lambda: trees.histogram(other=other_taxa), ValueError, "the two tree sets have different taxa"),
        (lambda: trees.histogram("kf"), ValueError, "a histogram of KF distances needs range=(low, high) or bin edges"),
        (lambda: trees.histogram("kf", [0, 2, 1]), ValueError, "bin edges must be at least two finite, increasing numbers"),
        (lambda: trees.histogram("kf", [0, 1], range=(0, 1)), ValueError, "range is for a number of bins, not for bin edges"),
        (lambda: trees.nearest(2, progress=3), TypeError, "progress must be a callable(done, total), not int"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match="^" + re.escape(message)):
            call()
