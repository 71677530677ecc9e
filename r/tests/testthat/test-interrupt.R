# Ctrl-C during a long native call: a child R process computes distances
# over and over, this test sends it SIGINT, and the child must leave the
# call with R's interrupt, keep no result, and go on computing.

# Starts a child R session running `code` (after the package is attached);
# `pid` and `done` are files it writes. Returns the child's process id.
run_child <- function(code, dir) {
  script <- file.path(dir, "child.R")
  writeLines(c("library(tesselmark)", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = file.path(dir, "out.txt"), stderr = file.path(dir, "out.txt"),
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  wait_for(file.path(dir, "pid"), 60)
  as.integer(readLines(file.path(dir, "pid")))
}

wait_for <- function(path, seconds) {
  until <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < until) Sys.sleep(0.02)
  if (!file.exists(path)) {
    out <- file.path(dirname(path), "out.txt")
    stop("the child wrote no ", basename(path), ": ",
         if (file.exists(out)) paste(readLines(out), collapse = "\n"))
  }
}

test_that("Ctrl-C stops a long call, leaves no result, and the session goes on", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  files <- function(name) shQuote(file.path(dir, name))
  pid <- run_child(c(
    "trees <- read_trees(system.file('extdata', 'posterior.t.gz', package = 'tesselmark'))",
    "big <- trees[rep(seq_along(trees), 30)]",
    "d <- NULL",
    paste0("writeLines(as.character(Sys.getpid()), ", files("pid"), ")"),
    # Each call takes about a second on one thread; between calls R's own
    # checks would see the signal, but they are a tiny share of the time.
    "got <- tryCatch(repeat { d <- NULL; d <- kf_dist(big, threads = 1) },",
    "                interrupt = function(e) 'interrupted')",
    "stopped <- Sys.time()",
    "after <- length(rf_dist(trees[1:10]))",
    paste0("saveRDS(list(got = got, stopped = stopped, after = after,",
           " result = d), ", files("done.rds"), ")")
  ), dir)
  Sys.sleep(1.5)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  wait_for(file.path(dir, "done.rds"), 60)
  child <- readRDS(file.path(dir, "done.rds"))
  expect_identical(child$got, "interrupted")
  expect_null(child$result)  # the call stopped returned nothing
  expect_identical(child$after, 45L)
  # Measured, not judged: a loaded machine may take longer.
  message(sprintf("stopped %.0f ms after SIGINT",
                  1000 * as.numeric(child$stopped - sent, units = "secs")))
})
