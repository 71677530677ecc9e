# Bad input ends in an R error that says what is wrong and where, never in
# a crash, and the session goes on.

skip_if_not_installed("ape")

phylo <- function(text) ape::read.tree(text = text)

test_that("bad trees are R errors naming the tree", {
  good <- phylo("((A:1,B:2):1,(C:3,D:4):1);")
  na <- good
  na$edge.length[3] <- NA
  no_tips <- structure(list(edge = matrix(integer(), 0, 2),
                            tip.label = character(), Nnode = 0L),
                       class = "phylo")
  cycle <- good
  cycle$edge[1, 1] <- cycle$edge[1, 2]
  cases <- list(
    list(list(good, phylo("((A,B),(C,E));")), "rf",
         "tree 2 has a different leaf set than tree 1: 1 missing ('D'), 1 extra ('E')"),
    list(list(good, phylo("((A,B),C);")), "rf",
         "tree 2 has a different leaf set than tree 1: 1 missing ('D')"),
    list(list(good, na), "kf",
         "tree 2: edge 3 has no branch length (NA or NaN); branch lengths must be finite numbers"),
    list(list(good, no_tips), "rf", "tree 2: it has no tips"),
    list(list(good, phylo("((A,B),(C,A));")), "rf",
         "tree 2 repeats the leaf name \"A\". All leaf names must be unique."),
    list(list(phylo("((A,B),(C,A));")), "rf",
         "tree 1 repeats the leaf name \"A\""),
    list(list(good, cycle), "rf",
         "tree 2: node 6 is not reached from the root: its edges form a cycle"),
    list(list(good, list(edge = 1)), "rf",
         "x[[2]] is not a phylo tree: it is not of class \"phylo\""),
    list(list(good, phylo("((A,B),(C,D));")), "kf",
         "x[[2]] has no branch lengths (edge.length), and this distance needs them")
  )
  for (case in cases) {
    expect_error(tree_dist(case[[1]], metric = case[[2]]), case[[3]],
                 fixed = TRUE, class = "tesselmark_error")
  }
  named <- list(first = good, second = phylo("((A,B),(C,E));"))
  expect_error(rf_dist(named), "tree 2 ('second') has a different leaf set than tree 1 ('first')",
               fixed = TRUE)
  # The tree in y is named as y's.
  expect_error(rf_dist(list(good), list(good, list())), "y[[2]] is not a phylo tree",
               fixed = TRUE)
  # The error is the user's call.
  err <- tryCatch(rf_dist(list(good, na, no_tips)), error = identity)
  expect_identical(conditionCall(err)[[1]], as.name("tree_dist"))
  expect_identical(cells(rf_dist(list(good, good))), 0L)  # and goes on
})

test_that("bad tree files are R errors naming the file, the line and the tree", {
  bad <- tree_file(c("((A,B),(C,D));", "", "((A,B),", "(C,D);"))
  expect_error(read_trees(bad),
               paste0(bad, ":4: tree '", sub("\\.nwk$", "", basename(bad)),
                      ":2': a '(' is never closed"),
               fixed = TRUE)
  other <- tree_file(c("((A,B),(C,D));", "((A,B),(C,E));"))
  expect_error(read_trees(other), "1 missing ('D'), 1 extra ('E')", fixed = TRUE)
  expect_error(read_trees("no/such.t"), "no/such.t: cannot be opened: no such file",
               fixed = TRUE)
  cut <- tempfile(fileext = ".t.gz")
  withr::defer(unlink(cut))
  packed <- readBin(posterior(), "raw", file.size(posterior()))
  writeBin(packed[seq_len(length(packed) %/% 2)], cut)
  expect_error(read_trees(cut), "the compressed data is damaged or cut short",
               fixed = TRUE)
  expect_error(read_trees(posterior(), burnin = 1000), "burnin 1000 leaves 0 of 201 trees")
})

test_that("bad arguments say what is expected", {
  trees <- read_trees(posterior())[1:5]
  cases <- list(
    list(quote(tree_dist(trees, metric = "nope")),
         "unknown metric 'nope'; the metrics are rf, kf"),
    list(quote(tree_dist(trees, metric = "kf", normalize = TRUE)),
         "KF has no normalized form; normalize applies to"),
    list(quote(tree_dist(trees, alpha = 2)),
         "rf has no parameter 'alpha'; rf takes no parameters"),
    list(quote(tree_dist(trees, metric = 2)), "metric must be one name"),
    list(quote(rf_dist(trees, threads = -1)), "threads must be one whole number"),
    list(quote(rf_dist(trees, leaves = 4)), "leaves must be \"same\", \"common\""),
    list(quote(rf_dist(trees, leaves = c("A", "B"))),
         "the trees have no taxon 'A', 'B' of the chosen taxa"),
    list(quote(rf_dist(trees, rooted = TRUE)),
         "trees read with rooted = FALSE cannot be compared with rooted = TRUE"),
    list(quote(rf_dist(trees, phylo("((A,B),(C,D));"))),
         "x and y have different taxa"),
    list(quote(rf_dist(42)), "x must be a multiPhylo"),
    list(quote(rf_dist(list())), "x holds no trees"),
    list(quote(read_trees(posterior(), burnin = 1.5)), "burnin must be a count"),
    list(quote(read_trees(posterior(), thin = 0)), "thin must be a whole number")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a tree set saved with the session says to read it again", {
  trees <- read_trees(posterior())
  restored <- unserialize(serialize(trees, NULL))
  expect_error(rf_dist(restored), "read the trees again", fixed = TRUE)
})
