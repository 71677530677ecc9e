"""Ctrl-C during long native work.

Each case runs in a child interpreter that reads a set, prints "ready",
starts one long call and waits for the parent's SIGINT (sent some 0.5 s
later, or once the call is computing). The child reports what the call raised and when, then makes a
second, small call that must work. The calls are sized to run far longer
than the bound asserted here (many seconds on two cores), and the bound is
generous: latency is measured by bench/interrupt_bench.py, not here.
"""

import json
import os
from signal import SIGINT
import subprocess
import sys
import textwrap
import time

import pytest

# Trees around one random topology: every tree swaps a few leaf labels of
# the one before, so most splits are shared (dense) and topologies differ.
GENERATOR = """
import random

def texts(taxa, trees, swaps=2, seed=1):
    rng = random.Random(seed)
    nodes = ["%s"] * taxa
    while len(nodes) > 3:
        i, j = sorted(rng.sample(range(len(nodes)), 2))
        b = nodes.pop(j)
        a = nodes.pop(i)
        nodes.append(f"({a},{b}):0.{rng.randrange(1, 999):03d}")
    template = "(" + ",".join(nodes) + ");"
    labels = [f"t{k}:0.{rng.randrange(1, 999):03d}" for k in range(taxa)]
    out = []
    for _ in range(trees):
        for _ in range(swaps):
            x, y = rng.randrange(taxa), rng.randrange(taxa)
            labels[x], labels[y] = labels[y], labels[x]
        out.append(template % tuple(labels))
    return out
"""

CHILD = """
import json, sys, time
import numpy as np
import tesselmark as tm
from tesselkit import TreeSet
{generator}
{setup}
delay = globals().get("delay", 0.5)
def second():
{second}
print("ready", delay, flush=True)
report = {{}}
try:
{call}
    report["raised"] = None
except BaseException as e:
    report["raised"] = type(e).__name__
report["at"] = time.monotonic()
report["second"] = second()
print(json.dumps(report), flush=True)
"""

SMALL = ["((A:1,B:1):1,(C:1,D:1):1);", "((A:1,C:1):1,(B:1,D:1):1);", "((A:1,D:1):1,(B:1,C:1):1);"]

SIX_SETUP = """
texts = texts({taxa}, {distinct}) * {repeat}
names = [str(i) for i in range(len(texts))]
small = {small!r}
"""
SIX_SECOND = f"""
    _, m = tm.pairwise_kf_from_newick_iter(["a", "b", "c"], iter({SMALL!r}), [{{}}], [0, 0, 0])
    return m[1]
"""

SET_SETUP = """
ts = TreeSet.from_newick(texts({taxa}, {distinct}) * {repeat})
small = TreeSet.from_newick({small!r})
"""
SET_SECOND = """
    return int(small.rf()[0, 1])
"""
# The six functions read inside the call: the signal is sent once a read of
# the same texts would have ended, so that it finds them computing.
SIX_DELAY = """
start = time.monotonic()
TreeSet.from_newick(texts)
delay = 2 * (time.monotonic() - start)
"""

# RF is too fast for a square that runs 20 s to fit in memory: its case
# fills `out` with a marker and checks that cells were left unwritten.
RF_OUT = """
out = np.full((len(ts), len(ts)), 65535, np.uint16)
"""

# id: (setup, long call, second call, expected second result); each long
# call takes 20 s or more on two cores (the RF square some 3 s).
CASES = {
    "rf_square": (
        SET_SETUP.format(taxa=500, distinct=16000, repeat=1, small=SMALL) + RF_OUT,
        "ts.rf(out=out)",
        "return [int(small.rf()[0, 1]), bool((out == 65535).any())]",
        [2, True],
    ),
    "kf_square": (
        SET_SETUP.format(taxa=1000, distinct=1000, repeat=9, small=SMALL),
        "ts.kf()",
        SET_SECOND,
        2,
    ),
    "wrf_rectangle": (
        SET_SETUP.format(taxa=1000, distinct=1000, repeat=12, small=SMALL),
        "ts[:6000].wrf(ts[6000:])",
        SET_SECOND,
        2,
    ),
    "kf_reduction": (
        SET_SETUP.format(taxa=1000, distinct=1000, repeat=10, small=SMALL),
        "ts.mean_distance('kf')",
        SET_SECOND,
        2,
    ),
    "six_functions_reading": (
        SIX_SETUP.format(taxa=1000, distinct=1000, repeat=9, small=SMALL),
        "tm.pairwise_kf_from_newick_iter(names, iter(texts), [{}], [0] * len(names))",
        SIX_SECOND,
        8**0.5,
    ),
    "six_functions_computing": (
        SIX_SETUP.format(taxa=1000, distinct=1000, repeat=9, small=SMALL) + SIX_DELAY,
        "tm.pairwise_kf_from_newick_iter(names, iter(texts), [{}], [0] * len(names))",
        SIX_SECOND,
        8**0.5,
    ),
    "six_functions_with_counter": (
        SIX_SETUP.format(taxa=1000, distinct=1000, repeat=9, small=SMALL) + SIX_DELAY,
        "tm.pairwise_wrf_with_snapshots_from_newick_iter("
        "names, iter(texts), [{}], [0] * len(names), progress=tm.ProgressCounter())",
        SIX_SECOND,
        8**0.5,
    ),
}

BOUND_SECONDS = 5.0


def run_child(setup, call, second, *, signal=False, timeout=600):
    code = CHILD.format(
        generator=GENERATOR,
        setup=textwrap.dedent(setup),
        second=textwrap.indent(textwrap.dedent(second).strip("\n"), "    "),
        call=textwrap.indent(textwrap.dedent(call).strip("\n"), "    "),
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        ready = child.stdout.readline().split()
        assert ready[:1] == ["ready"], child.stderr.read()
        sent = None
        if signal:
            time.sleep(float(ready[1]))
            sent = time.monotonic()
            child.send_signal(SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1]), sent


@pytest.mark.parametrize("case", list(CASES))
def test_sigint_ends_a_long_call_and_the_next_call_works(case):
    setup, call, second, expected = CASES[case]
    report, sent = run_child(setup, call, second, signal=True)
    assert report["raised"] == "KeyboardInterrupt"
    assert report["at"] - sent < BOUND_SECONDS
    assert report["second"] == expected


def test_a_progress_callable_that_raises_stops_the_work():
    setup = SET_SETUP.format(taxa=1000, distinct=1000, repeat=6, small=SMALL)
    setup += textwrap.dedent(
        """
        class Enough(Exception):
            pass

        seen = []
        def progress(done, total):
            seen.append((time.monotonic(), done, total))
            if seen[-1][0] - seen[0][0] > 0.5:
                raise Enough
        """
    )
    second = """
    return [int(small.rf()[0, 1]), seen[-1][1] < seen[-1][2], seen[-1][0], len(seen)]
    """
    report, _ = run_child(setup, "ts.kf(progress=progress)", second)
    assert report["raised"] == "Enough"
    rf, unfinished, raised_at, calls = report["second"]
    # Called as the work went on, and it stopped before its end.
    assert rf == 2 and unfinished and calls > 2
    assert report["at"] - raised_at < BOUND_SECONDS
