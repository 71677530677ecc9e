"""Tiles beyond the matrix: zarr stores on a LocalCluster, and nearest trees
without the matrix, against the time to compute the same tiles alone.

Usage:
    python bench/dask_bench.py zarr    FILE [--n N] [--metric rf|kf|wrf] [--chunks C] [--workers W]
    python bench/dask_bench.py nearest FILE [--n N] [--k K] [--chunks C]
    python bench/dask_bench.py codecs  [FILE] [--chunks C]
    python bench/dask_bench.py small   # every step on 3,000 trees of syn_200x10000, as a check

Every figure comes from a fresh process, so peaks are the step's own:

  zarr     to_zarr on tesselkit.dask.cluster(workers=W), a LocalCluster of
           W worker processes, one thread and one share of the CPUs each: wall time from the call to the finished store (scatter,
           every tile, every write), each worker's peak resident memory and
           the store's size on disk. Beside it, in one process with all
           cores, the same tiles computed and dropped ("tiles"): the
           in-process pairwise rate at this tile size. The ratio is
           store time / tiles time.
  nearest  TreeSet.nearest(k) in one process: time, and peak memory above
           the tree set; beside it the tiles alone, as for zarr.
  codecs   how the blosc codecs a store could use encode one RF tile (uint16)
           and one KF tile (float64) of FILE (default syn_200x10000): MB
           encoded and decoded per CPU second (CPU time, steadier than the
           wall clock on a shared machine; best of 3) and the ratio; what
           the store's codec was chosen by.

Reading 100,000 trees from Newick text takes a minute, so each set is kept
as a pickle under bench/out/sets/ after the first read. Stores are written
under bench/out/stores/ and removed after measuring.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "out"
SMALL = pathlib.Path("/work/data/syn_200x10000.nwk")

# ---- what runs in the child processes ------------------------------------------

COMMON = r"""
import json, os, pathlib, pickle, resource, sys, time
import numpy as np
import tesselkit

def load(path, n, lengths):
    cache = pathlib.Path(sys.argv[2]) / f"{pathlib.Path(path).stem}.{n}.{int(lengths)}.pickle"
    if cache.exists():
        with open(cache, "rb") as f:
            return pickle.load(f)
    ts = tesselkit.read(path, lengths=lengths)
    if n:
        ts = ts[:n]
    cache.parent.mkdir(parents=True, exist_ok=True)
    with open(cache.with_suffix(".partial"), "wb") as f:
        pickle.dump(ts, f, protocol=5)
    os.replace(cache.with_suffix(".partial"), cache)
    return ts

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

args = json.loads(sys.argv[1])
ts = load(args["file"], args["n"], args["metric"] != "rf")
"""

LOAD = r"""
print(json.dumps({"trees": len(ts)}))
"""

TILES = r"""
from tesselkit._metrics import Measure
from tesselkit._tiles import Grid, buffer, compute, tile_view
measure = Measure.of(args["metric"])
if measure.dtype == np.uint32:
    measure = measure.computed_as(np.uint16)  # what a store of counts holds
grid = Grid.of(ts, None, args["chunks"])
buf = buffer(grid, measure.dtype)
begin = time.perf_counter()
for tile in grid.tiles():
    compute(ts, None, measure, tile, tile_view(buf, tile))
print(json.dumps({"seconds": time.perf_counter() - begin, "pairs": grid.pairs}))
"""

NEAREST = r"""
base = rss()
begin = time.perf_counter()
index, dist = ts.nearest(args["k"], args["metric"], chunks=args["chunks"])
seconds = time.perf_counter() - begin
print(json.dumps({"seconds": seconds, "above_set": peak() - base, "set": base}))
"""

ZARR = r"""
import tesselkit.dask as tkd

def worker_peak():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

if __name__ == "__main__":
    with tkd.cluster(workers=args["workers"]) as client:
        # Workers up, with what a task imports, before the clock starts.
        client.run(lambda: __import__("zarr") and __import__("tesselkit.dask"))
        before = client.run(worker_peak)
        begin = time.perf_counter()
        counts = tkd.to_zarr(ts, args["store"], args["metric"], chunks=args["chunks"], client=client)
        seconds = time.perf_counter() - begin
        peaks = client.run(worker_peak)
    size = sum(f.stat().st_size for f in pathlib.Path(args["store"]).rglob("*") if f.is_file())
    print(json.dumps({"seconds": seconds, "tiles": counts.total, "worker_peaks": sorted(peaks.values()),
                      "worker_start": sorted(before.values()), "store_bytes": size}))
"""


def child(code: str, args: dict) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE.parent / "python"), env.get("PYTHONPATH", "")]))
    done = subprocess.run(
        [sys.executable, "-c", COMMON + code, json.dumps(args), str(OUT / "sets")],
        capture_output=True,
        text=True,
        env=env,
    )
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"child failed ({done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


def gb(x: float) -> str:
    return f"{x / 1e9:.2f} GB"


def zarr_step(args: dict) -> None:
    store = OUT / "stores" / f"{args['metric']}_{args['n'] or 'all'}.zarr"
    shutil.rmtree(store, ignore_errors=True)
    store.parent.mkdir(parents=True, exist_ok=True)
    child(LOAD, args)  # reads and caches the set once, untimed
    tiles = child(TILES, args)
    run = child(ZARR, args | {"store": str(store)})
    shutil.rmtree(store, ignore_errors=True)
    pairs = tiles["pairs"]
    print(
        f"{args['metric']} to zarr, {args['n'] or 'all'} trees of {args['file']}, chunks {args['chunks']}, "
        f"{args['workers']} workers: {run['seconds']:.1f} s ({pairs / run['seconds'] / 1e6:.0f} M pairs/s), "
        f"{run['tiles']} tiles; tiles alone in one process {tiles['seconds']:.1f} s "
        f"({pairs / tiles['seconds'] / 1e6:.0f} M pairs/s); ratio {run['seconds'] / tiles['seconds']:.2f}; "
        f"worker peaks {', '.join(gb(p) for p in run['worker_peaks'])} "
        f"(at start {', '.join(gb(p) for p in run['worker_start'])}); store {gb(run['store_bytes'])} "
        f"({run['store_bytes'] / (2 * pairs):.3f} bytes per cell)"
    )


def nearest_step(args: dict) -> None:
    child(LOAD, args)
    tiles = child(TILES, args)
    run = child(NEAREST, args)
    print(
        f"nearest(k={args['k']}) {args['metric']}, {args['n'] or 'all'} trees of {args['file']}, "
        f"chunks {args['chunks']}: {run['seconds']:.1f} s; tiles alone {tiles['seconds']:.1f} s; "
        f"ratio {run['seconds'] / tiles['seconds']:.2f}; tree set {gb(run['set'])}, "
        f"peak above it {gb(run['above_set'])}"
    )


CODECS = r"""
import numcodecs
a, b = ts[: args["chunks"]], ts[args["chunks"] : 2 * args["chunks"]]
tiles = {"rf uint16": a.rf(b, dtype=np.uint16), "kf float64": a.kf(b)}
rows = []
for what, tile in tiles.items():
    for cname in ("lz4", "zstd", "blosclz"):
        for level in (1, 3, 5):
            for shuffle, how in ((numcodecs.Blosc.SHUFFLE, "byte"), (numcodecs.Blosc.BITSHUFFLE, "bit")):
                codec = numcodecs.Blosc(cname=cname, clevel=level, shuffle=shuffle)
                enc = dec = float("inf")
                for _ in range(3):
                    t = time.process_time(); data = codec.encode(tile); enc = min(enc, time.process_time() - t)
                    t = time.process_time(); codec.decode(data); dec = min(dec, time.process_time() - t)
                rows.append([what, f"{cname} {level} {how}", tile.nbytes / enc / 1e6, tile.nbytes / dec / 1e6,
                             tile.nbytes / len(data)])
print(json.dumps({"rows": rows}))
"""


def codecs_step(args: dict) -> None:
    args = args | {"file": args["file"] or str(SMALL), "metric": "kf"}
    rows = child(CODECS, args)["rows"]
    print(f"blosc on one {args['chunks']} x {args['chunks']} tile of {args['file']} (MB per CPU second)")
    print(f"{'tile':<11} {'codec':<16} {'encode':>8} {'decode':>8} {'ratio':>6}")
    for what, codec, enc, dec, ratio in rows:
        print(f"{what:<11} {codec:<16} {enc:8.0f} {dec:8.0f} {ratio:6.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("step", choices=["zarr", "nearest", "codecs", "small"])
    parser.add_argument("file", nargs="?")
    parser.add_argument("--n", type=int, default=0, help="first N trees (default all)")
    parser.add_argument("--metric", default="rf")
    parser.add_argument("--chunks", type=int, default=4096)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--k", type=int, default=10)
    opts = parser.parse_args()
    args = {
        "file": opts.file,
        "n": opts.n,
        "metric": opts.metric,
        "chunks": opts.chunks,
        "workers": opts.workers,
        "k": opts.k,
    }
    if opts.step == "small":
        small = args | {"file": str(SMALL), "n": 3000, "chunks": 1024}
        zarr_step(small)
        zarr_step(small | {"metric": "kf"})
        nearest_step(small)
        return
    if opts.step == "codecs":
        codecs_step(args | {"chunks": min(opts.chunks, 4096)})
        return
    if not opts.file:
        parser.error("FILE is needed")
    {"zarr": zarr_step, "nearest": nearest_step}[opts.step](args)


if __name__ == "__main__":
    main()
