"""ProgressCounter: the class itself, its values around calls, and live
progress read from another thread while the interpreter lock is released."""

import random
import re
import threading
import weakref

import pytest

import tesselmark as tm

# ------------------------------------------------------------ the class


def test_class_shape():
    cls = tm.ProgressCounter
    assert (cls.__module__, cls.__qualname__) == ("tesselmark", "ProgressCounter")
    counter = cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        counter.note = 1
    assert not hasattr(counter, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(counter)
    with pytest.raises(TypeError):
        cls.value = None  # the class is immutable


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "ProgressCounter.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "ProgressCounter.__new__() takes 0 positional arguments but 2 were given"),
        ((), {"total": 3}, "ProgressCounter.__new__() got an unexpected keyword argument 'total'"),
    ],
)
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        tm.ProgressCounter(*args, **kwargs)


def state(counter):
    return counter.value(), counter.total(), counter.fraction(), repr(counter)


def test_fresh_counter():
    counter = tm.ProgressCounter()
    assert state(counter) == (0, 0, 0.0, "ProgressCounter(value=0, total=0)")
    assert type(counter.fraction()) is float


# ------------------------------------------------------------ around calls


def test_values_after_calls_and_reset(pairwise, quartets, call):
    counter = tm.ProgressCounter()
    call(pairwise, quartets, progress=counter)
    assert state(counter) == (6, 6, 1.0, "ProgressCounter(value=6, total=6)")
    call(pairwise, quartets[:3], progress=counter)
    assert state(counter) == (3, 3, 1.0, "ProgressCounter(value=3, total=3)")
    assert counter.reset() is None
    assert state(counter) == (0, 0, 0.0, "ProgressCounter(value=0, total=0)")
    # Two counters never share cells.
    other = tm.ProgressCounter()
    call(pairwise, quartets, progress=other)
    assert (counter.value(), other.value()) == (0, 6)


def raising_iter(texts):
    yield from texts
    raise RuntimeError("iterator failed")


@pytest.mark.parametrize(
    "names, source, maps, indices, exc",
    [
        (["a", "b"], lambda q: iter(q[:2]), [{}], [0, -1], OverflowError),
        (["a", "b", "c"], lambda q: iter(q[:3]), [{}], [0, 0], ValueError),
        (["a", "b"], lambda q: iter(q[:1]), [{}], [0, 0], ValueError),
        (["a", "b", "c"], lambda q: iter([q[0], "((A,B),(C,D);", q[1]]), [{}], [0, 0, 0], ValueError),
        (["a", "b", "c"], lambda q: raising_iter(q[:2]), [{}], [0, 0, 0], RuntimeError),
        (["a", "b", "c"], lambda q: iter([q[0], b"x", q[1]]), [{}], [0, 0, 0], TypeError),
    ],
    ids=["conversion", "validation", "one-tree", "malformed-tree", "iterator-raises", "bad-item"],
)
def test_failed_calls_leave_the_counter_untouched(pairwise, quartets, call, names, source, maps,
                                                  indices, exc):
    counter = tm.ProgressCounter()
    call(pairwise, quartets, progress=counter)
    with pytest.raises(exc):
        pairwise(names, source(quartets), maps, indices, progress=counter)
    assert state(counter) == (6, 6, 1.0, "ProgressCounter(value=6, total=6)")


# ------------------------------------------------------------ live progress


def random_trees(n, leaves, seed):
    rng = random.Random(seed)
    names = [f"L{i}" for i in range(leaves)]
    trees = []
    for _ in range(n):
        nodes = [f"{x}:{rng.random():.4f}" for x in names]
        while len(nodes) > 3:
            a = nodes.pop(rng.randrange(len(nodes)))
            b = nodes.pop(rng.randrange(len(nodes)))
            nodes.append(f"({a},{b}):{rng.random():.4f}")
        trees.append("(" + ",".join(nodes) + ");")
    return trees


def watch(fn, texts, call, act=None):
    """Runs fn over texts with a counter while another thread polls it.

    Returns the distinct (value, total) readings in the order seen, and the
    counter. `act(counter, value, total)` runs after every reading.
    """
    counter = tm.ProgressCounter()
    readings = []
    done = threading.Event()

    def poll():
        last = None
        while not done.is_set():
            reading = (counter.value(), counter.total())
            if reading != last:
                readings.append(reading)
                last = reading
            if act is not None:
                act(counter, *reading)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        call(fn, texts, progress=counter)
    finally:
        done.set()
        poller.join()
    return readings, counter


LIVE_FUNCTIONS = [tm.pairwise_rf_from_newick_iter, tm.pairwise_wrf_with_snapshots_from_newick_iter]


@pytest.mark.parametrize("fn", LIVE_FUNCTIONS, ids=lambda f: f.__name__)
def test_live_progress_from_another_thread(fn, call):
    # On a loaded machine one attempt may be too quick to be seen in
    # flight; the tree count doubles until the poller catches the loop.
    n = 400
    for attempt in range(3):
        total = n * (n - 1) // 2
        readings, counter = watch(fn, random_trees(n, 48, seed=n), call)
        values = [v for v, _ in readings]
        assert values == sorted(values), "value went backwards"
        assert all(0 <= v <= total for v in values)
        assert {t for _, t in readings} <= {0, total}
        assert (counter.value(), counter.total(), counter.fraction()) == (total, total, 1.0)
        if len({v for v in values if 0 < v < total}) >= 2:
            return
        n *= 2
    pytest.fail(f"the poller never saw the loop in flight: {readings}")


def test_reset_while_the_loop_runs(call):
    fn = tm.pairwise_rf_from_newick_iter
    n = 400
    for attempt in range(3):
        total = n * (n - 1) // 2
        fired = []

        def reset_midway(counter, value, seen_total):
            if not fired and seen_total == total and 0 < value < total:
                counter.reset()
                fired.append(value)

        _, counter = watch(fn, random_trees(n, 48, seed=n), call, reset_midway)
        final = (counter.value(), counter.total(), counter.fraction())
        if fired and final != (0, 0, 0.0):
            # The loop ends by storing its own total into value, and total
            # stays as reset left it, so the fraction reads 0.
            assert final == (total, 0, 0.0)
            return
        n *= 2
    pytest.fail("could not reset the counter while the loop ran")


# ------------------------------------------------------------ exhausted memory


def test_matrix_that_cannot_be_allocated(run_script):
    # The address space is capped just above what the process uses, so the
    # n x n matrix (137 to 275 MiB here) cannot be had: each form raises
    # MemoryError, the counter is left as it was, and the process goes on.
    proc = run_script(
        """
        import resource
        import tesselmark as tm
        n = 6000
        trees = ["((A:1,B:1):1,(C:1,D:1):1);"] * n
        names = [f"t{i}" for i in range(n)]
        # Warm the pool first: its threads' stacks and arenas are address
        # space too.
        tm.pairwise_kf_from_newick_iter(names[:50], iter(trees), [{}], [0] * 50)
        status = open("/proc/self/status").read().split("\\n")
        vm_kb = next(int(s.split()[1]) for s in status if s.startswith("VmSize"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_kb * 1024 + (96 << 20), hard))
        counter = tm.ProgressCounter()
        for fn in (tm.pairwise_rf_from_newick_iter,
                   tm.pairwise_kf_from_newick_iter,
                   tm.pairwise_wrf_with_snapshots_from_newick_iter):
            try:
                fn(names, iter(trees), [{}], [0] * n, progress=counter)
                print("returned")
            except MemoryError:
                print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        small = tm.pairwise_rf_from_newick_iter(names[:3], iter(trees), [{}], [0] * 3)
        print(counter.value(), counter.total(), len(small[1]))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError"] * 3 + ["0", "0", "36"]
