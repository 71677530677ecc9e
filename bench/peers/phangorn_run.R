# All-pairs distances with phangorn. Usage: Rscript phangorn_run.R METRIC NEWICK_FILE
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(phangorn))
trees <- read.tree(args[2])
d <- switch(args[1],
  rf = RF.dist(trees),
  kf = KF.dist(trees),
  wrf = wRF.dist(trees),
  path = path.dist(trees, use.weight = FALSE),
  wpath = path.dist(trees, use.weight = TRUE))
cat(format(sum(d), digits = 15), "\n")
