library(testthat)
library(zelmo)

test_check("zelmo")
