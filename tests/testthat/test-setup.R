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
  bioc <- c("BiocParallel", "ComplexHeatmap", "ctc", "DelayedArray", "HDF5Array",
            "SummarizedExperiment")
  deb_names <- paste0(ifelse(suggests %in% bioc, "r-bioc-", "r-cran-"), tolower(suggests))
  expect_identical(setdiff(deb_names, test), character(0))
  bad <- suppressWarnings(system2("bash", c(shQuote(setup_script), "nonsense"),
                                  stdout = TRUE, stderr = TRUE))
  expect_identical(attr(bad, "status"), 2L)
})

# scripts/test.sh on a copy of itself beside a small src/ tree, with only the
# layers gate: a wrong include makes that gate fail, which has no test count
# of its own.
test_that("a failed gate without a test count fails the summary and the exit status", {
  test_script <- normalizePath(file.path("..", "..", "scripts", "test.sh"), mustWork = FALSE)
  skip_if_not(file.exists(test_script), "scripts/test.sh is not beside the tests")
  skip_if(!nzchar(Sys.which("bash")), "no bash")
  run_layers <- function(include) {
    root <- tempfile("zelmo-gates-")
    on.exit(unlink(root, recursive = TRUE))
    dir.create(file.path(root, "scripts"), recursive = TRUE)
    for (layer in c("base", "stats", "model", "rearrange", "search", "api")) {
      dir.create(file.path(root, "src", layer), recursive = TRUE)
    }
    file.copy(test_script, file.path(root, "scripts", "test.sh"))
    writeLines(sprintf('#include "%s/other.h"', include), file.path(root, "src", "stats", "a.h"))
    out <- suppressWarnings(system2(
      "bash", c(shQuote(file.path(root, "scripts", "test.sh")), "--only", "layers"),
      stdout = TRUE, stderr = TRUE,
      env = c("ZELMO_SKIP_SETUP=1", paste0("ZELMO_BUILD_DIR=", file.path(root, "build")))))
    list(status = attr(out, "status"), summary = utils::tail(out, 3L))
  }
  good <- run_layers("base")
  expect_null(good$status)
  expect_identical(good$summary[3], "0 passed, 0 failed")
  bad <- run_layers("api")
  expect_identical(bad$status, 1L)
  expect_match(bad$summary[1], "^layers +FAILED")
  expect_identical(bad$summary[2:3], c("failed gates: layers", "0 passed, 1 failed"))
})

test_that("the example's output folder is ignored by git and by R CMD build", {
  example <- file.path("..", "..", "scripts", "example.R")
  skip_if_not(file.exists(example), "scripts/example.R is not beside the tests")
  default <- sub('.*else "([^"]+)".*', "\\1", grep("^out <- ", readLines(example), value = TRUE))
  expect_length(default, 1L)
  build_ignore <- readLines(file.path("..", "..", ".Rbuildignore"))
  expect_true(any(vapply(build_ignore, grepl, logical(1), x = default, perl = TRUE)))
  git_ignore <- readLines(file.path("..", "..", ".gitignore"))
  expect_true(any(git_ignore %in% c(default, paste0(default, "/"), paste0("/", default, "/"))))
})
