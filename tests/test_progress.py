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


def random_trees(n, leaves, seed, shapes=None):
    """n random unrooted binary trees with random branch lengths.

    With `shapes`, the topologies are drawn from that many distinct ones,
    as in a posterior sample, which keeps the number of splits (and so the
    exported per-tree matrices) small.
    """
    rng = random.Random(seed)
    names = [f"L{i}" for i in range(leaves)]

    def shape():
        nodes = list(names)
        while len(nodes) > 3:
            a = nodes.pop(rng.randrange(len(nodes)))
            b = nodes.pop(rng.randrange(len(nodes)))
            nodes.append((a, b))
        return tuple(nodes)

    def text(node):
        if isinstance(node, str):
            return f"{node}:{rng.random():.4f}"
        return "(" + ",".join(text(child) for child in node) + f"):{rng.random():.4f}"

    pool = [shape() for _ in range(shapes)] if shapes else None
    trees = []
    for _ in range(n):
        root = rng.choice(pool) if pool else shape()
        trees.append("(" + ",".join(text(child) for child in root) + ");")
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


LIVE_CASES = [  # function, first tree count, leaves, distinct topologies
    (tm.pairwise_rf_from_newick_iter, 1000, 64, None),
    (tm.pairwise_wrf_with_snapshots_from_newick_iter, 800, 48, 40),
]


@pytest.mark.parametrize("fn, n, leaves, shapes", LIVE_CASES, ids=["rf", "wrf_with_snapshots"])
def test_live_progress_from_another_thread(fn, n, leaves, shapes, call):
    # On a loaded machine the poller may get no CPU while a short loop
    # runs; the tree count doubles until it catches the loop in flight.
    for attempt in range(3):
        total = n * (n - 1) // 2
        readings, counter = watch(fn, random_trees(n, leaves, seed=n, shapes=shapes), call)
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
    n = 1000
    for attempt in range(3):
        total = n * (n - 1) // 2
        fired = []

        def reset_midway(counter, value, seen_total):
            if not fired and seen_total == total and 0 < value < total:
                counter.reset()
                fired.append(value)

        _, counter = watch(fn, random_trees(n, 64, seed=n), call, reset_midway)
        final = (counter.value(), counter.total(), counter.fraction())
        if fired and final != (0, 0, 0.0):
            # The loop ends by storing its own total into value, and total
            # stays as reset left it, so the fraction reads 0.
            assert final == (total, 0, 0.0)
            return
        n *= 2
    pytest.fail("could not reset the counter while the loop ran")


def test_concurrent_calls_from_two_threads(call):
    # Both calls release the lock and share the pool; each must get the
    # same matrix as when run alone, and one shared counter ends complete.
    texts = random_trees(300, 32, seed=7)
    fn = tm.pairwise_rf_from_newick_iter
    alone = call(fn, texts)[1]
    shared = tm.ProgressCounter()
    results = [None] * 4

    def work(slot):
        results[slot] = call(fn, texts, progress=shared)[1]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert results == [alone] * len(results)
    assert shared.total() == 300 * 299 // 2 and shared.fraction() == 1.0


# ------------------------------------------------------------ exhausted memory


@pytest.mark.no_sanitizer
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
