"""Hostile input: every case ends with its exact error or a sound result.

One table: absurd nesting, huge trees, labels and texts, odd numbers,
strings Python cannot encode, huge translate maps, iterators that fail
midway, and leaf sets just across the 64-bit word boundaries the split keys,
rows and exports are built on. The big cases run in a child process under a
timeout and an address-space cap, so a crash, a hang or runaway memory fails
that case instead of taking the suite down.
"""

from __future__ import annotations

import functools
import itertools
import json
import math
import os
import random
import resource
from dataclasses import dataclass, field
from typing import Callable, Iterable

import numpy as np
import pytest

import reference as R

import tesselmark as tm

ALL = [
    tm.pairwise_rf_from_newick_iter,
    tm.pairwise_rf_with_snapshots_from_newick_iter,
    tm.pairwise_kf_from_newick_iter,
    tm.pairwise_wrf_from_newick_iter,
    tm.pairwise_kf_with_snapshots_from_newick_iter,
    tm.pairwise_wrf_with_snapshots_from_newick_iter,
]
PLAIN = [tm.pairwise_rf_from_newick_iter, tm.pairwise_kf_from_newick_iter,
         tm.pairwise_wrf_from_newick_iter]
MILLION = 10**6


# ------------------------------------------------------------ expectations


@dataclass
class Err:
    """The call raises exactly `exc`; `message` None leaves the host's text
    unchecked; `notes` are the notes the exception must carry."""
    exc: type
    message: str | None = None
    notes: tuple = ()


@dataclass
class Fixed:
    """Known matrices (row lists); `leaf_names` is checked on exporting forms."""
    rf: list
    kf: list
    wrf: list
    leaf_names: list | None = None


@dataclass
class Ref:
    """The reference's distances and exports for the plain texts that
    `plain()` returns (the same trees as the case's, written with names)."""
    plain: Callable[[], list[str]]


# ------------------------------------------------------------ the table


@dataclass
class Case:
    id: str
    texts: Callable[[], Iterable[str]]  # a fresh iterable for every call
    count: int  # names passed (the trees the iterator is meant to yield)
    expect: Err | Fixed | Ref
    functions: list = field(default_factory=lambda: ALL)
    rooted: tuple = (False,)
    maps: Callable[[], list] = lambda: [{}]
    indices: Callable[[], list] | None = None  # default: the last map for every tree
    child_gib: int | None = None  # run in a child process under this cap

    def runs(self):
        return itertools.product(self.functions, self.rooted)


def caterpillar(t: int, swap: bool) -> str:
    """((((L0,L1),L2),L3)...) with every edge of length 1, nested t-1 deep;
    `swap` exchanges L1 and L2, which changes one split of the tree."""
    order = list(range(t))
    if swap:
        order[1], order[2] = order[2], order[1]
    inner = "".join(f",L{k}:1):1" for k in order[1:-1])
    return "(" * (t - 1) + f"L{order[0]}:1" + inner + f",L{order[-1]}:1);"


def star(t: int, first_length: int, reverse: bool) -> str:
    order = reversed(range(t)) if reverse else range(t)
    return "(" + ",".join(f"L{i}:{first_length if i == 0 else 1}" for i in order) + ");"


def until_raising(count: int, error: BaseException):
    def texts():
        for i in range(count):
            yield "((A,B),(C,D));" if i % 2 else "((A,C),(B,D));"
        raise error
    return texts


def zeros(k: int) -> list:
    return [[0] * k for _ in range(k)]


def pair(rf, kf, wrf, leaf_names=None) -> Fixed:
    """Two trees at the given distances."""
    return Fixed([[0, rf], [rf, 0]], [[0, kf], [kf, 0]], [[0, wrf], [wrf, 0]], leaf_names)


BIG_LABEL = "x" * (1 << 20)
HUNDRED_MB = 100 << 20
UNCLOSED = "Failed to parse newick at index {}: the tree does not end in ';'"


@functools.cache
def boundary_set(t: int):
    """Six trees of t taxa, as texts and as the same trees written plainly."""
    rng = random.Random(t)
    names, trees = R.tree_set(rng, t, 6, max_degree=3, unary=0.0)
    texts, maps, indices = R.write_set(rng, trees, names, translate=True)
    plain = [R.to_newick(tree) for tree in trees]
    return texts, maps, indices, plain


@functools.cache
def big_translate_map():
    """A 1,000-taxon tree set written with labels of a 100,000-entry map."""
    rng = random.Random(100_000)
    names, trees = R.tree_set(rng, 1000, 4, max_degree=4)
    labels = {f"{k}": f"unused_{k}" for k in range(100_000)}
    chosen = rng.sample(range(100_000), len(names))
    for k, name in zip(chosen, names):
        labels[f"{k}"] = name
    by_name = {name: f"{k}" for k, name in zip(chosen, names)}
    texts = [R.to_newick(tree, {label: name for name, label in by_name.items()})
             for tree in trees]
    return texts, labels, [R.to_newick(tree) for tree in trees]


# Numbers a reader meets in other programs' files: overflow to infinity,
# underflow to zero, negative zero, digit strings longer than any double.
NUMBERS = [
    "((A:1,B:1):1,(C:1,D:1):1);",
    "((A:1e999,B:1):1,(C:1,D:1):1);",
    "((A:-0,B:1):1e-999,(C:-0.0,D:1):1);",
    "((A:1,C:1):-1e999,(B:1,D:1):" + "9" * 400 + ");",
    "((A:0." + "0" * 400 + "1,B:1):2,(C:1,D:1):1);",
]

SURROGATE = "\udc80"

CASES = [
    # Nesting: a reader that recursed would exhaust the stack long before.
    Case("nesting-1e6-one-leaf", lambda: ["(" * MILLION + "A:1" + ")" * MILLION + ";", "(A:1);"],
         2, Fixed(zeros(2), zeros(2), zeros(2), ["A"]), rooted=(False, True), child_gib=3),
    Case("nesting-1e6-two-leaves",
         lambda: ["(" * MILLION + "A:1,B:2" + ")" * MILLION + ";", "(B:2,A:3);"],
         2, pair(0, 2.0, 2.0, ["A", "B"]), rooted=(False, True), child_gib=3),
    Case("caterpillar-1e6-leaves", lambda: [caterpillar(MILLION, False), caterpillar(MILLION, True)],
         2, pair(2, math.sqrt(2), 2.0), functions=PLAIN, child_gib=3),
    Case("caterpillar-3000-leaves-exported", lambda: [caterpillar(3000, False), caterpillar(3000, True)],
         2, pair(2, math.sqrt(2), 2.0), rooted=(False, True), child_gib=3),
    Case("open-groups-1e8", lambda: ["(" * 10**8 + ";"] * 2, 2, Err(MemoryError),
         functions=[tm.pairwise_rf_from_newick_iter], child_gib=2),
    Case("open-groups-never-closed", lambda: ["(" * MILLION + "A;", "(A);"], 2,
         Err(ValueError, "Failed to parse newick at index 0: a '(' is never closed")),
    Case("closing-outside-any-group", lambda: ["(A,B);", ")" * MILLION + ";"], 2,
         Err(ValueError, "Failed to parse newick at index 1: ')' outside any subtree")),
    # Size.
    Case("star-1e5-leaves", lambda: [star(100_000, 1, False), star(100_000, 3, True)],
         2, pair(0, 2.0, 2.0), functions=PLAIN, rooted=(False, True), child_gib=3),
    Case("label-1MiB", lambda: [f"({BIG_LABEL}:1,B:1,C:1);", f"(C:1,B:1,{BIG_LABEL}:2);"],
         2, pair(0, 1.0, 1.0, ["B", "C", BIG_LABEL])),
    Case("label-1MiB-repeated", lambda: [f"({BIG_LABEL},B,C);", f"({BIG_LABEL},B,{BIG_LABEL});"], 2,
         Err(ValueError, f'Tree 1 repeats the leaf name "{BIG_LABEL}". All leaf names must be unique.')),
    Case("text-100MB-without-semicolon", lambda: ["(A,B,C);", "(A,B,C)" + "x" * HUNDRED_MB],
         2, Err(ValueError, UNCLOSED.format(1)), child_gib=3),
    Case("first-text-100MB-without-semicolon", lambda: ["(A,B,C" + " " * HUNDRED_MB, "(A,B,C);"],
         2, Err(ValueError, UNCLOSED.format(0)), child_gib=3),
    Case("nul-bytes-in-labels", lambda: ["((A\0B,A\0C),(D,\0));", "((A\0B,D),(A\0C,\0));"],
         2, pair(2, 0.0, 0.0, ["\0", "A\0B", "A\0C", "D"])),
    # Numbers.
    Case("extreme-numbers", lambda: list(NUMBERS), len(NUMBERS), Ref(lambda: list(NUMBERS)),
         rooted=(False, True)),
    # Strings the host cannot encode as UTF-8.
    Case("surrogate-translate-key", lambda: ["(A,B,C);"] * 2, 2,
         Err(UnicodeEncodeError, None, ("while processing 'translate_maps'",)),
         maps=lambda: [{}, {"A": "A", SURROGATE: "B"}]),
    Case("surrogate-translate-value", lambda: ["(A,B,C);"] * 2, 2,
         Err(UnicodeEncodeError, None, ("while processing 'translate_maps'",)),
         maps=lambda: [{"A": "A", "B": "B" + SURROGATE, "C": "C"}]),
    Case("surrogate-in-the-first-text", lambda: [f"(A,B,{SURROGATE});", "(A,B,C);", "(A,B,C);"],
         3, Err(UnicodeEncodeError)),
    # Translation.
    Case("translate-map-of-100000-entries", lambda: big_translate_map()[0], 4,
         Ref(lambda: big_translate_map()[2]), maps=lambda: [big_translate_map()[1]]),
    # Iterators that stop working; the second batch starts at tree 4096 at most.
    Case("iterator-raises-in-a-later-batch", until_raising(5000, LookupError("lost the file")), 6000,
         Err(LookupError, "lost the file")),
    Case("iterator-interrupted", until_raising(5000, KeyboardInterrupt()), 6000, Err(KeyboardInterrupt)),
]

# Leaf sets one below, at and one above 128, 256 and 4096 taxa.
for _t in (127, 128, 129, 255, 256, 257, 4095, 4096, 4097):
    CASES.append(Case(f"taxa-{_t}", lambda t=_t: boundary_set(t)[0], 6,
                      Ref(lambda t=_t: boundary_set(t)[3]), rooted=(False, True),
                      maps=lambda t=_t: boundary_set(t)[1],
                      indices=lambda t=_t: boundary_set(t)[2]))


BY_ID = {case.id: case for case in CASES}

# ------------------------------------------------------------ checking


def metric(fn) -> str:
    return fn.__name__.split("_")[1]


def exporting(fn) -> bool:
    return "with_snapshots" in fn.__name__


def matrix_of(fn, result, n: int) -> np.ndarray:
    return R.square(result[1], n, "<u4" if metric(fn) == "rf" else "<f8")


def assert_weighted(got, want, split_sets, kind):
    """Equal up to the rounding of Ti + Tj - 2 * shared; where the exact
    distance is not finite (an infinite length), the result must not be
    finite either: inf - inf in that expansion may make it NaN."""
    squares, absolutes = R.scales(split_sets)
    scale = squares if kind == "kf" else absolutes
    finite = np.isfinite(want)
    assert not np.isfinite(got[~finite]).any(), (got, want)
    bound = 1e-12 * (scale[:, None] + scale[None, :])
    err = np.abs(got**2 - want**2) if kind == "kf" else np.abs(got - want)
    off_diagonal = ~np.eye(len(want), dtype=bool)  # a NaN scale has no bound
    bad = np.argwhere(finite & off_diagonal & ~(err <= bound))
    assert bad.size == 0, [(i, j, got[i, j], want[i, j]) for i, j in bad[:5]]
    assert np.array_equal(got, got.T, equal_nan=True)
    assert not np.diag(got).any()


@functools.cache
def reference_of(case_id: str, rooted: bool):
    trees = [R.parse_plain(text) for text in BY_ID[case_id].expect.plain()]
    split_sets = [R.splits(tree, rooted) for tree in trees]
    with np.errstate(invalid="ignore", over="ignore"):
        return (split_sets, *R.distances(split_sets), R.exports(split_sets))


def check_result(case: Case, fn, rooted: bool, result):
    n = case.count
    got = matrix_of(fn, result, n)
    assert result[0] == [f"t{i}" for i in range(n)]
    if isinstance(case.expect, Fixed):
        want = getattr(case.expect, metric(fn))
        np.testing.assert_allclose(got, np.array(want, dtype=float), rtol=1e-15, atol=0)
        if exporting(fn) and case.expect.leaf_names is not None:
            assert result[2] == case.expect.leaf_names
        return
    split_sets, rf, kf, wrf, ref = reference_of(case.id, rooted)
    with np.errstate(invalid="ignore", over="ignore"):  # infinite lengths
        if metric(fn) == "rf":
            np.testing.assert_array_equal(got, rf)
        else:
            assert_weighted(got, kf if metric(fn) == "kf" else wrf, split_sets, metric(fn))
    if exporting(fn):
        _, _, leaf_names, n_bip, per_tree, bipartitions = result
        assert (leaf_names, n_bip) == (ref.leaf_names, len(ref.columns))
        assert per_tree == (ref.presence if metric(fn) == "rf" else ref.branch_lengths)
        assert bipartitions == ref.bipartitions


def check(case: Case):
    for fn, rooted in case.runs():
        names = [f"t{i}" for i in range(case.count)]
        maps = case.maps()
        indices = case.indices() if case.indices else [len(maps) - 1] * case.count
        args = (names, iter(case.texts()), maps, indices)
        if isinstance(case.expect, Err):
            with pytest.raises(BaseException) as excinfo:
                fn(*args, rooted)
            error = excinfo.value
            assert type(error) is case.expect.exc, (fn.__name__, repr(error)[:300])
            if case.expect.message is not None:
                assert str(error) == case.expect.message
            assert tuple(getattr(error, "__notes__", ())) == case.expect.notes
        else:
            check_result(case, fn, rooted, fn(*args, rooted))


def check_in_child(case_id: str, gib: int):
    """Entry point of the child process: caps the address space, then checks.

    Under the sanitizer runtime, whose reservations exceed any cap, the case
    runs uncapped; the cases that need the cap are not run there at all."""
    if not os.environ.get("TESSELMARK_SANITIZER"):
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (gib << 30, hard))
    check(BY_ID[case_id])
    print(json.dumps({"checked": case_id}))


def param(case: Case):
    marks = []
    if case.child_gib:
        marks.append(pytest.mark.slow)
    if isinstance(case.expect, Err) and case.expect.exc is MemoryError:
        marks.append(pytest.mark.no_sanitizer)
    return pytest.param(case, id=case.id, marks=marks)


@pytest.mark.parametrize("case", [param(c) for c in CASES])
def test_hostile_input(case, run_script):
    if case.child_gib is None:
        check(case)
        return
    proc = run_script(
        f"import test_hostile\ntest_hostile.check_in_child({case.id!r}, {case.child_gib})",
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout) == {"checked": case.id}
