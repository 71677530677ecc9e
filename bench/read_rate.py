"""Reading rate from Python: Newick bytes per second from the call's start
to the start of its pairwise loop, with one CPU and with two.

Usage: python3 bench/read_rate.py FILE [ROUNDS]
FILE holds one Newick tree per line (for example bench/out/data/syn_200x10000.nwk
after bench/run.py). Two sources are timed: an iterator over a list of the
lines (what the module itself costs) and a generator over the open file
(what a caller usually passes). Each figure is the best and the median of
ROUNDS calls, every call in a fresh process pinned with `taskset`.
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import json, sys, threading, time
import tesselmark as tm

path, source = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as handle:
    texts = [line for line in handle if line.strip()]
n = len(texts)

def from_file():
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if line.strip():
                yield line

counter = tm.ProgressCounter()
started = []

def watch():
    # Polls sparingly: each look takes the interpreter lock from the reader.
    while not counter.total():
        time.sleep(0.002)
    started.append(time.perf_counter())

threading.Thread(target=watch, daemon=True).start()
items = iter(texts) if source == "list" else from_file()
begin = time.perf_counter()
tm.pairwise_rf_from_newick_iter([str(i) for i in range(n)], items, [{}], [0] * n,
                                progress=counter)
print(json.dumps({"bytes": sum(len(t.encode()) for t in texts), "read": started[0] - begin}))
"""


def main():
    path = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE.parent / "python"),
                                                      env.get("PYTHONPATH", "")]))
    rates = {}
    for source in ("list", "file"):
        for cpus in ("0", "0,1"):
            got = []
            for _ in range(rounds):
                out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", CHILD, path, source],
                                     capture_output=True, text=True, check=True, env=env).stdout
                r = json.loads(out)
                got.append(r["bytes"] / r["read"] / 1e6)
            rates[source, cpus] = got
            print(f"{source:4} source, {len(cpus.split(','))} CPU(s): best {max(got):6.0f} MB/s, "
                  f"median {statistics.median(got):6.0f} MB/s", flush=True)
    for source in ("list", "file"):
        one, two = (statistics.median(rates[source, c]) for c in ("0", "0,1"))
        print(f"{source:4} source: 2 CPUs / 1 CPU = {two / one:.2f}x (medians)")


if __name__ == "__main__":
    main()
