# Stopped, interrupted and failing runs: R's own condition reaches the caller,
# the working storage is given back, and the next run is unaffected.

# Data for a run of several seconds: two planted row groups, noise.
long_data <- function(nunits = 6000L, ncol = 40L, seed = 11) {
  set.seed(seed)
  x <- matrix(rnorm(nunits * ncol), nunits, ncol)
  x[seq_len(nunits / 2), ] <- x[seq_len(nunits / 2), ] + 1
  x
}
long_hyper <- c(log(1), log(0.5), log(1), 0, 0)

# The call stopped by an elapsed-time limit; returns the condition message.
stopped <- function(expr_fn, limit = 0.3) {
  tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    expr_fn()
    "finished"
  }, error = function(e) conditionMessage(e), finally = setTimeLimit())
}

native_full_run <- function(x, repno = rep(1L, nrow(x)), hyper = long_hyper) {
  n <- length(repno)
  m <- ncol(x)
  .C("RzelmoclustG", as.double(x), nrow(x), m, as.integer(repno), n, as.double(hyper),
     rowmerge = integer(2 * (n - 1)), colmerge = integer(2 * (m - 1)),
     rowheight = double(n - 1), colheight = double(m - 1), PACKAGE = "zelmo")
}

test_that("a time limit stops zelmoclust() and RzelmoclustG with R's own error", {
  skip_on_cran()
  x <- long_data()
  msg <- stopped(function() zelmoclust(x, hyper = long_hyper, progress = FALSE))
  expect_match(msg, "reached elapsed time limit", fixed = TRUE)
  msg <- stopped(function() utils::capture.output(native_full_run(x)))
  expect_match(msg, "reached elapsed time limit", fixed = TRUE)
  # Control: a short run under a generous limit is not stopped.
  expect_match(stopped(function() zelmoclust(x[1:6, 1:3], hyper = long_hyper, progress = FALSE),
                       limit = 30), "finished")
})

# One run of the reporting driver, stopped by an elapsed-time limit; returns
# the condition message.
stopped_report_run <- function(x, nunits, ncol) {
  stopped(function() {
    .C("RzelmoclustG_report", x, nunits, ncol, rep(1L, nunits), nunits, c(0, 0, 0, 0, 0),
       integer(2 * (nunits - 1)), integer(2 * (ncol - 1)), double(nunits - 1),
       double(ncol - 1), integer(nunits + ncol - 2), 0L, 0L, integer(0), 0L, integer(0), 0L,
       0L, integer(0), 2L, PACKAGE = "zelmo")
  }, limit = 0.2)
}

# A stopped run must give its working storage back: the jump out of R has to
# unwind the C++ frames, not pass over them.
test_that("runs stopped by a time limit free their working storage", {
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(sanitized(), "resident memory means nothing under AddressSanitizer")
  set.seed(3)
  # Large enough that its pair table (40 MB) is always mapped on its own and
  # given back to the system when freed, whatever the allocator did before.
  nunits <- 3200L
  ncol <- 60L
  x <- rnorm(nunits * ncol)
  # Warm up R's heap and the allocator before measuring.
  for (i in 1:3) expect_match(stopped_report_run(x, nunits, ncol), "elapsed time limit")
  before <- resident_mb()
  for (i in 1:20) expect_match(stopped_report_run(x, nunits, ncol), "elapsed time limit")
  growth <- resident_mb() - before
  if (nzchar(Sys.getenv("ZELMO_SHOW_MEMORY"))) {
    message(sprintf("resident memory over 20 stopped runs: %.1f MB growth", growth))
  }
  # One run's scratch is at least its 40 MB pair table and 9 MB of block
  # sums, so a leak shows as hundreds of MB over 20 runs, and even one leaked
  # run passes the bound; up to about 30 MB come and go with the allocator's
  # caches and R's heap when the machine is busy.
  expect_lt(growth, 45)
  # R and the library go on working.
  out <- .C("RlogmargtmG", c(0, 0, 0, 0, 0), 1, 0, 1L, 1L, 1L, out = 0, PACKAGE = "zelmo")$out
  l0 <- -0.5 * log(2 * pi) - 0.5 * log(2) - 1 / 4
  l1 <- -0.5 * log(2 * pi) - 0.5 * log(3) - 1 / 6
  expect_equal(out, log(0.5 * exp(l0) + 0.5 * exp(l1)))
})

test_that("a run after stopped runs equals one in a fresh process", {
  skip_on_cran()
  skip_if_not_installed("callr")
  x <- long_data(6000L, 60L, seed = 3)
  for (i in 1:3) expect_match(stopped_report_run(as.double(x), 6000L, 60L), "elapsed time limit")
  small <- long_data(60L, 12L, seed = 5)
  here <- zelmoclust(small, hyper = long_hyper, progress = FALSE)
  fresh <- callr::r(function(small, hyper) {
    library(zelmo)
    zelmoclust(small, hyper = hyper, progress = FALSE)
  }, args = list(small = small, hyper = long_hyper))
  expect_identical(here$path, fresh$path)
  expect_identical(here$rows$merge, fresh$rows$merge)
  expect_identical(here$cols$merge, fresh$cols$merge)
  expect_identical(here$scores, fresh$scores)
})

test_that("a run beyond the memory limit ends with a clear R error in the child", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(sanitized(), "AddressSanitizer reserves more address space than the limit")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(zelmo)",
    "n <- 30000L",
    "x <- matrix(rnorm(2 * n), n, 2)",
    "h <- c(0, 0, 0, 0, 0)",
    "e1 <- tryCatch({ .C('RzelmoclustG', as.double(x), n, 2L, rep(1L, n), n, h,",
    "  integer(2 * (n - 1)), integer(2), double(n - 1), double(1), PACKAGE = 'zelmo'); 'ran' },",
    "  error = function(e) conditionMessage(e))",
    "e2 <- tryCatch({ zelmoclust(x, hyper = h, progress = FALSE); 'ran' },",
    "  error = function(e) conditionMessage(e))",
    "cat('RESULT1:', e1, '\\n', sep = '')",
    "cat('RESULT2:', e2, '\\n', sep = '')",
    "cat('ALIVE\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  lib <- paste(.libPaths(), collapse = ":")
  cmd <- sprintf("ulimit -v 1500000; R_LIBS=%s %s --vanilla %s 2>&1", shQuote(lib),
                 shQuote(rscript), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
  status <- attr(out, "status")
  expect_true(is.null(status) || status == 0, info = paste(out, collapse = "\n"))
  expect_true("ALIVE" %in% out, info = paste(out, collapse = "\n"))
  # the entry point says it could not allocate; zelmoclust() names x and the size
  wanted <- c(RESULT1 = "could not allocate its working storage",
              RESULT2 = "x: not enough memory for the search over 30000 row x 2 column clusters: it needs about 3.6 GB")
  for (tag in names(wanted)) {
    line <- grep(paste0(tag, ":"), out, value = TRUE, fixed = TRUE)
    expect_length(line, 1L)
    expect_match(line, wanted[[tag]], fixed = TRUE)
  }
})

test_that("a SIGINT to a child running a long call is caught by its tryCatch(interrupt =)", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  x <- long_data(1000L, 40L)  # a full run takes several seconds
  child <- callr::r_bg(function(x, hyper) {
    library(zelmo)
    n <- nrow(x)
    cat("started\n")
    t0 <- proc.time()[[3]]
    caught <- tryCatch({
      .C("RzelmoclustG", as.double(x), n, ncol(x), rep(1L, n), n, hyper,
         integer(2 * (n - 1)), integer(2 * (ncol(x) - 1)), double(n - 1),
         double(ncol(x) - 1), PACKAGE = "zelmo")
      "finished"
    }, interrupt = function(e) "interrupt caught")
    # The library must still work in this process.
    ok <- is.finite(.C("RlogmargtmG", c(0, 0, 0, 0, 0), 1, 0, 1L, 1L, 1L, out = 0,
                       PACKAGE = "zelmo")$out)
    list(caught = caught, ok = ok, seconds = proc.time()[[3]] - t0)
  }, args = list(x = x, hyper = long_hyper), stdout = "|")
  on.exit(child$kill(), add = TRUE)
  # Wait for the call to start, then let it run a moment.
  deadline <- Sys.time() + 30
  seen <- character()
  while (!("started" %in% seen) && Sys.time() < deadline) {
    child$poll_io(500)
    seen <- c(seen, child$read_output_lines())
  }
  expect_true("started" %in% seen)
  Sys.sleep(0.5)
  expect_true(child$is_alive())
  child$interrupt()
  child$wait(30000)
  expect_false(child$is_alive())
  res <- child$get_result()
  expect_identical(res$caught, "interrupt caught")
  expect_true(res$ok)
})
