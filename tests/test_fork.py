"""A forked child can still compute after its parent used the worker pool.

The pool's threads do not survive fork(); the child must not wait on them.
Each case runs in a fresh interpreter under a timeout, so a hang fails the
test instead of stalling the suite.
"""

import pytest

SCRIPT = """
import os, sys, threading
import tesselmark as tm

trees = [
    "((A:1,B:1):1,(C:1,D:1):1,E:1);",
    "((A:1,C:1):1,(B:1,D:1):1,E:1);",
    "((A:1,E:1):1,(B:1,C:1):1,D:1);",
] * 100

def compute():
    names = [str(i) for i in range(len(trees))]
    args = (names, iter(trees), [{{}}], [0] * len(trees))
    counter = tm.ProgressCounter()
    rf = tm.pairwise_rf_from_newick_iter(*args, progress=counter)[1]
    args = (names, iter(trees), [{{}}], [0] * len(trees))
    kf = tm.pairwise_kf_with_snapshots_from_newick_iter(*args)[1]
    return rf, kf, counter.value()

before = compute()

def fork_and_check(status):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if compute() == before else 2
        finally:
            os._exit(code)
    _, wait_status = os.waitpid(pid, 0)
    status.append(os.waitstatus_to_exitcode(wait_status))

status = []
if "{where}" == "main":
    fork_and_check(status)
else:
    thread = threading.Thread(target=fork_and_check, args=(status,))
    thread.start()
    thread.join()
print(status[0], compute() == before)
"""


@pytest.mark.parametrize("one_cpu", [False, True], ids=["all-cpus", "one-cpu"])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_child_computes_after_fork(run_script, where, one_cpu):
    proc = run_script(SCRIPT.format(where=where), timeout=120, one_cpu=one_cpu)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0", "True"]
