"""`METRICS`: every distance tesselkit computes, as the native metric table
describes it.

The command line, the tiles, the reductions and the plots learn what a
metric is from here: its name and label, what one distance measures and in
which unit, the numpy types it is written in, whether it needs branch
lengths, which tree sets it reads, and its parameters. A metric added to
the native table appears here, with its options, without a change to the
Python side.
"""

from __future__ import annotations

from dataclasses import dataclass, replace
from types import MappingProxyType
from typing import Mapping

import numpy as np

from . import _core


@dataclass(frozen=True)
class Param:
    """A number a metric takes, as a keyword (`name`) or a command-line
    option (`--option`), within [low, high]."""

    name: str
    option: str
    low: float
    high: float
    default: float
    help: str


@dataclass(frozen=True)
class Metric:
    """One row of the metric table."""

    name: str  # as users type it: "rf"
    label: str  # as tables and plots show it: "RF"
    description: str  # one line
    unit: str  # of one distance
    dtypes: tuple[np.dtype, ...]  # what a distance can be written in, the default first
    normalized_dtypes: tuple[np.dtype, ...]  # the same normalised; empty without that form
    lengths: bool  # needs branch lengths
    lengths_with: str | None  # and also when this parameter is not 0
    rooting: str  # "either", "unrooted" (bipartitions) or "rooted" (clades)
    params: tuple[Param, ...]
    max_leaves: int | None = None  # the most taxa it takes, None for any number

    @property
    def integer(self) -> bool:
        """Whether its distances are counts (written as integers)."""
        return self.dtypes[0].kind == "u"

    @property
    def normalizable(self) -> bool:
        return bool(self.normalized_dtypes)

    def dtype(self, normalize: bool = False) -> np.dtype:
        """The type its distances come in by default."""
        return (self.normalized_dtypes if normalize else self.dtypes)[0]

    def defaults(self) -> dict[str, float]:
        return {p.name: p.default for p in self.params}

    def needs_lengths(self, params: dict | None = None) -> bool:
        """Whether a set must be read with branch lengths for these
        parameters (the defaults filled in)."""
        if self.lengths:
            return True
        if self.lengths_with is None:
            return False
        values = {**self.defaults(), **(params or {})}
        return float(values[self.lengths_with]) != 0.0


def _row(entry: dict) -> Metric:
    return Metric(
        name=entry["name"],
        label=entry["label"],
        description=entry["description"],
        unit=entry["unit"],
        dtypes=tuple(np.dtype(t) for t in entry["dtypes"]),
        normalized_dtypes=tuple(np.dtype(t) for t in entry["normalized_dtypes"]),
        lengths=entry["lengths"],
        lengths_with=entry["lengths_with"],
        rooting=entry["rooting"],
        params=tuple(Param(**p) for p in entry["params"]),
        max_leaves=entry["max_leaves"],
    )


METRICS: Mapping[str, Metric] = MappingProxyType({entry["name"]: _row(entry) for entry in _core.metrics()})


def check_request(metric, normalize: bool = False, params: dict | None = None) -> Metric:
    """The row of `metric`, or the ValueError (TypeError) a computation would
    raise for it with this normalisation and these parameters."""
    _core.check_request(metric, bool(normalize), params or None)
    return METRICS[metric]


# Largest RF between two trees on L leaves is below 2L, so 16-bit cells hold
# every RF of up to this many leaves.
UINT16_MAX_LEAVES = 32767


def checked_dtype(row: Metric, normalize: bool, dtype, out, leaves: int) -> np.dtype:
    """The type to compute `row`'s distances in: `dtype`, else that of `out`,
    else the metric's default; TypeError for one the metric is not computed
    in, ValueError for 16 bits that cannot hold the distances."""
    allowed = row.normalized_dtypes if normalize else row.dtypes
    if dtype is None:
        if out is not None:
            dtype = np.asarray(out).dtype if not isinstance(out, np.ndarray) else out.dtype
        else:
            dtype = allowed[0]
    dtype = np.dtype(dtype)
    if dtype not in allowed:
        what = ("normalized " if normalize else "") + row.label
        raise TypeError(f"{what} is computed as {' or '.join(str(t) for t in allowed)}, not {dtype}")
    if dtype == np.uint16 and leaves > UINT16_MAX_LEAVES:
        raise ValueError(
            f"uint16 cannot hold the {row.label} distances of trees on {leaves} taxa "
            f"(up to {UINT16_MAX_LEAVES} taxa); use uint32"
        )
    return dtype


@dataclass(frozen=True)
class Measure:
    """A metric as one computation asks for it: its row, the normalised form
    or not, and every parameter's value (the defaults filled in)."""

    metric: Metric
    normalize: bool = False
    params: tuple[tuple[str, float], ...] = ()
    cells: np.dtype | None = None  # the type to compute in, when not the default

    @classmethod
    def of(cls, metric, normalize: bool = False, params: dict | None = None) -> "Measure":
        """The measure, or the error a computation would raise for it."""
        row = check_request(metric, normalize, params)
        values = row.defaults()
        values.update((name, float(value)) for name, value in (params or {}).items())
        return cls(row, bool(normalize), tuple(sorted(values.items())))

    @property
    def name(self) -> str:
        return self.metric.name

    @property
    def dtype(self) -> np.dtype:
        """The type its distances are computed in."""
        return self.metric.dtype(self.normalize) if self.cells is None else self.cells

    def computed_as(self, dtype) -> "Measure":
        """The same measure computed in `dtype` (one of the metric's types)."""
        return replace(self, cells=np.dtype(dtype))

    @property
    def label(self) -> str:
        """How tables and plots show it: "RF", "normalized RF", "KC (lam=0.5)"."""
        text = ("normalized " if self.normalize else "") + self.metric.label
        shown = [f"{name}={value:g}" for name, value in self.params]
        return text + (f" ({', '.join(shown)})" if shown else "")

    def options(self) -> dict:
        """The keywords of `TreeSet.distances` for it."""
        return {"metric": self.name, "normalize": self.normalize, "dtype": self.dtype, **dict(self.params)}
