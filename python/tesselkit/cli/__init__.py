"""The `tesselmark` command: distance matrices, tree-space maps and
convergence figures from tree files. `main(argv)` runs it and returns the
exit status."""

from .main import main

__all__ = ["main"]
