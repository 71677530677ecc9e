"""The `tesselmark` command as a user runs it, in a child process: exit
statuses, the one-line messages, and the files it writes read back with
numpy, csv, a PHYLIP reader and PIL. Every failure leaves the output
folder as it was."""

import csv
import gzip
import json
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import numpy as np
import pytest

import tesselkit

DATA = Path(__file__).parent / "data"
MB = DATA / "mb_sceloporus.run1.first50.t"  # 50 trees on 123 taxa, NEXUS
CHAINS = DATA / "chains"  # topologies on 12 taxa
CHAIN_FILES = sorted(CHAINS.glob("*.nwk"))


def command() -> list[str]:
    """The installed console script, or the module where none is."""
    script = Path(sys.executable).with_name("tesselmark")
    return [str(script)] if script.exists() else [sys.executable, "-m", "tesselkit"]


def child_env() -> dict:
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def tesselmark(*args, cwd, timeout=180, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [*command(), *map(str, args)],
        cwd=cwd,
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def assert_error(proc, status: int, message: str) -> None:
    """One line on stderr, `tesselmark: error: ` and then `message` (a
    regular expression matched against the whole rest)."""
    assert "Traceback" not in proc.stderr, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("tesselmark: error: "), lines[0]
    assert re.fullmatch(message, lines[0][len("tesselmark: error: ") :]), lines[0]
    assert proc.returncode == status, proc.stderr


def distinct_colours(pixels: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct RGB colours of an (n, 3) uint8 array, as (m, 3) floats,
    and how many pixels have each."""
    packed = (pixels[:, 0].astype(np.uint32) << 16) | (pixels[:, 1].astype(np.uint32) << 8) | pixels[:, 2]
    packed, counts = np.unique(packed, return_counts=True)
    return np.stack([(packed >> 16) & 255, (packed >> 8) & 255, packed & 255], axis=1) / 255.0, counts


def read_delimited(path: Path, delimiter: str):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter=delimiter))
    assert rows[0][0] == ""
    values = np.array([[float(x) for x in row[1:]] for row in rows[1:]])
    return [row[0] for row in rows[1:]], rows[0][1:], values


def read_phylip(path: Path):
    lines = path.read_text(encoding="utf-8").splitlines()
    n = int(lines[0])
    rows = [line.split() for line in lines[1:]]
    assert len(rows) == n and all(len(row) == n + 1 for row in rows)
    names = [row[0] for row in rows]
    return names, names, np.array([[float(x) for x in row[1:]] for row in rows])


def read_npz(path: Path):
    assert zipfile.ZipFile(path).testzip() is None  # every member's checksum
    with np.load(path) as z:
        columns = list(z["against_names"]) if "against_names" in z else list(z["names"])
        return list(z["names"]), columns, z["matrix"]


def read_npy(path: Path):
    # The matrix alone, readable in place.
    matrix = np.load(path, mmap_mode="r")
    assert isinstance(matrix, np.memmap)
    return None, None, np.array(matrix)


READERS = {
    ".csv": lambda p: read_delimited(p, ","),
    ".tsv": lambda p: read_delimited(p, "\t"),
    ".phy": read_phylip,
    ".npz": read_npz,
    ".npy": read_npy,
}


# ---- matrices ----------------------------------------------------------------


@pytest.mark.parametrize(
    "metric, suffix, options",
    [
        ("rf", ".csv", []),
        ("rf", ".npz", []),
        ("rf", ".npy", []),
        ("rf", ".tsv", ["--normalize"]),
        ("kf", ".tsv", []),
        ("kf", ".npz", []),
        ("wrf", ".npy", ["--thin", "2"]),
        ("wrf", ".phy", []),
        ("wrf", ".csv", ["--thin", "3"]),
    ],
)
def test_matrix_files_read_back_exactly(tmp_path, metric, suffix, options):
    out = tmp_path / f"m{suffix}"
    proc = tesselmark(metric, MB, "--burnin", "10", *options, "-o", out.name, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""  # not a terminal: no bars
    thin = int(options[1]) if options[:1] == ["--thin"] else 1
    trees = tesselkit.read(MB, burnin=10, thin=thin)
    expected = getattr(trees, metric)(**({"normalize": True} if "--normalize" in options else {}))
    rows, columns, values = READERS[suffix](out)
    if suffix != ".npy":
        assert rows == trees.names == columns
    if suffix in (".npz", ".npy"):
        assert values.dtype == expected.dtype
    if suffix == ".npz":
        with np.load(out) as z:
            # RF is read without branch lengths.
            assert json.loads(str(z["provenance"][0])) == trees.provenance | {"lengths": metric != "rf"}
    # Floats are written in their shortest exact form: they read back bit
    # for bit.
    np.testing.assert_array_equal(values, expected)
    assert sorted(os.listdir(tmp_path)) == [out.name]


def test_against_gives_the_rectangle_and_names_both_sides(tmp_path):
    files = [CHAINS / "walk_a.nwk", CHAINS / "walk_b.nwk"]
    out = tmp_path / "r.csv"
    proc = tesselmark("rf", *files, "--burnin", "0.5", "--against", CHAINS / "independent.nwk", "-o", out, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows, columns, values = read_delimited(out, ",")
    a = tesselkit.read(*files, burnin=0.5)
    b = tesselkit.read(CHAINS / "independent.nwk")  # --against is read whole
    assert rows == a.names and rows[0] == "walk_a:151"
    assert columns == b.names
    np.testing.assert_array_equal(values, a.rf(b))


def test_summary_without_output(tmp_path):
    files = [CHAINS / "walk_a.nwk", CHAINS / "other_walk.nwk"]
    proc = tesselmark("rf", *files, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    m = tesselkit.read(*files).rf().astype(float)
    n = len(m)
    upper = m[np.triu_indices(n, 1)]
    half = n // 2
    within = (m[:half, :half].sum() + m[half:, half:].sum()) / (2 * half * (half - 1))
    between = m[:half, half:].mean()
    lines = proc.stdout.splitlines()
    assert lines[0] == f"RF: {n} trees on 12 taxa, {n * (n - 1) // 2:,} pairs"
    numbers = [float(x) for x in re.findall(r"[-\d.]+(?=\s|$)", " ".join(lines[1:4]))]
    assert numbers == pytest.approx([upper.mean(), upper.min(), upper.max(), within, between], rel=5e-4)
    assert lines[4] == "  files: walk_a.nwk (300), other_walk.nwk (300)"
    assert os.listdir(tmp_path) == []


# ---- standard input -------------------------------------------------------------


@pytest.mark.parametrize(
    "source, feed, options",
    [
        ("newick", "pipe", []),
        ("nexus", "pipe", ["--burnin", "10"]),
        # A fraction counts the trees first: the pipe is kept in a file.
        ("nexus-gzip", "pipe", ["--burnin", "0.2"]),
        ("nexus-gzip", "file", ["--thin", "3"]),
    ],
)
def test_trees_from_standard_input(tmp_path, source, feed, options):
    path = CHAINS / "walk_a.nwk" if source == "newick" else MB
    data = path.read_bytes()
    if source.endswith("gzip"):
        data = gzip.compress(data)
    run = [*command(), "rf", "-", *options, "-o", "rf.csv"]
    if feed == "file":  # `tesselmark rf - < run1.t.gz`
        (tmp_path / "in").write_bytes(data)
        with open(tmp_path / "in", "rb") as stdin:
            proc = subprocess.run(run, cwd=tmp_path, env=child_env(), stdin=stdin, capture_output=True, timeout=180)
        (tmp_path / "in").unlink()
    else:  # `zcat run1.t.gz | tesselmark rf -`
        proc = subprocess.run(run, cwd=tmp_path, env=child_env(), input=data, capture_output=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    burnin = {"10": 10, "0.2": 0.2}.get(options[1], 0) if options[:1] == ["--burnin"] else 0
    thin = int(options[1]) if options[:1] == ["--thin"] else 1
    trees = tesselkit.read(path, burnin=burnin, thin=thin)
    rows, columns, values = read_delimited(tmp_path / "rf.csv", ",")
    own = [name.rsplit(":", 1)[1] if source == "newick" else name for name in trees.names]
    assert rows == columns == [f"stdin:{name}" for name in own]
    np.testing.assert_array_equal(values, trees.rf())
    assert os.listdir(tmp_path) == ["rf.csv"]


def test_a_bad_tree_on_standard_input_is_named_there(tmp_path):
    proc = subprocess.run(
        [*command(), "rf", "-"], cwd=tmp_path, env=child_env(), input="((A,B),(C,D));\n((A,B),(C,D);\n",
        capture_output=True, text=True, timeout=180,
    )
    assert_error(proc, 1, re.escape("stdin:2: tree 'stdin:2': a '(' is never closed"))


# ---- pictures -------------------------------------------------------------------


def test_plot_png_is_a_real_picture(tmp_path):
    from PIL import Image

    out = tmp_path / "space.png"
    runs = [CHAINS / "walk_a.nwk", CHAINS / "walk_b.nwk", CHAINS / "other_walk.nwk"]
    proc = tesselmark("plot", *runs, "--burnin", "0.1", "-o", out, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    with Image.open(out) as image:
        assert image.format == "PNG"
        assert image.size[0] > 1500 and 1.8 < image.size[0] / image.size[1] < 3
        pixels = np.asarray(image.convert("RGB")).reshape(-1, 3)
    colours, counts = distinct_colours(pixels)
    assert len(colours) > 50  # three runs in shades, text, grid
    assert (pixels != 255).any(axis=1).mean() > 0.02  # not blank
    # One hue per run: the saturated pixels fall into three hue groups.
    from matplotlib.colors import rgb_to_hsv

    hsv = rgb_to_hsv(colours)
    saturated = hsv[:, 1] > 0.4
    groups = np.histogram(hsv[saturated, 0] * 360, bins=36, range=(0, 360), weights=counts[saturated])[0]
    assert (groups > 200).sum() >= 3, groups
    assert sorted(os.listdir(tmp_path)) == ["space.png"]


@pytest.mark.parametrize("suffix, magic", [(".svg", b"<?xml"), (".pdf", b"%PDF")])
def test_plot_vector_formats_with_reference_and_kf(tmp_path, suffix, magic):
    out = tmp_path / f"space{suffix}"
    proc = tesselmark("plot", MB, "--metric", "kf", "--reference", MB, "-o", out, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes().startswith(magic)


def test_plot_thins_past_max_trees_and_says_so(tmp_path):
    out = tmp_path / "space.png"
    proc = tesselmark("plot", CHAINS / "walk_a.nwk", "--max-trees", "100", "-o", out, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "tesselmark: note: 300 trees; the map shows every 3rd of each run (100; see --max-trees)\n"
    assert out.exists()


# ---- convergence ------------------------------------------------------------------


def test_converge_table_report_and_figure(tmp_path):
    from PIL import Image

    runs = ["walk_a.nwk", "walk_b.nwk"]
    for name in runs:
        shutil.copy(CHAINS / name, tmp_path / name)
    proc = tesselmark("converge", *runs, "--burnin", "0.1", "-o", "report.json", "--plot", "c.png", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    report = json.loads((tmp_path / "report.json").read_text())
    assert [run["file"] for run in report["runs"]] == runs
    assert [run["trees"] for run in report["runs"]] == [270, 270]
    assert report["burnin"] == 0.1 and report["taxa"] == 12
    assert report["provenance"] == tesselkit.read(*(tmp_path / r for r in runs), burnin=0.1, lengths=False).provenance | {
        "files": [dict(f, path=r) for f, r in zip(report["provenance"]["files"], runs)]
    }
    between = report["between_runs"]
    assert 0 < between["asdsf"] < 0.1
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["run", "trees", "approx.", "ESS", "lag", "mean", "RF", "within"]
    for line, run in zip(lines[1:3], report["runs"]):
        bound = run["ess_is_upper_bound"]
        expected = (
            f"{run['file']} 270 {'< ' if bound else ''}{run['ess']:,.0f} "
            f"{'>=' if bound else ''}{run['autocorrelation_lag']} {run['mean_rf_within']:.4g}"
        )
        assert line.split() == expected.split()
    assert f"ASDSF: {between['asdsf']:.4f} over {between['splits_compared']} splits" in proc.stdout
    with Image.open(tmp_path / "c.png") as image:
        assert len(distinct_colours(np.asarray(image.convert("RGB")).reshape(-1, 3))[0]) > 20
    assert sorted(os.listdir(tmp_path)) == ["c.png", "report.json", *runs]


def test_runs_named_alike_are_told_apart_by_their_folders(tmp_path):
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        shutil.copy(CHAINS / "walk_a.nwk", tmp_path / folder / "run1.nwk")
    proc = tesselmark("converge", "a/run1.nwk", "b/run1.nwk", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert [line.split()[0] for line in proc.stdout.splitlines()[1:3]] == ["a/run1.nwk", "b/run1.nwk"]
    proc = tesselmark("rf", "a/run1.nwk", "b/run1.nwk", "-o", "rf.csv", cwd=tmp_path)
    rows = read_delimited(tmp_path / "rf.csv", ",")[0]
    assert (rows[0], rows[-1]) == ("a/run1:1", "b/run1:300")


# ---- help -------------------------------------------------------------------------


@pytest.mark.parametrize("sub", ["matrix", "rf", "kf", "wrf", "nearest", "summary", "plot", "converge"])
def test_every_command_has_help_with_an_example(tmp_path, sub):
    proc = tesselmark(sub, "--help", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == ""
    examples = proc.stdout.split("examples:\n", 1)[1]
    assert re.search(rf"^  tesselmark {sub} \S+", examples, re.M)


def test_module_and_script_are_the_same_command(tmp_path):
    via_module = subprocess.run(
        [sys.executable, "-m", "tesselkit", "--version"], capture_output=True, text=True, env=child_env(), cwd=tmp_path
    )
    assert via_module.returncode == 0
    assert via_module.stdout == f"tesselmark {tesselkit.__version__}\n"
    assert tesselmark("--version", cwd=tmp_path).stdout == via_module.stdout


# ---- bad input and bad usage -----------------------------------------------------


@pytest.fixture
def run1(tmp_path):
    """run1.t: the first 20 trees of a chain, in the folder the command runs in."""
    lines = (CHAINS / "independent.nwk").read_text().splitlines()[:20]
    (tmp_path / "run1.t").write_text("\n".join(lines) + "\n")
    return tmp_path


BAD = [
    # (arguments, status, message)
    (["rf", "run1.t", "--burnin", "25"], 1, re.escape("burnin 25 leaves 0 of 20 trees in run1.t")),
    (
        ["converge", "run1.t", "--burnin", "0.95"],
        1,
        re.escape("burnin 0.95 leaves 1 of 20 trees in run1.t; at least 2 are needed"),
    ),
    (["rf", "run1.t", "--thin", "25"], 1, re.escape("thin 25 leaves 1 of 20 trees in run1.t; at least 2 are needed")),
    (["rf", "nope.t"], 2, re.escape("cannot read nope.t: No such file or directory")),
    (["rf", "run1.t", "."], 2, re.escape("cannot read .: it is a folder")),
    (["rf", "bad.nwk"], 1, r"bad\.nwk:.*"),
    (["rf", "run1.t", "taxa.nwk"], 1, r".*(taxa|leaf set).*"),
    (
        ["rf", "run1.t", "--against", "taxa.nwk"],
        1,
        re.escape("the --against trees have other taxa than FILE's (only in FILE: 't1', 't10', 't11' and 9 more; ")
        + re.escape("only in --against: 'A', 'B', 'C' and 2 more)"),
    ),
    (["rf", "run1.t", "-o", "missing/rf.csv"], 2, re.escape("cannot write missing/rf.csv: the folder missing does not exist")),
    (
        ["rf", "run1.t", "-o", "rf.xlsx"],
        2,
        re.escape("rf.xlsx: the suffix chooses the matrix format; ")
        + re.escape("'.xlsx' is not one of .csv, .tsv, .phy, .npz, .npy or .zarr"),
    ),
    (["plot", "run1.t", "-o", "space.jpg"], 2, r"space\.jpg: the suffix chooses the picture format; .*"),
    (["rf", "run1.t", "--against", "run1.t", "-o", "r.phy"], 2, "a PHYLIP distance matrix is square.*"),
    (["rf", "run1.t", "--burnin", "1.5"], 2, r"argument --burnin: '1\.5' is neither .*\(see 'tesselmark rf --help'\)"),
    *(
        (
            ["rf", "run1.t", "--burnin", value],
            2,
            re.escape(f"argument --burnin: '{value}' is neither a count of trees (250) nor a fraction below 1 ")
            + re.escape("(0.25, 25%) (see 'tesselmark rf --help')"),
        )
        for value in ("abc", "-1", "nan", "150%", "")
    ),
    (
        ["nearest", "run1.t", "-k", "two"],
        2,
        re.escape("argument -k: 'two' is not a whole number of at least 1 (see 'tesselmark nearest --help')"),
    ),
    (
        ["rf", "run1.t", "--thin", "0"],
        2,
        re.escape("argument --thin: '0' is not a whole number of at least 1 (see 'tesselmark rf --help')"),
    ),
    (["rf", "-", "-"], 2, re.escape("standard input (-) can be read only once; give it once")),
    (["rf", "-", "--against", "-"], 2, re.escape("standard input (-) can be read only once; give it once")),
    (["rf", "run1.t", "--frobnicate"], 2, r"unrecognized arguments: --frobnicate.*"),
    (["kf", "run1.t", "--normalize"], 2, r"unrecognized arguments: --normalize.*"),
    (["plot", "run1.t"], 2, r"the following arguments are required: -o/--out.*"),
    (
        [],
        2,
        re.escape("choose a command: matrix, rf, kf, wrf, nearest, summary, plot or converge (see 'tesselmark --help')"),
    ),
]


@pytest.mark.parametrize("args, status, message", BAD, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_bad_input_one_line_status_and_no_file(run1, args, status, message):
    (run1 / "bad.nwk").write_text("((A,B),(C,D);\n")
    (run1 / "taxa.nwk").write_text("((A,B),(C,D),E);\n((A,C),(B,D),E);\n")
    before = sorted(os.listdir(run1))
    proc = tesselmark(*args, cwd=run1)
    assert_error(proc, status, message)
    assert sorted(os.listdir(run1)) == before


def test_destination_that_cannot_be_written(run1):
    if os.geteuid() == 0:
        target = "/sys/rf.csv"  # sysfs takes no new files, even from root
        reason = r"(Permission denied|Read-only file system)"
    else:
        locked = run1 / "locked"
        locked.mkdir()
        locked.chmod(0o555)
        target = "locked/rf.csv"
        reason = "Permission denied"
    proc = tesselmark("rf", "run1.t", "-o", target, cwd=run1)
    assert_error(proc, 2, re.escape(f"cannot write {target}: ") + reason)


def _limit_file_size():
    limit = 64 * 1024
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@pytest.mark.parametrize(
    "args, out",
    [
        (["rf", *CHAIN_FILES], "rf.csv"),
        (["rf", *CHAIN_FILES], "rf.npz"),
        (["plot", MB], "space.png"),
    ],
)
def test_file_size_limit_reached_while_writing(tmp_path, args, out):
    # The interpreter ignores SIGXFSZ, so the write fails with EFBIG.
    proc = tesselmark(*args, "-o", out, cwd=tmp_path, preexec_fn=_limit_file_size)
    assert_error(proc, 1, re.escape(f"cannot write {out}: File too large"))
    assert os.listdir(tmp_path) == []


def _in_small_tmpfs(mount: Path, options: str, args) -> subprocess.CompletedProcess:
    """Runs the command in a private mount namespace with a tmpfs at
    `mount`, then lists what the command left there on stdout."""
    script = 'mount -t tmpfs -o "$1" none "$0" || exit 99; shift; "$@"; s=$?; echo "LEFT:$(ls -A "$0")"; exit $s'
    return subprocess.run(
        ["unshare", "-rm", "sh", "-c", script, str(mount), options, *command(), *map(str, args)],
        cwd=mount.parent,
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=180,
    )


@pytest.mark.parametrize(
    "options, out, status, reason",
    [
        ("size=64k", "rf.csv", 1, "No space left on device"),
        ("size=64k", "rf.npz", 1, "No space left on device"),
        ("size=64k", "space.png", 1, "No space left on device"),
        ("ro", "rf.csv", 2, "Read-only file system"),
    ],
)
def test_full_or_read_only_file_system(tmp_path, options, out, status, reason):
    if shutil.which("unshare") is None:
        pytest.skip("no unshare(1)")
    mount = tmp_path / "mnt"
    mount.mkdir()
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no unprivileged mount namespaces here")
    args = ["plot", MB] if out.endswith(".png") else ["rf", *CHAIN_FILES]
    proc = _in_small_tmpfs(mount, options, [*args, "-o", mount / out])
    assert proc.returncode != 99, proc.stderr
    assert_error(proc, status, re.escape(f"cannot write {mount / out}: {reason}"))
    assert proc.stdout.splitlines()[-1] == "LEFT:"


# ---- interrupts --------------------------------------------------------------------


def _wait_for(proc, text: str, timeout: float = 120.0) -> str:
    """Reads the child's stderr until `text` appears in it."""
    seen = b""
    fd = proc.stderr.fileno()
    end = time.monotonic() + timeout
    while text.encode() not in seen:
        if time.monotonic() > end:
            raise AssertionError(f"no {text!r} on stderr: {seen[-500:]!r}")
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError(f"stderr closed before {text!r}: {seen[-500:]!r}")
            seen += chunk
    return seen.decode(errors="replace")


@pytest.mark.parametrize("stage", ["reading", "computing", "writing"])
def test_ctrl_c_exits_130_and_leaves_no_file(tmp_path, stage):
    # Fifteen runs of 12 taxa: 4,200 trees, a 50 MB CSV; each stage lasts
    # long enough to be caught in.
    proc = subprocess.Popen(
        [*command(), "rf", *(CHAIN_FILES * 3), "--progress", "-o", "rf.csv"],
        cwd=tmp_path,
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        _wait_for(proc, stage)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err[-2000:]
    text = err.decode()
    assert "Traceback" not in text
    assert text.rstrip().splitlines()[-1].endswith("tesselmark: error: interrupted")
    assert os.listdir(tmp_path) == []
