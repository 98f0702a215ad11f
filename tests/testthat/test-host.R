# A run stopped by R (here a time limit) must free its working storage: the
# jump out of R has to unwind the C++ frames, not pass over them.

resident_kb <- function() {
  invisible(gc())
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
}

# One run of the driver, stopped by an elapsed-time limit; returns the error.
stopped_run <- function(x, nunits, ncol) {
  tryCatch({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    native("RzelmoclustG_report", x, nunits, ncol, rep(1L, nunits), nunits, c(0, 0, 0, 0, 0),
           integer(2 * (nunits - 1)), integer(2 * (ncol - 1)), double(nunits - 1),
           double(ncol - 1), integer(nunits + ncol - 2), 0L, 0L, integer(0), 0L, integer(0), 0L,
           0L, integer(0))
    "not stopped"
  }, error = function(e) conditionMessage(e), finally = setTimeLimit())
}

test_that("runs stopped by a time limit free their working storage", {
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(nzchar(Sys.getenv("ZELMO_SANITIZED")), "resident memory means nothing under AddressSanitizer")
  set.seed(3)
  nunits <- 400L
  ncol <- 60L
  x <- rnorm(nunits * ncol)
  for (i in 1:3) expect_match(stopped_run(x, nunits, ncol), "elapsed time limit")
  before <- resident_kb()
  for (i in 1:20) expect_match(stopped_run(x, nunits, ncol), "elapsed time limit")
  growth_mb <- (resident_kb() - before) / 1024
  expect_lt(growth_mb, 8)
  # R and the library go on working
  out <- native("RlogmargtmG", c(0, 0, 0, 0, 0), 1, 0, 1L, 1L, 1L, 0)
  l0 <- -0.5 * log(2 * pi) - 0.5 * log(2) - 1 / 4
  l1 <- -0.5 * log(2 * pi) - 0.5 * log(3) - 1 / 6
  expect_equal(out[[7]], log(0.5 * exp(l0) + 0.5 * exp(l1)))
})
