# Random trees as people make them with ape, and tree files written for a
# test.

# n random trees on `tips` taxa: with or without branch lengths, binary or
# with about half their inner edges collapsed into polytomies (never at the
# root, which stays binary for rooted comparisons), rooted as rtree() makes
# them or unrooted.
random_trees <- function(n, tips, lengths = TRUE, polytomies = FALSE,
                         rooted = TRUE) {
  x <- lapply(seq_len(n), function(i) {
    t <- ape::rtree(tips)
    if (polytomies) t <- collapse_some(t)
    if (!rooted) t <- ape::unroot(t)
    if (!lengths) t$edge.length <- NULL
    t
  })
  class(x) <- "multiPhylo"
  x
}

collapse_some <- function(t) {
  root <- length(t$tip.label) + 1L
  inner <- which(t$edge[, 2] > root - 1L & t$edge[, 1] != root)
  cut <- inner[stats::runif(length(inner)) < 0.5]
  t$edge.length[cut] <- 0
  ape::di2multi(t, tol = 1e-12)
}

# A file holding `lines`, removed when the calling test ends.
tree_file <- function(lines, ext = ".nwk", env = parent.frame()) {
  withr::local_tempfile(lines = lines, fileext = ext, .local_envir = env)
}

posterior <- function() {
  system.file("extdata", "posterior.t.gz", package = "tesselmark")
}

# The cells of a dist object or matrix, without names or class.
cells <- function(d) as.vector(unclass(d))
