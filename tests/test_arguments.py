"""Argument binding, conversion and validation of the six pairwise functions.

Every failure here must happen before a single item is pulled from the
iterator, so each failing call gets a counting iterator and checks that it
was never touched.
"""

import re
import sys

import numpy as np
import pytest

import tesselmark as tm


class CountingIter:
    """An iterator over `items` that counts how often it was asked."""

    def __init__(self, items=()):
        self.items = list(items)
        self.pulls = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.pulls += 1
        if not self.items:
            raise StopIteration
        return self.items.pop(0)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def good_args(texts):
    n = len(texts)
    return [f"t{i}" for i in range(n)], CountingIter(texts), [{}], [0] * n


# ------------------------------------------------------------ call shape


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{fn}() missing 4 required positional arguments: 'names', "
                 "'newick_iter', 'translate_maps', and 'map_indices'"),
        (("N", "I"), {}, "{fn}() missing 2 required positional arguments: "
                         "'translate_maps' and 'map_indices'"),
        (("N", "I", "M"), {}, "{fn}() missing 1 required positional argument: 'map_indices'"),
        (("N",), {"translate_maps": "M", "map_indices": "X"},
         "{fn}() missing 1 required positional argument: 'newick_iter'"),
        (("N", "I", "M", "X", False, None, 7), {},
         "{fn}() takes from 4 to 6 positional arguments but 7 were given"),
        (("N", "I", "M", "X"), {"bogus": 1},
         "{fn}() got an unexpected keyword argument 'bogus'"),
        (("N", "I", "M", "X"), {"names": "N"},
         "{fn}() got multiple values for argument 'names'"),
        (("N", "I", "M", "X", True), {"rooted": True},
         "{fn}() got multiple values for argument 'rooted'"),
    ],
    ids=["none", "two-missing", "one-missing", "keyword-gap", "too-many",
         "unexpected", "repeated", "repeated-optional"],
)
def test_call_shape_errors(pairwise, quartets, args, kwargs, message):
    names, it, maps, indices = good_args(quartets)
    real = {"N": names, "I": it, "M": maps, "X": indices}
    args = tuple(real.get(a, a) if isinstance(a, str) else a for a in args)
    kwargs = {k: real.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    expected = message.format(fn=pairwise.__name__)
    with pytest.raises(TypeError, match="^" + re.escape(expected) + "$"):
        pairwise(*args, **kwargs)
    assert it.pulls == 0


def test_all_parameters_by_keyword(pairwise, quartets):
    _, it, maps, indices = good_args(quartets)
    names = ["α", "tree β", "ω\u00e9", "t3"]
    counter = tm.ProgressCounter()
    result = pairwise(progress=counter, rooted=False, map_indices=indices,
                      translate_maps=maps, newick_iter=it, names=names)
    assert result[0] == names and result[0] is not names
    assert counter.total() == 6


# ------------------------------------------------------------ conversion


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def fake_numpy_bool(**methods):
    """A class that looks like NumPy's bool scalar by module and name."""
    cls = type("bool_", (), methods)
    cls.__module__ = "numpy"
    return cls()


def bool_raises(self):
    raise ArithmeticError("no truth here")


@pytest.mark.parametrize(
    "param, value, exc, message",
    [
        ("names", "t0t1", TypeError, "Can't extract `str` to `Vec`"),
        ("names", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("names", None, TypeError, "'None' is not an instance of 'Sequence'"),
        ("names", {"t0": 1, "t1": 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ("names", ["t0", 1], TypeError, "'int' object is not an instance of 'str'"),
        ("names", ["t0", None], TypeError, "'None' is not an instance of 'str'"),
        ("names", ["t0", b"t1"], TypeError, "'bytes' object is not an instance of 'str'"),
        ("names", ["t0", "\ud800"], UnicodeEncodeError, None),
        ("newick_iter", [], TypeError, "'list' object is not an instance of 'Iterator'"),
        ("newick_iter", None, TypeError, "'None' is not an instance of 'Iterator'"),
        ("translate_maps", "m", TypeError, "Can't extract `str` to `Vec`"),
        ("translate_maps", {}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ("translate_maps", [{}, []], TypeError, "'list' object is not an instance of 'dict'"),
        ("translate_maps", [None], TypeError, "'None' is not an instance of 'dict'"),
        ("translate_maps", [{1: "A"}], TypeError, "'int' object is not an instance of 'str'"),
        ("translate_maps", [{"1": None}], TypeError, "'None' is not an instance of 'str'"),
        ("map_indices", "00", TypeError, "Can't extract `str` to `Vec`"),
        ("map_indices", 0, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("map_indices", [0, -1, 0, 0], OverflowError, None),
        ("map_indices", [0, 2**64, 0, 0], OverflowError, None),
        ("map_indices", [0, 1.0, 0, 0], TypeError, None),
        ("map_indices", [0, None, 0, 0], TypeError, None),
        ("rooted", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("rooted", None, TypeError, "'None' is not an instance of 'bool'"),
        ("rooted", "yes", TypeError, "'str' object is not an instance of 'bool'"),
        ("rooted", fake_numpy_bool(), TypeError,
         "object of type 'bool_' does not define a '__bool__' conversion"),
        ("rooted", fake_numpy_bool(__bool__=bool_raises), ArithmeticError, "no truth here"),
        ("progress", 0, TypeError, "'int' object is not an instance of 'ProgressCounter'"),
        ("progress", tm.ProgressCounter, TypeError,
         "'type' object is not an instance of 'ProgressCounter'"),
    ],
)
def test_conversion_errors_name_the_parameter(pairwise, quartets, param, value, exc, message):
    names, it, maps, indices = good_args(quartets)
    kwargs = {"names": names, "newick_iter": it, "translate_maps": maps,
              "map_indices": indices, param: value}
    with pytest.raises(exc) as excinfo:
        pairwise(**kwargs)
    assert type(excinfo.value) is exc
    if message is not None:
        assert str(excinfo.value) == message
    assert notes(excinfo) == [f"while processing '{param}'"]
    if param != "newick_iter":
        assert it.pulls == 0


def test_first_bad_parameter_decides(pairwise):
    # Every argument is wrong; only the first, in parameter order, is reported.
    with pytest.raises(TypeError) as excinfo:
        pairwise(5, [], "m", "x", 1, 0)
    assert str(excinfo.value) == "'int' object is not an instance of 'Sequence'"
    assert notes(excinfo) == ["while processing 'names'"]
    with pytest.raises(TypeError) as excinfo:
        pairwise(["a", "b"], iter([]), [{}], [0, 0], 1, 0)
    assert notes(excinfo) == ["while processing 'rooted'"]


def test_conversion_comes_before_validation(pairwise):
    # One name would fail validation, but the bad progress fails conversion.
    with pytest.raises(TypeError) as excinfo:
        pairwise(["a"], iter([]), [], [], progress=0)
    assert notes(excinfo) == ["while processing 'progress'"]


# ------------------------------------------------------------ validation


@pytest.mark.parametrize(
    "n_names, maps, indices, message",
    [
        (0, [], [], "Need at least 2 trees to compute pairwise distances"),
        (1, [{}], [0, 0, 0], "Need at least 2 trees to compute pairwise distances"),
        (3, [{}], [0, 0], "names length (3) must equal map_indices length (2)"),
        (2, [{}], [0, 0, 0], "names length (2) must equal map_indices length (3)"),
        (3, [{}, {}], [0, 5, 7], "map_indices[1] = 5 is out of bounds (only 2 translate maps provided)"),
        (2, [], [0, 0], "map_indices[0] = 0 is out of bounds (only 0 translate maps provided)"),
        (2, [{}], [0, 2**64 - 1],
         "map_indices[1] = 18446744073709551615 is out of bounds (only 1 translate maps provided)"),
    ],
)
def test_validation(pairwise, quartets, n_names, maps, indices, message):
    it = CountingIter(quartets)
    counter = tm.ProgressCounter()
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        pairwise([f"t{i}" for i in range(n_names)], it, maps, indices, progress=counter)
    assert it.pulls == 0
    assert (counter.value(), counter.total()) == (0, 0)


# ------------------------------------------------------------ accepted forms

# Same unrooted bipartition AB|CD, different rooted clades.
ROOT_SENSITIVE = ["((A,B),(C,D));", "(((A,B),C),D);"]


def rf_of_pair(fn, rooted):
    _, matrix, *_ = fn(["x", "y"], iter(ROOT_SENSITIVE), [{}], [0, 0], rooted=rooted)
    return np.frombuffer(matrix, dtype="<u4")[1]


@pytest.mark.parametrize(
    "rooted, expected",
    [
        (False, 0),
        (True, 2),
        (np.True_, 2),
        (np.False_, 0),
        (np.bool_(1), 2),
        (fake_numpy_bool(__bool__=lambda self: True), 2),
    ],
    ids=["False", "True", "np.True_", "np.False_", "np.bool_(1)", "numpy-look-alike"],
)
@pytest.mark.parametrize(
    "fn", [tm.pairwise_rf_from_newick_iter, tm.pairwise_rf_with_snapshots_from_newick_iter],
    ids=lambda f: f.__name__,
)
def test_rooted_values(fn, rooted, expected):
    assert rf_of_pair(fn, rooted) == expected


def test_rooted_omitted_is_false():
    _, matrix = tm.pairwise_rf_from_newick_iter(["x", "y"], iter(ROOT_SENSITIVE), [{}], [0, 0])
    assert np.frombuffer(matrix, dtype="<u4")[1] == 0


class NamesSeq:
    """A sequence that is neither list nor tuple, with a lying __len__."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 10**15

    def __getitem__(self, i):
        return self.items[i]


class BrokenLen(NamesSeq):
    def __len__(self):
        raise RuntimeError("no length")


class LabelMap(dict):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda names: (tuple(names), [{}], (0,) * len(names)),
        lambda names: (NamesSeq(names), (LabelMap(),), np.zeros(len(names), dtype=np.uint64)),
        lambda names: (BrokenLen(names), [{}], [Index(0)] * len(names)),
        lambda names: (names, [{}], [np.int8(0)] * len(names)),
        lambda names: (names, [{}], [False] * len(names)),
    ],
    ids=["tuples", "custom-sequence", "broken-len", "numpy-ints", "bools-as-ints"],
)
def test_list_like_arguments(pairwise, quartets, make):
    names = [f"t{i}" for i in range(len(quartets))]
    seq_names, maps, indices = make(names)
    result = pairwise(seq_names, iter(quartets), maps, indices, progress=None)
    assert result[0] == names
    assert type(result[0]) is list


def test_translate_maps_rename_labels(pairwise):
    # Tree 1 is written with labels, mapped to the names tree 0 uses; the
    # two trees are then identical, and differ without the map.
    texts = ["((A:1,B:1):1,(C:1,D:1):1);", "((1:1,2:1):1,(3:1,4:1):1);"]
    mapping = {"1": "A", "2": "B", "3": "C", "4": "D"}
    result = pairwise(["x", "y"], iter(texts), [{}, mapping], [0, 1])
    assert result[0] == ["x", "y"]
    cells = result[1]
    if isinstance(cells, bytes):
        dtype = "<u4" if pairwise.__name__.startswith("pairwise_rf") else "<f8"
        cells = np.frombuffer(cells, dtype=dtype).tolist()
    assert cells == [0, 0, 0, 0]
    with pytest.raises(ValueError):
        pairwise(["x", "y"], iter(texts), [{}, mapping], [0, 0])


def test_calls_keep_no_references(pairwise, quartets):
    # Successful and failing calls alike must release every reference they
    # take to the caller's objects, the pulled items included.
    texts = [" " + t for t in quartets]  # strings no one else holds
    names = [f"t{i}" for i in range(len(texts))]
    label_map = {leaf: leaf for leaf in "ABCD"}
    maps = [label_map]
    indices = [0] * len(texts)
    counter = tm.ProgressCounter()
    watched = [names, maps, label_map, counter, *texts, *names]

    def counts():
        return [sys.getrefcount(obj) for obj in watched]

    before = counts()
    for _ in range(3):
        it = iter(texts)
        it_refs = sys.getrefcount(it)
        pairwise(names, it, maps, indices, progress=counter)
        assert sys.getrefcount(it) == it_refs
        with pytest.raises(TypeError):
            pairwise(names, iter(texts[:2] + [b"x"] + texts[2:]), maps, indices, progress=counter)
        with pytest.raises(ValueError):
            pairwise(names, iter(texts[:1]), maps, indices, progress=counter)
    assert counts() == before
