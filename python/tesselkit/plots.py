"""Figures of tree sets, drawn with matplotlib (no pyplot state is touched).

    tree_space_figure    the map of tree space (PCoA of a distance matrix)
                         beside each chain's distance to a reference tree
    convergence_figure   the ESS lag curves beside the split frequencies of
                         the runs plotted run against run

The panels are also there one by one (`tree_space_map`, `chain_panel`,
`ess_curve`, `split_scatter`), each drawing into an Axes the caller owns.
Every run has one colour; along a chain its points go from light (early)
to dark (late), and a thin line joins consecutive samples.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np

from .mds import Coordinates, pcoa

# Okabe & Ito's palette, told apart by most colour-blind readers; black
# and grey come last.
PALETTE = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#F0E442", "#000000"]
# A vector file keeps every point; beyond this many they are drawn as an
# image inside it, so that it stays small and quick to open.
_RASTER_FROM = 2000


def run_colors(count: int) -> list[tuple[float, float, float]]:
    """One colour per run: the palette, then matplotlib's tab20."""
    from matplotlib import colormaps
    from matplotlib.colors import to_rgb

    colors = [to_rgb(c) for c in PALETTE]
    extra = colormaps["tab20"]
    while len(colors) < count:
        colors.append(to_rgb(extra(len(colors) % 20)))
    return colors[:count]


def _shades(color, count: int) -> np.ndarray:
    """`count` shades of a colour, from a pale tint (first) to a deep shade
    (last)."""
    color = np.asarray(color, dtype=float)
    t = np.linspace(0.0, 1.0, count)[:, None] if count > 1 else np.ones((1, 1))
    pale = 0.3 * color + 0.7
    deep = 0.75 * color
    return (1 - t) * pale + t * deep


def _runs(runs: np.ndarray, count: int | None = None) -> list[np.ndarray]:
    runs = np.asarray(runs)
    count = int(runs.max()) + 1 if count is None else count
    return [np.flatnonzero(runs == r) for r in range(count)]


def tree_space_map(ax, coords: Coordinates, runs, labels: Sequence[str], *, metric: str = "RF") -> None:
    """Principal coordinates 1 and 2, one colour per run, light to dark
    along each chain; the first tree of each run marked by a triangle and
    the last by a square."""
    from matplotlib.lines import Line2D

    points = coords.points
    members = _runs(runs, len(labels))
    colors = run_colors(len(labels))
    n = len(points)
    size = float(np.clip(4000.0 / max(n, 1), 3.0, 30.0))
    # The path between samples is a hint of order, never the main ink.
    line_alpha = float(np.clip(3.0 / np.sqrt(max(n / len(labels), 1)), 0.03, 0.4))
    face = np.empty((n, 3))
    for idx, color in zip(members, colors):
        if len(idx) == 0:
            continue
        face[idx] = _shades(color, len(idx))
        ax.plot(points[idx, 0], points[idx, 1], color=color, lw=0.4, alpha=line_alpha, zorder=1)
    # One scatter in a fixed random order: where runs overlap, neither
    # hides the other.
    order = np.random.default_rng(0).permutation(n)
    ax.scatter(
        points[order, 0],
        points[order, 1],
        c=face[order],
        s=size,
        linewidths=0,
        zorder=2,
        rasterized=n > _RASTER_FROM,
    )
    for idx, color in zip(members, colors):
        if len(idx) == 0:
            continue
        first, last = idx[0], idx[-1]
        ax.scatter(*points[first, :2], marker="^", s=70, color=_shades(color, 2)[0], edgecolors="black", zorder=3)
        ax.scatter(*points[last, :2], marker="s", s=55, color=_shades(color, 2)[1], edgecolors="black", zorder=3)
    shares = coords.shares
    ax.set_xlabel(f"PCoA axis 1 ({shares[0]:.1%} of variance)")
    ax.set_ylabel(f"PCoA axis 2 ({shares[1]:.1%} of variance)" if len(shares) > 1 else "PCoA axis 2")
    ax.set_title(f"Tree space: classical MDS of {metric} distances")
    handles = [
        Line2D([], [], ls="", marker="o", ms=7, color=color, label=f"{label} ({len(idx):,} trees)")
        for label, color, idx in zip(labels, colors, members)
    ]
    handles.append(Line2D([], [], ls="", marker="^", ms=7, mfc="white", mec="black", label="first tree"))
    handles.append(Line2D([], [], ls="", marker="s", ms=6, mfc="white", mec="black", label="last tree"))
    ax.legend(handles=handles, loc="best", fontsize="small", framealpha=0.85, title="pale → dark: early → late",
              title_fontsize="small")
    ax.grid(True, lw=0.3, alpha=0.5)
    ax.set_axisbelow(True)


def chain_panel(
    ax,
    distances: np.ndarray,
    runs,
    labels: Sequence[str],
    *,
    positions: np.ndarray | None = None,
    xlabel: str = "sample",
    ylabel: str = "RF distance",
    title: str = "Distance to each run's first tree",
) -> None:
    """Each run's distances (to its first tree, or to a reference) along
    the chain, in the run's colour."""
    members = _runs(runs, len(labels))
    colors = run_colors(len(labels))
    for label, color, idx in zip(labels, colors, members):
        if len(idx) == 0:
            continue
        x = np.arange(len(idx)) if positions is None else np.asarray(positions)[idx]
        ax.plot(x, distances[idx], color=color, lw=0.7, alpha=0.85, label=label)
    from matplotlib.ticker import FuncFormatter

    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:,.0f}"))
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.set_ylim(bottom=0)
    ax.grid(True, lw=0.3, alpha=0.5)
    if len(labels) > 1:
        ax.legend(loc="lower right", fontsize="small", framealpha=0.85)


def tree_space_figure(
    matrix: np.ndarray,
    runs,
    labels: Sequence[str],
    *,
    coordinates: Coordinates | None = None,
    positions: np.ndarray | None = None,
    xlabel: str = "sample",
    reference: np.ndarray | None = None,
    reference_name: str | None = None,
    metric: str = "RF",
    title: str | None = None,
):
    """The tree-space map of a square distance matrix beside the chain
    panel. runs: the run of each tree (0, 1, ...), trees of a run in chain
    order; labels: one per run. reference: each tree's distance to a
    reference tree (default: to its run's first tree)."""
    from matplotlib.figure import Figure

    runs = np.asarray(runs)
    if coordinates is None:
        coordinates = pcoa(matrix, 2)
    if reference is None:
        reference = np.empty(len(runs), dtype=np.float64)
        for idx in _runs(runs, len(labels)):
            if len(idx):
                reference[idx] = matrix[idx[0], idx]
        chain_title = "Distance to each run's first tree" if len(labels) > 1 else "Distance to the first tree"
    else:
        chain_title = f"Distance to {reference_name or 'the reference tree'}"
    fig = Figure(figsize=(13, 5.6), layout="constrained")
    grid = fig.add_gridspec(1, 2, width_ratios=[1.15, 1])
    left, right = fig.add_subplot(grid[0]), fig.add_subplot(grid[1])
    tree_space_map(left, coordinates, runs, labels, metric=metric)
    chain_panel(
        right,
        reference,
        runs,
        labels,
        positions=positions,
        xlabel=xlabel,
        ylabel=f"{metric} distance",
        title=chain_title,
    )
    if title is None:
        runs_text = f"{len(labels)} run{'s' if len(labels) != 1 else ''}"
        title = f"{runs_text}, {len(runs):,} trees"
    fig.suptitle(title, fontsize="large", fontweight="bold")
    return fig


def ess_curve(ax, curves: Sequence, labels: Sequence[str], *, metric: str = "RF") -> None:
    """Per run, the mean squared distance between trees k samples apart
    against k; its plateau dotted, and the lag where the curve reaches 95 %
    of it marked."""
    colors = run_colors(len(labels))
    for curve, label, color in zip(curves, labels, colors):
        if curve is None or len(curve.lags) == 0:
            continue
        ess_text = f"ESS {'< ' if curve.bound else '≈ '}{curve.ess:,.0f}"
        ax.plot(curve.lags, curve.mean_squared, color=color, lw=1.2, label=f"{label} ({ess_text})")
        ax.axhline(curve.plateau, color=color, lw=0.8, ls=":")
        at = int(np.searchsorted(curve.lags, curve.lag))
        if at < len(curve.lags):
            ax.plot([curve.lag], [curve.mean_squared[at]], marker="o", ms=6, mfc="white", mec=color, mew=1.5)
    ax.set_xscale("log")
    ax.set_xlabel("lag (samples apart)")
    ax.set_ylabel(f"mean squared {metric} distance")
    ax.set_title("Topological autocorrelation")
    ax.set_ylim(bottom=0)
    ax.grid(True, which="both", lw=0.3, alpha=0.5)
    ax.legend(loc="lower right", fontsize="small", framealpha=0.85,
              title="dotted: plateau; circle: 95 % of it", title_fontsize="small")


def split_scatter(ax, frequencies: np.ndarray, labels: Sequence[str], *, threshold: float = 0.1,
                  asdsf: float | None = None, max_pairs: int = 6) -> None:
    """Split frequencies of the runs, run against run: one point per
    non-trivial split and pair of runs; on the diagonal where the runs
    agree. Splits below `threshold` in every run are grey."""
    colors = run_colors(len(labels))
    runs = frequencies.shape[0]
    pairs = [(a, b) for a in range(runs) for b in range(a + 1, runs)][:max_pairs]
    ax.plot([0, 1], [0, 1], color="black", lw=0.8, zorder=1)
    for offset, style in ((0.1, ":"), (-0.1, ":")):
        ax.plot([0, 1], [offset, 1 + offset], color="grey", lw=0.6, ls=style, zorder=1)
    kept = (frequencies >= threshold).any(axis=0)
    # Pairs are not runs: their colours come from another palette.
    from matplotlib import colormaps

    pair_colors = colormaps["Dark2"]
    for p, (a, b) in enumerate(pairs):
        color = colors[0] if runs == 2 else pair_colors(p % 8)
        x, y = frequencies[a], frequencies[b]
        ax.scatter(x[~kept], y[~kept], s=8, color="0.75", linewidths=0, zorder=2)
        ax.scatter(x[kept], y[kept], s=14, color=color, alpha=0.7, linewidths=0, zorder=3,
                   label=f"{labels[a]} vs {labels[b]}")
    ax.set_xlim(-0.02, 1.02)
    ax.set_ylim(-0.02, 1.02)
    ax.set_aspect("equal")
    if runs == 2:
        ax.set_xlabel(f"split frequency in {labels[0]}")
        ax.set_ylabel(f"split frequency in {labels[1]}")
    else:
        ax.set_xlabel("split frequency in the first run of a pair")
        ax.set_ylabel("split frequency in the second run of a pair")
        ax.legend(loc="upper left", fontsize="small", framealpha=0.85)
    title = "Split frequencies, run against run"
    if asdsf is not None:
        title += f"\nASDSF {asdsf:.4f} (splits ≥ {threshold:.0%} in some run)"
    ax.set_title(title)
    ax.grid(True, lw=0.3, alpha=0.5)


def convergence_figure(report, *, title: str | None = None):
    """The ESS lag curves beside the split-frequency scatter of a
    `tesselkit.converge.Report` (the scatter only with two runs or more)."""
    from matplotlib.figure import Figure

    labels = [run.label for run in report.runs]
    two = len(labels) > 1
    fig = Figure(figsize=(13 if two else 7, 5.6), layout="constrained")
    grid = fig.add_gridspec(1, 2 if two else 1, width_ratios=[1.2, 1] if two else [1])
    ess_curve(fig.add_subplot(grid[0]), [run.curve for run in report.runs], labels, metric=report.label)
    if two:
        split_scatter(fig.add_subplot(grid[1]), report.split_frequencies, labels,
                      threshold=report.min_frequency, asdsf=report.asdsf)
    if title is None:
        title = f"Convergence of {len(labels)} runs" if two else labels[0]
    fig.suptitle(title, fontsize="large", fontweight="bold")
    return fig
