"""Classical MDS: the iterative path against a dense solution, and a
configuration recovered from its own distances."""

from pathlib import Path

import numpy as np
import pytest

import tesselkit
from tesselkit import mds

MB = Path(__file__).parent / "data" / "mb_sceloporus.run1.first50.t"


def dense_pcoa(d: np.ndarray, k: int):
    a = d.astype(np.float64) ** 2
    n = len(a)
    j = np.eye(n) - 1.0 / n
    b = -0.5 * j @ a @ j
    values, vectors = np.linalg.eigh(b)
    return values[::-1][:k], vectors[:, ::-1][:, :k], np.trace(b)


@pytest.mark.parametrize("dense_up_to", [10_000, 10], ids=["dense", "lanczos"])
def test_both_solvers_match_a_full_eigendecomposition(monkeypatch, dense_up_to):
    monkeypatch.setattr(mds, "_DENSE_UP_TO", dense_up_to)
    trees = tesselkit.read(Path(__file__).parent / "data" / "chains" / "walk_a.nwk")
    d = trees.rf()
    got = mds.pcoa(d, 3)
    values, vectors, total = dense_pcoa(d, 3)
    np.testing.assert_allclose(got.eigenvalues, values, rtol=1e-5)
    assert got.total == pytest.approx(total, rel=1e-9)
    np.testing.assert_allclose(got.shares, values / total, rtol=1e-5)
    for axis in range(3):
        v = vectors[:, axis] * np.sqrt(values[axis])
        v = v if v[np.argmax(np.abs(v))] > 0 else -v  # the sign convention
        np.testing.assert_allclose(got.points[:, axis], v, atol=1e-3 * np.abs(v).max())


def test_euclidean_configuration_is_recovered(monkeypatch):
    monkeypatch.setattr(mds, "_DENSE_UP_TO", 10)
    points = np.random.default_rng(4).normal(size=(400, 2)) * [5.0, 1.0]
    d = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2))
    got = mds.pcoa(d, 2)
    back = np.sqrt(((got.points[:, None, :] - got.points[None, :, :]) ** 2).sum(axis=2))
    np.testing.assert_allclose(back, d, atol=1e-4 * d.max())
    assert got.shares.sum() == pytest.approx(1.0, rel=1e-6)
    assert got.shares[0] > 0.9


def test_same_input_same_picture():
    d = tesselkit.read(MB).kf()
    first, second = mds.pcoa(d), mds.pcoa(d)
    assert np.array_equal(first.points, second.points)


def test_refuses_what_is_not_a_square():
    with pytest.raises(ValueError, match=r"pcoa needs a square matrix, not one of shape \(3, 4\)"):
        mds.pcoa(np.zeros((3, 4)))


@pytest.mark.parametrize("n", [5, 400], ids=["dense", "lanczos"])
def test_a_matrix_of_zeros_is_one_point(n):
    # Trees all alike, or KF of trees without lengths: nothing to scale.
    coords = mds.pcoa(np.zeros((n, n), np.float64), 2)
    assert coords.points.shape == (n, 2) and not coords.points.any()
    assert coords.total == 0.0 and not coords.shares.any()
