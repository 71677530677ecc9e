"""Streaming reader of NEXUS and plain Newick tree files for tesselmark.

    import tesselmark
    from tesselmark_io import read_trees

    names, rf = tesselmark.pairwise_rf_from_newick_iter(*read_trees("run1.t", "run2.t", burnin=0.25))

`read_trees` checks every file completely before it returns, then streams
the trees to the extension one at a time, so a posterior sample never has to
fit in memory as text.
"""

from .errors import TreeFileError
from .reader import read_trees

__all__ = ["read_trees", "TreeFileError"]
