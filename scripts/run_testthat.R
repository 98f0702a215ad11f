# Runs a testthat directory against the installed package; fails on any
# failed or errored test.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
# The long reliability tests skip on CRAN only.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(zelmo)
res <- as.data.frame(test_dir(dir, package = "zelmo", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
            sum(res$nb) - sum(res$failed) - sum(res$skipped), failed, sum(res$skipped)))
if (failed > 0) quit(status = 1)
