"""tesselkit.TreeSet: building, views, pickling, split exports, and every
form of distance result against the six pairwise functions.

The six functions are the reference here: a TreeSet read from the same
trees must give their matrices to the bit, whatever shape, dtype or view
the result is asked in.
"""

from __future__ import annotations

import pickle
import random
import re

import numpy as np
import pytest

import reference as R
from reference import seeded_rng  # noqa: F401  (fixture)

import tesselkit
import tesselmark as tm
from tesselkit import TreeSet

PLAIN = {
    "rf": (tm.pairwise_rf_from_newick_iter, "<u4"),
    "kf": (tm.pairwise_kf_from_newick_iter, "<f8"),
    "wrf": (tm.pairwise_wrf_from_newick_iter, "<f8"),
}
EXPORTING = {
    "rf": tm.pairwise_rf_with_snapshots_from_newick_iter,
    "kf": tm.pairwise_kf_with_snapshots_from_newick_iter,
}


def reference_matrix(metric, texts, rooted=False, maps=None, indices=None):
    fn, dtype = PLAIN[metric]
    _, values = R.call(fn, texts, rooted=rooted, maps=maps, indices=indices)
    return R.square(values, len(texts), dtype)


@pytest.fixture
def random_set(seeded_rng):
    """Texts of 24 multifurcating trees with unary nodes on 14 leaves,
    written through two translate maps."""
    names, trees = R.tree_set(seeded_rng, 14, 24, max_degree=4, unary=0.1, negative=True)
    texts, maps, indices = R.write_set(seeded_rng, trees, names, translate=True)
    return texts, maps, indices


def build(texts, maps, indices, rooted=False, **kwargs):
    # The public constructor takes one map; sets written through several go
    # through the native reader, as tesselkit.read does.
    from tesselkit import _core
    from tesselkit._treeset import _object_array

    trees, _ = _core.from_newick(texts, maps, indices, rooted, kwargs.get("lengths", True), None, None)
    return TreeSet._make(trees, None, _object_array([str(i) for i in range(len(texts))]),
                         np.zeros(len(texts), np.int32), ())


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
def test_square_matrices_equal_the_pairwise_functions(random_set, rooted):
    texts, maps, indices = random_set
    ts = build(texts, maps, indices, rooted)
    n = len(texts)
    for metric in PLAIN:
        want = reference_matrix(metric, texts, rooted, maps, indices)
        got = getattr(ts, metric)()
        assert got.shape == (n, n) and got.dtype == want.dtype.newbyteorder("=")
        assert got.flags.writeable and got.flags.owndata
        assert np.array_equal(got, want, equal_nan=True), metric
        condensed = getattr(ts, metric)(condensed=True)
        iu = np.triu_indices(n, 1)
        assert np.array_equal(condensed, want[iu], equal_nan=True), metric


def test_dtypes_and_out(random_set):
    texts, maps, indices = random_set
    ts = build(texts, maps, indices)
    rf = ts.rf()
    assert np.array_equal(ts.rf(dtype=np.uint16), rf.astype(np.uint16))
    kf = ts.kf()
    assert np.array_equal(ts.kf(dtype=np.float32), kf.astype(np.float32), equal_nan=True)
    buffer = np.full((len(ts), len(ts)), 7, np.uint32)
    assert ts.rf(out=buffer) is buffer
    assert np.array_equal(buffer, rf)
    tile = np.full((5, 4), np.inf)
    assert ts[:5].wrf(ts[5:9], out=tile) is tile
    assert np.allclose(tile, ts.wrf()[:5, 5:9], equal_nan=True)


def test_normalized_rf_is_rf_over_both_trees_splits():
    texts = [
        "((A,B),(C,D),(E,F));",  # 3 non-trivial splits
        "((A,C),(B,D),(E,F));",
        "(A,B,C,D,E,F);",  # none
        "(A,B,C,D,E,F);",
    ]
    ts = TreeSet.from_newick(texts)
    rf = ts.rf().astype(float)
    s = np.array([3, 3, 0, 0], float)
    both = s[:, None] + s[None, :]
    want = np.divide(rf, both, out=np.zeros_like(rf), where=both > 0)
    assert np.array_equal(ts.rf(normalize=True), want)
    assert ts.rf(normalize=True, dtype=np.float32).dtype == np.float32


def test_views_select_rows_and_columns_of_the_full_matrix(random_set):
    texts, maps, indices = random_set
    ts = build(texts, maps, indices)
    full = {metric: getattr(ts, metric)() for metric in ("rf", "kf", "wrf")}
    n = len(ts)
    mask = np.arange(n) % 3 == 0
    cases = {
        "slice": slice(2, 17, 3),
        "negative slice": slice(None, None, -2),
        "index array": np.array([5, 0, 5, 11, -1]),
        "list": [3, 1, 2],
        "mask": mask,
        "int": 4,
        "negative int": -3,
        "empty": [],
    }
    for label, key in cases.items():
        view = ts[key]
        rows = np.arange(n)[key] if not isinstance(key, int) else np.array([key % n])
        if isinstance(key, list):
            rows = np.array(key, dtype=np.int64)
        assert len(view) == len(rows), label
        assert view.names == [str(i) for i in rows % n], label
        for metric, want in full.items():
            compute = getattr(view, metric)
            assert np.array_equal(compute(), want[np.ix_(rows, rows)], equal_nan=True), label
            assert np.array_equal(compute(ts), want[rows], equal_nan=True), label
            assert np.array_equal(getattr(ts, metric)(view), want[:, rows], equal_nan=True), label
    nested = ts[3:][::2][[1, 0]]
    assert nested.names == ["5", "3"]
    assert np.array_equal(nested.indices, [5, 3])


# A set large enough for the dense shares to apply and for blocks of many
# tasks: trees around one topology, each a few label swaps from the last.
def walk_texts(taxa, trees, seed=3):
    rng = random.Random(seed)
    nodes = ["%s"] * taxa
    while len(nodes) > 3:
        i, j = sorted(rng.sample(range(len(nodes)), 2))
        b, a = nodes.pop(j), nodes.pop(i)
        nodes.append(f"({a},{b}):0.{rng.randrange(1, 999):03d}")
    template = "(" + ",".join(nodes) + ");"
    labels = [f"t{k}:0.{rng.randrange(1, 999):03d}" for k in range(taxa)]
    out = []
    for _ in range(trees):
        for _ in range(2):
            x, y = rng.randrange(taxa), rng.randrange(taxa)
            labels[x], labels[y] = labels[y], labels[x]
        out.append(template % tuple(labels))
    return out


WALK = "ts = TreeSet.from_newick(walk_texts(60, 700))\n"
BLOCKS = """
import hashlib
digest = hashlib.sha256()
for metric in ("rf", "kf", "wrf"):
    digest.update(getattr(ts, metric)().tobytes())
    digest.update(getattr(ts[650:50:-3], metric)(ts[[5, 5, 699, 0]]).tobytes())
print(digest.hexdigest())
"""


def test_blocks_equal_the_full_square_on_any_thread_count(run_script):
    import inspect

    ts = TreeSet.from_newick(walk_texts(60, 700))
    n = len(ts)
    rng = np.random.default_rng(5)
    rows = rng.integers(0, n, 300)  # unsorted, with repeats
    cols = np.concatenate([np.arange(40, 400), [3, 3, 699]])
    for metric in ("rf", "kf", "wrf"):
        compute = getattr(ts, metric)
        full = compute()
        assert np.array_equal(compute(condensed=True), full[np.triu_indices(n, 1)]), metric
        assert np.array_equal(getattr(ts[rows], metric)(ts[cols]), full[np.ix_(rows, cols)]), metric
        assert np.array_equal(getattr(ts[rows], metric)(), full[np.ix_(rows, rows)]), metric
        assert np.array_equal(getattr(ts[100:650], metric)(ts[:100]), full[100:650, :100]), metric
        small = np.uint16 if metric == "rf" else np.float32
        assert np.array_equal(getattr(ts[cols], metric)(dtype=small), full[np.ix_(cols, cols)].astype(small))
    rf = ts.rf()
    both = ts.rf(normalize=True)
    sizes = np.array([np.count_nonzero(row) for row in ts.splits()[0]]) - len(ts.leaf_names)
    assert np.array_equal(both, rf / (sizes[:, None] + sizes[None, :]))
    assert np.array_equal(ts[rows].rf(ts[cols], normalize=True, dtype=np.float32),
                          both[np.ix_(rows, cols)].astype(np.float32))

    script = ("from tesselkit import TreeSet\nimport random\n" + inspect.getsource(walk_texts) + WALK + BLOCKS)
    runs = [run_script(script, one_cpu=one) for one in (False, True)]
    for run in runs:
        assert run.returncode == 0, run.stderr
    assert runs[0].stdout == runs[1].stdout


@pytest.mark.parametrize(
    "key, error, message",
    [
        (24, IndexError, "index 24 is out of bounds for a TreeSet of 24 trees"),
        (-25, IndexError, "index -25 is out of bounds for a TreeSet of 24 trees"),
        ([0, 24], IndexError, "index 24 is out of bounds for a TreeSet of 24 trees"),
        (np.ones(3, bool), IndexError, "boolean index has shape (3,), expected (24,)"),
        (1.5, IndexError, "not an array of dtype float64 and shape ()"),
        ([[0, 1]], IndexError, "shape (1, 2)"),
    ],
)
def test_bad_indices(random_set, key, error, message):
    ts = build(*random_set)
    with pytest.raises(error, match=re.escape(message)):
        ts[key]


def test_sets_read_apart_equal_the_set_read_as_one(random_set):
    texts, maps, indices = random_set
    whole = build(texts, maps, indices)
    a = build(texts[:10], maps, indices[:10])
    b = build(texts[10:], maps, indices[10:])
    rows, cols = [9, 0, 9, 4], [13, 2, 2, 0, 7]
    for metric in ("rf", "kf", "wrf"):
        full = getattr(whole, metric)()
        # Two sets read apart number their splits apart, and branch-length
        # sums follow split numbers: RF is exact, KF and wRF may differ in
        # their last bit from the set read as one.
        same = np.array_equal if metric == "rf" else _close
        assert same(getattr(a, metric)(b), full[:10, 10:]), metric
        assert same(getattr(b, metric)(a), full[10:, :10]), metric
        got = getattr(a[rows], metric)(b[cols])
        assert same(got, full[np.ix_(rows, np.add(cols, 10))]), metric


def _close(x, y):
    return x.shape == y.shape and np.allclose(x, y, rtol=1e-13, atol=0, equal_nan=True)


def test_pickle_round_trip_is_binary_and_exact(random_set):
    texts, maps, indices = random_set
    ts = build(texts, maps, indices)
    view = ts[[7, 2, 2, 19]]
    for original in (ts, view):
        data = pickle.dumps(original, protocol=pickle.HIGHEST_PROTOCOL)
        # The binary form of the interned splits, not Newick text.
        assert b"TMSET" in data
        assert not any(text[:24].encode() in data for text in texts)
        copy = pickle.loads(data)
        assert copy.names == original.names
        assert copy.leaf_names == original.leaf_names
        for metric in PLAIN:
            assert np.array_equal(getattr(copy, metric)(), getattr(original, metric)(), equal_nan=True)
        assert np.array_equal(copy.splits()[0], original.splits()[0])


def test_damaged_binary_forms_are_refused(random_set):
    texts, maps, indices = random_set
    trees = build(texts[:6], maps, indices[:6])._trees
    data = trees.to_bytes()
    from tesselkit import _core

    assert _core.from_bytes(data).to_bytes() == data
    for cut in (0, 5, 40, len(data) // 2, len(data) - 1):
        with pytest.raises(ValueError, match="^not a tree set's binary form: "):
            _core.from_bytes(data[:cut])
    with pytest.raises(ValueError, match="bytes follow its end"):
        _core.from_bytes(data + b"\0")
    # Every single-byte change is either refused or gives a usable set;
    # none may crash the process or leave the engine a set it faults on.
    for at in range(0, len(data), 3):
        damaged = bytearray(data)
        damaged[at] ^= 0x5A
        try:
            other = _core.from_bytes(bytes(damaged))
        except ValueError:
            continue
        copy = TreeSet._make(other, None, np.array([str(i) for i in range(other.tree_count)], object),
                             np.zeros(other.tree_count, np.int32), ())
        copy.rf()


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
def test_splits_equal_the_exporting_functions(random_set, rooted):
    texts, maps, indices = random_set
    ts = build(texts, maps, indices, rooted)
    rows = [3, 9, 10, 15]
    for lengths, metric in ((False, "rf"), (True, "kf")):
        for view, picked in ((ts, list(range(len(texts)))), (ts[rows], rows)):
            _, _, leaf_names, columns, per_tree, bits = R.call(
                EXPORTING[metric], [texts[i] for i in picked], rooted=rooted, maps=maps,
                indices=[indices[i] for i in picked])
            matrix, got_bits = view.splits(lengths=lengths)
            assert view.leaf_names == leaf_names
            assert matrix.shape == (len(picked), columns)
            assert matrix.tobytes() == per_tree
            assert got_bits.tobytes() == bits


def test_from_newick_names_translate_and_lengths():
    texts = ["((1:1,2:1):1,(3:1,4:1):1);", "((1:1,3:1):1,(2:1,4:1):1);"]
    ts = TreeSet.from_newick(texts, ["x", "y"], translate={"1": "A", "2": "B", "3": "C", "4": "D"})
    assert ts.names == ["x", "y"] and ts.leaf_names == ["A", "B", "C", "D"]
    assert repr(ts) == "<TreeSet: 2 unrooted trees on 4 taxa>"
    lean = TreeSet.from_newick(texts, translate={"1": "A", "2": "B", "3": "C", "4": "D"}, lengths=False)
    assert lean.names == ["0", "1"] and not lean.has_lengths
    assert np.array_equal(lean.rf(), ts.rf())
    with pytest.raises(ValueError, match="KF needs branch lengths"):
        lean.kf()
    assert tesselkit.__version__ == tm.__version__


QUARTETS = ["((A:1,B:1):1,(C:1,D:1):1);", "((A:1,C:1):1,(B:1,D:1):1);"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a, b: a.rf(b, condensed=True), ValueError, "condensed=True is for all pairs of one set"),
        (lambda a, b: a.kf(normalize=True), TypeError, "unexpected keyword argument 'normalize'"),
        (lambda a, b: a.rf(dtype=np.int64), TypeError, "RF is computed as uint32 or uint16, not int64"),
        (lambda a, b: a.kf(dtype=np.uint32), TypeError, "KF is computed as float64 or float32, not uint32"),
        (lambda a, b: a.rf(normalize=True, dtype=np.uint16), TypeError,
         "normalized RF is computed as float64 or float32, not uint16"),
        (lambda a, b: a.rf(out=np.zeros((3, 3), np.uint32)), ValueError, "out has shape (3, 3), expected (2, 2)"),
        (lambda a, b: a.rf(out=np.zeros((2, 2), np.float64)), TypeError,
         "RF is computed as uint32 or uint16, not float64"),
        (lambda a, b: a.rf(out=np.zeros((2, 2), np.uint32), dtype=np.uint16), TypeError,
         "out has dtype uint32, expected uint16"),
        (lambda a, b: a.rf(out=np.zeros((2, 4), np.uint32)[:, ::2]), ValueError, "out must be C-contiguous"),
        (lambda a, b: a.rf("x"), TypeError, "b must be a TreeSet or None, not str"),
        (lambda a, b: a.rf(b), ValueError,
         "the two tree sets have different taxa (only in the first set: 'D'; only in the second set: 'E')"),
        (lambda a, b: a.rf(TreeSet.from_newick(QUARTETS, rooted=True)), ValueError,
         "cannot compare a rooted tree set with an unrooted one"),
    ],
)
def test_bad_distance_requests(call, error, message):
    a = TreeSet.from_newick(QUARTETS)
    b = TreeSet.from_newick(["((A:1,B:1):1,(C:1,E:1):1);"] * 2)
    with pytest.raises(error, match=re.escape(message)):
        call(a, b)


def test_read_only_out_is_refused():
    frozen = np.zeros((2, 2), np.uint32)
    frozen.setflags(write=False)
    with pytest.raises(ValueError, match="out is read-only"):
        TreeSet.from_newick(QUARTETS).rf(out=frozen)


def test_uint16_is_refused_where_it_could_overflow():
    star = "(" + ",".join(f"t{i}" for i in range(32768)) + ");"
    ts = TreeSet.from_newick([star, star], lengths=False)
    with pytest.raises(ValueError, match=re.escape("uint16 cannot hold the RF distances of trees on 32768 taxa")):
        ts.rf(dtype=np.uint16)
    assert not ts.rf().any()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("((A,B),(C,D));",), {}, TypeError, "texts must be an iterable of Newick strings, not a single str"),
        (([],), {}, ValueError, "no trees given"),
        ((QUARTETS, ["a"]), {}, ValueError, "names has 1 entries for 2 trees"),
        ((QUARTETS, ["a", "a"]), {}, ValueError, "tree name 'a' is given twice; names must be distinct"),
        ((QUARTETS, ["a", 2]), {}, TypeError, "tree names must be str, not int"),
        ((QUARTETS,), {"translate": [("A", "B")]}, TypeError, "translate must be a dict, not list"),
        ((["((A,B),(C,D));", "((A,B),(C,E));"],), {}, ValueError, "Tree 1 has a different leaf set than tree 0"),
        ((["((A,B),(C,D);"],), {}, ValueError, "Failed to parse newick at index 0"),
    ],
)
def test_bad_from_newick(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        TreeSet.from_newick(*args, **kwargs)


SIX = "((A:1,B:1):1,(C:1,D:1):1,(E:1,F:1):1);"


@pytest.mark.parametrize(
    "texts, names, leaves, message",
    [
        ([SIX, "((A,B),(C,X),(Y,Z),(W,V));"], ["gen.0", "gen.5"], "same",
         "tree 'gen.5' has a different leaf set than tree 'gen.0': 3 missing ('D', 'E', 'F'), "
         "5 extra ('V', 'W', 'X' and 2 more). All trees must share the same taxa."),
        ([SIX, "((A,B),(C,D),E);"], None, "same",
         "Tree 1 has a different leaf set than tree 0: 1 missing ('F'). All trees must share the same taxa."),
        ([SIX, "((A,B),(C,D),(E,F),G);"], ["a", "b"], "same",
         "tree 'b' has a different leaf set than tree 'a': 1 extra ('G'). All trees must share the same taxa."),
        ([SIX, "((A,B),(C,D),(E,F);"], ["a", "b"], "same", "tree 'b': a '(' is never closed"),
        ([SIX, "((A,B),(C,D),(E,F);"], None, "same", "Failed to parse newick at index 1: a '(' is never closed"),
        ([SIX, "((A,B),(C,D),(E,));"], ["a", "b"], "same", "tree 'b' has an unnamed leaf. All leaves must be named."),
        ([SIX, "((A,B),(C,D),(E,A));"], ["a", "it's"], "same",
         "tree 'it\\'s' repeats the leaf name \"A\". All leaf names must be unique."),
        ([SIX, "((A,B),(C,D),E);"], ["a", "b"], ["A", "B", "C", "F"],
         "tree 'b' lacks 1 of the chosen taxa ('F'). Every tree must hold each chosen taxon."),
        ([SIX, "((A,B),(C,D),E);"], None, ["A", "B", "C", "F"],
         "Tree 1 lacks 1 of the chosen taxa ('F'). Every tree must hold each chosen taxon."),
    ],
    ids=["other-taxa", "other-taxa-by-position", "extra-only", "syntax", "syntax-by-position", "unnamed-leaf",
         "repeated-leaf", "lacks-chosen", "lacks-chosen-by-position"],
)
def test_from_newick_errors_name_trees_as_given(texts, names, leaves, message):
    with pytest.raises(ValueError) as caught:
        TreeSet.from_newick(texts, names, leaves=leaves)
    assert str(caught.value) == message


def test_the_pairwise_functions_keep_naming_trees_by_index():
    with pytest.raises(ValueError) as caught:
        tm.pairwise_rf_from_newick_iter(["a", "b"], iter([SIX, "((A,B),(C,D),E);"]), [{}], [0, 0])
    assert str(caught.value) == "Tree 1 has a different leaf set than tree 0. All trees must share the same taxa."


@pytest.mark.parametrize("metric", ["rf", "kf", "wrf"])
def test_rectangles_of_sets_on_other_taxa_name_the_taxa(metric):
    a = TreeSet.from_newick([SIX] * 2)
    b = TreeSet.from_newick(["((A:1,B:1):1,(C:1,W:1):1,(X:1,Y:1):1,Z:1);"] * 3)
    with pytest.raises(ValueError) as caught:
        getattr(a, metric)(b)
    assert str(caught.value) == (
        "the two tree sets have different taxa (only in the first set: 'D', 'E', 'F'; only in the second set: "
        "'W', 'X', 'Y' and 1 more); leaves=\"common\" compares them on the taxa they share"
    )


def test_progress_callable_and_counter():
    ts = TreeSet.from_newick(QUARTETS * 3, names=[str(i) for i in range(6)])
    seen = []
    ts.rf(progress=lambda done, total: seen.append((done, total)))
    assert seen[0] == (0, 15) and seen[-1] == (15, 15)
    counter = tesselkit.ProgressCounter()
    ts.kf(ts[:2], progress=counter)
    assert (counter.value(), counter.total()) == (12, 12)

    def fails(done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        ts.rf(progress=fails)
    with pytest.raises(TypeError, match="progress must be a ProgressCounter or a callable"):
        ts.rf(progress=3)
