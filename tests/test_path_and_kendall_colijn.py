"""Path, weighted path and Kendall-Colijn distances against oracles.

The oracle walks each tree (`reference.Node`) from leaf to leaf or from the
root down, as the definitions read; nothing of the module's splits or
vectors is shared. Then the peers on random sets: phangorn's `path.dist`
and treespace's `multiDist` through `Rscript`, each skipped with its reason
when R or the package is missing. Then the values of the peers' own test
suites, and the requests the metrics refuse.
"""

from __future__ import annotations

import json
import math
import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import reference as R
from reference import seeded_rng  # noqa: F401  (fixture)
import tesselkit
import tesselkit.dask as tkd
from tesselkit import TreeSet

SHARED = pathlib.Path(os.environ.get("TESSELMARK_SHARED", pathlib.Path(__file__).resolve().parents[2] / "shared"))
PEER_CASES = SHARED / "data" / "peer_suites" / "metrics_cases.json"


# ------------------------------------------------------------------ oracle


def length(node) -> float:
    return 0.0 if node.length is None else node.length


def path_vector(root, names, weighted: bool) -> np.ndarray:
    """Leaf-to-leaf paths over the pairs of `names` (i < j, condensed order).

    Counting edges, a vertex with two edges (a two-child root, a unary
    node) joins them into one edge, as the unrooted tree has it; summing
    lengths needs no such care.
    """
    adjacent = {id(v): [] for v in R.all_nodes(root)}
    for v in R.all_nodes(root):
        for c in v.children:
            adjacent[id(v)].append((c, length(c)))
            adjacent[id(c)].append((v, length(c)))
    leaf = {v.name: v for v in R.all_nodes(root) if not v.children}
    out = []
    for i, a in enumerate(names):
        reach = {id(leaf[a]): 0.0}
        stack = [(leaf[a], None, 0.0)]
        while stack:
            v, came, far = stack.pop()
            for w, size in adjacent[id(v)]:
                if w is came:
                    continue
                joined = not weighted and v is not leaf[a] and len(adjacent[id(v)]) == 2
                step = size if weighted else (0.0 if joined else 1.0)
                reach[id(w)] = far + step
                stack.append((w, v, far + step))
        out.extend(reach[id(leaf[b])] for b in names[i + 1 :])
    return np.array(out)


def kc_vector(root, names, lam: float) -> np.ndarray:
    """(1 - lam) m + lam M over the pairs of `names`, then per leaf (1 - lam)
    + lam * its pendant length; m and M: edges and summed lengths from the
    root to the pair's last common ancestor."""
    edges, height, ancestors = {}, {}, {}

    def walk(v, path, e, h):
        edges[id(v)], height[id(v)] = e, h
        if not v.children:
            ancestors[v.name] = path + [v]
        for c in v.children:
            walk(c, path + [v], e + 1, h + length(c))

    walk(root, [], 0, 0.0)
    leaf = {v.name: v for v in R.all_nodes(root) if not v.children}
    out = []
    for i, a in enumerate(names):
        for b in names[i + 1 :]:
            common = [x for x, y in zip(ancestors[a], ancestors[b]) if x is y][-1]
            out.append((1 - lam) * edges[id(common)] + lam * height[id(common)])
    out.extend((1 - lam) + lam * length(leaf[x]) for x in names)
    return np.array(out)


def oracle(trees, names, metric: str, lam: float = 0.0) -> np.ndarray:
    if metric == "kc":
        vectors = [kc_vector(t, names, lam) for t in trees]
    else:
        vectors = [path_vector(t, names, metric == "wpath") for t in trees]
    stacked = np.array(vectors)
    return np.sqrt(((stacked[:, None, :] - stacked[None, :, :]) ** 2).sum(axis=2))


def random_set(rng, n_leaves, n_trees, **kwargs):
    names, trees = R.tree_set(rng, n_leaves, n_trees, **kwargs)
    texts, _, _ = R.write_set(rng, trees, names, translate=False)
    return sorted(names), trees, texts


# (metric, lam, rooted read)
MEASURES = [("path", 0.0, False), ("path", 0.0, True), ("wpath", 0.0, False), ("wpath", 0.0, True),
            ("kc", 0.0, True), ("kc", 0.5, True), ("kc", 1.0, True)]


def params_of(metric, lam):
    return {"lam": lam} if metric == "kc" else {}


@pytest.mark.parametrize("metric,lam,rooted", MEASURES)
@pytest.mark.parametrize("shape", ["resolved", "polytomies"])
def test_square_and_rectangle_match_the_tree_walk(metric, lam, rooted, shape, seeded_rng):
    degree = 2 if shape == "resolved" else 4
    names, trees, texts = random_set(seeded_rng, 14, 17, max_degree=degree, collapse=0.3 if degree > 2 else 0.0,
                                     negative=True, lengths_missing=0.1)
    want = oracle(trees, names, metric, lam)
    ts = TreeSet.from_newick(texts, rooted=rooted)
    assert ts.leaf_names == names
    got = ts.distances(metric=metric, **params_of(metric, lam))
    assert got.dtype == np.float64
    exact = metric == "path" or (metric == "kc" and lam == 0.0)
    if exact:  # integers squared and summed exactly: the square root is correctly rounded
        assert np.array_equal(got, want)
    else:
        assert np.allclose(got, want, rtol=1e-12, atol=1e-12)
    rows, cols = ts[:6], ts[6:]
    assert np.array_equal(rows.distances(cols, metric=metric, **params_of(metric, lam)), got[:6, 6:])


@pytest.mark.parametrize("metric,lam", [("path", 0.0), ("kc", 0.0)])
def test_topology_alone_needs_no_lengths(metric, lam, seeded_rng):
    names, trees, texts = random_set(seeded_rng, 12, 9)
    bare = TreeSet.from_newick(texts, rooted=metric == "kc", lengths=False)
    assert not bare.has_lengths
    assert np.array_equal(bare.distances(metric=metric), oracle(trees, names, metric, lam))


def test_large_diameters_go_in_wider_entries():
    """Caterpillars of 300 leaves: paths up to 299 edges, depths up to 298,
    beyond what bytes hold."""
    names = [f"t{k:03d}" for k in range(300)]
    texts = []
    for order in (names, names[::-1], names[1:] + names[:1]):
        text = order[-1]
        for x in reversed(order[:-1]):
            text = f"({x},{text})"
        texts.append(text + ";")
    for metric in ("path", "kc"):
        ts = TreeSet.from_newick(texts, rooted=metric == "kc")
        trees = [R.parse_plain(t) for t in texts]
        assert np.array_equal(ts.distances(metric=metric), oracle(trees, names, metric))


def test_close_trees_keep_their_small_distance():
    """Lengths that differ in the ninth digit: a difference of squares of the
    vectors would leave nothing of it."""
    base = "((A:1.5,B:2.25):0.5,(C:3,(D:4,E:5.5):0.25):1.5);"
    texts = [base, base.replace("A:1.5", "A:1.500000001"), base.replace("):1.5);", "):1.500000003);")]
    trees = [R.parse_plain(t) for t in texts]
    names = sorted("ABCDE")
    for metric, lam in (("wpath", 0.0), ("kc", 0.5), ("kc", 1.0)):
        ts = TreeSet.from_newick(texts, rooted=metric == "kc")
        got = ts.distances(metric=metric, **params_of(metric, lam))
        want = oracle(trees, names, metric, lam)
        off = ~np.eye(3, dtype=bool)
        assert np.all(want[off] > 0)
        assert np.allclose(got[off], want[off], rtol=1e-5, atol=0)


def test_dask_tiles_match_the_tree_walk(seeded_rng):
    names, trees, texts = random_set(seeded_rng, 10, 13)
    ts = TreeSet.from_newick(texts, rooted=True)
    for metric, lam in (("path", 0.0), ("wpath", 0.0), ("kc", 0.25)):
        params = params_of(metric, lam)
        lazy = tkd.distance_array(ts, metric, chunks=4, params=params)
        assert np.allclose(lazy.compute(scheduler="sync"), oracle(trees, names, metric, lam), rtol=1e-12, atol=1e-12)


# ------------------------------------------------------------------- peers


def rscript(code: str, *files) -> np.ndarray:
    proc = subprocess.run(["Rscript", "-e", code, *map(str, files)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return np.array([[float(x) for x in line.split()] for line in proc.stdout.strip().splitlines()])


def r_package(name: str):
    if shutil.which("Rscript") is None:
        pytest.skip("Rscript is not installed")
    found = subprocess.run(["Rscript", "-e", f"cat(requireNamespace('{name}', quietly = TRUE))"],
                           capture_output=True, text=True, timeout=120)
    if found.stdout.strip() != "TRUE":
        pytest.skip(f"the R package {name} is not installed")


def test_phangorn_path_dist_agrees(seeded_rng, tmp_path):
    r_package("phangorn")
    names, trees, texts = random_set(seeded_rng, 25, 30, max_degree=3, lengths_missing=0.0)
    newick = tmp_path / "trees.nwk"
    newick.write_text("\n".join(texts) + "\n")
    code = ("suppressMessages(library(phangorn)); x <- read.tree(commandArgs(TRUE)[1]); "
            "for (w in c(FALSE, TRUE)) write.table(format(as.matrix(path.dist(x, use.weight = w)), digits = 17), "
            "quote = FALSE, row.names = FALSE, col.names = FALSE)")
    both = rscript(code, newick)
    n = len(texts)
    for metric, want in (("path", both[:n]), ("wpath", both[n:])):
        for rooted in (False, True):
            got = TreeSet.from_newick(texts, rooted=rooted).distances(metric=metric)
            assert np.allclose(got, want, rtol=1e-12, atol=1e-12), (metric, rooted)


def test_treespace_kendall_colijn_agrees(seeded_rng, tmp_path):
    r_package("treespace")
    names, trees = R.tree_set(seeded_rng, 20, 25, max_degree=3, lengths_missing=0.0, leaf_root=0.0)
    for tree in trees:  # treespace reads a tree as rooted only when its root has two children
        while len(tree.children) > 2:
            tree.children[:2] = [R.Node(children=tree.children[:2])]
        # treespace counts an edge of length 0 as no edge, even with lambda 0:
        # positive lengths keep its m the edge counts of the definition.
        for v in R.all_nodes(tree):
            v.length = seeded_rng.uniform(0.01, 1.0)
    texts = [R.to_newick(t) for t in trees]
    newick = tmp_path / "trees.nwk"
    newick.write_text("\n".join(texts) + "\n")
    lams = (0.0, 0.5, 1.0)
    code = ("suppressMessages(library(treespace)); x <- ape::read.tree(commandArgs(TRUE)[1]); "
            f"for (lam in c({', '.join(map(str, lams))})) write.table(format(as.matrix(multiDist(x, lambda = lam)), "
            "digits = 17), quote = FALSE, row.names = FALSE, col.names = FALSE)")
    every = rscript(code, newick)
    n = len(texts)
    ts = TreeSet.from_newick(texts, rooted=True)
    for k, lam in enumerate(lams):
        got = ts.distances(metric="kc", lam=lam)
        assert np.allclose(got, every[k * n : (k + 1) * n], rtol=1e-12, atol=1e-12), lam


def peer_cases():
    if not PEER_CASES.exists():
        return []
    return [c for c in json.loads(PEER_CASES.read_text()) if c["metric"] in ("path", "kc")]


@pytest.mark.skipif(not PEER_CASES.exists(), reason=f"the peer suites are not at {PEER_CASES}")
@pytest.mark.parametrize("case", peer_cases(), ids=lambda c: f"{c['metric']}:{c['tree1'][:24]}|{c['tree2'][:24]}")
def test_peer_suite_values(case):
    ts = TreeSet.from_newick([case["tree1"], case["tree2"]], rooted=case["metric"] == "kc")
    got = ts.distances(metric=case["metric"], **case["params"])[0, 1]
    assert abs(got - case["expected"]) <= case["tol"] + 1e-12 * abs(case["expected"])


# --------------------------------------------------------------- refusals

TEXTS = ["((A:1,B:2):1,(C:1,D:1):1,E:3);", "((A:1,C:2):1,(B:1,D:1):1,E:3);"]
READS = {"rooted": dict(rooted=True), "unrooted": dict(rooted=False), "bare": dict(rooted=True, lengths=False)}

REFUSED = [
    ("rooted", "kc", {"lam": -0.1}, ValueError, "lam must be between 0 and 1, not -0.1"),
    ("rooted", "kc", {"lam": 1.5}, ValueError, "lam must be between 0 and 1, not 1.5"),
    ("rooted", "kc", {"lam": math.nan}, ValueError, "lam must be between 0 and 1, not nan"),
    ("rooted", "kc", {"lam": "0.5"}, TypeError, "the parameter lam must be a number"),
    ("rooted", "kc", {"lambda": 0.5}, ValueError, "kc has no parameter 'lambda'; its parameters are lam"),
    ("unrooted", "kc", {}, ValueError, "KC compares rooted trees; read the trees with rooted=True"),
    ("bare", "kc", {"lam": 0.5}, ValueError,
     "KC with lam other than 0 needs branch lengths; this tree set was read without them"),
    ("bare", "wpath", {}, ValueError, "wpath needs branch lengths; this tree set was read without them"),
    ("rooted", "path", {"lam": 0.5}, ValueError, "path has no parameter 'lam'; path takes no parameters"),
    ("rooted", "path", {"normalize": True}, ValueError, "path has no normalized form"),
]


@pytest.mark.parametrize("read,metric,params,error,message", REFUSED)
def test_refused_requests(read, metric, params, error, message):
    ts = TreeSet.from_newick(TEXTS, **READS[read])
    with pytest.raises(error, match="^" + re.escape(message)):
        ts.distances(metric=metric, **params)


@pytest.mark.parametrize("metric,params,needed", [
    ("path", {}, False), ("wpath", {}, True), ("kc", {}, False), ("kc", {"lam": 0.0}, False),
    ("kc", {"lam": 0.25}, True), ("kc", {"lam": 1}, True),
])
def test_the_table_says_when_lengths_are_read(metric, params, needed):
    """What a caller (the command line) reads for a request is what the
    request then needs."""
    assert tesselkit.METRICS[metric].needs_lengths(params) is needed
    bare = TreeSet.from_newick(TEXTS, rooted=metric == "kc", lengths=False)
    if needed:
        with pytest.raises(ValueError, match="needs branch lengths"):
            bare.distances(metric=metric, **params)
    else:
        assert bare.distances(metric=metric, **params).shape == (2, 2)
