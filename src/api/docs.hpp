// The help texts of the module's functions, of ProgressCounter and of its
// methods. Each opens with its signature line and "--", from which the
// interpreter derives __text_signature__; the rest becomes __doc__. The
// texts are UTF-8 and byte-exact, so they are raw literals and never
// reflowed.
#pragma once

namespace tesselmark::api::docs {

// Holds the Python help strings as constant character arrays; no code here runs, and the
// interpreter only reads the bytes. For a builtin function, CPython takes the signature from the
// opening text only if it starts with the function's own name and "(", and ends in ")", a line
// "--" and a blank line; otherwise the whole text stays in the help. Renaming a function or
// changing a parameter therefore means editing its text by hand as well. The shorter texts lean on
// the longer ones for shared detail, so those must keep what is referred to. The module's own text
// is plain, as modules carry no signature.
inline constexpr char MODULE_DOC[] = "Python module definition";

// The names, order and defaults in the signature repeat by hand what bind_pairwise_args does: four
// required arguments, then rooted, false when absent, and progress, null when absent or None.
// Nothing ties the two together, so they must change together. The matrix is bytes rather than a
// list: with 3 trees it holds 3 × 3 × 4 = 36 bytes, and the distance between trees 1 and 2,
// counted from 0, starts at byte 4 × (1 × 3 + 2) = 20. The other pairwise texts here send the
// reader to this one for progress details.
inline constexpr char RF_DOC[] = R"doc(pairwise_rf_from_newick_iter(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)
--

Compute pairwise Robinson-Foulds distances from a lazy Python iterator of newick strings.

Args:
    names: Tree identifiers (one per newick).
    newick_iter: Python iterator yielding newick strings.
    translate_maps: List of translate maps (number → taxon name).
    map_indices: Per-tree index into translate_maps.
    rooted: If True compare clades; if False compare bipartitions (default: False).
    progress: Optional ``tesselmark.ProgressCounter``. Instantiate one,
        hand it in, then read ``.value()`` / ``.total()`` / ``.fraction()``
        from any other Python thread to observe live progress. While the
        counter is in use the GIL is released for the duration of the
        pairwise loop, so a polling thread runs unimpeded. When ``None``
        (the default) the call has zero progress-related overhead and the
        GIL stays held throughout.

Returns:
    (tree_names, rf_matrix_bytes) — rf_matrix_bytes is flat u32 bytes (row-major n×n).

Raises:
    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch.)doc";

// The custom delimiter lets the text hold quotes and parentheses freely; only the closing
// parenthesis followed by doc and a quote ends it. As an example of the clade rows, 10 leaves need
// ceil(10 / 8) = 2 bytes each, and leaf 9 is bit 1 of byte 1, since 9 = 8 × 1 + 1. The 6 bits left
// over stand for no leaf, which is why the decoding recipe cuts the unpacked columns to the number
// of leaves. The presence recipe copies because an array made by frombuffer over bytes is
// read-only.
inline constexpr char RF_WITH_SNAPSHOTS_DOC[] = R"doc(pairwise_rf_with_snapshots_from_newick_iter(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)
--

Compute pairwise RF distances and export binary tree snapshots in a single pass.

Parses each newick once, building both the RF distance matrix and a binary
presence matrix encoding which bipartitions appear in each tree.

# Presence matrix format

Shape `(n_trees, n_bipartitions)`, encoded as a flat row-major `uint8` byte buffer.
Column ordering is deterministic and stable across calls on the same tree set. Reconstruct on the Python side:
```python
presence = np.frombuffer(pres_bytes, dtype=np.uint8).reshape(n_trees, n_bip).copy()
```

# Bipartition clade bytes

`bipartition_clade_bytes` is a flat `bytes` buffer encoding the canonical leaf
membership of every bipartition. Shape: `(n_bipartitions, ceil(n_leaves / 8))`,
row-major. Bit `i` of row `j` — **little-endian bit order within each byte** — is `1`
if `leaf_names[i]` is on the canonical side of bipartition `j`. Column order matches
the presence matrix, and is stable across calls.

For unrooted trees the canonical side is the half that does **not** contain the first
leaf alphabetically, so bit 0 of every row is always `0`.

Decode with NumPy:
```python
import math
bytes_per_bip = math.ceil(len(leaf_names) / 8)
bip_arr  = np.frombuffer(bipartition_clade_bytes, dtype=np.uint8)
               .reshape(n_bip, bytes_per_bip)
bip_bool = np.unpackbits(bip_arr, axis=1, bitorder='little')[:, :len(leaf_names)]
# bip_bool[j, i] == 1  →  leaf_names[i] is in bipartition j

# Human-readable column labels
col_labels = [
    "|".join(n for i, n in enumerate(leaf_names) if bip_bool[j, i])
    for j in range(n_bip)
]
```

Args:
    names: Tree identifiers (one per newick).
    newick_iter: Python iterator yielding newick strings.
    translate_maps: List of translate maps (number → taxon name).
    map_indices: Per-tree index into translate_maps.
    rooted: If True compare clades; if False compare bipartitions (default: False).
    progress: Optional ``tesselmark.ProgressCounter`` whose ``.value()`` /
        ``.total()`` / ``.fraction()`` reflect live progress. Typically
        polled from another Python thread. See
        ``pairwise_rf_from_newick_iter`` for details.

Returns:
    6-tuple (tree_names, rf_matrix_bytes, leaf_names, n_bipartitions, presence_bytes,
    bipartition_clade_bytes).

Raises:
    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch.)doc";

// The result is a 2D list that can be indexed directly, unlike the flat float64 buffer promised by
// the KF text with snapshots. The two return shapes are separate contracts with callers, so
// wording should not be copied from one to the other.
inline constexpr char KF_DOC[] = R"doc(pairwise_kf_from_newick_iter(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)
--

Compute pairwise Kuhner-Felsenstein (Branch Score) distances from a lazy Python iterator.

Args:
    names: Tree identifiers (one per newick).
    newick_iter: Python iterator yielding newick strings.
    translate_maps: List of translate maps (number → taxon name).
    map_indices: Per-tree index into translate_maps.
    rooted: If True compare clades; if False compare bipartitions (default: False).
    progress: Optional ``tesselmark.ProgressCounter`` whose ``.value()`` /
        ``.total()`` / ``.fraction()`` reflect live progress. Typically
        polled from another Python thread. See
        ``pairwise_rf_from_newick_iter`` for details.

Returns:
    (tree_names, distance_matrix) — a 2D list of KF distances.

Raises:
    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch.)doc";

// Same return shape as the KF text, with another metric: absolute differences of branch lengths
// are summed, where KF takes the root of the summed squares. For two edges of lengths 0.5 and 0 in
// one tree and 0.2 and 0.4 in the other, this gives 0.3 + 0.4 = 0.7, and KF gives sqrt(0.09 +
// 0.16) = 0.5.
inline constexpr char WRF_DOC[] = R"doc(pairwise_wrf_from_newick_iter(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)
--

Compute pairwise Weighted Robinson-Foulds distances from a lazy Python iterator.

Args:
    names: Tree identifiers (one per newick).
    newick_iter: Python iterator yielding newick strings.
    translate_maps: List of translate maps (number → taxon name).
    map_indices: Per-tree index into translate_maps.
    rooted: If True compare clades; if False compare bipartitions (default: False).
    progress: Optional ``tesselmark.ProgressCounter`` whose ``.value()`` /
        ``.total()`` / ``.fraction()`` reflect live progress. Typically
        polled from another Python thread. See
        ``pairwise_rf_from_newick_iter`` for details.

Returns:
    (tree_names, distance_matrix) — a 2D list of Weighted RF distances.

Raises:
    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch.)doc";

// Relies on the WRF text with snapshots for the layout of the branch-length matrix and names that
// function, so a rename or a layout change there has to be followed here. With 3 trees the
// distance buffer is 3 × 3 × 8 = 72 bytes, and entry (1, 2) starts at byte 8 × (1 × 3 + 2) = 40.
inline constexpr char KF_WITH_SNAPSHOTS_DOC[] = R"doc(pairwise_kf_with_snapshots_from_newick_iter(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)
--

Compute pairwise KF distances and export a branch-length matrix in a single pass.

Identical to `pairwise_wrf_with_snapshots_from_newick_iter` except the distance
matrix uses the Kuhner–Felsenstein (Branch Score) metric instead of Weighted RF.
The branch-length matrix is metric-agnostic and identical in both functions.

Args:
    names: Tree identifiers (one per newick).
    newick_iter: Python iterator yielding newick strings.
    translate_maps: List of translate maps (number → taxon name).
    map_indices: Per-tree index into translate_maps.
    rooted: If True compare clades; if False compare bipartitions (default: False).
    progress: Optional ``tesselmark.ProgressCounter`` whose ``.value()`` /
        ``.total()`` / ``.fraction()`` reflect live progress. Typically
        polled from another Python thread. See
        ``pairwise_rf_from_newick_iter`` for details.

Returns:
    6-tuple (tree_names, kf_matrix_bytes, leaf_names, n_bip,
    branch_length_bytes, bipartition_clade_bytes).
    kf_matrix_bytes is flat float64 bytes (row-major n×n).

Raises:
    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch.)doc";

// Carries the full description of the branch-length matrix for both snapshot functions that return
// one. Since 0.0 marks an absent edge, a present edge of length zero looks the same in this
// buffer; the traces are unaffected, because an edge missing from one tree simply adds its whole
// length in the other. The trace recipes take one row against all rows, so they yield one value
// per tree, with 0 at the reference itself.
inline constexpr char WRF_WITH_SNAPSHOTS_DOC[] = R"doc(pairwise_wrf_with_snapshots_from_newick_iter(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)
--

Compute pairwise WRF distances and export a branch-length matrix in a single pass.

Parses each newick once, building both the pairwise WRF distance matrix and a
per-edge branch-length matrix encoding the branch length of every edge in each tree.

# Branch-length matrix format

Shape `(n_trees, n_bip)`, encoded as a flat row-major `float64` byte buffer.
`branch_length_bytes[i, j]` is the branch length of edge `j` in tree `i`, or `0.0`
if that edge is absent. Pendant (leaf) edges are always present in every tree.
Column order matches `bipartition_clade_bytes`, and is stable across calls.

Reconstruct and compute Fréchet traces on the Python side:
```python
bl = np.frombuffer(branch_length_bytes, dtype=np.float64).reshape(n_trees, n_bip)
wrf_trace = np.sum(np.abs(bl[ref_idx, :] - bl), axis=1)   # wRF to one reference
kf_trace  = np.sqrt(np.sum((bl[ref_idx, :] - bl)**2, axis=1))  # KF to one reference
```

Args:
    names: Tree identifiers (one per newick).
    newick_iter: Python iterator yielding newick strings.
    translate_maps: List of translate maps (number → taxon name).
    map_indices: Per-tree index into translate_maps.
    rooted: If True compare clades; if False compare bipartitions (default: False).
    progress: Optional ``tesselmark.ProgressCounter`` whose ``.value()`` /
        ``.total()`` / ``.fraction()`` reflect live progress. Typically
        polled from another Python thread. See
        ``pairwise_rf_from_newick_iter`` for details.

Returns:
    6-tuple (tree_names, wrf_matrix_bytes, leaf_names, n_bip,
    branch_length_bytes, bipartition_clade_bytes).
    wrf_matrix_bytes is flat float64 bytes (row-major n×n).

Raises:
    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch.)doc";

}  // namespace tesselmark::api::docs
