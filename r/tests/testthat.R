library(testthat)
library(tesselmark)

test_check("tesselmark")
