# The R package's speed, each figure the best of --runs fresh processes,
# timed inside the process around the call alone (start-up, library loads
# and the peers' input reading are left out):
#
#   peers      2,000 x 200 trees as a multiPhylo: rf_dist, kf_dist and
#              wrf_dist against phangorn's RF.dist, KF.dist and wRF.dist
#   files      10,000 x 200 trees: read_trees() to a dist against the
#              Python package's tesselkit.read(...).rf() (and kf, wrf)
#   interrupt  how long a Ctrl-C takes to stop a long call
#
#   Rscript bench/r_bench.R [--runs 3] [--python PYTHON] [--only peers|files|interrupt]
#
# Data: TESSELMARK_SHARED (default <repo>/../shared) for syn_200x2000.nwk,
# TESSELMARK_DATA (default /work/data) for syn_200x10000.t. The package must
# be installed where Rscript finds it; PYTHON must import tesselkit.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}
runs <- as.integer(option("runs", "3"))
python <- option("python", Sys.which("python3"))
only <- option("only", "all")
repo <- normalizePath(file.path(dirname(sub("^--file=", "", grep(
  "^--file=", commandArgs(), value = TRUE))), ".."))
shared <- Sys.getenv("TESSELMARK_SHARED", file.path(repo, "..", "shared"))
data <- Sys.getenv("TESSELMARK_DATA", "/work/data")
rscript <- file.path(R.home("bin"), "Rscript")

# Seconds `code` takes in a fresh R process after `setup`: the best of runs.
in_r <- function(setup, code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(setup, "t0 <- proc.time()[['elapsed']]", code,
               "cat(proc.time()[['elapsed']] - t0, '\\n')"), script)
  best(function() system2(rscript, script, stdout = TRUE))
}

in_python <- function(setup, code) {
  script <- tempfile(fileext = ".py")
  on.exit(unlink(script))
  writeLines(c("import time", setup, "t0 = time.perf_counter()", code,
               "print(time.perf_counter() - t0)"), script)
  # R puts the system's library folders on LD_LIBRARY_PATH, ahead of the
  # oneTBB the Python package carries.
  best(function() system2(python, script, stdout = TRUE,
                          env = "LD_LIBRARY_PATH="))
}

best <- function(run) {
  times <- vapply(seq_len(runs), function(i) {
    out <- run()
    as.numeric(out[length(out)])
  }, numeric(1))
  min(times)
}

row <- function(job, ours, theirs, who) {
  cat(sprintf("%-34s %9.3f s %9.3f s %9.1fx   (%s)\n", job, ours, theirs,
              theirs / ours, who))
}

header <- function(title) {
  cat("\n", title, "\n", sprintf("%-34s %11s %11s %10s", "job",
                                 "tesselmark", "peer", "speed-up"), "\n",
      sep = "")
}

if (only %in% c("all", "peers")) {
  nwk <- file.path(shared, "data", "syn_200x2000.nwk")
  setup <- c("suppressPackageStartupMessages({library(tesselmark);",
             "library(phangorn)})",
             sprintf("x <- ape::read.tree('%s')", nwk))
  header(sprintf("2,000 x 200 trees as a multiPhylo, best of %d processes",
                 runs))
  for (m in list(c("rf_dist", "RF.dist"), c("kf_dist", "KF.dist"),
                 c("wrf_dist", "wRF.dist"))) {
    ours <- in_r(setup, sprintf("d <- %s(x)", m[1]))
    theirs <- in_r(setup, sprintf("d <- %s(x)", m[2]))
    row(sprintf("%s(multiPhylo)", m[1]), ours, theirs,
        sprintf("phangorn::%s", m[2]))
  }
}

if (only %in% c("all", "files")) {
  nexus <- file.path(data, "syn_200x10000.t")
  header(sprintf("10,000 x 200 trees, NEXUS file to all pairs, best of %d processes", runs))
  for (m in c("rf", "kf", "wrf")) {
    ours <- in_r("suppressPackageStartupMessages(library(tesselmark))",
                 sprintf("d <- %s_dist(read_trees('%s'))", m, nexus))
    theirs <- in_python("import tesselkit",
                        sprintf("m = tesselkit.read('%s').%s()", nexus, m))
    row(sprintf("read_trees() -> %s_dist()", m), ours, theirs,
        sprintf("tesselkit.read().%s(); ratio: Python/R", m))
  }
}

if (only %in% c("all", "interrupt")) {
  cat("\nCtrl-C during kf_dist() on 6,030 trees (one thread), ", runs,
      " processes\n", sep = "")
  dir <- tempfile()
  dir.create(dir)
  child <- file.path(dir, "child.R")
  writeLines(c(
    "library(tesselmark)",
    "trees <- read_trees(system.file('extdata', 'posterior.t.gz', package = 'tesselmark'))",
    "big <- trees[rep(seq_along(trees), 30)]",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", file.path(dir, "pid")),
    "got <- tryCatch(repeat d <- kf_dist(big, threads = 1), interrupt = function(e) Sys.time())",
    sprintf("saveRDS(got, '%s')", file.path(dir, "done.rds"))
  ), child)
  latency <- vapply(seq_len(runs), function(i) {
    unlink(file.path(dir, c("pid", "done.rds")))
    system2(rscript, child, wait = FALSE)
    while (!file.exists(file.path(dir, "pid"))) Sys.sleep(0.02)
    Sys.sleep(1.5)
    sent <- Sys.time()
    tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
    while (!file.exists(file.path(dir, "done.rds"))) Sys.sleep(0.01)
    Sys.sleep(0.1)
    1000 * as.numeric(readRDS(file.path(dir, "done.rds")) - sent, units = "secs")
  }, numeric(1))
  cat(sprintf("stopped after %s ms\n", paste(round(latency), collapse = ", ")))
}
