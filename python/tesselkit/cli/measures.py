"""The metric a command computes, as its options ask for it: `--metric`
(or the command's own metric), `--normalize`, and an option for every
parameter of the metric table (`--lambda` for a parameter that the table
spells so). The table is read when the parser is built, so a metric added
to it brings its options here with no change to this module.

    tesselmark matrix runs.t --metric NAME --OPTION X --normalize
                                  │              │          │
                METRICS[NAME] ────┘   its Param ─┘   its normalised form
"""

from __future__ import annotations

import textwrap

from .._metrics import METRICS, Measure, Metric, Param
from .errors import UsageError


def metric_choices() -> str:
    """The metrics by name, as a help text lists them."""
    return ", ".join(METRICS)


def metric_epilog(names=None) -> str:
    """One line per metric (of `names`, default all): name, label and what
    a distance measures, for a command's help."""
    rows = [METRICS[name] for name in (names or METRICS)]
    width = max(len(row.name) for row in rows)
    lines = ["metrics:"]
    for row in rows:
        lines += textwrap.wrap(
            f"{row.description} ({row.unit})",
            width=78,
            initial_indent=f"  {row.name:<{width}}  ",
            subsequent_indent=" " * (width + 4),
        )
    return "\n".join(lines) + "\n"


def add_metric(parser, *, default: str = "rf") -> None:
    """--metric with the table's names."""
    parser.add_argument(
        "--metric",
        choices=list(METRICS),
        default=default,
        metavar="NAME",
        help=f"the distance: {metric_choices()} (default {default}; see below)",
    )


def add_options(parser, names=None, *, normalize: bool = True) -> None:
    """--normalize where one of the metrics `names` (default all) has a
    normalised form, and one option per parameter they take, in a group of
    its own."""
    rows = [METRICS[name] for name in (names or METRICS)]
    normalizable = [row.label for row in rows if row.normalizable]
    if normalize and normalizable:
        parser.add_argument(
            "--normalize",
            action="store_true",
            help=f"the normalised distance ({', '.join(normalizable)})",
        )
    owners = _owners(rows)
    if not owners:
        return
    group = parser.add_argument_group("metric options")
    for option, (param, metrics) in owners.items():
        shown = "" if len(rows) == 1 else f"{', '.join(m.name for m in metrics)}: "
        group.add_argument(
            f"--{option}",
            type=float,
            dest=_dest(option),
            metavar="X",
            help=f"{shown}{param.help} ({param.low:g} to {param.high:g}, default {param.default:g})",
        )


def measure_of(args) -> Measure:
    """The measure the parsed options ask for, or a UsageError that says
    which option does not fit the metric."""
    row = METRICS[args.metric]
    normalize = bool(getattr(args, "normalize", False))
    if normalize and not row.normalizable:
        labels = [m.label for m in METRICS.values() if m.normalizable]
        raise UsageError(f"--normalize applies to {' and '.join(labels)} only")
    params = {}
    for option, (param, metrics) in _owners(METRICS.values()).items():
        value = getattr(args, _dest(option), None)
        if value is None:
            continue
        mine = next((p for p in row.params if p.option == option), None)
        if mine is None:
            owners = " and ".join(m.label for m in metrics)
            raise UsageError(f"--{option} is an option of {owners}, not of {row.label}")
        if not mine.low <= value <= mine.high:
            raise UsageError(f"--{option} {value:g}: {row.label} takes {mine.low:g} to {mine.high:g}")
        params[mine.name] = value
    try:
        return Measure.of(row.name, normalize, params)
    except (TypeError, ValueError) as error:
        raise UsageError(" ".join(str(error).split())) from None


def check_rooting(measure: Measure, rooted: bool) -> None:
    """A metric of rooted (unrooted) trees only, asked of the other kind,
    is refused before any tree is read."""
    rooting = measure.metric.rooting
    if rooting == "rooted" and not rooted:
        raise UsageError(f"{measure.metric.label} compares rooted trees: add --rooted")
    if rooting == "unrooted" and rooted:
        raise UsageError(f"{measure.metric.label} compares unrooted trees: leave out --rooted")


def _owners(rows) -> dict[str, tuple[Param, list[Metric]]]:
    """Each option spelling, with the first parameter that has it and the
    metrics whose parameters do."""
    owners: dict[str, tuple[Param, list[Metric]]] = {}
    for row in rows:
        for param in row.params:
            first, metrics = owners.setdefault(param.option, (param, []))
            metrics.append(row)
    return owners


def _dest(option: str) -> str:
    return "param_" + option.replace("-", "_")

