"""Memory: a matrix that cannot be had ends in MemoryError and the process
goes on; thousands of calls leave nothing behind; reading a long stream of
trees holds about one batch of text at a time.

Each test runs in a fresh interpreter under a timeout, so the address-space
caps and the resident-size readings concern that process alone.
"""

import json

import pytest

pytestmark = pytest.mark.no_sanitizer  # caps and resident sizes mean nothing there

COMMON = """
import gc, json, resource, sys
import tesselmark as tm

ALL = [tm.pairwise_rf_from_newick_iter, tm.pairwise_rf_with_snapshots_from_newick_iter,
       tm.pairwise_kf_from_newick_iter, tm.pairwise_wrf_from_newick_iter,
       tm.pairwise_kf_with_snapshots_from_newick_iter,
       tm.pairwise_wrf_with_snapshots_from_newick_iter]

def status_kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

def peak_bytes():
    # Not ru_maxrss: that survives exec, and so starts at the resident size
    # of the process that spawned this one.
    return status_kb("VmHWM") * 1024

def call(fn, texts, n=None, **kwargs):
    n = len(texts) if n is None else n
    return fn([f"t{i}" for i in range(n)], iter(texts), [{}], [0] * n, **kwargs)

def tracked_objects():
    # Repeated collections first: each one may untrack tuples that hold
    # only untracked objects, which would read as objects going away.
    for _ in range(3):
        gc.collect()
    return len(gc.get_objects())

def cap_address_space(limit):
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
"""

CAPPED = COMMON + """
fn = getattr(tm, FUNCTION)
trees = ["((A:1,B:1):1,(C:1,D:1):1);", "((A:1,C:1):1,(B:1,D:2):1);"] * (n // 2)
small = trees[:5]
want = [call(f, small) for f in ALL]  # also starts the pool's threads
counter = tm.ProgressCounter()
call(fn, small, progress=counter)
equal = [call(f, small) for f in ALL] == want
objects = tracked_objects()
cap_address_space(status_kb("VmSize") * 1024 + CAP if RELATIVE else CAP)
try:
    call(fn, trees, progress=counter)
    outcome = "returned"
except MemoryError:
    outcome = "MemoryError"
equal = [call(f, small) for f in ALL] == want
objects_added = tracked_objects() - objects
print(json.dumps({
    "outcome": outcome,
    "counter": [counter.value(), counter.total()],
    "small_calls_equal": equal,
    "objects_added": objects_added,
    "peak": peak_bytes(),
}))
"""

GIB = 1 << 30


@pytest.mark.parametrize(
    "fn, n, cap, relative, computed",
    [
        # 40,000 trees: a 6.4 GB RF matrix, 12.8 GB for KF and wRF, under 3 GiB.
        ("pairwise_rf_with_snapshots_from_newick_iter", 40_000, 3 * GIB, False, False),
        ("pairwise_kf_with_snapshots_from_newick_iter", 40_000, 3 * GIB, False, False),
        ("pairwise_wrf_from_newick_iter", 40_000, 3 * GIB, False, False),
        # The 288 MB native matrix fits in 600 MiB more than the process
        # holds; the list of 36 million floats (about 1.1 GB) that a plain
        # weighted form returns does not.
        ("pairwise_kf_from_newick_iter", 6000, 600 << 20, True, True),
    ],
    ids=["rf-with-snapshots", "kf-with-snapshots", "wrf", "kf-float-list"],
)
def test_matrix_that_cannot_be_had(run_script, fn, n, cap, relative, computed):
    setup = f"FUNCTION, n, CAP, RELATIVE = {fn!r}, {n}, {cap}, {relative}\n"
    proc = run_script(setup + CAPPED, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout)
    assert got["outcome"] == "MemoryError"
    assert got["small_calls_equal"]
    assert abs(got["objects_added"]) <= 5
    if computed:
        # The distances were computed (the counter is complete, and the
        # native matrix was resident); what failed was building the list.
        assert got["counter"] == [n * (n - 1) // 2] * 2
        assert got["peak"] > n * n * 8
    else:
        # The matrix is allocated before the counter is prepared, so the
        # counter keeps what the previous call left in it.
        assert got["counter"] == [10, 10]


REPEATED = COMMON + """
from collections import Counter
from test_progress import random_trees

texts = random_trees(120, 16, seed=1)
names = [f"t{i}" for i in range(len(texts))]
label_map = {f"L{i}": f"L{i}" for i in range(16)}
maps = [label_map]
indices = [0] * len(texts)
malformed = texts[:70] + ["((L0,L1),(L2,L3);"] + texts[70:]
counter = tm.ProgressCounter()
watched = [names, maps, label_map, indices, counter, *texts, *names]
outcomes = Counter()

def raising():
    yield from texts[:10]
    raise RuntimeError("midway")

def one_call(k):
    # Cycles through the six functions, with and without a counter, and
    # through a good call, a bad tree, a bad argument and a failing iterator.
    fn = ALL[k % 6]
    progress = counter if k // 6 % 2 else None
    kind = k // 12 % 4
    try:
        if kind == 0:
            fn(names, iter(texts), maps, indices, progress=progress)
        elif kind == 1:
            fn(names, iter(malformed), maps, indices, progress=progress)
        elif kind == 2:
            fn(names, iter(texts), maps, indices, rooted=1, progress=progress)
        else:
            fn(names, raising(), maps, indices, progress=progress)
        outcomes[kind, "returned"] += 1
    except (ValueError, TypeError, RuntimeError) as error:
        outcomes[kind, type(error).__name__] += 1

for k in range(50):
    one_call(k)
refcounts = [sys.getrefcount(obj) for obj in watched]
objects = tracked_objects()
rss = status_kb("VmRSS")
outcomes.clear()
for k in range(50, 1050):
    one_call(k)
print(json.dumps({
    "rss_growth_kb": status_kb("VmRSS") - rss,
    "objects_added": tracked_objects() - objects,
    "refcounts_equal": [sys.getrefcount(obj) for obj in watched] == refcounts,
    "outcomes": sorted([*key, count] for key, count in outcomes.items()),
}))
"""


def test_repeated_calls_leave_nothing_behind(run_script):
    # Each call reads 120 trees and builds a 120 x 120 matrix, so a tree
    # set, a matrix or a result kept per call would add megabytes.
    proc = run_script(REPEATED, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout)
    kinds = [k // 12 % 4 for k in range(50, 1050)]
    assert got["outcomes"] == [[0, "returned", kinds.count(0)], [1, "ValueError", kinds.count(1)],
                               [2, "TypeError", kinds.count(2)], [3, "RuntimeError", kinds.count(3)]]
    assert got["rss_growth_kb"] < 5 * 1024
    assert abs(got["objects_added"]) <= 5
    assert got["refcounts_equal"]


STREAM = COMMON + """
import random

rng = random.Random(5)
taxa, trees, variants = 1500, 4000, 16
names = [f"Taxon_{i:05d}_abcdefghijklmnopqrst" for i in range(taxa)]

def shape():
    nodes = list(range(taxa))
    while len(nodes) > 3:
        a = nodes.pop(rng.randrange(len(nodes)))
        b = nodes.pop(rng.randrange(len(nodes)))
        nodes.append((a, b))
    return tuple(nodes)

def text(root):
    out, stack = [], [root]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            out.append(v)
        elif isinstance(v, int):
            out.append(f"{names[v]}:{rng.random():.17f}")
        else:
            out.append("(")
            stack.append(f"):{rng.random():.17f}" if v is not root else ")")
            for i, child in enumerate(reversed(v)):
                stack.append(child)
                if i < len(v) - 1:
                    stack.append(",")
    return "".join(out) + ";"

# A posterior-like sample: a few topologies, lengths drawn anew. The
# generator hands out the same few strings again and again, so the stream
# is long while the caller holds little of it.
shapes = [shape() for _ in range(4)]
pool = [text(rng.choice(shapes)) for _ in range(variants)]
text_bytes = sum(len(pool[i % variants]) for i in range(trees))

def stream():
    for i in range(trees):
        yield pool[i % variants]

fn = tm.pairwise_rf_from_newick_iter
call(fn, pool[:2])
before = status_kb("VmRSS") * 1024
result = fn([f"t{i}" for i in range(trees)], stream(), [{}], [0] * trees)
print(json.dumps({"text_bytes": text_bytes, "matrix_bytes": len(result[1]),
                  "growth": peak_bytes() - before}))
"""


@pytest.mark.slow
def test_reading_holds_about_one_batch(run_script):
    # 4,000 trees of 1,500 taxa: about 450 MB of text, against a 64 MB
    # matrix and some 24 MB of interned trees.
    proc = run_script(STREAM, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout)
    assert got["matrix_bytes"] == 4000 * 4000 * 4
    assert got["text_bytes"] > 400e6
    assert got["growth"] < got["matrix_bytes"] + got["text_bytes"] // 4, got
