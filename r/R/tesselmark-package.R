#' tesselmark: fast all-pairs distances between phylogenetic trees
#'
#' Robinson-Foulds, Kuhner-Felsenstein branch score and weighted
#' Robinson-Foulds distances between many trees, from `ape` tree objects
#' or straight from tree files, computed by a C++ engine on all CPUs.
#'
#' * [read_trees()] reads NEXUS and Newick files (plain or compressed) into
#'   a tree set; [as_tm_trees()] converts `phylo` objects once.
#' * [tree_dist()], [rf_dist()], [kf_dist()] and [wrf_dist()] give a `dist`
#'   object of all pairs, or the matrix between two sets.
#' * `options(tesselmark.threads = N)` sets the CPUs every call uses.
#'
#' @keywords internal
#' @useDynLib tesselmark, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
