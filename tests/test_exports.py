"""The export buffers of the three exporting functions, byte for byte.

Columns are every split, pendant edges included, ordered by membership read
as little-endian 64-bit words (word 0 first); reference.exports builds the
expected buffers from explicit leaf sets.
"""

import numpy as np
import pytest

import reference as R
from reference import seeded_rng  # noqa: F401  (fixture)

import tesselmark as tm

EXPORTING = {
    "rf": tm.pairwise_rf_with_snapshots_from_newick_iter,
    "kf": tm.pairwise_kf_with_snapshots_from_newick_iter,
    "wrf": tm.pairwise_wrf_with_snapshots_from_newick_iter,
}

# Where three or more edges merge into one split (unary chains), lengths are
# dyadic so that their sum is exact in any order and the bytes can match.
SETS = {  # name -> (leaves, tree_set options, written through translate maps)
    "binary-9": (9, {}, False),
    "multifurcating": (30, dict(max_degree=5, collapse=0.3), False),
    "unary-nodes": (20, dict(unary=0.2, dyadic=True, labels=0.3), False),
    "translated-70": (70, dict(max_degree=3), True),
    "130-leaves": (130, dict(max_degree=4, unary=0.05, dyadic=True), True),
}


def first_bad_row(got: bytes, want: bytes, width: int) -> str:
    if len(got) != len(want):
        return f"{len(got)} bytes, expected {len(want)}"
    for r in range(0, len(want), width):
        if got[r:r + width] != want[r:r + width]:
            return f"row {r // width}: {got[r:r + width].hex()} != {want[r:r + width].hex()}"
    return "equal"


def check_against(ref: R.Exports, result, metric: str, trees: int):
    _, _, leaf_names, n_bip, matrix, bipartitions = result
    columns = len(ref.columns)
    assert leaf_names == ref.leaf_names
    assert n_bip == columns
    want = ref.presence if metric == "rf" else ref.branch_lengths
    cell = 1 if metric == "rf" else 8
    assert matrix == want, first_bad_row(matrix, want, columns * cell)
    width = (len(leaf_names) + 7) // 8
    assert bipartitions == ref.bipartitions, first_bad_row(bipartitions, ref.bipartitions, width)
    assert len(matrix) == trees * columns * cell


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("config", SETS.values(), ids=SETS.keys())
def test_exports_match_reference(config, rooted, seeded_rng):
    leaves, options, translate = config
    names, trees = R.tree_set(seeded_rng, leaves, 8, **options)
    texts, maps, indices = R.write_set(seeded_rng, trees, names, translate)
    ref = R.exports([R.splits(t, rooted) for t in trees])
    for metric, fn in EXPORTING.items():
        result = R.call(fn, texts, rooted=rooted, maps=maps, indices=indices)
        check_against(ref, result, metric, len(trees))


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
def test_columns_do_not_depend_on_tree_order(rooted, seeded_rng):
    names, trees = R.tree_set(seeded_rng, 70, 12, max_degree=3, swaps=4)
    texts = [R.to_newick(t) for t in trees]
    order = list(range(len(texts)))
    seeded_rng.shuffle(order)
    for metric, fn in EXPORTING.items():
        a = R.call(fn, texts, rooted=rooted)
        b = R.call(fn, [texts[k] for k in order], rooted=rooted)
        assert a[2:4] == b[2:4] and a[5] == b[5]  # leaf names, count, memberships
        dtype = "u1" if metric == "rf" else "<f8"
        rows_a = np.frombuffer(a[4], dtype=dtype).reshape(len(texts), a[3])
        rows_b = np.frombuffer(b[4], dtype=dtype).reshape(len(texts), b[3])
        assert rows_a[order].tobytes() == rows_b.tobytes()


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
def test_nine_leaves_padding_and_leaf_zero(rooted, seeded_rng):
    names, trees = R.tree_set(seeded_rng, 9, 6, max_degree=3)
    texts = [R.to_newick(t) for t in trees]
    for fn in EXPORTING.values():
        *_, n_bip, _, bipartitions = R.call(fn, texts, rooted=rooted)
        rows = [bipartitions[2 * c:2 * c + 2] for c in range(n_bip)]
        assert len(bipartitions) == 2 * n_bip
        assert all(row[1] & 0xFE == 0 for row in rows)  # leaves 9..15 do not exist
        assert rows[0] == b"\x01\x00"  # leaf 0's pendant edge sorts first
        if not rooted:
            # Every other row is the side without leaf 0.
            assert [c for c, row in enumerate(rows) if row[0] & 1] == [0]


def test_trees_read_in_several_batches(seeded_rng):
    # Up to 4096 trees are parsed and interned per batch; split IDs must stay
    # consistent across batches.
    names, trees = R.tree_set(seeded_rng, 8, 4200, max_degree=3, n_bases=6, swaps=3)
    texts = [R.to_newick(t) for t in trees]
    split_sets = [R.splits(t, False) for t in trees]
    ref = R.exports(split_sets)
    _, rf_bytes, *result = R.call(tm.pairwise_rf_with_snapshots_from_newick_iter, texts)
    check_against(ref, [None, None, *result], "rf", len(trees))
    rf = np.frombuffer(rf_bytes, dtype="<u4").reshape(len(trees), len(trees))
    present, _ = R.dense_table(split_sets)
    for i in (0, 1, 4095, 4096, 4097, len(trees) - 1):
        np.testing.assert_array_equal(rf[i], (present[i] ^ present).sum(axis=1))
