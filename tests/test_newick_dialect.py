"""The Newick dialect, through the Python functions.

A text is accepted as meaning what a plainer text means when both give the
same exported rows (splits present, and their branch lengths bit for bit);
a text is rejected with its exact ValueError message.
"""

import math
import re
import struct
from dataclasses import dataclass

import numpy as np
import pytest

import reference as R

import tesselmark as tm

ALL_FUNCTIONS = [
    tm.pairwise_rf_from_newick_iter, tm.pairwise_rf_with_snapshots_from_newick_iter,
    tm.pairwise_kf_from_newick_iter, tm.pairwise_wrf_from_newick_iter,
    tm.pairwise_kf_with_snapshots_from_newick_iter, tm.pairwise_wrf_with_snapshots_from_newick_iter,
]


@dataclass
class Same:
    """Every tree of the case reads as the same rooted tree, with these leaves."""
    leaf_names: list[str] | None = None


@dataclass
class Err:
    message: str


def syntax(message: str, index: int = 0) -> Err:
    return Err(f"Failed to parse newick at index {index}: {message}")


def bad_length(text: str) -> Err:
    return syntax(f"invalid branch length {text}: invalid float literal")


UNNAMED = "Tree {} has an unnamed leaf. All leaves must be named."
OTHER_LEAVES = "Tree {} has a different leaf set than tree 0. All trees must share the same taxa."
ANT_BEE_CAT = {"1": "Ant", "2": "Bee", "3": "Cat"}
NAMES_ABC = ["A", "B", "C"]

# (id, texts, translate map per text or None, expected)
CASES = [
    # Comments, blanks and stray brackets.
    ("comment-after-label", ["(A[note]:1,B:2,C);", "(A:1,B:2,C);"], None, Same(NAMES_ABC)),
    ("comment-before-length", ["(A:[note]1.5,B,C);", "(A:1.5,B,C);"], None, Same()),
    ("comment-after-length", ["(A:1.5[note],B,C);", "(A:1.5,B,C);"], None, Same()),
    ("blanks-and-comments-between", ["( A ,[x] [y]B\t,\r\nC\f) ;", "(A,B,C);"], None, Same(NAMES_ABC)),
    ("stray-close-bracket", ["(A],B,C]);", "(A,B,C);"], None, Same(NAMES_ABC)),
    ("text-after-comment-is-skipped", ["(A[c]junk:2,B,C);", "(A:2,B,C);"], None, Same(NAMES_ABC)),
    ("comment-not-closed", ["(A[note,B);"], None, syntax("a '[' comment is never closed")),
    ("comment-not-closed-in-length", ["(A:[x,B);"], None, syntax("a '[' comment is never closed")),
    # Labels.
    ("blank-inside-label", ["(Homo sapiens,B,C);", "(Homosapiens,B,C);"], None,
     Same(["B", "C", "Homosapiens"])),
    ("quoted-label-keeps-quotes-and-blank", ['("Homo sapiens":1,B,C);', '(B,C,"Homo sapiens":1);'],
     None, Same(['"Homo sapiens"', "B", "C"])),
    ("delimiters-inside-quotes", ['("a,b:c(d);":1,B,C);', '(B,C,"a,b:c(d);":1);'], None,
     Same(['"a,b:c(d);"', "B", "C"])),
    ("single-quote-is-ordinary", ["('A B',C,D);", "('AB',C,D);"], None, Same(["'AB'", "C", "D"])),
    ("unclosed-quote", ['("A,B);'], None, syntax("the tree does not end in ';'")),
    ("case-matters-and-bytes-order", ["(a,B,b,A);", "(A,B,a,b);"], None, Same(["A", "B", "a", "b"])),
    ("non-ascii-names-in-byte-order", ["(é,z,B);", "(B,é,z);"], None, Same(["B", "z", "é"])),
    # Branch lengths.
    ("blanks-inside-length", ["(A:1 000,B,C);", "(A:1000,B,C);"], None, Same()),
    ("second-length-wins", ["(A:1:2,B,C);", "(A:2,B,C);"], None, Same()),
    ("empty-length", ["(A:,B:1,C);", "(A:0,B:1,C);", "(A,B:1,C);"], None, Same()),
    ("internal-and-root-labels-and-root-length", ["((A,B)X:3,C)Root:0.5;", "((A,B):3,C);"], None, Same()),
    ("trailing-text", ["(A,B,C);trailing (text", "(A,B,C);"], None, Same()),
    ("not-a-number", ["(A:x,B);"], None, bad_length('"x"')),
    ("hex-float", ["(A:0x1p3,B);"], None, bad_length('"0x1p3"')),
    ("digit-separator", ["(A:1_000,B);"], None, bad_length('"1_000"')),
    ("lone-point", ["(A:.,B);"], None, bad_length('"."')),
    ("exponent-only", ["(A:e5,B);"], None, bad_length('"e5"')),
    ("exponent-without-digits", ["(A:1e,B);"], None, bad_length('"1e"')),
    ("root-length-is-still-read", ["(A,B):x;"], None, bad_length('"x"')),
    ("vertical-tab-is-no-blank", ["(A:1\x0b,B);"], None, bad_length('"1\\u{b}"')),
    ("quoted-length-escaped", ['(A:"x y",B);'], None, bad_length('"\\"x y\\""')),
    # Structure.
    ("text-ends-early", ["(A,B"], None, syntax("the tree does not end in ';'")),
    ("empty-text", [""], None, syntax("the tree does not end in ';'")),
    ("group-after-group", ["(A,B)(C);"], None, syntax("'(' after a finished subtree")),
    ("group-after-leaf", ["A(B);"], None, syntax("'(' after a finished subtree")),
    ("comma-at-top", ["A,B;"], None, syntax("',' outside any subtree")),
    ("comma-first", [",A;"], None, syntax("',' outside any subtree")),
    ("comma-after-root", ["(A,B),;"], None, syntax("',' outside any subtree")),
    ("close-too-many", ["(A,B));"], None, syntax("')' outside any subtree")),
    ("group-not-closed", ["((A,B);"], None, syntax("a '(' is never closed")),
    ("group-not-closed-and-empty", ["(;"], None, syntax("a '(' is never closed")),
    ("only-semicolon", [";"], None, syntax("the tree is empty")),
    ("only-blanks-and-comments", [" [c] ] ;"], None, syntax("the tree is empty")),
    ("empty-child", ["(,A);"], None, Err(UNNAMED.format(0))),
    ("empty-group", ["();"], None, Err(UNNAMED.format(0))),
    ("length-without-subtree", ["(:1,A);"], None, Err(UNNAMED.format(0))),
    ("syntax-error-in-third-tree", ["(A,B,C);", "(A,B,C);", "(A,B,C"], None,
     syntax("the tree does not end in ';'", index=2)),
    ("unnamed-leaf-in-third-tree", ["(A,B,C);", "(C,B,A);", "(A,,C);"], None, Err(UNNAMED.format(2))),
    # Translation and leaf sets.
    ("translated", ["(1:1,2,3);", "(Ant:1,Bee,Cat);"], [ANT_BEE_CAT, {}], Same(["Ant", "Bee", "Cat"])),
    ("quoted-and-blank-labels-translated", ['("a b",c d,3);', "(X,Bee,Cat);"],
     [{'"a b"': "X", "cd": "Bee", "3": "Cat"}, {}], Same(["Bee", "Cat", "X"])),
    ("empty-map-keeps-labels", ["(1,3,2);", "(2,1,3);"], [{}, {}], Same(["1", "2", "3"])),
    ("translate-miss", ["(1,2,3);", "(1,2,4);"], [ANT_BEE_CAT, ANT_BEE_CAT], Err(UNNAMED.format(1))),
    ("translate-miss-in-tree-0", ["(1,2,4);", "(1,2,3);"], [ANT_BEE_CAT, ANT_BEE_CAT], Err(UNNAMED.format(0))),
    ("fewer-leaves", ["(A,B,C,D);", "(A,B,C);"], None, Err(OTHER_LEAVES.format(1))),
    ("more-leaves", ["(A,B,C,D);", "(A,B,C,D,E);"], None, Err(OTHER_LEAVES.format(1))),
    ("foreign-leaf", ["(A,B,C,D);", "(A,B,C,X);"], None, Err(OTHER_LEAVES.format(1))),
    ("repeated-leaf", ["(A,B,C);", "(A,B,A);"], None,
     Err('Tree 1 repeats the leaf name "A". All leaf names must be unique.')),
    ("repeated-non-ascii-leaf", ["(é,B,C);", "(é,B,é);"], None,
     Err('Tree 1 repeats the leaf name "é". All leaf names must be unique.')),
    ("repeated-leaf-with-control-character", ["(A\x01,B,C);", "(A\x01,B,A\x01);"], None,
     Err('Tree 1 repeats the leaf name "A\\u{1}". All leaf names must be unique.')),
    ("repeated-quoted-leaf", ['("x",B,C);', '("x",B,"x");'], None,
     Err('Tree 1 repeats the leaf name "\\"x\\"". All leaf names must be unique.')),
    ("duplicates-in-tree-0", ["(A,B,A);", "(A,B);"], None,
     Err("Tree 0 has duplicate leaf names. All leaf names must be unique.")),
    ("duplicates-in-tree-0-after-translation", ["(1,2,3);", "(1,2,3);"], [{"1": "X", "2": "X", "3": "Y"}] * 2,
     Err("Tree 0 has duplicate leaf names. All leaf names must be unique.")),
]


def run_case(fn, texts, maps, rooted=True):
    if len(texts) == 1:
        texts = texts * 2  # a call needs two trees; the first one fails anyway
    if maps is None:
        return R.call(fn, texts, rooted=rooted)
    return R.call(fn, texts, rooted=rooted, maps=maps, indices=list(range(len(texts))))


@pytest.mark.parametrize("texts, maps, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_dialect(texts, maps, expected):
    if isinstance(expected, Err):
        for fn in ALL_FUNCTIONS:
            with pytest.raises(ValueError, match=f"^{re.escape(expected.message)}$"):
                run_case(fn, texts, maps)
        return
    for fn, cell in ((tm.pairwise_rf_with_snapshots_from_newick_iter, 1),
                     (tm.pairwise_kf_with_snapshots_from_newick_iter, 8)):
        _, _, leaf_names, n_bip, matrix, _ = run_case(fn, texts, maps)
        if expected.leaf_names is not None:
            assert leaf_names == expected.leaf_names
        rows = [matrix[t * n_bip * cell:(t + 1) * n_bip * cell] for t in range(len(texts))]
        assert rows == [rows[0]] * len(texts)


# Length text -> the value leaf A's pendant edge carries.
LENGTHS = [
    ("1.", 1.0), (".5", 0.5), ("+2", 2.0), ("1e-3", 1e-3), ("1E+2", 100.0), ("-1.5", -1.5),
    ("1e999", math.inf), ("-1e999", -math.inf), ("1e-400", 0.0), ("-0", -0.0), ("INF", math.inf),
    ("-Infinity", -math.inf), ("nan", math.nan), ("NaN", math.nan),
    ("0.1000000000000000055511151231257827", 0.1), ("2.2250738585072011e-308", 2.2250738585072011e-308),
]


@pytest.mark.parametrize("text, value", LENGTHS, ids=[t for t, _ in LENGTHS])
def test_branch_length_numbers(text, value):
    # Leaf A has index 0 and its pendant edge sorts first: cell 0 of row 0.
    *_, lengths, _ = R.call(tm.pairwise_kf_with_snapshots_from_newick_iter,
                            [f"(A:{text},B,C);", "(A,B,C);"])
    (got,) = struct.unpack_from("<d", lengths, 0)
    if math.isnan(value):
        assert math.isnan(got)
    else:
        assert got == value and math.copysign(1, got) == math.copysign(1, value)


def test_a_tree_as_a_bare_leaf_and_as_a_unary_group():
    # A; and (A); are both one-leaf trees; two of them have nothing to differ in.
    for texts in (["A;", "A;"], ["(A);", "A;"]):
        assert np.frombuffer(R.call(tm.pairwise_rf_from_newick_iter, texts)[1], "<u4").tolist() == [0] * 4
