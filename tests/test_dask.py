"""tesselkit.dask on a real cluster: a LocalCluster of two worker processes.

Every result is compared cell for cell with the tree set's own matrix, to
the bit: a tile is a block call, and blocks are the full matrix's cells
whatever their shape. Cluster reductions must equal the
in-process ones to the bit: they run the same per-tile steps and add them
in the same order.
"""

import os
import pathlib
import re
import signal
import time

import numpy as np
import pytest
import zarr

import tesselkit
import tesselkit.dask as tkd

# Worker processes would each carry the sanitizer runtime and its shadow
# memory; the native steps they run are covered in process (test_reduce).
pytestmark = pytest.mark.no_sanitizer

DATA = pathlib.Path(__file__).resolve().parent / "data"


@pytest.fixture(scope="module")
def client():
    # Not the default client: tests that pass none run in this process.
    with tkd.cluster(workers=2) as client:
        yield client


@pytest.fixture(scope="module")
def trees():
    return tesselkit.read(DATA / "syn_50x1000.first100.nwk")


def matrix_of(ts, metric, normalize=False, other=None):
    return ts.rf(other, normalize=True) if normalize else getattr(ts, metric)(other)


def assert_cells(got, want, metric, normalize=False):
    np.testing.assert_array_equal(got, want)


def store(path):
    group = zarr.open_group(store=str(path), mode="r")
    return group["matrix"][...], dict(group.attrs), group["tiles"][...]


def wait_idle(client):
    """Until no task of a cancelled run is still running on a worker."""
    for _ in range(200):
        if not any(client.processing().values()):
            return
        time.sleep(0.05)


@pytest.mark.parametrize(
    "metric,normalize,rect,chunks",
    [("rf", False, False, 30), ("rf", True, True, 40), ("kf", False, False, 100), ("wrf", False, True, 17)],
)
def test_distance_array_equals_the_matrix(client, trees, metric, normalize, rect, chunks):
    ts, other = (trees[:70], trees[70:]) if rect else (trees, None)
    arr = tkd.distance_array(ts, metric, chunks, normalize, other=other, client=client)
    assert arr.shape == (len(ts), len(other) if rect else len(ts))
    assert arr.chunksize == (min(chunks, arr.shape[0]), min(chunks, arr.shape[1]))
    # One task per tile computed: of a square those on and above the diagonal.
    rows, cols = -(-arr.shape[0] // chunks), -(-arr.shape[1] // chunks)
    tiles = [key for key in dict(arr.__dask_graph__()) if str(key).startswith("('tesselkit-tile-")]
    assert len(tiles) == (rows * cols if rect else rows * (rows + 1) // 2)
    assert_cells(client.compute(arr).result(), matrix_of(ts, metric, normalize, other), metric)


def test_distance_array_without_a_cluster(trees):
    arr = tkd.distance_array(trees, chunks=33)
    np.testing.assert_array_equal(arr.compute(scheduler="threads"), trees.rf())


@pytest.mark.parametrize("on_cluster", [True, False], ids=["cluster", "in-process"])
def test_to_zarr_writes_the_matrix_and_describes_it(client, trees, tmp_path, on_cluster):
    path = tmp_path / "rf.zarr"
    counts = tkd.to_zarr(trees, path, chunks=32, client=client if on_cluster else None, burnin=250)
    assert counts == tkd.TileCounts(total=10, computed=10, skipped=0)
    matrix, attrs, markers = store(path)
    np.testing.assert_array_equal(matrix, trees.rf())
    assert markers[np.triu_indices(4)].all()
    assert attrs["complete"] is True
    assert (attrs["names"], attrs["leaf_names"]) == (trees.names, trees.leaf_names)
    assert (attrs["metric"], attrs["rooted"], attrs["burnin"]) == ("rf", False, 250)
    assert attrs["version"] == tesselkit.__version__
    array = zarr.open_array(store=str(path), path="matrix", mode="r")
    assert array.chunks == (32, 32) and array.dtype == np.uint16 and array.compressors


def test_to_zarr_against_a_reference_set_and_for_kf(client, trees, tmp_path):
    ref = trees[np.arange(0, len(trees), 7)]
    tkd.to_zarr(trees, tmp_path / "rect.zarr", "wrf", chunks=9, client=client, other=ref)
    matrix, attrs, _ = store(tmp_path / "rect.zarr")
    assert_cells(matrix, trees.wrf(ref), "wrf")
    assert attrs["columns"] == ref.names
    tkd.to_zarr(trees, tmp_path / "kf.zarr", "kf", chunks=45, client=client, dtype=np.float32)
    matrix, _, _ = store(tmp_path / "kf.zarr")
    assert matrix.dtype == np.float32
    np.testing.assert_allclose(matrix, trees.kf(dtype=np.float32), rtol=1e-6, atol=1e-7)


def test_worker_loss_leaves_no_tile_missing_or_half_written(client, trees, tmp_path):
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    seen = []

    def kill_once(done, total):
        seen.append(done)
        if done == 1:  # the first tile is in; 54 more are queued or running
            os.kill(victim, signal.SIGKILL)

    path = tmp_path / "loss.zarr"
    counts = tkd.to_zarr(trees, path, "rf", chunks=10, client=client, progress=kill_once)
    assert counts.computed == counts.total == 55 and seen[-1] == 55
    client.wait_for_workers(2, timeout=60)
    assert victim not in client.run(os.getpid).values()  # it did die
    # The restarted worker is back on its own share of the CPUs.
    shares = list(client.run(lambda: sorted(os.sched_getaffinity(0))).values())
    if len(os.sched_getaffinity(0)) >= 2:
        assert not set(shares[0]) & set(shares[1])
    matrix, attrs, markers = store(path)
    np.testing.assert_array_equal(matrix, trees.rf())
    assert attrs["complete"] is True and markers[np.triu_indices(10)].all()


class Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("on_cluster", [True, False], ids=["cluster", "in-process"])
def test_resume_computes_only_the_missing_tiles(client, trees, tmp_path, on_cluster):
    path = tmp_path / "resume.zarr"
    use = client if on_cluster else None

    def interrupt(done, total):
        if done == 4:
            raise Interrupt

    with pytest.raises(Interrupt):
        tkd.to_zarr(trees, path, "rf", chunks=10, client=use, progress=interrupt)
    if on_cluster:
        wait_idle(client)
    _, attrs, markers = store(path)
    assert attrs["complete"] is False
    stored = {(int(i), int(j)) for i, j in zip(*np.nonzero(markers))}
    assert 4 <= len(stored) < 55
    chunk = path / "matrix" / "c"
    before = {tile: (chunk / str(tile[0]) / str(tile[1])).stat().st_mtime_ns for tile in stored}

    calls = []
    counts = tkd.to_zarr(trees, path, "rf", chunks=10, client=use, resume=True, progress=lambda d, t: calls.append(d))
    assert counts == tkd.TileCounts(total=55, computed=55 - len(stored), skipped=len(stored))
    assert calls == list(range(len(stored), 56))
    after = {tile: (chunk / str(tile[0]) / str(tile[1])).stat().st_mtime_ns for tile in stored}
    assert after == before  # the stored tiles were not written again
    matrix, attrs, _ = store(path)
    np.testing.assert_array_equal(matrix, trees.rf())
    assert attrs["complete"] is True


def test_resume_recomputes_half_written_tiles(trees, tmp_path):
    path = tmp_path / "torn.zarr"
    tkd.to_zarr(trees, path, chunks=40)
    group = zarr.open_group(store=str(path), mode="r+")
    # Tile (0, 1): its chunk written, its transpose garbled, no marker yet.
    group["matrix"][40:80, 0:40] = 7
    group["tiles"][0, 1] = 0
    # Tile (1, 2): garbled, and its marker cut short as its writer died.
    group["matrix"][40:80, 80:100] = 9
    (path / "tiles" / "c" / "1" / "2").write_bytes(b"")
    counts = tkd.to_zarr(trees, path, chunks=40, resume=True)
    assert (counts.computed, counts.skipped) == (2, 4)
    matrix, _, markers = store(path)
    np.testing.assert_array_equal(matrix, trees.rf())
    assert markers[np.triu_indices(3)].all()


def test_resume_refuses_a_store_of_other_results(trees, tmp_path):
    path = tmp_path / "first.zarr"
    tkd.to_zarr(trees, path, "rf", chunks=25)
    cases = [
        (dict(trees=trees[1:]), "was made from other trees (or the same trees read differently)"),
        (dict(trees=trees[::-1]), "was made from other trees (or the same trees read differently)"),
        (dict(metric="kf"), "holds RF distances, not KF"),
        (dict(normalize=True), "has normalize=False, not True"),
        (dict(dtype=np.uint32), "holds uint16 cells, not uint32"),
        (dict(chunks=50), "was written in chunks of 25, not 50; resume with chunks=25"),
        (dict(other=trees[:5]), "was made against another reference set"),
    ]
    for change, why in cases:
        args = dict(trees=trees, metric="rf", chunks=25) | change
        with pytest.raises(tkd.StoreMismatch, match="^" + re.escape(f"cannot resume into {path}: the store {why}")):
            tkd.to_zarr(args.pop("trees"), path, resume=True, **args)
    matrix, attrs, _ = store(path)  # untouched
    np.testing.assert_array_equal(matrix, trees.rf())
    assert attrs["complete"] is True

    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("keep me")
    with pytest.raises(tkd.StoreMismatch, match=re.escape(f"{foreign} is not a tesselkit store; cannot resume into it")):
        tkd.to_zarr(trees, foreign, resume=True)
    with pytest.raises(FileExistsError, match=re.escape(f"{foreign} exists and is not a tesselkit store")):
        tkd.to_zarr(trees, foreign)
    assert (foreign / "notes.txt").read_text() == "keep me"


def test_cluster_reductions_equal_in_process_to_the_bit(client, trees):
    ref = trees[np.arange(0, len(trees), 3)]
    for other in (None, ref):
        got = tkd.nearest(trees, 4, "wrf", other, chunks=16, client=client)
        want = trees.nearest(4, "wrf", other, chunks=16)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
        for metric in ("rf", "kf"):
            got = tkd.mean_distance(trees, metric, other, chunks=16, client=client)
            np.testing.assert_array_equal(got, trees.mean_distance(metric, other, chunks=16))
        got = tkd.histogram(trees, "kf", 8, range=(0, 1), other=other, chunks=16, client=client)
        want = trees.histogram("kf", 8, range=(0, 1), other=other, chunks=16)
        np.testing.assert_array_equal(got[0], want[0])
    pairs = []
    tkd.nearest(trees, 2, chunks=40, client=client, progress=lambda d, t: pairs.append((d, t)))
    assert pairs[0] == (0, 4950) and pairs[-1] == (4950, 4950) and len(pairs) == 7


def test_a_tile_that_fails_part_way_keeps_no_marker(trees, tmp_path, monkeypatch):
    from tesselkit import _core

    path = tmp_path / "cut.zarr"
    calls = []
    transpose = _core.transpose

    def die_on_third_block(tile, out):
        calls.append(1)
        if len(calls) == 3:  # the block's upper chunk is stored, its transpose is not
            raise MemoryError
        transpose(tile, out)

    monkeypatch.setattr(_core, "transpose", die_on_third_block)
    with pytest.raises(MemoryError):
        tkd.to_zarr(trees, path, chunks=25)
    monkeypatch.undo()
    _, attrs, markers = store(path)
    assert attrs["complete"] is False
    # Tiles run row by row: (0,0) (0,1) (0,2) (0,3) ...; the third block is (0,3).
    assert markers[0].tolist() == [1, 1, 1, 0]
    counts = tkd.to_zarr(trees, path, chunks=25, resume=True)
    assert counts.skipped == 3
    np.testing.assert_array_equal(store(path)[0], trees.rf())


def test_cluster_sums_are_added_in_tile_order_whatever_order_they_arrive():
    from tesselkit._tiles import Grid
    from tesselkit.dask import _OrderedSums

    grid = Grid(n=6, m=6, chunk=2, square=True)  # 6 tiles; each block takes 3 parts
    tiles = grid.tiles()
    rng = np.random.default_rng(3)

    def part(size):  # magnitudes far apart, so the order of adding shows
        return rng.standard_normal(size) * 10.0 ** rng.integers(0, 17, size)

    parts = {(t.bi, t.bj): (part(2), part(2) if t.kind == "block" else None) for t in tiles}

    def add(order, fold):
        for t in order:
            fold(t, parts[(t.bi, t.bj)])

    def naive(total):  # adds each part as it comes
        def fold(t, p):
            total[t.r0 : t.r1] += p[0]
            if p[1] is not None:
                total[t.c0 : t.c1] += p[1]

        return fold

    want_total = np.zeros(6)
    add(tiles, naive(want_total))
    differs = False
    for seed in range(20):
        order = [tiles[i] for i in np.random.default_rng(seed).permutation(len(tiles))]
        total = np.zeros(6)
        add(order, _OrderedSums(grid, total).add)
        np.testing.assert_array_equal(total, want_total)
        arrival = np.zeros(6)
        add(order, naive(arrival))
        differs |= not np.array_equal(arrival, want_total)
    assert differs  # the values do tell orders apart
