"""Fixtures shared by the tests of the Python surface.

`pairwise` runs a test once for each of the six functions; `call` feeds a
list of Newick strings to one of them with the trivial arguments (one name
per tree, one empty translate map); `run_script` runs code in a fresh
interpreter, with a timeout so that a hang fails instead of stalling the
suite, optionally pinned to one CPU so the worker pool has one thread.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import tesselmark as tm

ALL_FUNCTIONS = [
    tm.pairwise_rf_from_newick_iter,
    tm.pairwise_rf_with_snapshots_from_newick_iter,
    tm.pairwise_kf_from_newick_iter,
    tm.pairwise_wrf_from_newick_iter,
    tm.pairwise_kf_with_snapshots_from_newick_iter,
    tm.pairwise_wrf_with_snapshots_from_newick_iter,
]

# Four unrooted quartets with branch lengths, so every metric can read them.
QUARTETS = [
    "((A:1,B:1):1,(C:1,D:1):1);",
    "((A:1,C:1):1,(B:1,D:1):1);",
    "((A:1,D:1):1,(B:1,C:1):1);",
    "((A:1,B:2):1,(C:1,D:1):1);",
]

# The pool's size is fixed by the affinity mask at its first use, so it has
# to be set before the module runs anything.
ONE_CPU = "import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"


@pytest.fixture(params=ALL_FUNCTIONS, ids=lambda f: f.__name__)
def pairwise(request):
    return request.param


@pytest.fixture
def quartets():
    return list(QUARTETS)


@pytest.fixture
def call():
    def run(fn, texts, **kwargs):
        names = [f"tree{i}" for i in range(len(texts))]
        return fn(names, iter(texts), [{}], [0] * len(names), **kwargs)

    return run


@pytest.fixture
def run_script():
    def run(code, *, timeout=120, one_cpu=False):
        source = (ONE_CPU if one_cpu else "") + textwrap.dedent(code)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        return subprocess.run(
            [sys.executable, "-c", source],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
        )

    return run
