"""Classical multidimensional scaling (principal coordinates, PCoA) of a
distance matrix, for maps of tree space.

With A the squared distances and J the centring matrix, the coordinates
are the top eigenvectors of B = -1/2 J A J scaled by the square roots of
their eigenvalues. B is never formed: a product B v is one product A v
plus corrections from the row means of A, so the eigensolver (ARPACK's
Lanczos through scipy's `eigsh`) needs only A, as float32, and a few dozen
passes over it. The share of variance of an axis is its eigenvalue over
trace(B) = (1/2n) sum of all squared distances, the total variance of the
configuration (tree distances are not Euclidean, so B also has negative
eigenvalues and the shares of all positive axes can exceed 1 together).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# Up to this many trees a dense eigensolver costs nothing worth saving.
_DENSE_UP_TO = 150


@dataclass(frozen=True)
class Coordinates:
    points: np.ndarray  # n x k, axis 1 first
    eigenvalues: np.ndarray  # k, descending
    total: float  # trace(B): the sum of all eigenvalues

    @property
    def shares(self) -> np.ndarray:
        """Each axis's eigenvalue as a share of the total variance."""
        if self.total <= 0:
            return np.zeros_like(self.eigenvalues)
        return self.eigenvalues / self.total


def pcoa(matrix: np.ndarray, k: int = 2, *, seed: int = 0) -> Coordinates:
    """The first k principal coordinates of a square, symmetric distance
    matrix with zero diagonal. Deterministic: each axis's sign is chosen so
    that its largest coordinate is positive. Axes whose eigenvalue is not
    positive get zero coordinates."""
    matrix = np.asarray(matrix)
    n = matrix.shape[0]
    if matrix.ndim != 2 or matrix.shape[1] != n:
        raise ValueError(f"pcoa needs a square matrix, not one of shape {matrix.shape}")
    if n < 2:
        raise ValueError("pcoa needs at least 2 points")
    k = min(k, n - 1)
    squared, row_means = _squared(matrix)
    grand = float(row_means.mean())
    total = 0.5 * n * grand
    if total == 0.0:
        # Every distance is zero (trees alike, or lengths all missing): one
        # point, and a solver would find no direction to start from.
        return Coordinates(np.zeros((n, k)), np.zeros(k), 0.0)
    if n <= _DENSE_UP_TO:
        values, vectors = _dense(squared, row_means, grand, k)
    else:
        values, vectors = _lanczos(squared, row_means, grand, k, seed)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    values = np.where(values > 0, values, 0.0)
    for axis in range(vectors.shape[1]):
        column = vectors[:, axis]
        if column[np.argmax(np.abs(column))] < 0:
            column *= -1
    return Coordinates(vectors * np.sqrt(values), values, total)


def _squared(matrix: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The squared distances as float32, and their row means.

    float32 halves the memory of the one n x n array the solver keeps;
    squared RF distances are exact in it up to distances of 4096. Rows go
    in bands that stay in cache between the cast, the square and the sum.
    """
    n = matrix.shape[0]
    out = np.empty((n, n), np.float32)
    means = np.empty(n, np.float64)
    band = max(1, (1 << 20) // n)
    for start in range(0, n, band):
        rows = out[start : start + band]
        rows[...] = matrix[start : start + band]
        np.square(rows, out=rows)
        means[start : start + band] = rows.sum(axis=1, dtype=np.float64)
    means /= n
    return out, means


def _dense(squared, row_means, grand, k):
    b = squared.astype(np.float64)
    b -= row_means[:, None]
    b -= row_means[None, :]
    b += grand
    b *= -0.5
    values, vectors = np.linalg.eigh(b)
    return values[-k:], vectors[:, -k:]


def _lanczos(squared, row_means, grand, k, seed):
    from scipy.sparse.linalg import LinearOperator, eigsh

    n = squared.shape[0]

    def product(v):
        v = np.asarray(v, dtype=np.float64).reshape(n, -1)
        av = (squared @ v.astype(np.float32)).astype(np.float64)
        sums = v.sum(axis=0)
        # -1/2 (A - r 1' - 1 r' + g 1 1') v
        av -= row_means[:, None] * sums[None, :]
        av -= (row_means @ v)[None, :]
        av += grand * sums[None, :]
        return -0.5 * av

    operator = LinearOperator((n, n), matvec=product, matmat=product, dtype=np.float64)
    # The all-ones vector is in B's null space, a bad start; a fixed random
    # start keeps the result the same from run to run.
    start = np.random.default_rng(seed).standard_normal(n)
    # 12 Lanczos vectors: two top pairs in about a dozen products.
    return eigsh(operator, k=k, which="LA", v0=start, tol=1e-6, ncv=min(n, max(2 * k + 1, 12)))
