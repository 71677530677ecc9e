"""Tree sets read once, distances in any block, numpy arrays out.

    import tesselkit
    ts = tesselkit.read("run1.t", "run2.t", burnin=0.25)
    rf = ts.rf()                      # n x n uint32
    kf = ts.kf(ts[:10])               # n x 10 float64, every tree against the first ten

A `TreeSet` is read once and can be compared with itself or with another
set read apart, as a whole, in tiles or through index views that share its
interned data. Results are numpy arrays. Trees on different taxa are
compared on the taxa they share, or on a chosen list, with `leaves=`:

    genes = tesselkit.read("genes.nwk", leaves="common")

`tesselkit.METRICS` describes every metric `TreeSet.distances` computes:

    d = ts.distances(metric="kf")     # the same as ts.kf()
"""

from tesselmark import ProgressCounter

from ._core import __version__
from ._files import TreeFileError
from ._metrics import METRICS, Metric, Param
from ._treeset import TreeSet, read

__all__ = ["TreeSet", "read", "TreeFileError", "METRICS", "Metric", "Param", "ProgressCounter", "__version__"]
