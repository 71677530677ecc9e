"""Benchmark tesselmark against the peer tools installed on this machine.

Usage: python3 bench/run.py [--sets mb,50x1000,200x2000,200x10000]
                            [--metrics rf,kf,wrf] [--limit SECONDS]

Every tool runs on the same files in the same run, as a child process whose
wall time and peak RSS are measured; tesselmark runs pinned to 1 and to 2
CPUs. Peers that run past --limit are stopped and shown as "> limit".
Install the peers first with bench/install_peers.sh. Writes a Markdown table
to stdout and to bench/out/results.md.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = HERE / "out"
SHARED = pathlib.Path(os.environ.get("TESSELMARK_SHARED", ROOT.parent / "shared"))

SETS = {
    "mb": ("given", SHARED / "data" / "mb_sceloporus.run1.t"),
    "50x1000": ("given", SHARED / "data" / "syn_50x1000.nwk"),
    "200x2000": ("given", SHARED / "data" / "syn_200x2000.nwk"),
    "200x10000": ("make", ["--taxa", "200", "--trees", "10000", "--seed", "3"]),
}


def set_file(name):
    kind, what = SETS[name]
    if kind == "given":
        return what
    path = OUT / "data" / f"syn_{name}.nwk"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "w") as handle:
            subprocess.run([sys.executable, str(SHARED / "tools" / "make_trees.py"), *what],
                           stdout=handle, check=True)
    return path


def plain_newick_copy(path):
    """Peers read plain Newick with taxon names: translate NEXUS files once."""
    if path.suffix == ".nwk":
        return path
    target = OUT / "data" / (path.stem + ".nwk")
    if target.exists():
        return target
    sys.path.insert(0, str(ROOT / "python"))
    import tesselmark_io

    _, texts, maps, indices = tesselmark_io.read_trees(path)
    label = re.compile(r"([(,])\s*([^\s(),:;\[\]]+)")
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "w") as handle:
        for text, index in zip(texts, indices):
            table = maps[index]
            start = text.index("(")
            tree = label.sub(lambda m: m.group(1) + table.get(m.group(2), m.group(2)), text[start:])
            handle.write(tree.strip() + "\n")
    return target


def timed(cmd, limit, cwd=None):
    """Runs cmd under /usr/bin/time; returns (wall, peak_rss_mb, stdout) or None past the limit.

    The tool runs in a session of its own, and the whole session is killed
    at the limit: killing only /usr/bin/time would leave the tool running
    and slow every later measurement.
    """
    with tempfile.NamedTemporaryFile("r", suffix=".time") as stats:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", stats.name, *cmd],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd=cwd, start_new_session=True)
        try:
            stdout, stderr = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return None
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed: {stderr[-2000:]}")
        rss_kb = int(stats.read().strip().splitlines()[-1])
    return wall, rss_kb / 1024, stdout


def run_tesselmark(metric, path, cpus, limit):
    cmd = ["taskset", "-c", cpus, sys.executable, str(HERE / "tm_run.py"), metric, str(path)]
    env_path = os.pathsep.join([str(ROOT / "python"), os.environ.get("PYTHONPATH", "")])
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=limit,
                          env={**os.environ, "PYTHONPATH": env_path})
    process = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return {**json.loads(proc.stdout.strip().splitlines()[-1]), "process": process}


def peer_commands(metric, newick, workdir):
    cmds = {}
    cmds["DendroPy"] = [sys.executable, str(HERE / "peers" / "dendropy_run.py"), metric, str(newick)]
    if shutil.which("Rscript"):
        cmds["phangorn"] = ["Rscript", str(HERE / "peers" / "phangorn_run.R"), metric, str(newick)]
    if metric == "rf":
        iqtree = shutil.which("iqtree2") or shutil.which("iqtree")
        if iqtree:
            cmds["IQ-TREE"] = [iqtree, "-rf_all", str(newick), "-pre", str(workdir / "iq"), "-quiet",
                               "-redo"]
        if shutil.which("raxmlHPC"):
            cmds["RAxML 8"] = ["raxmlHPC", "-f", "r", "-z", str(newick), "-m", "GTRCAT",
                               "-n", "bench", "-w", str(workdir)]
    return cmds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sets", default="mb,50x1000,200x2000,200x10000")
    parser.add_argument("--metrics", default="rf,kf,wrf")
    parser.add_argument("--limit", type=float, default=300.0)
    parser.add_argument("--no-peers", action="store_true")
    opts = parser.parse_args()

    rows = ["| set | metric | tool | threads | call s | process s | read s | compute s "
            "| peak RSS MB | pairs/s | fastest peer / this |",
            "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in opts.sets.split(","):
        path = set_file(name)
        newick = plain_newick_copy(path)
        for metric in opts.metrics.split(","):
            results = []
            for cpus, threads in (("0", 1), ("0,1", 2)):
                r = run_tesselmark(metric, path, cpus, opts.limit)
                results.append(("tesselmark", threads, r["wall"], r["process"], r["read"],
                                r["compute"], r["peak_rss_mb"], r["n"]))
            n = results[0][7]
            peers = []
            if not opts.no_peers:
                with tempfile.TemporaryDirectory() as work:
                    for tool, cmd in peer_commands(metric, newick, pathlib.Path(work)).items():
                        got = timed(cmd, opts.limit)
                        if got is None:
                            peers.append((tool, None, None))
                        else:
                            peers.append((tool, got[0], got[1]))
            finished = [p[1] for p in peers if p[1] is not None]
            fastest = min(finished) if finished else None
            pairs = n * (n - 1) / 2
            # Peers are timed as whole processes, start-up and file reading
            # included, so the ratio compares tesselmark's whole process too.
            for tool, threads, wall, process, read, compute, rss, _ in results:
                if fastest:
                    ratio = f"{fastest / process:.0f}x"
                elif peers:  # every peer was stopped: the ratio is at least this
                    ratio = f"> {opts.limit / process:.0f}x"
                else:
                    ratio = "-"
                rows.append(f"| {name} | {metric} | {tool} | {threads} | {wall:.3f} | {process:.3f} "
                            f"| {read:.3f} | {compute:.3f} | {rss:.0f} | {pairs / wall:.3g} | {ratio} |")
            for tool, wall, rss in peers:
                if wall is None:
                    rows.append(f"| {name} | {metric} | {tool} | | | > {opts.limit:.0f} | | | | | |")
                else:
                    rows.append(f"| {name} | {metric} | {tool} | | | {wall:.2f} | | | {rss:.0f} "
                                f"| {pairs / wall:.3g} | |")
            print("\n".join(rows[-(len(results) + len(peers)):]), flush=True)
    OUT.mkdir(exist_ok=True)
    (OUT / "results.md").write_text("\n".join(rows) + "\n")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
