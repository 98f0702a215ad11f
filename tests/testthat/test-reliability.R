# Stopped, interrupted and failing runs: R's own condition reaches the caller,
# the working storage is given back, and the next run is unaffected.

sanitized <- function() nzchar(Sys.getenv("ZELMO_SANITIZED"))

resident_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
}

# Data for a run of several seconds: two planted row groups, noise.
long_data <- function(nunits = 500L, ncol = 40L, seed = 11) {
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

test_that("memory stays flat over 20 stopped runs, and the next run equals a fresh process's", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(sanitized(), "resident memory means nothing under AddressSanitizer")
  skip_if_not_installed("callr")
  x <- long_data()
  run <- function() zelmoclust(x, hyper = long_hyper, progress = FALSE)
  # Warm up R's heap and the allocator before measuring.
  for (i in 1:3) expect_match(stopped(run), "reached elapsed time limit")
  gc()
  before <- resident_mb()
  # R's own garbage is collected after every run, so that only what the
  # library keeps would show.
  rss <- numeric(20)
  for (i in 1:20) {
    expect_match(stopped(run), "reached elapsed time limit")
    gc()
    rss[i] <- resident_mb()
  }
  after <- rss[20]
  if (nzchar(Sys.getenv("ZELMO_SHOW_MEMORY"))) {
    message(sprintf("resident memory over 20 stopped runs: %.1f MB before, %.1f to %.1f MB after",
                    before, min(rss), max(rss)))
  }
  expect_lt(after - before, 8)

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
  for (tag in c("RESULT1:", "RESULT2:")) {
    line <- grep(tag, out, value = TRUE, fixed = TRUE)
    expect_length(line, 1L)
    expect_match(line, "could not allocate its working storage", fixed = TRUE)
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
