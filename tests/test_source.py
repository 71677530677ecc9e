"""How the pairwise functions pull trees from the caller's iterator.

Trees are read lazily; a Python error met while pulling (the iterator's own
exception, an item that is not a str) does not stop reading, it is kept and
raised once reading has ended, the last one winning; items beyond the last
name are taken (at most two) but never read.
"""

import re
import sys

import numpy as np
import pytest

import tesselmark as tm

TREE = "((A:1,B:1):1,(C:1,D:1):1);"
OTHER = "((A:1,C:1):1,(B:1,D:1):1);"
MALFORMED = "((A:1,B:1):1,(C:1,D:1):1;"


class Source:
    """Yields the scripted items in turn; an exception instance is raised."""

    def __init__(self, items):
        self.items = list(items)
        self.pulls = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.pulls += 1
        if not self.items:
            raise StopIteration
        item = self.items.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item


def run(fn, n_names, source, **kwargs):
    return fn([f"t{i}" for i in range(n_names)], source, [{}], [0] * n_names, **kwargs)


def rf_cells(result):
    return np.frombuffer(result[1], dtype="<u4").tolist()


# ------------------------------------------------------------ surplus items


@pytest.mark.parametrize(
    "surplus",
    [
        [TREE] * 7,
        [MALFORMED, b"bytes", None, 5],
        [RuntimeError("never seen"), KeyError("nor this")],
    ],
    ids=["trees", "unreadable", "raising"],
)
def test_items_beyond_the_names_are_taken_but_never_read(pairwise, surplus):
    source = Source([TREE, OTHER, TREE] + surplus)
    result = run(pairwise, 3, source)
    assert result[0] == ["t0", "t1", "t2"]
    # Tree 2 ends a short batch, so two items beyond it are pulled: one ends
    # that batch, one finds the next batch empty.
    assert source.pulls == 5
    if pairwise.__name__.startswith("pairwise_rf"):
        assert rf_cells(result) == [0, 2, 0, 2, 0, 2, 0, 2, 0]


def test_one_item_beyond_the_names_when_the_last_name_ends_a_batch(run_script):
    # With one thread and a first tree estimated above 16 MiB, every batch
    # holds one tree, so tree 2 fills a batch and only the next is probed.
    proc = run_script(
        """
        import tesselmark as tm
        first = " " * (1 << 24) + "((A,B),(C,D));"
        items = [first, "((A,C),(B,D));", "((A,B),(C,D));"] + ["((A,B),(C,D));"] * 5
        pulls = 0
        def source():
            global pulls
            for item in items:
                pulls += 1
                yield item
        names, matrix = tm.pairwise_rf_from_newick_iter(
            ["a", "b", "c"], source(), [{}], [0, 0, 0])
        print(len(matrix), pulls)
        """,
        one_cpu=True,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["36", "4"]


def test_fewer_trees_than_names(pairwise):
    counter = tm.ProgressCounter()
    source = Source([TREE, OTHER, TREE])
    result = run(pairwise, 5, source, progress=counter)
    assert result[0] == ["t0", "t1", "t2", "t3", "t4"]
    assert (counter.value(), counter.total()) == (3, 3)
    if pairwise.__name__.startswith("pairwise_rf"):
        assert rf_cells(result) == [0, 2, 0, 2, 0, 2, 0, 2, 0]


@pytest.mark.parametrize("items", [[], [TREE]], ids=["empty", "one"])
def test_fewer_than_two_trees(pairwise, items):
    counter = tm.ProgressCounter()
    message = "Need at least 2 trees to compute pairwise distances"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        run(pairwise, 3, Source(items), progress=counter)
    assert counter.total() == 0


# ------------------------------------------------------------ errors while pulling


def test_iterator_exception_is_raised_unchanged_after_reading(pairwise):
    error = LookupError("from the caller")
    source = Source([TREE, OTHER, error, TREE, OTHER])
    counter = tm.ProgressCounter()
    with pytest.raises(LookupError) as excinfo:
        run(pairwise, 5, source, progress=counter)
    assert excinfo.value is error
    assert getattr(error, "__notes__", None) is None
    # Reading went on after the failure, to the end of the iterator.
    assert source.items == []
    assert counter.total() == 0


def test_generator_that_raises_midway(pairwise):
    def trees():
        yield TREE
        yield OTHER
        yield TREE
        raise RuntimeError("generator broke")

    with pytest.raises(RuntimeError, match="^generator broke$") as excinfo:
        run(pairwise, 6, trees())
    # The traceback still leads into the generator.
    assert excinfo.traceback[-1].name == "trees"


@pytest.mark.parametrize(
    "item, exc, message",
    [
        (b"((A,B),(C,D));", TypeError, "'bytes' object is not an instance of 'str'"),
        (None, TypeError, "'None' is not an instance of 'str'"),
        (42, TypeError, "'int' object is not an instance of 'str'"),
        ("((A,B),(C,\ud800));", UnicodeEncodeError, None),
    ],
    ids=["bytes", "None", "int", "lone-surrogate"],
)
def test_item_that_is_not_a_string(pairwise, item, exc, message):
    source = Source([TREE, OTHER, item, TREE])
    with pytest.raises(exc) as excinfo:
        run(pairwise, 4, source)
    assert type(excinfo.value) is exc
    if message is not None:
        assert str(excinfo.value) == message
    assert source.items == []


@pytest.mark.parametrize(
    "bad, exc, message",
    [
        ([b"x", 7], TypeError, "'int' object is not an instance of 'str'"),
        ([RuntimeError("first"), b"x"], TypeError, "'bytes' object is not an instance of 'str'"),
        ([b"x", RuntimeError("second")], RuntimeError, "second"),
        ([RuntimeError("first"), RuntimeError("second")], RuntimeError, "second"),
    ],
    ids=["bytes-then-int", "raise-then-bytes", "bytes-then-raise", "raise-twice"],
)
def test_several_bad_items_last_wins(pairwise, bad, exc, message):
    # Neither bad item is the first of a batch, which would end reading.
    items = [TREE, OTHER, bad[0], TREE, OTHER, bad[1], TREE]
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        run(pairwise, 7, Source(items))


def test_pending_error_beats_a_reading_error(pairwise):
    # Tree 1 is malformed, which stops reading; the bad item pulled in the
    # same batch is still what the caller sees.
    source = Source([TREE, MALFORMED, 3.5, OTHER])
    with pytest.raises(TypeError, match="^'float' object is not an instance of 'str'$"):
        run(pairwise, 4, source)


def test_reading_error_alone_is_a_value_error(pairwise):
    with pytest.raises(ValueError):
        run(pairwise, 3, Source([TREE, OTHER, MALFORMED]))


def test_str_subclass_items_are_trees(pairwise):
    class Text(str):
        pass

    result = run(pairwise, 2, Source([Text(TREE), Text(OTHER)]))
    assert result[0] == ["t0", "t1"]


# ------------------------------------------------------------ length hints


class Hinted(Source):
    def __init__(self, items, hint):
        super().__init__(items)
        self.hint = hint

    def __length_hint__(self):
        if isinstance(self.hint, BaseException):
            raise self.hint
        return self.hint


def test_huge_length_hint_only_sizes_buffers(pairwise):
    result = run(pairwise, 3, Hinted([TREE, OTHER, TREE], sys.maxsize))
    assert result[0] == ["t0", "t1", "t2"]


def test_failing_length_hint_is_reported_as_unraisable(pairwise, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    source = Hinted([TREE, OTHER, TREE], ArithmeticError("bad hint"))
    result = run(pairwise, 3, source)
    assert result[0] == ["t0", "t1", "t2"]
    assert seen, "the hint's error was dropped silently"
    assert all(type(u.exc_value) is ArithmeticError for u in seen)
    assert all(u.object is source for u in seen)
