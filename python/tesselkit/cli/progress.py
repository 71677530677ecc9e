"""Progress bars on stderr, one per stage (reading, computing, writing).

The library calls `progress(done, total)` from the thread that called it;
each stage gets such a callable here. Bars are drawn only when asked
(`--progress`) or when stderr is a terminal and `-q` was not given, so
redirected output and scripts stay clean.
"""

from __future__ import annotations

import importlib.util
import sys


class Bars:
    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self._bar = None

    @classmethod
    def from_args(cls, args) -> "Bars":
        if args.quiet:
            return cls(False)
        if importlib.util.find_spec("tqdm") is None:
            return cls(False)  # installed without its dependencies: no bars
        return cls(bool(args.progress) or sys.stderr.isatty())

    def stage(self, label: str, unit: str):
        """A progress callable for one stage, or None when bars are off."""
        if not self.enabled:
            return None
        state = {"bar": None, "finished": False}

        def report(done: int, total: int) -> None:
            if state["finished"] and done >= total:
                return  # a repeated last report: the bar is gone already
            state["finished"] = False
            bar = state["bar"]
            if bar is None:
                bar = state["bar"] = self._open(label, unit, total)
            if total and bar.total != total:
                bar.total = total
                bar.refresh()
            if done > bar.n:
                bar.update(done - bar.n)  # redraws at most every mininterval
            if done >= total:
                bar.close()
                state["bar"] = None
                state["finished"] = True
                self._bar = None

        return report

    def _open(self, label: str, unit: str, total: int):
        from tqdm import tqdm

        self.close()
        self._bar = tqdm(
            total=total,
            desc=label,
            unit=f" {unit}",
            unit_scale=True,
            file=sys.stderr,
            dynamic_ncols=True,
            leave=False,
            mininterval=0.2,
        )
        return self._bar

    def note(self, text: str) -> None:
        """A one-line remark on stderr that does not tear a bar."""
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
