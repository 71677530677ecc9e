"""Convergence of MCMC runs in tree space: how many independent trees each
run is worth, and whether the runs sampled the same trees.

Per run
    approximate topological ESS (Lanfear, Hua & Warren 2016, Genome Biol.
    Evol. 8:2319): d_k, the mean squared distance (RF, or any metric of
    tesselkit.METRICS) between trees k samples apart, rises with k to a
    plateau D, the value for independent trees. For a scalar chain E[(x_i - x_(i+k))^2] = 2 var (1 - rho_k), so
    rho_k = 1 - d_k / D, and the variance of a mean over N samples gives

        1 / ESS = 1 - 2 / (N^2 D) * sum_(k=1..N-1) (N - k) d_k

    with d_k = D from the lag m where the curve first reaches 95 % of its
    plateau (found by fitting D (1 - exp(-k / s)) to the curve), and D the
    mean of d_k from m on. A curve that has not settled within a tenth of
    the run gives an upper bound.
    mean within-run distance, over all pairs of the run's trees.
Between runs
    mean between-run distance, over all pairs of trees of two runs.
    ASDSF: the standard deviation of each split's frequency across the
    runs, averaged over the non-trivial splits whose frequency reaches 10 %
    in at least one run.

Mean RF distances come exactly from split counts, with no matrix at all:
a split present in c of n trees differs between c (n - c) ordered pairs
twice over, so the mean over pairs i != j is sum 2 c (n - c) / (n (n - 1)).
Other metrics' means are folded from tiles (TreeSet.mean_distance). The lag
curve needs distances only between trees up to k apart: it is computed in
tiles along the diagonal band, widened until the curve has reached its
plateau (or a tenth of the run).

    trees of a run  0 . . . . . . . . . . . . n-1
    band of lags    ░░▓▓▓▓ ← tile: rows [a, a+T) against the trees
                      ░░▓▓▓▓   k = lo+1 .. hi after them
                        ░░▓▓▓▓
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from ._labels import file_labels
from ._metrics import Measure

MIN_FREQUENCY = 0.10
THRESHOLD = 0.95
# Trees per split export: bounds the presence matrix of one chunk.
_SPLIT_CHUNK = 256
# Cells of one tile of the lag band, and of all tiles of one widening.
_TILE_CELLS = 1 << 22
_BAND_CELLS = 1 << 25
# Past that budget, the fewest tiles that still sample the whole run.
_SAMPLED_TILES = 32
# The first band of lags; widened fourfold until the plateau shows.
_FIRST_LAGS = 100


@dataclass
class LagCurve:
    lags: np.ndarray  # 1, 2, ..., K
    mean_squared: np.ndarray  # d_k: mean squared distance at lag k
    plateau: float  # D: the mean of d_k from lag m on
    lag: int  # m: the first lag with d_k >= 95 % of the plateau
    ess: float
    bound: bool  # True: the curve did not settle within the lags computed,
    # so the ESS is an upper bound


@dataclass
class RunReport:
    label: str
    path: str
    trees: int
    mean_within: float
    curve: LagCurve | None  # None for a run too short for a lag curve

    @property
    def ess(self) -> float | None:
        return None if self.curve is None else self.curve.ess


@dataclass
class Report:
    runs: list[RunReport]
    between: np.ndarray  # runs x runs mean distances; the diagonal within runs
    mean_between: float  # over all pairs of trees from two different runs
    asdsf: float | None  # None for one run, or when no split reaches the threshold
    max_sdsf: float | None
    splits_compared: int
    min_frequency: float
    split_frequencies: np.ndarray = field(repr=False)  # runs x non-trivial splits
    provenance: dict | None = field(default=None, repr=False)  # of the tree set
    measure: Measure = field(default_factory=lambda: Measure.of("rf"), repr=False)

    @property
    def label(self) -> str:
        """The distance, as tables and plots name it: "RF", "KF", ..."""
        return self.measure.label

    def to_dict(self) -> dict:
        def number(x):
            return None if x is None or not np.isfinite(x) else float(x)

        # Keys name the metric: "mean_rf_within", "mean_kf_within", ...
        name = self.measure.name
        return {
            "metric": {
                "name": name,
                "label": self.measure.label,
                "normalize": self.measure.normalize,
                "params": dict(self.measure.params),
            },
            "runs": [
                {
                    "file": run.path,
                    "trees": run.trees,
                    "ess": number(run.ess),
                    "ess_is_upper_bound": bool(run.curve.bound) if run.curve else None,
                    "autocorrelation_lag": int(run.curve.lag) if run.curve else None,
                    f"mean_{name}_within": number(run.mean_within),
                }
                for run in self.runs
            ],
            "between_runs": {
                f"mean_{name}": number(self.mean_between),
                f"mean_{name}_by_pair": [[number(x) for x in row] for row in self.between],
                "asdsf": number(self.asdsf),
                "max_sdsf": number(self.max_sdsf),
                "splits_compared": self.splits_compared,
                "min_frequency": self.min_frequency,
            },
            "provenance": self.provenance,
        }


def converge(
    trees,
    labels=None,
    *,
    metric: str = "rf",
    normalize: bool = False,
    params: dict | None = None,
    min_frequency: float = MIN_FREQUENCY,
    progress=None,
) -> Report:
    """The convergence report of a TreeSet read from one file per run
    (`tesselkit.read(run1, run2, ..., burnin=...)`): runs are its files,
    trees of a run in chain order. The ESS and the mean distances are by
    `metric` (RF by default; any of tesselkit.METRICS, with `normalize` and
    its `params`); split frequencies are the trees' own. progress:
    callable(done, total), counting the runs whose lag curve is done."""
    measure = Measure.of(metric, normalize, params)
    runs = _run_rows(trees.files)
    paths = trees.paths or ["trees"]
    labels = list(labels) if labels is not None else file_labels([str(p) for p in paths])
    counts, sizes, nontrivial = split_counts(trees, runs)
    if measure == Measure.of("rf"):
        between = mean_distances(counts, sizes)  # plain RF: exact from the counts
    else:
        between = mean_distances_by_tiles(trees, runs, measure)
    reports = []
    for r, rows in enumerate(runs):
        if progress is not None:
            progress(r, len(runs))
        curve = lag_curve(trees[rows], measure) if len(rows) >= 4 else None
        reports.append(RunReport(labels[r], str(paths[r]), len(rows), float(between[r, r]), curve))
    if progress is not None:
        progress(len(runs), len(runs))
    frequencies = counts[:, nontrivial] / sizes[:, None]
    asdsf, max_sdsf, compared = split_deviation(frequencies, min_frequency)
    pairs = np.outer(sizes, sizes).astype(np.float64)
    np.fill_diagonal(pairs, 0.0)
    mean_between = float((between * pairs).sum() / pairs.sum()) if pairs.sum() else float("nan")
    return Report(
        reports, between, mean_between, asdsf, max_sdsf, compared, min_frequency, frequencies, trees.provenance,
        measure,
    )


def _run_rows(files: np.ndarray) -> list[np.ndarray]:
    files = np.asarray(files)
    count = int(files.max()) + 1 if len(files) else 0
    return [np.flatnonzero(files == r) for r in range(count)]


# ---- split frequencies ----------------------------------------------------


def split_counts(trees, runs: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(counts, sizes, nontrivial): counts[r, s] the trees of run r that have
    split s, over the splits of all runs; sizes[r] the trees of run r;
    nontrivial[s] whether split s is more than a leaf or the whole set (at
    least two leaves on each side of a bipartition; a clade of 2 to L-1
    leaves).
    Exported a chunk of trees at a time and merged by the splits' bits, so
    that memory stays bounded for runs with many distinct splits."""
    keys, columns = [], []
    for r, rows in enumerate(runs):
        for start in range(0, len(rows), _SPLIT_CHUNK):
            presence, bits = trees[rows[start : start + _SPLIT_CHUNK]].splits()
            keys.append(bits)
            columns.append((r, presence.sum(axis=0, dtype=np.int64)))
    width = keys[0].shape[1]
    stacked = np.ascontiguousarray(np.concatenate(keys))
    as_rows = stacked.view(np.dtype((np.void, width))).ravel()
    unique, first, inverse = np.unique(as_rows, return_index=True, return_inverse=True)
    counts = np.zeros((len(runs), len(unique)), np.int64)
    at = 0
    for r, sums in columns:
        np.add.at(counts[r], inverse[at : at + len(sums)], sums)
        at += len(sums)
    leaves = len(trees.leaf_names)
    sides = np.unpackbits(stacked[first], axis=1, bitorder="little")[:, :leaves].sum(axis=1)
    nontrivial = (sides >= 2) & (sides <= (leaves - 1 if trees.rooted else leaves - 2))
    sizes = np.array([len(rows) for rows in runs], np.int64)
    return counts, sizes, nontrivial


def mean_distances(counts: np.ndarray, sizes: np.ndarray) -> np.ndarray:
    """Mean RF distance between the trees of runs r and s (r != s), and
    among the trees of run r (diagonal; NaN for a run of one tree), from
    split counts alone."""
    runs = len(sizes)
    c = counts.astype(np.float64)
    n = sizes.astype(np.float64)
    out = np.empty((runs, runs))
    for r in range(runs):
        for s in range(runs):
            if r == s:
                pairs = n[r] * (n[r] - 1)
                out[r, r] = (2.0 * c[r] * (n[r] - c[r])).sum() / pairs if pairs else float("nan")
            else:
                differ = c[r] * (n[s] - c[s]) + c[s] * (n[r] - c[r])
                out[r, s] = differ.sum() / (n[r] * n[s])
    return out


def mean_distances_by_tiles(trees, runs: list[np.ndarray], measure: Measure) -> np.ndarray:
    """What mean_distances gives for RF, by any measure: the mean distance
    between the trees of runs r and s, and among those of run r, folded
    from tiles without a matrix."""
    out = np.full((len(runs), len(runs)), np.nan)
    options = {"normalize": measure.normalize, **dict(measure.params)}
    for r, rows in enumerate(runs):
        if len(rows) > 1:
            out[r, r] = float(trees[rows].mean_distance(measure.name, **options).mean())
        for s in range(r + 1, len(runs)):
            other = trees[runs[s]]
            out[r, s] = out[s, r] = float(trees[rows].mean_distance(measure.name, other, **options).mean())
    return out


def split_deviation(frequencies: np.ndarray, min_frequency: float):
    """(ASDSF, largest SDSF, splits compared): the sample standard deviation
    of each split's frequency across runs, over the splits that reach
    `min_frequency` in at least one run."""
    if frequencies.shape[0] < 2:
        return None, None, 0
    kept = (frequencies >= min_frequency).any(axis=0)
    if not kept.any():
        return None, None, 0
    deviation = frequencies[:, kept].std(axis=0, ddof=1)
    return float(deviation.mean()), float(deviation.max()), int(kept.sum())


# ---- the lag curve and the ESS ---------------------------------------------


def lag_curve(trees, measure: Measure | None = None) -> LagCurve:
    """The approximate topological ESS of one chain (a TreeSet in chain
    order, at least 4 trees) and the lag curve it comes from, by `measure`
    (RF by default)."""
    measure = measure or Measure.of("rf")
    n = len(trees)
    if n < 4:
        raise ValueError(f"a lag curve needs at least 4 trees, not {n}")
    # Lags up to a tenth of the run, as is usual for this estimate (at
    # least the first band, within half the run): a chain still correlated
    # beyond that is worth a few independent trees at most, and gets an
    # upper bound instead of a longer computation.
    widest = max(min(n // 2, _FIRST_LAGS), n // 10)
    sums, pairs = np.zeros(0), np.zeros(0)
    top = min(widest, _FIRST_LAGS)
    while True:
        more_sums, more_pairs = _band(trees, len(sums), top, measure)
        sums, pairs = np.concatenate([sums, more_sums]), np.concatenate([pairs, more_pairs])
        lags = np.arange(1, top + 1)
        mean_squared = sums / pairs
        m = _first_lag(lags, mean_squared)
        # Settled: the curve reached its plateau well inside the lags seen,
        # so the lags beyond show the plateau itself.
        settled = m is not None and 3 * m <= top
        if settled or top == widest:
            break
        top = min(widest, 4 * top)
    if m is None:
        m = top
    plateau = float(mean_squared[m - 1 :].mean())
    ess = _ess(n, mean_squared, m, plateau)
    return LagCurve(lags, mean_squared, plateau, m, ess, not settled)


def _first_lag(lags: np.ndarray, mean_squared: np.ndarray) -> int | None:
    """The first lag whose d_k reaches 95 % of the plateau. The plateau is
    the fitted asymptote, or the mean of the last tenth of the curve where
    that is higher: a curve still climbing past its fit puts the lag late,
    and so asks for wider lags."""
    fitted = _fit(lags, mean_squared)
    tail = float(mean_squared[-max(1, len(lags) // 10) :].mean())
    level = max(fitted, tail)
    reached = np.flatnonzero(mean_squared >= THRESHOLD * level)
    return int(lags[reached[0]]) if len(reached) else None


def _ess(n: int, mean_squared: np.ndarray, m: int, asymptote: float) -> float:
    if asymptote <= 0:
        return 1.0  # every tree the same: one tree's worth
    k = np.arange(1, m)
    near = float(((n - k) * mean_squared[: m - 1]).sum())
    far = (n - m + 1) * (n - m) * asymptote / 2.0
    inverse = 1.0 - 2.0 * (near + far) / (n * n * asymptote)
    return float(1.0 / inverse) if inverse > 0 else float(n)


def _fit(lags: np.ndarray, values: np.ndarray) -> float:
    """The asymptote D of the least-squares fit of D (1 - exp(-k / s)): for
    each s, D is linear; s is searched on a log grid, then refined around
    the best point."""
    if not np.any(values > 0):
        return 0.0
    k = lags.astype(np.float64)

    def best(scales):
        g = -np.expm1(-k[None, :] / scales[:, None])
        plateau = (g @ values) / np.einsum("ij,ij->i", g, g)
        error = ((plateau[:, None] * g - values[None, :]) ** 2).sum(axis=1)
        return plateau, error

    scales = np.geomspace(1e-2, 10.0 * len(k), 120)
    for _ in range(3):
        plateau, error = best(scales)
        i = int(np.argmin(error))
        low, high = scales[max(i - 1, 0)], scales[min(i + 1, len(scales) - 1)]
        if high <= low:
            break
        scales = np.geomspace(low, high, 40)
    plateau, error = best(scales)
    return float(plateau[int(np.argmin(error))])


def _band(trees, lo: int, hi: int, measure: Measure) -> tuple[np.ndarray, np.ndarray]:
    """Sums of squared distances over pairs (i, i + k), lo < k <= hi,
    and the number of pairs summed, per lag. Past a budget of cells only
    some tiles are computed, at least _SAMPLED_TILES of them spread evenly
    along the run, which keeps the cost of a long, slowly mixing run
    bounded while every part of the chain still counts."""
    n = len(trees)
    span = hi - lo
    sums = np.zeros(span)
    pairs = np.zeros(span)
    last = n - lo - 1  # rows past this have no pair at these lags
    if span <= 0 or last <= 0:
        return sums, pairs
    # A tile of T rows meets T + span - 1 columns: T near span wastes about
    # half of them, a much larger T mostly a triangle it cannot use.
    rows = int(max(64, min(span, _TILE_CELLS // (2 * span))))
    if last * (rows + span) <= _BAND_CELLS:
        starts = range(0, last, rows)
    else:
        rows = int(max(1, min(rows, _BAND_CELLS // (_SAMPLED_TILES * span))))
        count = max(_SAMPLED_TILES, _BAND_CELLS // (rows * (rows + span)))
        starts = np.unique(np.linspace(0, max(last - rows, 0), count).astype(np.int64))
    for a in starts:
        a = int(a)
        b = min(a + rows, last)
        c0, c1 = a + lo + 1, min(n, b - 1 + hi + 1)
        tile = trees[a:b].distances(trees[c0:c1], **measure.options())
        lag = np.arange(c0, c1)[None, :] - np.arange(a, b)[:, None]
        inside = (lag > lo) & (lag <= hi)
        at = lag[inside] - lo - 1
        values = tile[inside].astype(np.float64)
        sums += np.bincount(at, weights=values * values, minlength=span)
        pairs += np.bincount(at, minlength=span)
    return sums, pairs
