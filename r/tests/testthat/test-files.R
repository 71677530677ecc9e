# Tree files: compressed as they come, cut by burnin and thinning, several
# runs in one set with the names the Python package gives them.

test_that("gzip, bzip2 and xz files read as the plain file does", {
  text <- readLines(posterior())
  want <- cells(kf_dist(read_trees(tree_file(text, ".t"))))
  for (make in list(gzfile, bzfile, xzfile)) {
    # Told by their first bytes, whatever the name says.
    path <- withr::local_tempfile(fileext = ".t")
    con <- make(path, "w")
    writeLines(text, con)
    close(con)
    expect_identical(cells(kf_dist(read_trees(path))), want)
  }
})

test_that("burnin and thinning keep the trees they should, named by run", {
  dir <- withr::local_tempdir()
  text <- readLines(posterior())
  writeLines(text, file.path(dir, "run1.t"))
  file.copy(posterior(), file.path(dir, "run2.t.gz"))
  all <- names(read_trees(file.path(dir, "run1.t")))
  expect_length(all, 201L)
  kept <- all[51:201][seq(1, 151, by = 2)]  # a quarter of 201 is 50 trees
  trees <- read_trees(file.path(dir, c("run1.t", "run2.t.gz")),
                      burnin = 0.25, thin = 2)
  expect_identical(names(trees), c(paste0("run1:", kept), paste0("run2:", kept)))
  expect_identical(names(read_trees(file.path(dir, "run1.t"), burnin = 200)),
                   all[201])
  newick <- tree_file(c("((A,B),(C,D));", "((A,C),(B,D));"))
  stem <- sub("\\.nwk$", "", basename(newick))
  expect_identical(names(read_trees(newick)), paste0(stem, ":", 1:2))
  twice <- read_trees(c(newick, newick))
  expect_identical(names(twice), c(paste0(stem, "#1:", 1:2),
                                   paste0(stem, "#2:", 1:2)))
})

test_that("files of different taxa follow leaves as phylo objects do", {
  skip_if_not_installed("ape")
  texts <- c("((A:1,B:2):1,(C:3,D:4):1,E:2);", "((A:1,B:2):3,(C:1,E:4):1);",
             "((A:2,E:2):1,(C:3,B:4):1,D:1);")
  file <- tree_file(texts)
  phylo <- ape::read.tree(text = texts)
  for (leaves in list("common", c("A", "B", "C", "E"))) {
    expect_equal(cells(kf_dist(read_trees(file, leaves = leaves))),
                 cells(kf_dist(phylo, leaves = leaves)))
  }
  expect_identical(tree_taxa(read_trees(file, leaves = "common")),
                   c("A", "B", "C", "E"))
  expect_error(read_trees(file), "missing ('D')", fixed = TRUE)
})
