"""tesselmark against DendroPy's treecompare, pair by pair.

DendroPy is an independent implementation with its own reader and its own
split encoding, so agreement here checks what the module's own reference
tests cannot: that tesselmark computes the metrics phylogeneticists know
under those names. The sets are a MrBayes posterior excerpt read through
tesselmark_io (DendroPy reads the same NEXUS file itself), two synthetic
MCMC-like sets, and random multifurcating trees with unary nodes, leaves
drawn as root children, internal labels and root-edge lengths.

The one idea to hold on to: DendroPy differs from tesselmark in two
conventions, both undone on the DendroPy side before comparing (the README
gives the same conversion to users):
- it counts the edge above the root (its all-leaves bipartition) in KF and
  wRF when the text gives it a length; tesselmark never counts it;
- it collapses an unrooted basal bifurcation before it suppresses unary
  nodes, so a unary node at the root or just below it hides the
  bifurcation and two edges of one split collide; suppressing unary nodes
  first (which sums their lengths, as tesselmark does) avoids that.
"""

from __future__ import annotations

import functools
import itertools
import pathlib
import random

import dendropy
import numpy as np
import pytest
from dendropy.calculate import treecompare

import reference as R

import tesselmark as tm
from tesselmark_io import read_trees

DATA = pathlib.Path(__file__).resolve().parent / "data"

FILES = {  # set name -> (file, DendroPy schema)
    "mrbayes-123x50": (DATA / "mb_sceloporus.run1.first50.t", "nexus"),
    "synthetic-50x100": (DATA / "syn_50x1000.first100.nwk", "newick"),
    "synthetic-200x40": (DATA / "syn_200x2000.first40.nwk", "newick"),
}

RANDOM = {  # set name -> (seed, leaves, trees, reference.tree_set options)
    "random-multifurcating": (11, 40, 80, dict(max_degree=6, collapse=0.3, labels=0.3)),
    "random-unary": (12, 18, 60, dict(max_degree=3, unary=0.15, collapse=0.2)),
}

METRICS = {  # name -> (tesselmark function, DendroPy function)
    "rf": (tm.pairwise_rf_from_newick_iter, treecompare.symmetric_difference),
    "kf": (tm.pairwise_kf_from_newick_iter, treecompare.euclidean_distance),
    "wrf": (tm.pairwise_wrf_from_newick_iter, treecompare.weighted_robinson_foulds_distance),
}


@functools.cache
def random_texts(set_name: str) -> tuple[str, ...]:
    seed, leaves, count, options = RANDOM[set_name]
    rng = random.Random(seed)
    # DendroPy rejects a missing length on a split both trees have, so
    # every edge gets one.
    _, trees = R.tree_set(rng, leaves, count, lengths_missing=0.0, **options)
    return tuple(R.to_newick(t, root_length=rng.choice([None, 0.0, 0.375])) for t in trees)


def tesselmark_arguments(set_name: str):
    if set_name in FILES:
        return read_trees(FILES[set_name][0])
    texts = random_texts(set_name)
    return [f"tree{i}" for i in range(len(texts))], iter(texts), [{}], [0] * len(texts)


@functools.cache
def dendropy_trees(set_name: str, rooted: bool) -> dendropy.TreeList:
    # Case-sensitive, since the random names include both "t7" and "T7".
    kw = dict(rooting="force-rooted" if rooted else "force-unrooted",
              taxon_namespace=dendropy.TaxonNamespace(is_case_sensitive=True),
              case_sensitive_taxon_labels=True)
    if set_name in FILES:
        path, schema = FILES[set_name]
        trees = dendropy.TreeList.get(path=str(path), schema=schema, **kw)
    else:
        trees = dendropy.TreeList.get(data="\n".join(random_texts(set_name)),
                                      schema="newick", **kw)
    for tree in trees:
        tree.suppress_unifurcations()
        tree.encode_bipartitions()
        tree.seed_node.edge.length = None
    return trees


def dendropy_matrix(set_name: str, metric: str, rooted: bool) -> np.ndarray:
    trees = dendropy_trees(set_name, rooted)
    distance = METRICS[metric][1]
    out = np.zeros((len(trees), len(trees)))
    for i, j in itertools.combinations(range(len(trees)), 2):
        out[i, j] = out[j, i] = distance(trees[i], trees[j], is_bipartitions_updated=True)
    return out


def length_scales(trees: dendropy.TreeList) -> tuple[np.ndarray, np.ndarray]:
    """Per tree, the sums of squared and of absolute branch lengths: the
    magnitudes on which tesselmark's Ti + Tj - 2 * (shared sum) rounds."""
    lengths = [np.array([e.length or 0.0 for e in t.postorder_edge_iter()]) for t in trees]
    return (np.array([(x * x).sum() for x in lengths]),
            np.array([np.abs(x).sum() for x in lengths]))


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("set_name", [*FILES, *RANDOM])
def test_agrees_with_dendropy(set_name, metric, rooted):
    names, texts, maps, indices = tesselmark_arguments(set_name)
    got_names, got = METRICS[metric][0](names, texts, maps, indices, rooted)
    n = len(names)
    want = dendropy_matrix(set_name, metric, rooted)
    trees = dendropy_trees(set_name, rooted)
    assert got_names == names and len(trees) == n
    if set_name in FILES and FILES[set_name][1] == "nexus":
        assert [t.label for t in trees] == names  # the same trees in the same order

    if metric == "rf":
        np.testing.assert_array_equal(R.square(got, n, "<u4"), want)
        assert want.any()  # the set is not degenerate
        return
    got = R.square(got, n, "<f8")
    squares, absolutes = length_scales(trees)
    scale = squares if metric == "kf" else absolutes
    bound = 1e-12 * (scale[:, None] + scale[None, :])
    err = np.abs(got**2 - want**2) if metric == "kf" else np.abs(got - want)
    bad = np.argwhere(~(err <= bound))
    assert bad.size == 0, [(i, j, got[i, j], want[i, j]) for i, j in bad[:5]]
    assert (want > 0).sum() > n * (n - 1) // 2  # most pairs differ


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("set_name", [*FILES])
def test_tree_set_rectangles_agree_with_dendropy(set_name, rooted):
    """The file reader and the rectangle of two sets read apart: the even
    trees of one read against the odd trees of another."""
    import tesselkit

    path = FILES[set_name][0]
    a = tesselkit.read(path, rooted=rooted)[::2]
    b = tesselkit.read(path, rooted=rooted)[1::2]
    trees = dendropy_trees(set_name, rooted)
    squares, absolutes = length_scales(trees)
    for metric, scale in (("rf", None), ("kf", squares), ("wrf", absolutes)):
        want = dendropy_matrix(set_name, metric, rooted)[::2, 1::2]
        got = getattr(a, metric)(b)
        if scale is None:
            np.testing.assert_array_equal(got, want)
            continue
        bound = 1e-12 * (scale[::2, None] + scale[None, 1::2])
        err = np.abs(got**2 - want**2) if metric == "kf" else np.abs(got - want)
        assert (err <= bound).all(), metric
