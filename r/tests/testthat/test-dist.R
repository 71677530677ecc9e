# What the distance functions give back: dist objects for R's clustering
# and ordination, matrices and vectors for two sets, the same numbers from
# any view of a set and on any number of threads.

test_that("all pairs come back as a dist object hclust and cmdscale take", {
  trees <- read_trees(posterior(), burnin = 100)
  d <- rf_dist(trees)
  expect_s3_class(d, "dist")
  expect_identical(attr(d, "Size"), length(trees))
  expect_identical(attr(d, "Labels"), names(trees))
  expect_false(attr(d, "Diag"))
  expect_false(attr(d, "Upper"))
  expect_identical(attr(d, "method"), "rf")
  expect_type(d, "integer")
  expect_type(kf_dist(trees), "double")
  expect_type(rf_dist(trees, normalize = TRUE), "double")
  m <- as.matrix(d)  # as.matrix() makes doubles of a dist
  expect_identical(m, t(m))
  # Lower triangle by columns: d(i, j) for i > j at the place R expects.
  full <- rf_dist(trees, trees)
  expect_type(full, "integer")
  storage.mode(full) <- "double"
  expect_identical(m, full)
  h <- stats::hclust(d, "average")
  expect_length(h$order, length(trees))
  expect_identical(h$labels, names(trees))
  pcoa <- stats::cmdscale(d, k = 2)
  expect_identical(dim(pcoa), c(length(trees), 2L))
  expect_identical(rownames(pcoa), names(trees))
})

test_that("two sets give a matrix, and a single phylo a named vector", {
  skip_if_not_installed("ape")
  set.seed(8)
  x <- random_trees(5, 8)
  names(x) <- letters[1:5]
  y <- random_trees(3, 8)
  got <- wrf_dist(x, y)
  expect_identical(dim(got), c(5L, 3L))
  expect_identical(dimnames(got), list(letters[1:5], paste0("tree", 1:3)))
  expect_equal(got[4, 2], cells(wrf_dist(c(x[4], y[2]))))
  one <- rf_dist(x, y[[1]])
  expect_identical(names(one), letters[1:5])
  expect_identical(one, rf_dist(x, y[1])[, 1])
  unnamed <- rf_dist(unname(unclass(x)))
  expect_identical(attr(unnamed, "Labels"), paste0("tree", 1:5))
})

test_that("views of a set give the cells of the whole set", {
  trees <- read_trees(posterior())
  all <- as.matrix(kf_dist(trees))
  pick <- c(7, 3, 120, 3, 50)
  view <- trees[pick]
  expect_identical(length(view), 5L)
  expect_identical(names(view), names(trees)[pick])
  expect_identical(unname(as.matrix(kf_dist(view))),
                   unname(all[pick, pick]))
  expect_identical(unname(kf_dist(trees[1:10], view)),
                   unname(all[1:10, pick]))
  by_name <- trees[c("gen.1000", "gen.0")]
  expect_identical(names(by_name), c("gen.1000", "gen.0"))
  expect_identical(length(trees[-(1:10)]), length(trees) - 10L)
  expect_identical(names(view[c(TRUE, FALSE)]), names(trees)[pick[c(1, 3, 5)]])
  expect_error(trees[500], "does not have")
  expect_error(trees[[1]], "x\\[i\\] gives")
  expect_output(print(trees), "201 trees on 123 taxa, unrooted")
})

test_that("every thread count gives the same bits", {
  trees <- read_trees(posterior())
  for (metric in c("rf", "kf", "wrf")) {
    all_cpus <- tree_dist(trees, metric = metric, threads = 0)
    one <- tree_dist(trees, metric = metric, threads = 1)
    withr::local_options(tesselmark.threads = 1)
    option <- tree_dist(trees[1:60], trees, metric = metric)
    expect_identical(cells(one), cells(all_cpus))
    expect_identical(as.double(option), as.double(as.matrix(all_cpus)[1:60, ]))
  }
  expect_identical(cells(rf_dist(read_trees(posterior(), threads = 1))),
                   cells(rf_dist(read_trees(posterior()))))
})

test_that("tree_metrics lists every metric tree_dist takes", {
  metrics <- tree_metrics()
  expect_true(all(c("rf", "kf", "wrf", "cid", "path", "kc", "quartet") %in%
                  metrics$metric))
  unrooted <- read_trees(posterior())[1:5]
  rooted <- read_trees(posterior(), rooted = TRUE)[1:5]
  for (m in metrics$metric) {
    row <- metrics[metrics$metric == m, ]
    d <- tree_dist(if (row$rooting == "rooted") rooted else unrooted,
                   metric = m)
    expect_s3_class(d, "dist")
    expect_identical(attr(d, "method"), m)
    # R's integers only for counts; counts kept in 64 bits come as doubles.
    expect_true(row$integer || !is.integer(d))
    if (row$integer) expect_identical(as.double(d), round(as.double(d)))
  }
  expect_true(is.integer(rf_dist(unrooted)))
})

test_that("kc with lam above 0 reads the edge lengths of phylo trees", {
  set.seed(4)
  x <- ape::rmtree(6, 8, rooted = TRUE)
  file <- tempfile(fileext = ".nwk")
  ape::write.tree(x, file, digits = 17)
  native <- read_trees(file, rooted = TRUE)
  for (lam in c(0.5, 1)) {
    expect_equal(cells(tree_dist(x, metric = "kc", lam = lam)),
                 cells(tree_dist(native, metric = "kc", lam = lam)),
                 tolerance = 1e-12)
  }
  expect_false(isTRUE(all.equal(cells(tree_dist(x, metric = "kc", lam = 0.5)),
                                cells(tree_dist(x, metric = "kc")))))
})
