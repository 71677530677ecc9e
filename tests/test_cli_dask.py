"""The command line beyond one machine, run as a user runs it: matrices
into zarr stores on a Dask cluster (resumed after Ctrl-C, refused where
results would mix), and nearest trees and summaries without the matrix,
checked against numpy on the tree set's full matrix.

Most runs join one LocalCluster that this module starts (--scheduler); a
LocalCluster of the command's own (--workers) costs seconds to start, so
only the runs that are about it start one.
"""

import csv
import os
import re
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

import tesselkit
from test_cli import CHAINS, DATA, MB, _in_small_tmpfs, assert_error, child_env, command, tesselmark

# Worker processes would each carry the sanitizer runtime and its shadow
# memory; the native steps they run are covered in process (test_reduce).
pytestmark = pytest.mark.no_sanitizer

zarr = pytest.importorskip("zarr")
tkd = pytest.importorskip("tesselkit.dask")

SYN = DATA / "syn_50x1000.first100.nwk"  # 100 trees on 50 taxa
CLOSE = {"rtol": 1e-12, "atol": 1e-11}  # KF and wRF blocks against the whole matrix
STORED = re.compile(r"(\d+) computed now(?:, (\d+) stored before)?$")


@pytest.fixture(scope="module")
def scheduler():
    with tkd.cluster(workers=2) as client:
        yield client.scheduler.address


def read_store(path):
    group = zarr.open_group(store=str(path), mode="r")
    return group["matrix"][...], dict(group.attrs), group["tiles"][...]


def counts_of(proc):
    """(computed, stored before) from the command's last line."""
    match = STORED.search(proc.stdout.strip())
    assert match, proc.stdout
    return int(match.group(1)), int(match.group(2) or 0)


def square_tiles(n: int, chunk: int) -> int:
    blocks = -(-n // chunk)
    return blocks * (blocks + 1) // 2


# ---- matrices into stores ---------------------------------------------------------


def test_store_on_workers_of_its_own_equals_the_matrix(tmp_path):
    proc = tesselmark("rf", SYN, "--burnin", "10", "-o", "rf.zarr", "--workers", "2", "--chunk", "16", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    trees = tesselkit.read(SYN, burnin=10)
    matrix, attrs, _ = read_store(tmp_path / "rf.zarr")
    np.testing.assert_array_equal(matrix, trees.rf())
    assert attrs["names"] == trees.names and attrs["leaf_names"] == trees.leaf_names
    assert (attrs["metric"], attrs["burnin"], attrs["complete"]) == ("rf", 10, True)
    assert counts_of(proc) == (square_tiles(90, 16), 0)
    assert os.listdir(tmp_path) == ["rf.zarr"]


@pytest.mark.parametrize(
    "metric, options",
    [
        ("kf", ["--against", MB, "--chunk", "7"]),
        ("rf", ["--normalize", "--chunk", "30", "--thin", "2"]),
    ],
    ids=["kf against", "normalized rf"],
)
def test_store_on_a_running_cluster(tmp_path, scheduler, metric, options):
    proc = tesselmark(metric, MB, "--burnin", "5", *options, "-o", "m.zarr/", "--scheduler", scheduler, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    matrix, attrs, _ = read_store(tmp_path / "m.zarr")
    if metric == "kf":
        trees = tesselkit.read(MB, burnin=5)
        np.testing.assert_allclose(matrix, trees.kf(tesselkit.read(MB)), **CLOSE)
        assert attrs["columns"] == tesselkit.read(MB).names
    else:
        trees = tesselkit.read(MB, burnin=5, thin=2)
        np.testing.assert_array_equal(matrix, trees.rf(normalize=True))
        assert attrs["normalize"] is True


def test_ctrl_c_keeps_finished_tiles_and_resume_computes_only_the_rest(tmp_path, scheduler):
    # 50 trees in tiles of 3: 153 tiles, each its own task and zarr writes,
    # seconds of work on two workers; interrupted once some are stored.
    args = ["rf", MB, "-o", "rf.zarr", "--chunk", "3"]
    total = square_tiles(50, 3)
    markers = tmp_path / "rf.zarr" / "tiles"
    proc = subprocess.Popen(
        [*command(), *map(str, args), "--workers", "2"],
        cwd=tmp_path,
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        process_group=0,
    )
    try:
        deadline = time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            if markers.is_dir() and np.count_nonzero(read_store(tmp_path / "rf.zarr")[2]) >= 10:
                break
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)  # the terminal's Ctrl-C: the command and its workers
        out, err = proc.communicate(timeout=120)
        # The workers went with it.
        deadline = time.monotonic() + 10
        while _group_alive(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not _group_alive(proc.pid)
    finally:
        if _group_alive(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    first = subprocess.CompletedProcess(args, proc.returncode, out, err)
    _, attrs, done = read_store(tmp_path / "rf.zarr")
    stored = int(np.count_nonzero(done))
    assert 10 <= stored < total and attrs["complete"] is False
    assert_error(
        first,
        130,
        re.escape(f"interrupted; {stored} of {total} tiles are stored in rf.zarr: ")
        + re.escape("add --resume to the command to complete it"),
    )

    again = tesselmark(*args, "--resume", "--scheduler", scheduler, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert counts_of(again) == (total - stored, stored)
    matrix, attrs, done = read_store(tmp_path / "rf.zarr")
    np.testing.assert_array_equal(matrix, tesselkit.read(MB).rf())
    assert attrs["complete"] is True and np.count_nonzero(done) == total


def _group_alive(group: int) -> bool:
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


def test_full_disk_keeps_the_tiles_stored(tmp_path):
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode:
        pytest.skip("no unprivileged mount namespaces here")
    mount = tmp_path / "mnt"
    mount.mkdir()
    out = mount / "k.zarr"
    proc = _in_small_tmpfs(mount, "size=64k", ["kf", MB, "-o", out, "--workers", "2", "--chunk", "5"])
    assert proc.returncode != 99, proc.stderr
    # The tiles written before the disk filled up stay for --resume; a
    # store with none is removed.
    kept = r"; \d+" + re.escape(f" of 55 tiles are stored in {out}: add --resume to the command to complete it")
    assert_error(proc, 1, re.escape(f"cannot write {out}: No space left on device") + f"({kept})?")
    left = proc.stdout.splitlines()[-1]
    assert left == ("LEFT:k.zarr" if "tiles are stored" in proc.stderr else "LEFT:")


@pytest.fixture(scope="module")
def finished_store(tmp_path_factory, scheduler):
    """An RF store of SYN, complete."""
    folder = tmp_path_factory.mktemp("store")
    proc = tesselmark("rf", SYN, "-o", "rf.zarr", "--chunk", "25", "--scheduler", scheduler, cwd=folder)
    assert proc.returncode == 0, proc.stderr
    return folder / "rf.zarr"


STORE_REFUSED = [
    # (how the store is changed first, metric, options, message)
    (None, "rf", [], "rf.zarr exists and is complete; remove it first, or choose another name"),
    ("partial", "rf", [], "rf.zarr exists, part written; add --resume to complete it, or remove it first"),
    (None, "kf", ["--resume"], "cannot resume into rf.zarr: the store holds RF distances, not KF"),
    (
        None,
        "rf",
        ["--resume", "--burnin", "1"],
        "cannot resume into rf.zarr: the store was made from other trees (or the same trees read differently)",
    ),
    (
        None,
        "rf",
        ["--resume", "--chunk", "20"],
        "cannot resume into rf.zarr: the store was written in chunks of 25, not 20; resume with --chunk 25",
    ),
    ("not ours", "rf", ["--resume"], "rf.zarr exists and is not a store of distances; choose another name"),
]


@pytest.mark.parametrize("change, metric, options, message", STORE_REFUSED)
def test_a_store_is_never_overwritten_or_mixed(tmp_path, scheduler, finished_store, change, metric, options, message):
    store = tmp_path / "rf.zarr"
    shutil.copytree(finished_store, store)
    if change == "partial":
        zarr.open_group(store=str(store), mode="r+").update_attributes({"complete": False})
    elif change == "not ours":
        zarr.open_group(store=str(store), mode="r+").update_attributes({"tool": "someone else"})
    before = read_store(store)
    if "--chunk" not in options:
        options = [*options, "--chunk", "25"]
    proc = tesselmark(metric, SYN, *options, "-o", "rf.zarr", "--scheduler", scheduler, cwd=tmp_path)
    assert_error(proc, 2, re.escape(message))
    after = read_store(store)
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[2], before[2])
    assert after[1] == before[1]
    assert os.listdir(tmp_path) == ["rf.zarr"]


# ---- nearest trees and summaries ------------------------------------------------


def full_matrix(metric, trees, against=None, normalize=False):
    return trees.rf(against, normalize=True) if normalize else getattr(trees, metric)(against)


def expected_nearest(matrix, k, square):
    """The k nearest of each row by (distance, index)."""
    m = matrix.astype(np.float64)
    if square:
        np.fill_diagonal(m, np.inf)
    index = np.argsort(m, axis=1, kind="stable")[:, :k]
    return index, np.take_along_axis(matrix, index, axis=1)


def assert_distances(got, want, metric, normalize=False):
    if metric == "rf" and not normalize:
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, **CLOSE)


@pytest.mark.parametrize(
    "metric, k, against, out, cluster",
    [
        ("rf", 3, False, "n.tsv", False),
        ("kf", 2, True, "n.npz", False),
        ("wrf", 1, False, "n.csv", True),
        ("rf", 4, True, "n.npz", True),
    ],
)
def test_nearest_files_against_the_full_matrix(tmp_path, scheduler, metric, k, against, out, cluster):
    files = [CHAINS / "walk_a.nwk", CHAINS / "walk_b.nwk"] if metric == "rf" else [MB]
    other = [CHAINS / "independent.nwk"] if metric == "rf" else [MB]
    args = ["nearest", *files, "--metric", metric, "-k", k, "--burnin", "0.5", "-o", out, "--chunk", "64"]
    if against:
        args += ["--against", *other]
    if cluster:
        args += ["--scheduler", scheduler]
    proc = tesselmark(*args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""
    trees = tesselkit.read(*files, burnin=0.5)
    neighbours = tesselkit.read(*other) if against else trees
    matrix = full_matrix(metric, trees, neighbours if against else None)
    want_index, want_dist = expected_nearest(matrix, k, not against)
    if out.endswith(".npz"):
        with np.load(tmp_path / out) as z:
            np.testing.assert_array_equal(z["indices"], want_index)
            assert_distances(z["distances"], want_dist, metric)
            assert list(z["names"]) == trees.names and list(z["neighbour_names"]) == neighbours.names
    else:
        with open(tmp_path / out, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f, delimiter="\t" if out.endswith(".tsv") else ","))
        assert rows[0] == ["tree", "rank", "neighbour", "distance"]
        body = rows[1:]
        assert [(r[0], int(r[1]), r[2]) for r in body] == [
            (trees.names[i], rank + 1, neighbours.names[j])
            for i in range(len(trees))
            for rank, j in enumerate(want_index[i])
        ]
        assert_distances(np.array([float(r[3]) for r in body]).reshape(-1, k), want_dist, metric)
    assert os.listdir(tmp_path) == [out]


def test_nearest_table_on_stdout(tmp_path):
    proc = tesselmark("nearest", CHAINS / "walk_a.nwk", "-k", "2", "--thin", "30", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    trees = tesselkit.read(CHAINS / "walk_a.nwk", thin=30)
    index, dist = expected_nearest(trees.rf(), 2, True)
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["tree", "1st", "RF", "2nd", "RF"]
    assert [line.split() for line in lines[1:]] == [
        [name, trees.names[a], str(da), trees.names[b], str(db)]
        for name, (a, b), (da, db) in zip(trees.names, index, dist)
    ]


def upper(matrix):
    return matrix[np.triu_indices(len(matrix), 1)]


@pytest.mark.parametrize(
    "metric, options, cluster",
    [
        ("rf", [], False),
        ("rf", ["--bins", "7"], True),
        ("kf", ["--bins", "5"], False),
        ("wrf", ["--bins", "6"], True),
        ("kf", ["--range", "0.1", "0.3", "--bins", "4"], False),
        ("rf", ["--normalize", "--bins", "8"], False),
    ],
)
def test_summary_npz_against_the_full_matrix(tmp_path, scheduler, metric, options, cluster):
    args = ["summary", MB, "--metric", metric, *options, "-o", "s.npz", "--chunk", "16"]
    proc = tesselmark(*args, *(["--scheduler", scheduler] if cluster else []), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    trees = tesselkit.read(MB)
    normalize = "--normalize" in options
    matrix = full_matrix(metric, trees, normalize=normalize)
    pairs = upper(matrix)
    with np.load(tmp_path / "s.npz") as z:
        assert list(z["names"]) == trees.names
        np.testing.assert_allclose(z["mean"], matrix.sum(axis=1) / (len(trees) - 1), rtol=1e-13)
        counts, edges = z["counts"], z["edges"]
    if metric == "rf" and not options:
        np.testing.assert_array_equal(counts, np.bincount(pairs))  # one count per value
        np.testing.assert_array_equal(edges, np.arange(len(counts) + 1))
        return
    if "--range" in options:
        want, want_edges = np.histogram(pairs, bins=4, range=(0.1, 0.3))
        np.testing.assert_array_equal(edges, want_edges)
        np.testing.assert_array_equal(counts, want)
        return
    bins = int(options[options.index("--bins") + 1])
    if metric == "rf" and not normalize:
        want, want_edges = np.histogram(pairs, bins=bins)
        np.testing.assert_array_equal(edges, want_edges)
        np.testing.assert_array_equal(counts, want)
        return
    # Bins fixed before counting: at most `bins`, spanning the distances
    # found, each counting what numpy counts between its edges.
    assert len(counts) <= bins and counts.sum() == len(pairs)
    assert counts[0] > 0 and counts[-1] > 0
    assert edges[0] <= pairs.min() and pairs.max() <= edges[-1]
    np.testing.assert_array_equal(np.histogram(pairs, bins=edges)[0], counts)


def test_summary_table_against_a_reference_set(tmp_path):
    files = [CHAINS / "walk_a.nwk", CHAINS / "other_walk.nwk"]
    args = ["summary", *files, "--thin", "10", "--against", CHAINS / "independent.nwk", "-o", "s.tsv"]
    proc = tesselmark(*args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    trees = tesselkit.read(*files, thin=10)
    means = trees.rf(tesselkit.read(CHAINS / "independent.nwk")).mean(axis=1)
    with open(tmp_path / "s.tsv", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    assert rows[0] == ["tree", "file", "mean_distance"]
    assert [(r[0], r[1]) for r in rows[1:]] == [
        (name, ["walk_a.nwk", "other_walk.nwk"][f]) for name, f in zip(trees.names, trees.files)
    ]
    np.testing.assert_allclose([float(r[2]) for r in rows[1:]], means, rtol=1e-13)


def test_summary_on_stdout(tmp_path):
    proc = tesselmark("summary", CHAINS / "walk_a.nwk", "--burnin", "100", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    trees = tesselkit.read(CHAINS / "walk_a.nwk", burnin=100)
    matrix = trees.rf()
    n = len(trees)
    means = matrix.sum(axis=1) / (n - 1)
    lines = proc.stdout.splitlines()
    assert lines[0] == f"RF: {n} trees on 12 taxa, {n * (n - 1) // 2:,} pairs"
    low, high = np.argmin(means), np.argmax(means)
    mean, least, least_name, most, most_name = re.fullmatch(
        r"  mean distance to the other trees: mean (\S+), min (\S+) \((\S+)\), max (\S+) \((\S+)\)", lines[1]
    ).groups()
    assert [float(mean), float(least), float(most)] == pytest.approx([means.mean(), means[low], means[high]], rel=5e-4)
    assert (least_name, most_name) == (trees.names[low], trees.names[high])
    assert lines[2] == "  distances of all pairs:"
    # Few distinct values: one row each, with its count.
    values, counts = np.unique(upper(matrix), return_counts=True)
    assert len(values) <= 12
    assert [line.split()[:2] for line in lines[3:]] == [[str(v), f"{c:,}"] for v, c in zip(values, counts)]


# ---- usage ----------------------------------------------------------------------------


USAGE = [
    # (arguments after the file, message)
    (
        ["rf", "-o", "m.zarr", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
        r"argument --scheduler: not allowed with argument --workers .*",
    ),
    (
        ["rf", "-o", "m.csv", "--workers", "2"],
        re.escape("--workers is for a matrix written to a .zarr store (-o OUT.zarr)"),
    ),
    (["kf", "--resume"], re.escape("--resume is for a matrix written to a .zarr store (-o OUT.zarr)")),
    (["rf", "-o", "missing/m.zarr"], re.escape("cannot write missing/m.zarr: the folder missing does not exist")),
    (
        ["rf", "-o", "m.zarr", "--scheduler", "tcp://127.0.0.1:1"],
        re.escape("cannot reach the scheduler at tcp://127.0.0.1:1: Connection refused"),
    ),
    (["nearest", "-k", "50"], re.escape("-k 50 asks for more than the 49 other trees")),
    (["nearest", "--metric", "kf", "--normalize"], r"--normalize applies to RF, .* only"),
    (["nearest", "-o", "n.phy"], re.escape("n.phy: the suffix chooses the table format; ") + ".*"),
    (["summary", "--range", "3", "1"], re.escape("--range 3 1: LOW must be below HIGH")),
    (["summary", "--bins", "0"], r"argument --bins: '0' is not a whole number of at least 1 .*"),
]


@pytest.mark.parametrize("args, message", USAGE, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_usage_errors(tmp_path, args, message):
    shutil.copy(MB, tmp_path / "run1.t")
    proc = tesselmark(args[0], "run1.t", *args[1:], cwd=tmp_path)
    assert_error(proc, 2, message)
    assert os.listdir(tmp_path) == ["run1.t"]


def test_without_the_dask_extra(tmp_path):
    # A dask package that cannot be imported, first on the path.
    shadow = tmp_path / "shadow" / "dask"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('No module named dask')\n")
    env = dict(child_env())
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "shadow"), env["PYTHONPATH"]])
    work = tmp_path / "work"
    work.mkdir()

    def run(*args):
        return subprocess.run(
            [*command(), *map(str, args)], cwd=work, env=env, capture_output=True, text=True, timeout=120
        )

    extra = "pip install 'tesselmark\\[dask\\]'"
    assert_error(run("rf", MB, "-o", "rf.zarr"), 2, f"writing \\.zarr needs the dask extra: {extra}")
    assert_error(run("nearest", MB, "--workers", "2"), 2, f"running on a Dask cluster needs the dask extra: {extra}")
    assert os.listdir(work) == []
    # In this process they need none of it.
    assert run("summary", MB, "-o", "s.tsv").returncode == 0
