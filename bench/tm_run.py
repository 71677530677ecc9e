"""Times one tesselmark call in this process; prints one JSON line.

Usage: python3 bench/tm_run.py METRIC FILE
The caller picks the thread count with `taskset`. Reading and computing are
told apart with a progress counter: the pairwise loop starts when the
counter's total becomes non-zero. "user" and "sys" are the CPU seconds of
the call (all threads), the figure to trust when the machine is shared.
"""

import json
import resource
import sys
import threading
import time

import tesselmark

FUNCTIONS = {
    "rf": tesselmark.pairwise_rf_from_newick_iter,
    "kf": tesselmark.pairwise_kf_from_newick_iter,
    "wrf": tesselmark.pairwise_wrf_from_newick_iter,
}


def plain_newick(path):
    with open(path, encoding="utf-8") as handle:
        count = sum(1 for line in handle if line.strip())
    def lines():
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                if line.strip():
                    yield line
    return [f"t{i}" for i in range(count)], lines(), [{}], [0] * count


def main():
    metric, path = sys.argv[1], sys.argv[2]
    if path.endswith(".nwk"):
        args = plain_newick(path)
    else:
        import tesselmark_io

        args = tesselmark_io.read_trees(path)

    counter = tesselmark.ProgressCounter()
    compute_start = []

    def watch():
        while not compute_start:
            if counter.total():
                compute_start.append(time.perf_counter())
                return
            time.sleep(0.002)

    watcher = threading.Thread(target=watch, daemon=True)
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    watcher.start()
    result = FUNCTIONS[metric](*args, progress=counter)
    end = time.perf_counter()
    after = resource.getrusage(resource.RUSAGE_SELF)
    n = len(result[0])
    began = compute_start[0] if compute_start else end
    print(json.dumps({
        "n": n,
        "wall": end - start,
        "read": began - start,
        "compute": end - began,
        # CPU time of the call, all threads: less disturbed than wall time
        # on a shared machine.
        "user": after.ru_utime - before.ru_utime,
        "sys": after.ru_stime - before.ru_stime,
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }))


if __name__ == "__main__":
    main()
