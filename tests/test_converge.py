"""Convergence figures on chains whose mixing is known (tests/data/chains):
independent trees, a slow walk, two halves of one walk and an unrelated
walk; and the exact quantities checked against the full RF matrix."""

from pathlib import Path

import numpy as np
import pytest

import tesselkit
from tesselkit import converge as cv

CHAINS = Path(__file__).parent / "data" / "chains"
MB = Path(__file__).parent / "data" / "mb_sceloporus.run1.first50.t"


def chain(*names, **kwargs):
    return tesselkit.read(*(CHAINS / f"{name}.nwk" for name in names), **kwargs)


def test_ess_of_independent_trees_is_their_number():
    curve = cv.lag_curve(chain("independent"))
    assert curve.lag == 1 and not curve.bound
    assert curve.ess == pytest.approx(200)


def test_ess_of_a_slow_walk_is_far_below_its_length():
    trees = chain("slow_walk")
    curve = cv.lag_curve(trees)
    assert curve.ess < len(trees) / 20
    assert curve.lag > 20
    # The mixing walks sit in between.
    for name in ("walk_a", "walk_b", "other_walk"):
        ess = cv.lag_curve(chain(name)).ess
        assert curve.ess * 3 < ess < 300 / 2, name


def test_asdsf_small_for_one_walk_large_for_two():
    same = cv.converge(chain("walk_a", "walk_b"))
    apart = cv.converge(chain("walk_a", "other_walk"))
    assert same.asdsf < 0.1
    assert apart.asdsf > 0.3
    assert same.splits_compared > 0 and apart.splits_compared > same.splits_compared
    # Runs apart: the trees of two runs are further from each other than
    # from their own run's; for one walk hardly so.
    within = np.diag(apart.between).mean()
    assert apart.mean_between > 1.5 * within
    assert same.mean_between < 1.2 * np.diag(same.between).mean()


def test_identical_runs_have_zero_asdsf_over_their_nontrivial_splits():
    report = cv.converge(chain("walk_a", "walk_a"))
    assert report.asdsf == 0.0 and report.max_sdsf == 0.0
    # Leaf splits are in every tree and would only dilute the average.
    presence, bits = chain("walk_a").splits()
    sides = np.unpackbits(bits, axis=1, bitorder="little")[:, :12].sum(axis=1)
    frequent = (presence.mean(axis=0) >= 0.1) & (sides >= 2) & (sides <= 10)
    assert report.splits_compared == frequent.sum()


@pytest.mark.parametrize(
    "files, options",
    [
        ([CHAINS / "walk_a.nwk", CHAINS / "other_walk.nwk", CHAINS / "slow_walk.nwk"], {}),
        ([MB, MB], {"burnin": 5}),
        ([MB], {"rooted": True}),
    ],
)
def test_mean_distances_from_split_counts_equal_the_matrix(files, options):
    trees = tesselkit.read(*files, **options)
    report = cv.converge(trees)
    rf = trees.rf().astype(np.float64)
    runs = [np.flatnonzero(trees.files == r) for r in range(len(files))]
    for a, rows in enumerate(runs):
        for b, cols in enumerate(runs):
            block = rf[np.ix_(rows, cols)]
            expected = block.sum() / (len(rows) * (len(rows) - 1)) if a == b else block.mean()
            assert report.between[a, b] == pytest.approx(expected, rel=1e-12)
    assert report.runs[0].mean_within == report.between[0, 0]


def _diagonal_means(rf: np.ndarray, lags: np.ndarray) -> np.ndarray:
    squared = rf.astype(np.float64) ** 2
    return np.array([np.diagonal(squared, k).mean() for k in lags])


def test_lag_curve_is_the_mean_of_each_diagonal(monkeypatch):
    # Small tiles and a small first band: many tiles, several widenings.
    monkeypatch.setattr(cv, "_TILE_CELLS", 3000)
    monkeypatch.setattr(cv, "_FIRST_LAGS", 7)
    trees = chain("slow_walk")
    curve = cv.lag_curve(trees)
    assert len(curve.lags) > 7 * 4  # it did widen
    assert np.array_equal(curve.lags, np.arange(1, len(curve.lags) + 1))
    np.testing.assert_allclose(curve.mean_squared, _diagonal_means(trees.rf(), curve.lags), rtol=1e-12)


def test_spread_tiles_sample_the_band_evenly(monkeypatch):
    trees = chain("slow_walk")
    exact = cv.lag_curve(trees)
    # Half the cells of a full band: short tiles spread over the run. The
    # walk drifts, so a sample from one end of it would be far off.
    monkeypatch.setattr(cv, "_BAND_CELLS", 30000)
    spread = cv.lag_curve(trees)
    assert len(spread.lags) == len(exact.lags)
    np.testing.assert_allclose(spread.mean_squared, exact.mean_squared, rtol=0.2)
    assert spread.ess == pytest.approx(exact.ess, rel=0.2)


def test_report_as_json_values():
    report = cv.converge(chain("walk_a", "walk_b"), ["a", "b"]).to_dict()
    assert [run["trees"] for run in report["runs"]] == [300, 300]
    assert report["between_runs"]["mean_rf_by_pair"][0][1] == report["between_runs"]["mean_rf"]
    single = cv.converge(chain("walk_a")).to_dict()
    assert single["between_runs"]["asdsf"] is None and single["between_runs"]["mean_rf"] is None
