# scripts/setup.sh: the example installs only what building and running it
# needs; the tests install that and their tool chain. Runs from the source
# tree only (the scripts are not part of the installed package).

setup_script <- normalizePath(file.path("..", "..", "scripts", "setup.sh"), mustWork = FALSE)

setup_list <- function(mode) {
  out <- system2("bash", c(shQuote(setup_script), "--list", mode), stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"))
  out
}

test_that("the example set holds no test tool, the test set holds everything", {
  skip_if_not(file.exists(setup_script), "scripts/setup.sh is not beside the tests")
  skip_if(!nzchar(Sys.which("bash")), "no bash")
  example <- setup_list("example")
  test <- setup_list("test")
  expect_true(all(c("r-base-dev", "g++", "make", "liblapack-dev") %in% example))
  test_tools <- c("r-cran-testthat", "r-cran-callr", "cmake", "libgtest-dev", "valgrind",
                  "pandoc", "clang-format", "qpdf", "r-cran-knitr", "r-cran-rmarkdown",
                  "r-cran-pheatmap", "r-bioc-complexheatmap")
  expect_identical(intersect(example, test_tools), character(0))
  expect_true(all(c(example, test_tools) %in% test))
  # every package the tests or the vignette suggest is in the test set
  desc <- read.dcf(file.path("..", "..", "DESCRIPTION"), fields = "Suggests")
  suggests <- trimws(sub("\\(.*", "", strsplit(desc[1, 1], ",")[[1]]))
  deb_names <- ifelse(suggests == "ComplexHeatmap", "r-bioc-complexheatmap",
                      paste0("r-cran-", tolower(suggests)))
  expect_identical(setdiff(deb_names, test), character(0))
  bad <- suppressWarnings(system2("bash", c(shQuote(setup_script), "nonsense"),
                                  stdout = TRUE, stderr = TRUE))
  expect_identical(attr(bad, "status"), 2L)
})
