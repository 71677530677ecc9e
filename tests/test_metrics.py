"""Every metric of `tesselkit.METRICS` through every way of asking for it.

The table drives the module: a metric added to it is run, with no change
here, through the square, its condensed form, rectangles, `out=`, views,
two sets read apart, pruning, tiles, reductions and a Dask cluster. Each
way must give exactly the square's cells (a cell depends on its two trees
alone, whatever block, tile, view or set it is computed in). Whether the
square itself is right is each metric's own test, against its oracle.
"""

from __future__ import annotations

import dataclasses
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import reference as R
import tesselkit
import tesselkit.dask as tkd
from tesselkit import METRICS, TreeSet

NAMES = list(METRICS)


def texts_for(seed: int, n_trees: int = 23, n_leaves: int = 11) -> list[str]:
    """Resolved and multifurcating trees with lengths, some repeated."""
    rng = random.Random(seed)
    names, trees = R.tree_set(rng, n_leaves, n_trees, max_degree=3, lengths_missing=0.0)
    texts, _, _ = R.write_set(rng, trees, names, translate=False)
    return texts + texts[:3]


def read(texts, metric, **kwargs) -> TreeSet:
    return TreeSet.from_newick(texts, rooted=METRICS[metric].rooting == "rooted", **kwargs)


def options(metric) -> dict:
    """Every parameter set away from its default, where it has room."""
    out = {}
    for p in METRICS[metric].params:
        out[p.name] = p.low + (p.high - p.low) / 3 if p.high > p.low else p.default
    return out


def cases(metric):
    """(normalize, params) pairs the metric takes."""
    yield False, {}
    if METRICS[metric].params:
        yield False, options(metric)
    if METRICS[metric].normalizable:
        yield True, {}


def same(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


@pytest.fixture(scope="module")
def texts():
    return texts_for(5)


@pytest.mark.parametrize("metric", NAMES)
def test_every_form_of_a_metric_is_the_square(metric, texts):
    ts = read(texts, metric)
    n = len(ts)
    row = METRICS[metric]
    for normalize, params in cases(metric):
        kw = dict(metric=metric, normalize=normalize, **params)
        square = ts.distances(**kw)
        assert square.dtype == row.dtype(normalize)
        assert np.array_equal(square, square.T, equal_nan=True)
        assert not np.any(np.diag(square))
        # The last three trees repeat the first three.
        assert not np.any(np.diag(square[:3, n - 3 :]))
        same(square[n - 3 :, n - 3 :], square[:3, :3])
        iu = np.triu_indices(n, 1)
        same(ts.distances(condensed=True, **kw), square[iu])
        rows, cols = np.array([4, 0, 17, 4]), np.array([2, 9, 9, 25, 1])
        same(ts[rows].distances(ts[cols], **kw), square[np.ix_(rows, cols)])
        same(ts[::-3].distances(**kw), square[::-3, ::-3])
        # Into rows of a larger array, as into a tile of a stored matrix.
        big = np.zeros((n + 2, n), square.dtype)
        out = big[1 : n + 1]
        assert ts.distances(out=out, **kw) is out
        same(out, square)
        assert not big[0].any() and not big[-1].any()
        for dtype in (row.normalized_dtypes if normalize else row.dtypes)[1:]:
            same(ts.distances(dtype=dtype, **kw), square.astype(dtype))


@pytest.mark.parametrize("metric", NAMES)
def test_sets_read_apart_are_one_set(metric, texts):
    ts = read(texts, metric)
    a, b = read(texts[:11], metric), read(texts[11:], metric)
    for normalize, params in cases(metric):
        kw = dict(metric=metric, normalize=normalize, **params)
        same(a.distances(b, **kw), ts.distances(**kw)[:11, 11:])


@pytest.mark.parametrize("metric", NAMES)
def test_pruning_in_the_reader_and_in_the_set_agree(metric, texts):
    whole = read(texts, metric)
    kept = whole.leaf_names[1:-2]
    for normalize, params in cases(metric):
        kw = dict(metric=metric, normalize=normalize, **params)
        got = whole.distances(leaves=kept, **kw)
        want = read(texts, metric, leaves=kept).distances(**kw)
        if got.dtype.kind == "u":
            same(got, want)
        else:
            # The two prunings add up the lengths of merged edges in their
            # own orders, so a float may differ in its last bits.
            assert np.allclose(got, want, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("metric", NAMES)
def test_tiles_and_reductions_are_the_square(metric, texts):
    ts = read(texts, metric)
    n = len(ts)
    for normalize, params in cases(metric):
        kw = dict(metric=metric, normalize=normalize, **params)
        square = ts.distances(**kw)
        lazy = tkd.distance_array(ts, metric, chunks=7, normalize=normalize, params=params)
        same(lazy.compute(scheduler="sync"), square)
        index, dist = ts.nearest(3, metric, normalize=normalize, chunks=6, **params)
        masked = np.where(np.eye(n, dtype=bool), np.inf, square.astype(np.float64))
        order = np.lexsort((np.broadcast_to(np.arange(n), (n, n)), masked), axis=1)[:, :3]
        assert np.array_equal(index, order)
        assert np.array_equal(dist, np.take_along_axis(square, order, axis=1))
        mean = ts.mean_distance(metric, normalize=normalize, chunks=5, **params)
        assert np.allclose(mean, square.sum(axis=1, dtype=np.float64) / (n - 1), rtol=1e-12)


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("metric", NAMES)
def test_a_cluster_gives_the_square(metric, texts, cluster_client, tmp_path):
    ts = read(texts, metric)
    for normalize, params in cases(metric):
        kw = dict(metric=metric, normalize=normalize, **params)
        square = ts.distances(**kw)
        path = tmp_path / f"{metric}-{normalize}-{len(params)}.zarr"
        tkd.to_zarr(ts, path, metric, chunks=8, client=cluster_client, normalize=normalize, params=params)
        import zarr

        stored = zarr.open_group(store=str(path), mode="r")
        assert np.array_equal(stored["matrix"][...], square)
        assert stored.attrs["params"] == {**METRICS[metric].defaults(), **params}
        mean = tkd.mean_distance(ts, metric, chunks=8, client=cluster_client, normalize=normalize, params=params)
        same(mean, ts.mean_distance(metric, normalize=normalize, chunks=8, **params))


@pytest.fixture(scope="module")
def cluster_client():
    with tkd.cluster(workers=2) as client:
        yield client


@pytest.mark.parametrize("metric", NAMES)
def test_a_metric_refuses_what_it_cannot_do(metric, texts):
    row = METRICS[metric]
    ts = read(texts, metric)
    if not row.normalizable:
        with pytest.raises(ValueError, match=f"^{row.label} has no normalized form; normalize applies to "):
            ts.distances(metric=metric, normalize=True)
    with pytest.raises(ValueError, match=f"^{metric} has no parameter 'nope'"):
        ts.distances(metric=metric, nope=1)
    for p in row.params:
        for bad in (p.low - 1, p.high + 1, float("nan")):
            with pytest.raises(ValueError, match=f"^{p.name} must be between "):
                ts.distances(metric=metric, **{p.name: bad})
    if row.lengths:
        lean = read(texts, metric, lengths=False)
        with pytest.raises(ValueError, match=f"^{row.label} needs branch lengths"):
            lean.distances(metric=metric)
    if row.max_leaves is not None:
        star = "(" + ",".join(f"t{k}" for k in range(row.max_leaves + 1)) + ");"
        wide = read([star, star], metric)
        with pytest.raises(ValueError, match=f"^{row.label} compares trees of at most {row.max_leaves} taxa; "
                                             f"this tree set has {row.max_leaves + 1}$"):
            wide.distances(metric=metric)
    if row.rooting != "either":
        other = TreeSet.from_newick(texts, rooted=row.rooting != "rooted")
        with pytest.raises(ValueError, match=f"^{row.label} compares {row.rooting} trees; read the trees with "):
            other.distances(metric=metric)


def test_the_table_describes_each_metric():
    assert list(METRICS)[:3] == ["rf", "kf", "wrf"]
    for name, row in METRICS.items():
        assert row.name == name and row.label and row.description and row.unit
        assert row.rooting in ("either", "unrooted", "rooted")
        assert row.dtypes and all(t.kind in "uf" for t in row.dtypes)
        assert all(t.kind == "f" for t in row.normalized_dtypes)
        for p in row.params:
            assert p.low <= p.default <= p.high and p.option and p.help
    with pytest.raises(ValueError, match="^unknown metric 'nope'; the metrics are rf, kf"):
        TreeSet.from_newick(["((A,B),(C,D));"] * 2).distances(metric="nope")
    assert tesselkit.METRICS is METRICS


# ---- the command line -------------------------------------------------------------


def tesselmark(*args, cwd):
    script = Path(sys.executable).with_name("tesselmark")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "tesselkit"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([*command, *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def flags(metric, normalize, params) -> list[str]:
    """The command-line options of one case, with the parameters as the
    table spells them."""
    row = METRICS[metric]
    out = ["--rooted"] if row.rooting == "rooted" else []
    out += ["--normalize"] if normalize else []
    for p in row.params:
        if p.name in params:
            out += [f"--{p.option}", repr(params[p.name])]
    return out


@pytest.mark.parametrize("metric", NAMES)
def test_every_metric_on_the_command_line(metric, texts, tmp_path):
    (tmp_path / "trees.nwk").write_text("\n".join(texts) + "\n")
    ts = read(texts, metric)
    row = METRICS[metric]
    for normalize, params in cases(metric):
        square = ts.distances(metric=metric, normalize=normalize, **params)
        options = flags(metric, normalize, params)
        for out in ("m.npz", "m.csv"):
            proc = tesselmark("matrix", "trees.nwk", "--metric", metric, *options, "-o", out, cwd=tmp_path)
            assert proc.returncode == 0, proc.stderr
        with np.load(tmp_path / "m.npz") as z:
            same(z["matrix"], square)
        cells = [line.split(",")[1:] for line in (tmp_path / "m.csv").read_text().splitlines()[1:]]
        if square.dtype.kind == "u":  # counts are written as integers
            assert all(cell.isdigit() for line in cells for cell in line)
        assert np.array_equal(np.array(cells, dtype=np.float64), square.astype(np.float64))
    # The reductions, the map and the convergence report, by the metric.
    rooted = flags(metric, False, {})
    for command, extra in (
        ("nearest", ["-k", "2", "-o", "n.npz"]),
        ("summary", ["-o", "s.npz"]),
        ("plot", ["-o", "p.png"]),
        ("converge", ["-o", "c.json"]),
    ):
        proc = tesselmark(command, "trees.nwk", "--metric", metric, *rooted, *extra, cwd=tmp_path)
        assert proc.returncode == 0, (command, proc.stderr)
    index, dist = ts.nearest(2, metric)
    with np.load(tmp_path / "n.npz") as z:
        same(z["indices"], index)
        same(z["distances"], dist)
    report = json.loads((tmp_path / "c.json").read_text())
    assert report["metric"]["label"] == row.label and f"mean_{metric}_within" in report["runs"][0]


def test_a_row_with_parameters_brings_its_options(monkeypatch, capsys):
    # A metric that takes a parameter spelt --lambda on the command line,
    # beside those of the table: no change to the command line is needed.
    import importlib

    main = importlib.import_module("tesselkit.cli.main")
    measures = importlib.import_module("tesselkit.cli.measures")

    param = tesselkit.Param("lam", "lambda", 0.0, 1.0, 0.0, "weight of the branch lengths")
    fake = dataclasses.replace(METRICS["kf"], name="kc", label="KC", params=(param,))
    table = {**METRICS, "kc": fake}
    monkeypatch.setattr(measures, "METRICS", table)
    monkeypatch.setattr(main, "METRICS", table)
    asked = []
    monkeypatch.setattr(measures.Measure, "of", lambda *args: asked.append(args) or "measure")
    parser = main.build_parser()
    assert measures.measure_of(parser.parse_args(["matrix", "t.nwk", "--metric", "kc", "--lambda", "0.25"])) == "measure"
    assert asked == [("kc", False, {"lam": 0.25})]
    for argv, message in (
        (["matrix", "t.nwk", "--metric", "kf", "--lambda", "0.5"], "--lambda is an option of KC, not of KF"),
        (["nearest", "t.nwk", "--metric", "kc", "--lambda", "1.5"], "--lambda 1.5: KC takes 0 to 1"),
        (["summary", "t.nwk", "--metric", "kc", "--normalize"], "--normalize applies to RF only"),
    ):
        with pytest.raises(measures.UsageError) as caught:
            measures.measure_of(parser.parse_args(argv))
        assert caught.value.message == message
    with pytest.raises(SystemExit):
        parser.parse_args(["matrix", "--help"])
    assert "--lambda X" in capsys.readouterr().out
    # A metric of one kind of trees is refused for the other before reading.
    for rooting, rooted, message in (
        ("rooted", False, "KC compares rooted trees: add --rooted"),
        ("unrooted", True, "KC compares unrooted trees: leave out --rooted"),
    ):
        with pytest.raises(measures.UsageError) as caught:
            measures.check_rooting(tesselkit._metrics.Measure(dataclasses.replace(fake, rooting=rooting)), rooted)
        assert caught.value.message == message
