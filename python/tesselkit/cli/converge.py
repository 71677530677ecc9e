"""`tesselmark converge`: per run the approximate topological ESS and the
mean distance among its trees (RF, or any metric of the table); between
runs the mean distance and the ASDSF. A table on stdout, and on request a JSON report and a figure
(the lag curves and the split frequencies, run against run)."""

from __future__ import annotations

import contextlib
import json

import numpy as np

from .inputs import check_readable, read_files_of, run_labels
from .measures import check_rooting, measure_of
from .output import Destination
from .plot import PICTURE_SUFFIXES, require_plotting, save_figure
from .progress import Bars


def run(args) -> int:
    from ..converge import MIN_FREQUENCY, converge

    measure = measure_of(args)
    check_rooting(measure, args.rooted)
    bars = Bars.from_args(args)
    with contextlib.ExitStack() as stack:
        report_dest = picture_dest = None
        if args.out is not None:
            report_dest = stack.enter_context(Destination(args.out, (".json",), "report"))
        if args.plot is not None:
            require_plotting()
            picture_dest = stack.enter_context(Destination(args.plot, PICTURE_SUFFIXES, "picture"))
        check_readable(args.files)
        trees = read_files_of(args, measure, bars.stage("reading", "trees"), min_trees=2)
        labels = run_labels(args.files)
        report = converge(
            trees,
            labels,
            metric=measure.name,
            normalize=measure.normalize,
            params=dict(measure.params),
            min_frequency=MIN_FREQUENCY,
            progress=bars.stage("lag curves", "runs"),
        )
        bars.close()
        print(table(report))
        if picture_dest is not None:
            from ..plots import convergence_figure

            save_figure(convergence_figure(report), picture_dest)
        if report_dest is not None:
            body = report.to_dict()
            body.update({"burnin": args.burnin, "thin": args.thin, "rooted": args.rooted, "taxa": len(trees.leaf_names)})
            try:
                with report_dest.file("w") as f:
                    json.dump(body, f, indent=2)
                    f.write("\n")
            except OSError as error:
                raise report_dest.write_failed(error) from None
        # Both files appear together, or neither.
        for dest in (picture_dest, report_dest):
            if dest is not None:
                dest.commit()
    return 0


def table(report) -> str:
    width = max(len("run"), *(len(run.label) for run in report.runs))
    within = f"mean {report.label} within"
    lines = [f"{'run':<{width}}  {'trees':>7}  {'approx. ESS':>12}  {'lag':>6}  {within:>14}"]
    for run in report.runs:
        if run.curve is None:
            ess, lag = "-", "-"
        else:
            ess = ("< " if run.curve.bound else "") + f"{run.curve.ess:,.0f}"
            lag = (">=" if run.curve.bound else "") + f"{run.curve.lag:,}"
        lines.append(
            f"{run.label:<{width}}  {run.trees:>7,}  {ess:>12}  {lag:>6}  {_number(run.mean_within):>{len(within)}}"
        )
    if len(report.runs) > 1:
        means = np.array([run.mean_within for run in report.runs])
        sizes = np.array([run.trees * (run.trees - 1) for run in report.runs], dtype=np.float64)
        pooled = float((means * sizes).sum() / sizes.sum())
        lines.append("")
        lines.append(
            f"between runs: mean {report.label} {_number(report.mean_between)} (within runs {_number(pooled)})"
        )
        if report.asdsf is None:
            lines.append(f"ASDSF: no split reaches {report.min_frequency:.0%} in any run")
        else:
            lines.append(
                f"ASDSF: {report.asdsf:.4f} over {report.splits_compared:,} splits seen in at least "
                f"{report.min_frequency:.0%} of some run (largest SDSF {report.max_sdsf:.4f})"
            )
        if len(report.runs) > 2:
            lines.append(f"mean {report.label} between pairs of runs:")
            for a, run in enumerate(report.runs):
                cells = "  ".join(f"{_number(x):>8}" for x in report.between[a])
                lines.append(f"  {run.label:<{width}}  {cells}")
    return "\n".join(lines)


def _number(x: float) -> str:
    return "-" if x is None or not np.isfinite(x) else f"{x:.4g}"
