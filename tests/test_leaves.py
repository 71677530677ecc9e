"""Trees on different taxa: reads with leaves="common" or a chosen list,
TreeSet.prune, distances between sets with leaves=, and --leaves.

The oracle is the rule itself, applied by hand in this file: delete the
other leaves, suppress every node left with one child (summing the two
edges' lengths), write the tree out and read it with leaves="same". Branch
lengths are multiples of 1/1024, which add exactly in any order, so the
pruned reads must equal the oracle to the bit. DendroPy, which prunes with
its own code, then checks the metrics as phylogeneticists know them.
"""

from __future__ import annotations

import itertools
import random

import dendropy
import numpy as np
import pytest
from dendropy.calculate import treecompare

import reference as R
from test_cli import assert_error, tesselmark

import tesselkit
from tesselkit import TreeSet

ROOTINGS = pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
METRICS = ("rf", "kf", "wrf")


def prune(node: R.Node, keep) -> R.Node | None:
    """`node` with only the leaves in `keep`, every unary node suppressed."""
    if not node.children:
        return R.Node(node.name, [], node.length) if node.name in keep else None
    kids = [k for k in (prune(c, keep) for c in node.children) if k is not None]
    if not kids:
        return None
    if len(kids) == 1:
        only = kids[0]
        if node.length is not None:
            only.length = node.length if only.length is None else only.length + node.length
        return only
    return R.Node(None, kids, node.length, node.label)


def delete(node: R.Node, drop) -> R.Node | None:
    """`node` without the leaves in `drop`, and without the internal nodes
    left with no leaf, but with any node left with one child kept as it is:
    inputs the reader itself must suppress."""
    if not node.children:
        return None if node.name in drop else R.Node(node.name, [], node.length)
    kids = [k for k in (delete(c, drop) for c in node.children) if k is not None]
    return R.Node(None, kids, node.length, node.label) if kids else None


def gappy_set(seed: int, *, trees=30, taxa=14, sometimes=6, dyadic=True, missing=0.05):
    """Random trees on `taxa` taxa, each then missing some of `sometimes` of
    them: (full trees, texts with the gaps, common taxa, leaves per text)."""
    rng = random.Random(seed)
    names = [f"t{i}" for i in range(taxa)]
    full = []
    for _ in range(trees):
        tree = R.random_tree(rng, names, max_degree=rng.choice([2, 3, 4]))
        for v in R.all_nodes(tree):
            v.length = R.random_length(rng, dyadic) if rng.random() >= missing else None
        full.append(tree)
    pool = names[:sometimes]
    texts, held = [], []
    for tree in full:
        drop = set(rng.sample(pool, rng.randrange(0, 4)))
        gapped = delete(tree, drop) if rng.random() < 0.5 else prune(tree, set(names) - drop)
        texts.append(R.to_newick(gapped, root_length=rng.choice([None, 0.5])))
        held.append(sorted(set(names) - drop))
    common = sorted(set.intersection(*map(set, held)))
    return full, texts, common, held


def oracle(texts, kept, rooted) -> TreeSet:
    written = [R.to_newick(prune(R.parse_plain(t), set(kept))) for t in texts]
    return TreeSet.from_newick(written, rooted=rooted)


def assert_same_distances(got: TreeSet, want: TreeSet, other=None, want_other=None) -> None:
    for metric in METRICS:
        a = getattr(got, metric)(other)
        b = getattr(want, metric)(want_other)
        np.testing.assert_array_equal(a, b, err_msg=metric)
    assert got.rf(other).any()  # the trees are not all alike
    if other is None:  # the same splits, as exported: matrix of lengths, and their sides
        for a, b in zip(got.splits(lengths=True), want.splits(lengths=True)):
            np.testing.assert_array_equal(a, b)


def write_nexus(path, texts, taxa) -> None:
    """A NEXUS trees block whose translate table numbers every taxon."""
    number = {name: str(k + 1) for k, name in enumerate(taxa)}
    lines = ["#NEXUS", "begin trees;", "  translate"]
    lines += [f"    {number[x]} {x}{',' if k + 1 < len(taxa) else ';'}" for k, x in enumerate(taxa)]
    for k, text in enumerate(texts):
        tree = R.parse_plain(text)
        lines.append(f"  tree gen.{k} = [&U] " + R.to_newick(tree, {v: x for x, v in number.items()}))
    lines.append("end;")
    path.write_text("\n".join(lines) + "\n")


@ROOTINGS
@pytest.mark.parametrize("choice", ["common", "list"])
def test_pruned_reads_equal_the_pruned_trees_written_out(tmp_path, rooted, choice):
    _, texts, common, held = gappy_set(3 + rooted)
    kept = common if choice == "common" else sorted(random.Random(5).sample(common, 6))
    leaves = "common" if choice == "common" else list(reversed(kept))
    want = oracle(texts, kept, rooted)

    from_texts = TreeSet.from_newick(texts, rooted=rooted, leaves=leaves)
    path = tmp_path / "gappy.t"
    write_nexus(path, texts, sorted(set().union(*held)))
    from_file = tesselkit.read(path, rooted=rooted, leaves=leaves)
    for got in (from_texts, from_file):
        assert got.leaf_names == kept
        np.testing.assert_array_equal(got.pruned, [len(h) - len(kept) for h in held])
        assert_same_distances(got, want)
    assert from_texts.pruned.any()


@ROOTINGS
def test_pruning_a_set_equals_reading_it_pruned(rooted):
    """TreeSet.prune works on the set's splits, not on trees: the same
    trees as the reader's pruning, also for a view, and for distances
    between two sets on different taxa."""
    full, texts, common, _ = gappy_set(7 + rooted)
    whole = TreeSet.from_newick([R.to_newick(t) for t in full], rooted=rooted)
    kept = sorted(random.Random(1).sample(common, 7))
    full_texts = [R.to_newick(t) for t in full]

    assert_same_distances(whole.prune(kept), oracle(full_texts, kept, rooted))
    view = whole[::-3]
    pruned_view = view.prune(kept)
    assert pruned_view.names == view.names
    np.testing.assert_array_equal(pruned_view.pruned, len(whole.leaf_names) - len(kept))
    assert_same_distances(pruned_view, oracle(full_texts[::-3], kept, rooted))

    gappy = TreeSet.from_newick(texts, rooted=rooted, leaves="common")
    want_rows, want_cols = oracle(full_texts, common, rooted), oracle(texts, common, rooted)
    for metric in METRICS:
        np.testing.assert_array_equal(
            getattr(whole, metric)(gappy, leaves="common"), getattr(want_rows, metric)(want_cols), err_msg=metric
        )
    np.testing.assert_array_equal(whole.rf(gappy, leaves=kept), oracle(full_texts, kept, rooted).rf(
        oracle(texts, kept, rooted)))


def dendropy_pruned(texts, kept, rooted) -> dendropy.TreeList:
    kw = dict(rooting="force-rooted" if rooted else "force-unrooted")
    trees = dendropy.TreeList.get(data="\n".join(texts), schema="newick", **kw)
    for tree in trees:
        # Unary nodes go before the basal bifurcation is looked at (see
        # test_crosscheck), then the taxa.
        tree.suppress_unifurcations()
        tree.prune_taxa_with_labels([x.label for x in tree.taxon_namespace if x.label not in kept])
        tree.suppress_unifurcations()
        tree.seed_node.edge.length = None
        tree.encode_bipartitions()
    return trees


@ROOTINGS
def test_agrees_with_dendropy_pruning(rooted):
    # DendroPy refuses a missing length on a split both trees have.
    _, texts, common, _ = gappy_set(11 + rooted, trees=24, taxa=16, dyadic=False, missing=0.0)
    got = TreeSet.from_newick(texts, rooted=rooted, leaves="common")
    trees = dendropy_pruned(texts, set(common), rooted)
    for metric, distance in (
        ("rf", treecompare.symmetric_difference),
        ("kf", treecompare.euclidean_distance),
        ("wrf", treecompare.weighted_robinson_foulds_distance),
    ):
        want = np.zeros((len(trees), len(trees)))
        for i, j in itertools.combinations(range(len(trees)), 2):
            want[i, j] = want[j, i] = distance(trees[i], trees[j], is_bipartitions_updated=True)
        np.testing.assert_allclose(getattr(got, metric)(), want, rtol=1e-12, atol=1e-12, err_msg=metric)


GAPPY = ["((A:1,B:1):1,(C:1,D:1):1,E:1);", "((A:1,C:1):1,(B:1,F:1):1,G:1);", "((A:1,E:1):1,B:1,(C:1,(D:1,F:1):1):1);"]


@pytest.mark.parametrize(
    "texts, leaves, error, message",
    [
        (GAPPY, "common", ValueError, r"the 3 trees have only 3 taxa \('A', 'B', 'C'\) in common; at least 4"),
        (GAPPY, ["A", "B", "C", "E", "F"], ValueError, r"Tree 0 lacks 1 of the chosen taxa \('F'\)\. Every tree"),
        (GAPPY, ["A", "B", "C", "E", "Q"], ValueError, r"no tree has 1 of the chosen taxa \('Q'\)"),
        (GAPPY, ["A", "B", "C", "E", "A"], ValueError, r"the chosen taxa repeat 1 taxon \('A'\)"),
        (GAPPY, ["A", "B", "C"], ValueError, r"only 3 taxa \('A', 'B', 'C'\) are chosen; at least 4"),
        (GAPPY, "same", ValueError, r"Tree 1 has a different leaf set than tree 0"),
        (GAPPY, "some", ValueError, r"leaves must be 'same', 'common' or a list of taxon names, not 'some'"),
        (GAPPY, 4, TypeError, r"leaves must be 'same', 'common' or a list"),
        (GAPPY, ["A", "B", "C", 4], TypeError, r"the chosen leaves must be str, not int"),
        (["((A,B),(C,D));", "((A,B),(C,D),(A,E));"], "common", ValueError, r"Tree 1 repeats the leaf name \"A\""),
    ],
    ids=["too-few-common", "lacking", "in-no-tree", "repeated", "too-few-chosen", "same", "unknown-rule",
         "not-a-rule", "not-a-name", "repeat-in-tree"],
)
def test_bad_leaves_are_refused(texts, leaves, error, message):
    with pytest.raises(error, match=message):
        TreeSet.from_newick(texts, leaves=leaves)


def test_bad_leaves_in_files_name_the_tree(tmp_path):
    path = tmp_path / "run1.t"
    write_nexus(path, GAPPY, ["A", "B", "C", "D", "E", "F", "G"])
    with pytest.raises(tesselkit.TreeFileError, match=r"run1\.t:11: tree 'gen\.0' lacks 1 of the chosen taxa \('F'\)"):
        tesselkit.read(path, leaves=["A", "B", "C", "E", "F"])
    with pytest.raises(tesselkit.TreeFileError, match=r"have only 3 taxa"):
        tesselkit.read(path, leaves="common")
    whole = TreeSet.from_newick(GAPPY[:1])
    with pytest.raises(ValueError, match=r"the tree set has no taxon 'F' of the chosen taxa"):
        whole.prune(["A", "B", "C", "F"])
    with pytest.raises(ValueError, match=r"the two tree sets have only 3 \('A', 'B', 'C'\) in common"):
        whole.rf(TreeSet.from_newick(GAPPY[1:2]), leaves="common")


def test_views_and_pickles_keep_the_pruned_counts():
    import pickle

    trees = TreeSet.from_newick(GAPPY[1:] * 2, leaves=["A", "B", "C", "F"])
    np.testing.assert_array_equal(trees.pruned, [1, 2, 1, 2])
    back = pickle.loads(pickle.dumps(trees[1:]))
    np.testing.assert_array_equal(back.pruned, [2, 1, 2])
    assert back.leaf_names == ["A", "B", "C", "F"]
    np.testing.assert_array_equal(back.rf(), trees[1:].rf())
    np.testing.assert_array_equal(TreeSet.from_newick(GAPPY[:1]).pruned, [0])


def test_command_line_leaves(tmp_path):
    _, texts, common, held = gappy_set(21, trees=12)
    (tmp_path / "gappy.nwk").write_text("\n".join(texts) + "\n")
    chosen = common[:5]
    (tmp_path / "taxa.txt").write_text("# taxa to keep\n" + "\n".join(chosen) + "\n\n")

    for leaves, kept in (("common", common), ("taxa.txt", chosen)):
        proc = tesselmark("rf", "gappy.nwk", "--leaves", leaves, "-o", "rf.npz", cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        np.testing.assert_array_equal(np.load(tmp_path / "rf.npz")["matrix"], oracle(texts, kept, False).rf())

    proc = tesselmark("summary", "gappy.nwk", "--leaves", "common", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lost = [len(h) - len(common) for h in held]
    assert f"taxa kept: {len(common)}, the taxa all trees share ({', '.join(common[:5])}, ...)" in proc.stdout
    assert f"{np.count_nonzero(lost)} of 12 trees pruned, {min(lost)}-{max(lost)} taxa each" in proc.stdout

    assert_error(tesselmark("rf", "gappy.nwk", cwd=tmp_path), 1,
                 r".*has a different leaf set.* \(--leaves common compares the trees on the taxa they all have\)")
    assert_error(tesselmark("rf", "gappy.nwk", "--leaves", "none.txt", cwd=tmp_path), 2,
                 r"argument --leaves: cannot read the taxa of none\.txt: .*")
