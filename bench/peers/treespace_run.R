# All-pairs Kendall-Colijn distances with treespace.
# Usage: Rscript treespace_run.R LAMBDA NEWICK_FILE
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(treespace))
trees <- ape::read.tree(args[2])
d <- multiDist(trees, lambda = as.numeric(args[1]))
cat(format(sum(d), digits = 15), "\n")
