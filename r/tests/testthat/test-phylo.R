# phylo objects are read from their edge matrices, not through Newick text:
# they must give the bits their Newick texts give when the engine reads
# them, however ape stores them.

skip_if_not_installed("ape")

# R reads numbers with its own parser, which rounds some decimals to the
# neighbour of the nearest double (as.numeric("4.850132e-04") is one ulp
# off), and ape reads branch lengths with it; the engine rounds correctly.
# Lengths that are multiples of 1/64 are read alike by both.
dyadic <- function(x) {
  for (i in seq_along(x)) {
    x[[i]]$edge.length <- ceiling(x[[i]]$edge.length * 64) / 64
  }
  x
}

test_that("phylo trees give the bits of their Newick texts read natively", {
  set.seed(3)
  x <- dyadic(c(random_trees(6, 12), random_trees(6, 12, polytomies = TRUE)))
  texts <- ape::write.tree(x)
  from_file <- read_trees(tree_file(texts))
  from_ape <- ape::read.tree(text = texts)
  for (metric in c("rf", "kf", "wrf")) {
    expect_identical(cells(tree_dist(from_ape, metric = metric)),
                     cells(tree_dist(from_file, metric = metric)))
  }
  rooted <- read_trees(tree_file(texts), rooted = TRUE)
  expect_identical(cells(kf_dist(from_ape, rooted = TRUE)),
                   cells(kf_dist(rooted)))
})

test_that("how ape stores a tree does not change its distances", {
  set.seed(4)
  x <- random_trees(8, 10, polytomies = TRUE)
  want <- cells(kf_dist(x))
  postorder <- ape::reorder.multiPhylo(x, "postorder")
  compressed <- ape::.compressTipLabel(x)
  numeric_edges <- lapply(x, function(t) {
    storage.mode(t$edge) <- "double"
    t
  })
  for (y in list(postorder, compressed, numeric_edges, unclass(x))) {
    expect_identical(cells(kf_dist(y)), want)
  }
  # A node of one child is one edge with its parent's, lengths summed.
  with_single <- ape::read.tree(text = c("(((A:1,B:2):3):4,C:5,D:6);",
                                         "((A:1,B:2):7,C:5,D:6);"))
  expect_identical(cells(kf_dist(with_single)), 0)
})

test_that("a MrBayes file reads as ape::read.nexus gives it", {
  file <- posterior()
  ours <- read_trees(file)
  theirs <- ape::read.nexus(file)
  expect_identical(names(ours), names(theirs))
  expect_identical(sort(tree_taxa(ours)), sort(theirs[[1]]$tip.label))
  expect_identical(cells(rf_dist(ours)), cells(rf_dist(theirs)))
  # The same up to the last bits of the lengths R's parser rounds apart.
  expect_equal(cells(kf_dist(ours)), cells(kf_dist(theirs)), tolerance = 1e-14)
  expect_equal(cells(wrf_dist(ours)), cells(wrf_dist(theirs)),
               tolerance = 1e-14)
})

test_that("trees of different taxa are pruned as ape's drop.tip prunes them", {
  set.seed(5)
  x <- random_trees(6, 10)
  taxa <- x[[1]]$tip.label
  # Each tree loses one taxon of its own; the first keeps all.
  gappy <- x
  for (i in 2:6) gappy[[i]] <- ape::drop.tip(x[[i]], taxa[i])
  common <- setdiff(taxa, taxa[2:6])
  dropped <- lapply(x, ape::drop.tip, tip = setdiff(taxa, common))
  class(dropped) <- "multiPhylo"
  expect_equal(cells(kf_dist(gappy, leaves = "common")),
               cells(kf_dist(dropped)))
  chosen <- common[1:4]
  four <- lapply(x, ape::keep.tip, tip = chosen)
  class(four) <- "multiPhylo"
  expect_equal(cells(rf_dist(gappy, leaves = chosen)), cells(rf_dist(four)))
  # x against y on the taxa they share, whatever each was read on.
  shared <- lapply(x, ape::drop.tip, tip = taxa[2:3])
  want <- kf_dist(shared[2:3], shared[4:6])
  expect_equal(kf_dist(gappy[2:3], x[4:6], leaves = "common"), want,
               ignore_attr = TRUE)
  expect_equal(kf_dist(as_tm_trees(gappy[2:3], leaves = "common"),
                       as_tm_trees(x[4:6]), leaves = "common"),
               want, ignore_attr = TRUE)
})
