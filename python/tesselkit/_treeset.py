"""`TreeSet`: an interned tree set with names, and the views made from it.

A TreeSet is a native `Trees` object (the interned trees, shared and
immutable) plus, for a view, the positions of its trees in it. Indexing
makes a new view of the same `Trees`; nothing is copied. Distances of a
view, or between two views of one set, are exactly the cells of the full
set's matrix; two sets read apart are compared through their split keys.
"""

from __future__ import annotations

import operator
import os
from typing import Callable, Iterable, Sequence, Union

import numpy as np

from . import _core, _provenance, _reduce
from ._files import read_files
from ._leaves import check_comparable, checked_taxa, leaf_choice, on_leaves
from ._metrics import check_request, checked_dtype

ProgressTarget = Union[Callable[[int, int], object], "ProgressCounter", None]  # noqa: F821

class TreeSet:
    """Trees on one leaf set, read once, compared many times.

    Make one with `tesselkit.read` (tree files) or `TreeSet.from_newick`
    (strings). `len()`, `names`, `leaf_names`, `rooted`, `files`, `paths`
    and `pruned` describe it; indexing with an int, a slice, an index array or a boolean
    mask gives a TreeSet that shares the interned data; `distances` (any
    metric of `tesselkit.METRICS`) and its shortcuts `rf`, `kf` and `wrf`
    compute distances as numpy arrays; it pickles in a compact binary form.
    """

    __slots__ = ("_trees", "_index", "_names", "_files", "_paths", "_pruned", "_made")

    def __init__(self, *args, **kwargs):
        raise TypeError("TreeSet objects come from tesselkit.read or TreeSet.from_newick")

    @classmethod
    def _make(cls, trees, index, names, files, paths, pruned=None, made=None) -> "TreeSet":
        self = object.__new__(cls)
        self._trees = trees  # _core.Trees, shared by every view
        self._index = index  # None for all trees in order, else int64 positions
        self._names = names  # object array of str, one per tree of `trees`
        self._files = files  # int32 array, one per tree of `trees`
        self._paths = paths  # tuple of str
        self._pruned = pruned  # None, or taxa cut from each tree of `trees`
        self._made = made  # provenance of `trees` (a dict), shared by every view
        return self

    # ---- construction -------------------------------------------------

    @classmethod
    def from_newick(
        cls,
        texts: Iterable[str],
        names: Sequence[str] | None = None,
        *,
        translate: dict[str, str] | None = None,
        rooted: bool = False,
        lengths: bool = True,
        progress: ProgressTarget = None,
        leaves: str | Sequence[str] = "same",
    ) -> "TreeSet":
        """A set from Newick strings, one tree each.

        names: one per tree (default "0", "1", ...), distinct; errors name
        a tree by its name here, or by its position when none were given.
        translate: maps the labels written in the trees to taxon names, as
        a NEXUS translate block does. rooted: compare clades instead of
        bipartitions. lengths=False keeps no branch lengths (RF only, less
        memory). leaves: "same" (every tree must have the same leaves),
        "common" (every tree pruned to the taxa all trees have) or a list
        of taxa (every tree pruned to them; each tree must have them all),
        as for `tesselkit.read`.
        """
        if isinstance(texts, str):
            raise TypeError("texts must be an iterable of Newick strings, not a single str")
        texts = list(texts)
        given = names is not None
        if not given:
            names = [str(i) for i in range(len(texts))]
        else:
            if isinstance(names, str):
                raise TypeError("names must be a sequence of str, not a single str")
            names = list(names)
            if len(names) != len(texts):
                raise ValueError(f"names has {len(names)} entries for {len(texts)} trees")
            _check_names(names)
        if not texts:
            raise ValueError("no trees given")
        if translate is not None and not isinstance(translate, dict):
            raise TypeError(f"translate must be a dict, not {type(translate).__name__}")
        choice = leaf_choice(leaves)
        # Faults name a tree as the caller named it, or by its position.
        trees, pruned = _core.from_newick(
            texts, [translate or {}], [0] * len(texts), bool(rooted), bool(lengths), progress, choice,
            names if given else None,
        )
        made = _provenance.of_strings(rooted=rooted, lengths=lengths, leaves=choice, taxa=len(trees.leaf_names))
        return cls._make(
            trees, None, _object_array(names), np.zeros(len(texts), np.int32), (), _pruned_array(pruned), made
        )

    # ---- description ----------------------------------------------------

    def __len__(self) -> int:
        return self._trees.tree_count if self._index is None else len(self._index)

    @property
    def names(self) -> list[str]:
        """The trees' names, distinct, in set order."""
        return list(self._names if self._index is None else self._names[self._index])

    @property
    def leaf_names(self) -> list[str]:
        """The taxa, sorted."""
        return self._trees.leaf_names

    @property
    def rooted(self) -> bool:
        """Whether splits are clades (rooted) or bipartitions."""
        return self._trees.rooted

    @property
    def has_lengths(self) -> bool:
        """Whether branch lengths were kept (KF and wRF need them)."""
        return self._trees.has_lengths

    @property
    def files(self) -> np.ndarray:
        """Per tree, the index in `paths` of the file it was read from."""
        return (self._files if self._index is None else self._files[self._index]).copy()

    @property
    def paths(self) -> list[str]:
        """The files the set was read from, in reading order."""
        return list(self._paths)

    @property
    def pruned(self) -> np.ndarray:
        """Per tree, how many of its taxa were pruned away to reach
        `leaf_names` (read with leaves="common" or a list; else zeros)."""
        if self._pruned is None:
            return np.zeros(len(self), dtype=np.int64)
        return (self._pruned if self._index is None else self._pruned[self._index]).astype(np.int64)

    @property
    def provenance(self) -> dict:
        """How this set was made, as a plain dict that `json.dumps` takes:
        the tool and its version; the files (path, size, modification time,
        and per file its trees, those burnin and thinning dropped and those
        kept), burnin and thin as given, rooted, lengths, the leaves rule
        and the taxa; the trees of this set, and for a view which trees of
        the set as made it holds ("selection": {"start", "stop", "step"} as
        range() takes them, or a list of positions). A fresh copy each time.
        """
        return _provenance.of_view(self._made or {}, self._index, len(self))

    @property
    def indices(self) -> np.ndarray:
        """Positions of this view's trees in the set it was read as."""
        if self._index is None:
            return np.arange(self._trees.tree_count, dtype=np.int64)
        return self._index.copy()

    def __repr__(self) -> str:
        kind = "rooted" if self.rooted else "unrooted"
        return f"<TreeSet: {len(self)} {kind} trees on {len(self.leaf_names)} taxa>"

    # ---- views ------------------------------------------------------------

    def __getitem__(self, key) -> "TreeSet":
        n = len(self)
        if isinstance(key, slice):
            picked = np.arange(n, dtype=np.int64)[key]
        elif _is_integer(key):
            i = operator.index(key)
            if not -n <= i < n:
                raise IndexError(f"index {i} is out of bounds for a TreeSet of {n} trees")
            picked = np.array([i % n], dtype=np.int64)
        else:
            picked = _index_array(key, n)
        base = picked if self._index is None else self._index[picked]
        return TreeSet._make(self._trees, np.ascontiguousarray(base, dtype=np.int64), self._names, self._files,
                             self._paths, self._pruned, self._made)

    def __iter__(self):
        raise TypeError("a TreeSet is not iterable tree by tree; index it, or use .names")

    # ---- pickling -----------------------------------------------------------

    def __reduce__(self):
        return (
            _restore,
            (self._trees, self._index, list(self._names), self._files, self._paths, self._pruned, self._made),
        )

    # ---- splits -----------------------------------------------------------

    def splits(self, *, lengths: bool = False) -> tuple[np.ndarray, np.ndarray]:
        """The splits of the set's trees: (matrix, bits).

        matrix: one row per tree and one column per split; 1/0 presence
        (uint8), or with lengths=True the branch length (float64, 0.0 where
        a tree lacks the split). Pendant (leaf) splits are columns too.
        bits: one row per column, the split's canonical side as packed bits
        (uint8, leaf k of `leaf_names` at bit k % 8 of byte k // 8), e.g.
        `np.unpackbits(bits, axis=1, bitorder="little")[:, :len(leaf_names)]`.
        Columns are ordered by these bits, so equal sets give equal columns.
        """
        columns, row_bytes = self._trees.splits(self._index, bool(lengths))
        matrix = np.empty((len(self), columns), np.float64 if lengths else np.uint8)
        bits = np.empty((columns, row_bytes), np.uint8)
        self._trees.splits(self._index, bool(lengths), matrix, bits)
        return matrix, bits

    # ---- distances ----------------------------------------------------------

    def distances(
        self,
        b: "TreeSet | None" = None,
        *,
        metric: str = "rf",
        normalize: bool = False,
        condensed: bool = False,
        out: np.ndarray | None = None,
        dtype=None,
        progress: ProgressTarget = None,
        leaves: str | Sequence[str] = "same",
        **params,
    ) -> np.ndarray:
        """Distances by any metric of `tesselkit.METRICS`.

        b=None: all pairs of this set, n x n, symmetric, zero diagonal (or
        with condensed=True scipy's condensed upper triangle, which
        `scipy.spatial.distance.squareform` turns back into the square).
        Otherwise the n x m rectangle of this set's trees against b's.
        metric: a name of METRICS; its parameters as keywords (e.g.
        lam=0.5), each defaulting as METRICS[metric].params says.
        normalize: the metric's normalised form, where it has one.
        dtype: one of METRICS[metric].dtypes (normalized_dtypes), the first
        by default. out: a C-contiguous array of the result's shape and
        dtype to write into (a memmap, a tile of a larger array).
        progress: a ProgressCounter or a callable(done, total), counting
        pairs. leaves: "same" (both sets must have the same taxa),
        "common" (both pruned to the taxa they share) or a list of taxa
        (both pruned to it), as `prune` does.
        """
        if b is not None and not isinstance(b, TreeSet):
            raise TypeError(f"b must be a TreeSet or None, not {type(b).__name__}")
        normalize = bool(normalize)
        row = check_request(metric, normalize, params)
        choice = leaf_choice(leaves)
        if choice is not None:
            self, b = on_leaves(self, b, choice)
        if condensed and b is not None:
            raise ValueError("condensed=True is for all pairs of one set (b=None)")
        if b is not None:
            check_comparable(self, b)
        self._trees.check(metric, None if b is None else b._trees, normalize, params or None)
        cell = checked_dtype(row, normalize, dtype, out, len(self.leaf_names))
        n = len(self)
        if b is None:
            shape = (n * (n - 1) // 2,) if condensed else (n, n)
        else:
            shape = (n, len(b))
        if out is None:
            out = np.empty(shape, cell)
        else:
            _check_out(out, shape, cell)
        if b is None:
            self._trees.distances(metric, self._index, None, None, out, bool(condensed), normalize, progress,
                                  params or None)
        else:
            self._trees.distances(metric, self._index, b._trees, b._index, out, False, normalize, progress,
                                  params or None)
        return out

    def rf(
        self,
        b: "TreeSet | None" = None,
        *,
        normalize: bool = False,
        condensed: bool = False,
        out: np.ndarray | None = None,
        dtype=None,
        progress: ProgressTarget = None,
        leaves: str | Sequence[str] = "same",
    ) -> np.ndarray:
        """Robinson-Foulds distances: splits in exactly one of two trees.

        b=None: all pairs of this set, n x n, symmetric, zero diagonal (or
        with condensed=True scipy's condensed upper triangle, which
        `scipy.spatial.distance.squareform` turns back into the square).
        Otherwise the n x m rectangle of this set's trees against b's.
        dtype: uint32 (default) or uint16 (up to 32,767 taxa). normalize:
        RF / (s_i + s_j), s the non-trivial splits of each tree, 0 where
        both have none; float64 (default) or float32. out: a C-contiguous
        array of the result's shape and dtype to write into (a memmap, a
        tile of a larger array). progress: a ProgressCounter or a
        callable(done, total), counting pairs. leaves: "same" (both sets
        must have the same taxa), "common" (both pruned to the taxa they
        share) or a list of taxa (both pruned to it), as `prune` does.
        """
        return self.distances(b, metric="rf", normalize=normalize, condensed=condensed, out=out, dtype=dtype,
                              progress=progress, leaves=leaves)

    def kf(
        self,
        b: "TreeSet | None" = None,
        *,
        condensed: bool = False,
        out: np.ndarray | None = None,
        dtype=None,
        progress: ProgressTarget = None,
        leaves: str | Sequence[str] = "same",
    ) -> np.ndarray:
        """Kuhner-Felsenstein branch score: the square root of the summed
        squared branch-length differences over all splits (pendant ones
        included; a split a tree lacks has length 0). Shapes, `out`,
        `progress` and `leaves` as for `rf`; dtype float64 (default) or
        float32."""
        return self.distances(b, metric="kf", condensed=condensed, out=out, dtype=dtype, progress=progress,
                              leaves=leaves)

    def wrf(
        self,
        b: "TreeSet | None" = None,
        *,
        condensed: bool = False,
        out: np.ndarray | None = None,
        dtype=None,
        progress: ProgressTarget = None,
        leaves: str | Sequence[str] = "same",
    ) -> np.ndarray:
        """Weighted Robinson-Foulds: the summed absolute branch-length
        differences over all splits. Shapes, `out`, `progress` and
        `leaves` as for `rf`; dtype float64 (default) or float32."""
        return self.distances(b, metric="wrf", condensed=condensed, out=out, dtype=dtype, progress=progress,
                              leaves=leaves)

    # ---- fewer taxa ----------------------------------------------------------

    def prune(self, leaves: Sequence[str]) -> "TreeSet":
        """This set's trees cut down to the taxa `leaves`, as if read with
        `leaves=` that list: the other leaves deleted, the nodes left with
        one child suppressed and their edges' lengths summed. Every name
        must be one of `leaf_names`, at least 4 of them. Names, files and
        paths stay; `pruned` adds the taxa each tree lost here.
        """
        chosen = leaf_choice(leaves)
        if not isinstance(chosen, list):
            raise TypeError("prune takes a list of taxon names")
        kept = checked_taxa(chosen, self.leaf_names)
        if kept == self.leaf_names:
            return self
        trees = self._trees.prune(self._index, kept)
        pruned = (self.pruned + (len(self.leaf_names) - len(kept))).astype(np.uint32)
        names = self._names if self._index is None else self._names[self._index]
        files = self._files if self._index is None else self._files[self._index]
        made = _provenance.pruned(self._made or {}, self._index, kept)
        return TreeSet._make(trees, None, names, files, self._paths, pruned, made)

    # ---- reductions: all pairs, one tile of distances at a time ------------

    def nearest(
        self,
        k: int,
        metric: str = "rf",
        other: "TreeSet | None" = None,
        *,
        normalize: bool = False,
        chunks: int = 4096,
        progress: Callable[[int, int], object] | None = None,
        **params,
    ) -> tuple[np.ndarray, np.ndarray]:
        """The k nearest trees of each tree: (indices, distances), n x k.

        Among the other trees of this set, or with `other` among its trees
        (indices into `other`), by any metric of `tesselkit.METRICS` (its
        parameters as keywords). Each row is ordered by distance, ties by
        index. Memory: the set and one chunks x chunks tile of distances.
        progress: a callable(done, total) counting pairs.
        """
        check_sets(self, other)
        return _reduce.nearest(self, k, metric, other, normalize=normalize, chunks=chunks, progress=progress,
                               params=params)

    def mean_distance(
        self,
        metric: str = "rf",
        other: "TreeSet | None" = None,
        *,
        normalize: bool = False,
        chunks: int = 4096,
        progress: Callable[[int, int], object] | None = None,
        **params,
    ) -> np.ndarray:
        """The mean distance of each tree to the other trees of this set,
        or to the trees of `other`; float64. Options as for `nearest`."""
        check_sets(self, other)
        return _reduce.mean_distance(self, metric, other, normalize=normalize, chunks=chunks, progress=progress,
                                     params=params)

    def histogram(
        self,
        metric: str = "rf",
        bins=None,
        *,
        range=None,
        other: "TreeSet | None" = None,
        normalize: bool = False,
        chunks: int = 4096,
        progress: Callable[[int, int], object] | None = None,
        **params,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Counts of the distances of all pairs: (counts, edges), as numpy's
        histogram gives them. RF without bins: counts[d] is the number of
        pairs at distance d. Other metrics: bin edges, or a number of bins
        with range=(low, high). All pairs of this set, each once, or with
        `other` all n x m pairs. Options as for `nearest`."""
        check_sets(self, other)
        return _reduce.histogram(
            self, metric, bins, range=range, other=other, normalize=normalize, chunks=chunks, progress=progress,
            params=params,
        )


def check_sets(trees, other=None) -> None:
    """TypeError unless `trees` is a TreeSet and `other` one or None."""
    if not isinstance(trees, TreeSet):
        raise TypeError(f"trees must be a TreeSet, not {type(trees).__name__}")
    if other is not None and not isinstance(other, TreeSet):
        raise TypeError(f"other must be a TreeSet or None, not {type(other).__name__}")


def _restore(trees, index, names, files, paths, pruned=None, made=None) -> TreeSet:
    return TreeSet._make(trees, index, _object_array(names), files, tuple(paths), pruned, made)


def read(
    *paths: str | os.PathLike,
    burnin: int | float = 0,
    thin: int = 1,
    rooted: bool = False,
    lengths: bool = True,
    progress: ProgressTarget = None,
    leaves: str | Sequence[str] = "same",
) -> TreeSet:
    """Reads NEXUS and Newick tree files into one TreeSet.

    burnin drops the first trees of each file: a count (int) or a fraction
    of the file's trees (float, 0 <= burnin < 1, rounded down). thin=k then
    keeps every k-th tree. Tree names are unique: with several files each
    is prefixed by its file's stem ("run1:gen.50000").

    leaves: "same" (default): all trees must have the same leaves.
    "common": every tree is pruned to the taxa present in all trees read.
    A list of taxon names: every tree is pruned to exactly those, and each
    tree must have them all. Pruning deletes the other leaves and
    suppresses the nodes left with one child, summing the merged branch
    lengths; `pruned` says how many taxa each tree lost.

    gzip, bzip2 and xz files are read as they are, told by
    their first bytes. "-" is standard input (a file named "-" is "./-"):
    its trees are named "stdin:...", and messages call it "stdin". A file
    that cannot be opened raises OSError; a fault in one raises
    TreeFileError (a ValueError) naming the file, the line and the tree.
    The set's `provenance` records the files, burnin, thin and the rest.
    """
    read = read_files(
        paths, burnin=burnin, thin=thin, rooted=rooted, lengths=lengths, progress=progress, leaves=leaves
    )
    return TreeSet._make(
        read.trees, None, _object_array(read.names), read.files, read.paths, _pruned_array(read.pruned), read.made
    )


# ---- argument checks ------------------------------------------------------


def _is_integer(key) -> bool:
    return isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_))


def _index_array(key, n: int) -> np.ndarray:
    arr = np.asarray(key)
    if arr.dtype == np.bool_:
        if arr.shape != (n,):
            raise IndexError(f"boolean index has shape {arr.shape}, expected ({n},)")
        return np.flatnonzero(arr).astype(np.int64)
    if arr.size == 0:
        return np.zeros(0, dtype=np.int64)
    if arr.ndim != 1 or not np.issubdtype(arr.dtype, np.integer):
        raise IndexError(
            f"a TreeSet is indexed by an int, a slice, a 1-d integer array or a boolean mask, "
            f"not an array of dtype {arr.dtype} and shape {arr.shape}"
        )
    picked = arr.astype(np.int64)
    bad = (picked < -n) | (picked >= n)
    if bad.any():
        raise IndexError(f"index {int(picked[bad][0])} is out of bounds for a TreeSet of {n} trees")
    return np.where(picked < 0, picked + n, picked)


def _check_names(names: list) -> None:
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"tree names must be str, not {type(name).__name__}")
    if len(set(names)) != len(names):
        seen = set()
        for name in names:
            if name in seen:
                raise ValueError(f"tree name {name!r} is given twice; names must be distinct")
            seen.add(name)


def _pruned_array(pruned) -> np.ndarray | None:
    return None if pruned is None else np.frombuffer(pruned, dtype=np.uint32)


def _object_array(names: list) -> np.ndarray:
    arr = np.empty(len(names), dtype=object)
    arr[:] = names
    return arr


def _check_out(out, shape: tuple, dtype: np.dtype) -> None:
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, expected {shape}")
    if out.dtype != dtype:
        raise TypeError(f"out has dtype {out.dtype}, expected {dtype}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
