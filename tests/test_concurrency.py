"""Many callers at once: Python threads, multiprocessing workers, forked
children, and one counter shared by concurrent calls.

Every call shares the one worker pool of the process, and calls with a
counter release the interpreter lock while the pool fills their matrix, so
calls from several threads truly overlap. Every wait has a timeout: a hang
fails the test.
"""

import json
import random
import re
import threading
import time

import pytest

import reference as R
from test_progress import random_trees

import tesselmark as tm

ALL = [
    tm.pairwise_rf_from_newick_iter,
    tm.pairwise_rf_with_snapshots_from_newick_iter,
    tm.pairwise_kf_from_newick_iter,
    tm.pairwise_wrf_from_newick_iter,
    tm.pairwise_kf_with_snapshots_from_newick_iter,
    tm.pairwise_wrf_with_snapshots_from_newick_iter,
]
WAIT = 120  # seconds any join or result may take before the test calls it a hang


def run(fn, texts, **kwargs):
    names = [f"t{i}" for i in range(len(texts))]
    return fn(names, iter(texts), [{}], [0] * len(texts), **kwargs)


def run_threads(targets):
    """Starts one daemon thread per target at once; fails if any hangs."""
    errors = []

    def guard(target):
        try:
            target()
        except BaseException as error:  # reported below, on the test's thread
            errors.append(error)

    threads = [threading.Thread(target=guard, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + WAIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a call hung"
    if errors:
        raise errors[0]


# ------------------------------------------------------------ threads


def test_eight_threads_get_the_serial_results():
    # Each thread runs all six functions in its own order, every other call
    # with a counter of its own, and a failing call between them, so that
    # calls of different metrics, with and without the lock, and errors all
    # overlap.
    texts = random_trees(400, 40, seed=11, shapes=12)
    bad = texts[:50] + ["((L0,L1),(L2,L3);"] + texts[50:]
    serial = {fn: run(fn, texts) for fn in ALL}
    message = "Failed to parse newick at index 50: a '(' is never closed"
    total = len(texts) * (len(texts) - 1) // 2
    barrier = threading.Barrier(8, timeout=WAIT)
    got = {}

    def worker(k):
        def body():
            barrier.wait()
            for round_ in range(2):
                for step in range(len(ALL)):
                    fn = ALL[(k + step) % len(ALL)]
                    counter = tm.ProgressCounter() if (k + step + round_) % 2 else None
                    result = run(fn, texts, progress=counter)
                    got[k, round_, fn] = result
                    if counter is not None:
                        assert (counter.value(), counter.total()) == (total, total)
                    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                        run(fn, bad, progress=counter)
                    if counter is not None:  # reading failed: counter untouched
                        assert (counter.value(), counter.total()) == (total, total)
        return body

    run_threads([worker(k) for k in range(8)])
    assert len(got) == 8 * 2 * len(ALL)
    for (k, round_, fn), result in got.items():
        assert result == serial[fn], (k, round_, fn.__name__)


def test_counter_shared_by_overlapping_calls():
    # A long call A shares its counter with a short call B that starts and
    # ends inside A's pairwise loop. B's start resets the value and sets
    # B's total; A keeps adding, so the value passes that total; A's end
    # stores A's total into the value. Readers must see the fraction
    # clamped to 1.0 and never a value beyond what the two calls can add.
    fn = tm.pairwise_rf_from_newick_iter
    short = random_trees(40, 16, seed=3)
    total_b = len(short) * (len(short) - 1) // 2
    n = 1500
    for attempt in range(4):
        long = random_trees(n, 64, seed=n)
        total_a = n * (n - 1) // 2
        counter = tm.ProgressCounter()
        a_done = threading.Event()
        readings = []

        def call_a():
            try:
                run(fn, long, progress=counter)
            finally:
                a_done.set()

        def poll_and_call_b():
            deadline = time.monotonic() + WAIT
            while not a_done.is_set() and time.monotonic() < deadline:
                value, total = counter.value(), counter.total()
                if total == total_a and 0 < value < total_a:
                    run(fn, short, progress=counter)
                    while not a_done.is_set() and time.monotonic() < deadline:
                        readings.append((counter.value(), counter.total(), counter.fraction()))
                    return

        run_threads([call_a, poll_and_call_b])
        final = (counter.value(), counter.total(), counter.fraction())
        assert all(t == total_b and 0.0 <= f <= 1.0 for _, t, f in readings)
        assert all(v <= total_b + total_a for v, _, _ in readings)
        if final == (total_a, total_b, 1.0):
            # A ended after B: its own total in the value, B's as the total.
            assert repr(counter) == f"ProgressCounter(value={total_a}, total={total_b})"
            assert all(f == 1.0 for v, _, f in readings if v >= total_b)
            return
        # A ended first (B then stored its total last) or B never ran
        # inside A's loop: try again with a longer loop.
        assert final in ((total_a, total_a, 1.0), (total_b, total_b, 1.0))
        n *= 2
    pytest.fail("the short call never ended inside the long call's loop")


# ------------------------------------------------------------ processes

POOL_SCRIPT = """
import multiprocessing
from test_concurrency import jobs, tm_call

texts = [
    "((A:1,B:1):1,(C:1,D:1):1,E:1);",
    "((A:1,C:1):1,(B:1,D:1):1,E:2);",
    "((A:1,E:1):1,(B:1,C:1):1,D:1);",
    "((A:2,B:1):3,(C:1,D:1):1,E:1);",
] * 40
# The parent uses the module first, so the pool exists before any child.
want = [fn(*args) for fn, args in jobs(texts)]
ctx = multiprocessing.get_context("{method}")
with ctx.Pool(2) as pool:
    got = pool.starmap_async(tm_call, jobs(texts)).get(timeout={wait})
print(got == want, len(got))
"""


def jobs(texts):
    """(function, arguments) for each of the six functions; list iterators
    pickle, so each job carries its own."""
    names = [f"t{i}" for i in range(len(texts))]
    return [(fn, (names, iter(texts), [{}], [0] * len(texts))) for fn in ALL]


def tm_call(fn, args):
    return fn(*args)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_pool_workers_compute(run_script, method):
    proc = run_script(POOL_SCRIPT.format(method=method, wait=WAIT), timeout=WAIT + 30)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["True", str(len(ALL))]


FORK_DURING_CALL = """
import os, sys, threading, time
import tesselmark as tm
from test_concurrency import ALL, run
from test_progress import random_trees

small = random_trees(30, 12, seed=5)
want = [run(fn, small) for fn in ALL]
counter = tm.ProgressCounter()
busy = threading.Thread(
    target=run, args=(tm.pairwise_kf_from_newick_iter, random_trees(2500, 64, seed=9)),
    kwargs=dict(progress=counter))
busy.start()
while busy.is_alive() and not 0 < counter.value() < counter.total():
    time.sleep(0.001)
in_flight = busy.is_alive()
pid = os.fork()
if pid == 0:
    # The busy thread does not exist here; the child computes all six and
    # leaves through the normal interpreter exit.
    sys.exit(0 if [run(fn, small) for fn in ALL] == want else 3)
# A hung child is killed here: the test's timeout only reaches this process.
deadline = time.monotonic() + {wait}
done, status = os.waitpid(pid, os.WNOHANG)
while not done and time.monotonic() < deadline:
    time.sleep(0.01)
    done, status = os.waitpid(pid, os.WNOHANG)
if not done:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
busy.join()
print(in_flight, os.waitstatus_to_exitcode(status) if done else "hung", counter.fraction())
"""


def test_fork_while_another_thread_computes(run_script):
    proc = run_script(FORK_DURING_CALL.format(wait=WAIT // 2), timeout=WAIT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["True", "0", "1.0"]


DIGESTS = """
import hashlib, json, struct
from test_concurrency import ALL

texts = json.load(open({path!r}))
names = [f"t{{i}}" for i in range(len(texts))]
for fn in ALL:
    for rooted in (False, True):
        result = fn(names, iter(texts), [{{}}], [0] * len(texts), rooted)
        digest = hashlib.sha256()
        for item in result[1:]:
            if isinstance(item, list) and type(item[0]) is float:  # plain KF, wRF
                item = struct.pack(f"<{{len(item)}}d", *item)
            digest.update(item if isinstance(item, bytes) else repr(item).encode())
        print(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count(run_script, tmp_path):
    # One worker against all of them: other task timing, other owners of
    # the parsing and interning tasks, the same split IDs, columns and
    # matrices to the bit. Lengths are irregular and partly negative, so
    # any change of summation order shows. Both children read one file of
    # texts, as the generator's leaf names depend on string hashing.
    _, trees = R.tree_set(random.Random(23), 40, 700, max_degree=3, n_bases=5, swaps=4,
                          negative=True)
    path = tmp_path / "trees.json"
    path.write_text(json.dumps([R.to_newick(t) for t in trees]))
    script = DIGESTS.format(path=str(path))
    runs = [run_script(script, timeout=WAIT, one_cpu=one) for one in (True, False)]
    for proc in runs:
        assert proc.returncode == 0, proc.stderr[-3000:]
    digests = [proc.stdout.split() for proc in runs]
    assert len(digests[0]) == 2 * len(ALL)
    assert digests[0] == digests[1]


DAEMON_AT_EXIT = """
import threading, time
import tesselmark as tm
from test_concurrency import run
from test_progress import random_trees

counter = tm.ProgressCounter()
trees = random_trees(200, 40, seed=4)

def forever():
    while True:
        run(tm.pairwise_kf_from_newick_iter, trees, progress=counter)

threading.Thread(target=forever, daemon=True).start()
while counter.total() == 0:
    time.sleep(0.001)
print("leaving")
"""


def test_interpreter_exit_while_a_daemon_thread_computes(run_script):
    # Short calls back to back, so the daemon thread asks for the lock back
    # while the interpreter shuts down; it used to abort the process then.
    for _ in range(3):
        proc = run_script(DAEMON_AT_EXIT, timeout=WAIT)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "leaving\n", "")
