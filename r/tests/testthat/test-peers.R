# The distances against the R packages people trust, on random trees of
# every kind: with and without branch lengths, binary and with polytomies,
# compared as rooted and as unrooted.

skip_if_not_installed("ape")
skip_if_not_installed("phangorn")

kinds <- expand.grid(lengths = c(TRUE, FALSE), polytomies = c(FALSE, TRUE),
                     rooted = c(FALSE, TRUE))

for (k in seq_len(nrow(kinds))) {
  kind <- kinds[k, ]
  label <- sprintf("%s, %s, %s",
                   if (kind$lengths) "lengths" else "no lengths",
                   if (kind$polytomies) "polytomies" else "binary",
                   if (kind$rooted) "rooted" else "unrooted")

  test_that(paste("RF, KF and wRF equal phangorn's:", label), {
    set.seed(100 + k)
    # Unrooted comparisons get trees that ape holds unrooted; rooted ones
    # keep rtree()'s binary root.
    x <- random_trees(14, 11, lengths = kind$lengths,
                      polytomies = kind$polytomies, rooted = kind$rooted)
    rooted <- kind$rooted
    quiet <- function(e) suppressWarnings(suppressMessages(e))
    expect_equal(cells(rf_dist(x, rooted = rooted)),
                 cells(quiet(phangorn::RF.dist(x, rooted = rooted))))
    expect_equal(cells(rf_dist(x, normalize = TRUE, rooted = rooted)),
                 cells(quiet(phangorn::RF.dist(x, normalize = TRUE,
                                               rooted = rooted))))
    # The rectangle, a column per tree of y.
    a <- x[1:9]
    b <- x[10:14]
    expect_equal(
      rf_dist(a, b, rooted = rooted),
      sapply(b, function(t) quiet(phangorn::RF.dist(t, a, rooted = rooted))),
      ignore_attr = TRUE)
    if (!rooted) {
      expect_equal(cells(rf_dist(x)),
                   cells(ape::dist.topo(x, method = "PH85")))
    }
    if (kind$lengths) {
      expect_equal(cells(kf_dist(x, rooted = rooted)),
                   cells(phangorn::KF.dist(x, rooted = rooted)))
      expect_equal(cells(wrf_dist(x, rooted = rooted)),
                   cells(phangorn::wRF.dist(x, rooted = rooted)))
      expect_equal(
        kf_dist(a, b, rooted = rooted),
        sapply(b, function(t) phangorn::KF.dist(t, a, rooted = rooted)),
        ignore_attr = TRUE)
    }
  })
}

test_that("rooted trees compared as unrooted are unrooted first, as phangorn does", {
  set.seed(7)
  x <- random_trees(10, 9)  # rtree() roots them
  expect_equal(cells(kf_dist(x)), cells(phangorn::KF.dist(x)))
  expect_equal(cells(rf_dist(x)), cells(phangorn::RF.dist(x)))
})

test_that("path distances equal phangorn's path.dist, once the table has them", {
  metrics <- tree_metrics()$metric
  skip_if_not(all(c("path", "wpath") %in% metrics),
              "the table has no path and wpath metrics yet")
  set.seed(9)
  for (lengths in c(TRUE, FALSE)) {
    x <- random_trees(10, 9, lengths = lengths, polytomies = TRUE)
    expect_equal(cells(tree_dist(x, metric = "path")),
                 cells(phangorn::path.dist(x)))
    if (lengths) {
      expect_equal(cells(tree_dist(x, metric = "wpath")),
                   cells(phangorn::path.dist(x, use.weight = TRUE)))
    }
  }
})
