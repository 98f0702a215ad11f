# Every bad input is refused with a message that names the argument, before
# anything reaches the native library.

x6 <- matrix(as.double(1:24), 6, 4)
with_option <- function(expr, ...) {
  old <- options(...)
  on.exit(options(old))
  expr
}
with_value <- function(i, j, v) { m <- x6; m[i, j] <- v; m }
# A matrix of 2^31 values whose storage is never made (a compact sequence).
huge <- local({
  x <- seq_len(2^31)
  dim(x) <- c(2^16, 2^15)
  x
})

test_that("zelmoclust() refuses bad data, replicates, hyperparameters and flags", {
  cases <- list(
    list(quote(zelmoclust("a")), "x: must be a numeric matrix or data frame, not a vector of type character"),
    list(quote(zelmoclust(1:6)), "not a vector of type integer"),
    list(quote(zelmoclust(list(1, 2))), "not an object of class list"),
    list(quote(zelmoclust(matrix(letters[1:4], 2))), "not a character matrix"),
    list(quote(zelmoclust(matrix(c(TRUE, FALSE), 1))), "not a logical matrix"),
    list(quote(zelmoclust(data.frame(a = 1:2, b = c("u", "v"), c = factor(1:2)))),
         "x: every column of the data frame must be numeric; not numeric: b, c"),
    list(quote(zelmoclust(matrix(numeric(0), 0, 3))), "x: needs at least one row and one column (has 0 x 3)"),
    list(quote(zelmoclust(matrix(numeric(0), 2, 0))), "needs at least one row and one column (has 2 x 0)"),
    list(quote(zelmoclust(with_value(2, 3, Inf))), "x: has 1 infinite value, the first in row 2, column 3; give missing values as NA"),
    list(quote(zelmoclust(with_value(1:2, 4, -Inf))), "x: has 2 infinite values, the first"),
    list(quote(zelmoclust(with_value(6, 4, Inf))), "first in row 6, column 4"),
    list(quote(zelmoclust(with_value(1:6, 4, NA))), "x: column '4' has no observed value"),
    list(quote(zelmoclust(with_value(3, 1:4, NaN))), "x: unit '3' has no observed value"),
    list(quote(zelmoclust(matrix(numeric(0), 0, 0))), "x: needs at least one row and one column (has 0 x 0)"),
    list(quote(zelmoclust(NULL)), "x: must be a numeric matrix"),
    list(quote(zelmoclust(huge)), "x: has 2147483648 values; the native library takes at most 2147483647"),
    list(quote(zelmoclust(factor(1:6))), "x: must be a numeric matrix or data frame, not a factor"),
    list(quote(zelmoclust(x6, c(2, 2))), "replicates: replicate counts sum to 4, but x has 6 rows"),
    list(quote(zelmoclust(x6, c(4, 4))), "replicate counts sum to 8, but x has 6 rows"),
    list(quote(zelmoclust(x6, c(3, 0, 3))), "replicates: every replicate count must be at least 1 (entry 2 is 0)"),
    list(quote(zelmoclust(x6, c(7, -1))), "at least 1 (entry 2 is -1)"),
    list(quote(zelmoclust(x6, c(2.5, 3.5))), "replicates: replicate counts must be whole numbers"),
    list(quote(zelmoclust(x6, c(3, NA))), "replicates: replicate counts contain missing values"),
    list(quote(zelmoclust(x6, c(Inf, 1))), "replicates: replicate counts must be whole numbers"),
    list(quote(zelmoclust(x6, numeric(0))), "replicates: has no entries"),
    list(quote(zelmoclust(x6[1:3, ], c(2, 0, 1))), "replicates: every replicate count must be at least 1 (entry 2 is 0)"),
    list(quote(zelmoclust(x6, 4)), "replicates: one count for every unit: x has 6 rows, not a multiple of 4"),
    list(quote(zelmoclust(x6[1, , drop = FALSE], 2)), "replicates: one count for every unit: x has 1 row, not a multiple of 2"),
    list(quote(zelmoclust(x6[1, , drop = FALSE], c(1, 1))), "replicates: replicate counts sum to 2, but x has 1 row;"),
    list(quote(zelmoclust(x6, c(1, 1, 2, 2, 3, 3))),
         "replicates: replicate counts sum to 12, but x has 6 rows; for one unit id per row use units ="),
    list(quote(zelmoclust(x6, c("a", "a", "b", "b", "c", "c"))),
         "replicates: must be replicate counts (a numeric vector), not a character vector; for one unit id per row use units ="),
    list(quote(zelmoclust(x6, factor(c(1, 1, 2, 2, 3, 3)))), "replicates: must be replicate counts (a numeric vector), not a factor"),
    list(quote(zelmoclust(x6, list(2, 4))), "replicates: must be replicate counts (a numeric vector), not a list"),
    list(quote(zelmoclust(x6, matrix(1L, 6, 1))), "replicates: must be a vector of replicate counts, not a matrix or array"),
    list(quote(zelmoclust(x6, c(a = 3, a = 3))), "replicates: the names of the counts label the units and must be distinct ('a' is given twice)"),
    list(quote(zelmoclust(x6, c(3, 3), units = rep(1:2, 3))),
         "replicates: give either replicates (replicate counts) or units (one unit id per row), not both"),
    list(quote(zelmoclust(x6, units = c("a", "b"))), "units: needs one unit id per row of x (6), got 2"),
    list(quote(zelmoclust(x6, units = c("a", "a", NA, "b", "b", "b"))), "units: unit ids contain missing values (first at row 3)"),
    list(quote(zelmoclust(x6, units = list(1, 1, 2, 2, 3, 3))), "units: must be a vector or factor of unit ids, one per row of x"),
    list(quote(zelmoclust(x6, units = matrix(1, 6, 1))), "units: must be a vector or factor of unit ids"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, 1))), "hyper: entry 2 has an empty name (\"\")"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0))), "hyper: needs 5 values by position (log_noise_var, log_cell_var, log_block_var, prior_mean, logit_block_prob), or 7 with var_shape and var_scale, got 3; or name the ones to set"),
    list(quote(zelmoclust(x6, hyper = rep(0, 6))), "hyper: needs 5 values"),
    list(quote(zelmoclust(x6, hyper = numeric(0))), "hyper: needs 5 values by position (log_noise_var, log_cell_var, log_block_var, prior_mean, logit_block_prob), or 7 with var_shape and var_scale, got 0"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0, -Inf, 0))), "hyper: prior_mean must be finite (got -Inf)"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, -800, 0, 0))), "hyper: log_block_var = -800 gives a variance of 0"),
    list(quote(zelmoclust(x6, hyper = letters[1:5])), "hyper: must be NULL"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, NaN, 0, 0))), "hyper: log_block_var must be finite (got NaN)"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0, NA, 0))), "hyper: prior_mean is missing (NA); give a number"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = NA))), "hyper: log_noise_var is missing (NA); give a number, or leave it out"),
    list(quote(zelmoclust(x6, hyper = c(log_block_var = 1, prior_mean = NA_real_))), "hyper: prior_mean is missing (NA)"),
    list(quote(zelmoclust(x6, hyper = c(NA, NA, NA, NA, NA))), "hyper: log_noise_var is missing (NA)"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0, 0, Inf))), "hyper: logit_block_prob must be finite (got Inf)"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, log_cell_var = 0, log_block_var = 0, prior_mean = 0, block_prob = 0))),
         "hyper: unknown name(s) block_prob"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, log_noise_var = 0, log_block_var = 0, prior_mean = 0, logit_block_prob = 0))),
         "hyper: name log_noise_var given twice"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, 0, 0, 0, 0))),
         "hyper: entry 2 has an empty name (\"\"); name every value (any of log_noise_var,"),
    list(quote(zelmoclust(x6, hyper = c(800, 0, 0, 0, 0))), "hyper: log_noise_var = 800 gives a variance of Inf"),
    list(quote(zelmoclust(x6, hyper = c(0, -800, 0, 0, 0))), "hyper: log_cell_var = -800 gives a variance of 0"),
    list(quote(zelmoclust(x6, hyper = "default")), "hyper: must be NULL, the result of zelmo_hyper(), or a numeric vector"),
    list(quote(zelmoclust(x6, hyper = matrix(0, 5, 1))), "hyper: must be NULL"),
    list(quote(zelmoclust(x6, verbose = NA)), "verbose: must be TRUE or FALSE"),
    list(quote(zelmoclust(x6, verbose = c(TRUE, FALSE))), "verbose: must be TRUE or FALSE"),
    list(quote(zelmoclust(x6, progress = "yes")), "progress: must be TRUE or FALSE"),
    list(quote(zelmoclust(x6, threads = 0)), "threads: must be one whole number from 1 to 1024 (the threads of the run), not 0"),
    list(quote(zelmoclust(x6, threads = 1.5)), "threads: must be one whole number from 1 to 1024 (the threads of the run), not 1.5"),
    list(quote(zelmoclust(x6, threads = NA)), "threads: must be one whole number from 1 to 1024 (the threads of the run), not NA"),
    list(quote(zelmoclust(x6, threads = "2")), "threads: must be one whole number from 1 to 1024 (the threads of the run), not \"2\" (text)"),
    list(quote(zelmoclust(x6, threads = c(1, 2))), "threads: must be one whole number from 1 to 1024 (the threads of the run), not double of length 2"),
    list(quote(zelmoclust(x6, threads = 2000)), "threads: must be one whole number from 1 to 1024 (the threads of the run), not 2000"),
    list(quote(with_option(zelmoclust(x6), zelmo.threads = -1)), "threads: must be one whole number from 1 to 1024 (the threads of the run), not -1")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # After every refused call the library still gives the same answer.
  h <- rep(0, 5)
  fit <- zelmoclust(x6, hyper = h, model = "shared")
  expect_equal(fit$start_logml,
               .C("RsumlogmargdataG", fit$x, 6L, 4L, rep(1L, 6), 6L, rep(1L, 6), 6L,
                  rep(1L, 4), 4L, h, out = double(1), PACKAGE = "zelmo")$out)
  expect_equal(nrow(fit$path), 5 + 3)
})

test_that("zelmo_hyper() and logml() share the checks of the data and replicates", {
  expect_error(zelmo_hyper(with_value(1, 1, Inf)), "x: has 1 infinite value, the first", fixed = TRUE)
  expect_error(zelmo_hyper(x6, c(1, 1)), "replicate counts sum to 2, but x has 6 rows", fixed = TRUE)
  expect_error(logml(x6, c(1, 5), rows = 1:2, cols = 1:4, hyper = rep(0, 4)),
               "hyper: needs 5 values", fixed = TRUE)
})

test_that("logml() refuses bad cluster labels", {
  h <- rep(0, 5)
  cases <- list(
    list(quote(logml(x6, c(3, 3), rows = 1:3, cols = 1:4, hyper = h)),
         "rows: needs one cluster label per row unit (2) or per data row (6), got 3"),
    list(quote(logml(x6, c(3, 3), rows = c(1, NA), cols = 1:4, hyper = h)),
         "rows: cluster labels contain missing values"),
    list(quote(logml(x6, c(3, 3), rows = list(1, 2), cols = 1:4, hyper = h)),
         "rows: must be a vector of cluster labels, one per row unit"),
    list(quote(logml(x6, c(3, 3), rows = c(1, 1, 1, 2, 2, 1), cols = 1:4, hyper = h)),
         "rows: labels given per data row must be the same for all rows of a unit"),
    list(quote(logml(x6, c(3, 3), rows = 1:2, cols = 1:3, hyper = h)),
         "cols: needs one cluster label per column (4), got 3"),
    list(quote(logml(x6, c(3, 3), rows = 1:2, cols = c("a", "b", NA, "a"), hyper = h)),
         "cols: cluster labels contain missing values"),
    list(quote(logml(x6, c(3, 3), cols = 1:4, hyper = h)),
         "rows: cluster labels of the row units are missing"),
    list(quote(logml(x6, c(3, 3), rows = 1:2, hyper = h)),
         "cols: cluster labels of the columns are missing")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})

test_that("zelmo_clusters() refuses a step off the path", {
  fit <- zelmoclust(x6, c(2, 2, 2), hyper = rep(0, 5))
  for (step in list(-1, 6, 1.5, NA, "1")) {
    expect_error(zelmo_clusters(fit, step), "step: must be a whole number from 0 to 5", fixed = TRUE)
  }
  for (step in list(c(1, 6), c(2, NA), integer(0), matrix(1:2))) {
    expect_error(zelmo_clusters(fit, step), "step: must be whole numbers from 0 to 5", fixed = TRUE)
  }
  expect_error(summary(fit, step = 1:2), "step: must be a single step here", fixed = TRUE)
  expect_error(plot(fit, step = 1:2), "step: must be a single step here", fixed = TRUE)
  expect_error(zelmo_clusters(list()), "fit: must be a zelmoclust fit", fixed = TRUE)
})

test_that("sizes beyond the native int type are refused", {
  big <- .Machine$integer.max
  expect_error(zelmo:::check_native_sizes(big + 1, 1, 1), "more rows or columns than the native int type", fixed = TRUE)
  expect_error(zelmo:::check_native_sizes(2, 2^30 + 2, 2), "too large for the native merge tables", fixed = TRUE)
  expect_error(zelmo:::check_native_sizes(2^30 + 2, 2, 2^30 + 2), "too large for the native merge tables", fixed = TRUE)
  expect_true(zelmo:::check_native_sizes(2^30, 2, 2^30))
  fake <- structure(list(), class = "data.frame", row.names = c(NA, -3L))
  expect_error(zelmoclust(fake), "needs at least one row and one column (has 3 x 0)", fixed = TRUE)
})

test_that("replicate counts, unit ids and NULL give the intended units", {
  rownames(x6) <- paste0("r", 1:6)
  cases <- list(
    list(replicates = c(2, 1, 3), units = NULL, repno = c(2L, 1L, 3L), labels = c("r1", "r3", "r4"),
         unit_of_row = c(1L, 1L, 2L, 3L, 3L, 3L)),
    list(replicates = c(a = 2, b = 1, c = 3), units = NULL, repno = c(2L, 1L, 3L),
         labels = c("a", "b", "c"), unit_of_row = c(1L, 1L, 2L, 3L, 3L, 3L)),
    list(replicates = 2, units = NULL, repno = c(2L, 2L, 2L), labels = c("r1", "r3", "r5"),
         unit_of_row = c(1L, 1L, 2L, 2L, 3L, 3L)),
    list(replicates = rep(1, 6), units = NULL, repno = rep(1L, 6), labels = rownames(x6),
         unit_of_row = 1:6),
    list(replicates = NULL, units = NULL, repno = rep(1L, 6), labels = rownames(x6),
         unit_of_row = 1:6),
    list(replicates = NULL, units = c("b", "a", "b", "c", "a", "b"), repno = c(3L, 2L, 1L),
         labels = c("b", "a", "c"), unit_of_row = c(1L, 2L, 1L, 3L, 2L, 1L)),
    list(replicates = NULL, units = factor(c(9, 9, 4, 4, 4, 7), levels = c(4, 7, 9, 11)),
         repno = c(2L, 3L, 1L), labels = c("9", "4", "7"), unit_of_row = c(1L, 1L, 2L, 2L, 2L, 3L)),
    # ids are compared exactly: 0.1 + 0.2 is not 0.3
    list(replicates = NULL, units = c(0.1 + 0.2, 0.3, 0.3, 0.1 + 0.2, 1, 1), repno = c(2L, 2L, 2L),
         labels = c("0.30000000000000004", "0.29999999999999999", "1"),
         unit_of_row = c(1L, 2L, 2L, 1L, 3L, 3L)),
    list(replicates = NULL, units = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), repno = c(3L, 3L),
         labels = c("TRUE", "FALSE"), unit_of_row = c(1L, 2L, 1L, 1L, 2L, 2L))
  )
  for (case in cases) {
    got <- zelmo:::check_units(case$replicates, case$units, 6, rownames(x6))
    label <- deparse(if (is.null(case$units)) case$replicates else case$units)
    expect_identical(got$repno, case$repno, label = label)
    expect_identical(got$labels, case$labels, label = label)
    expect_identical(got$unit_of_row, case$unit_of_row, label = label)
  }
})

test_that("rows of a unit apart give the fit of the grouped rows, in the user's labels", {
  same_partition <- function(a, b) all(rowSums(table(a, b) > 0) == 1) &&
    all(colSums(table(a, b) > 0) == 1)
  ex <- zelmo_example
  grouped <- zelmoclust(ex$x, units = ex$units, progress = FALSE)
  by_count <- zelmoclust(ex$x, ex$replicates, progress = FALSE)
  expect_identical(by_count$path, grouped$path)
  expect_identical(by_count$units, grouped$units)
  set.seed(11)
  shuffle <- sample(nrow(ex$x))
  apart <- zelmoclust(ex$x[shuffle, ], units = ex$units[shuffle], progress = FALSE)
  # units in order of first appearance, labelled by their ids
  first_seen <- unique(ex$units[shuffle])
  expect_identical(apart$units$label, first_seen)
  expect_identical(apart$units$replicates, as.integer(ex$replicates[first_seen]))
  expect_identical(apart$x, ex$x[shuffle, ])
  expect_identical(apart$units$label[apart$unit_of_row], ex$units[shuffle])
  expect_equal(apart$path$logml, grouped$path$logml, tolerance = 1e-9)
  expect_equal(apart$start_logml, grouped$start_logml, tolerance = 1e-12)
  # the same partitions at every step, mapped back to every data row
  for (s in c(0L, 10L, apart$best_step)) {
    a <- zelmo_clusters(apart, s)
    g <- zelmo_clusters(grouped, s)
    expect_true(same_partition(a$rows[first_seen], g$rows[first_seen]))
    expect_identical(unname(a$data_rows), unname(a$rows[ex$units[shuffle]]))
  }
  expect_identical(zelmo_hyper(ex$x[shuffle, ], units = ex$units[shuffle])$values,
                   zelmo_hyper(ex$x, ex$replicates)$values)
  # the same blocks; row clusters are numbered by first appearance
  by_level <- function(fit) {
    means <- unname(summary(fit)$block_means)
    means[order(means[, 1]), , drop = FALSE]
  }
  expect_equal(by_level(apart), by_level(grouped), tolerance = 1e-12)
  png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  drawn <- plot(apart)
  expect_length(drawn$row_boundaries, max(zelmo_clusters(apart)$rows) - 1L)
})

test_that("hyper may name any subset; the others are the defaults", {
  ex <- zelmo_example
  defaults <- zelmo_hyper(ex$x, ex$replicates)$values
  for (given in list(c(logit_block_prob = -2), c(prior_mean = 1, log_cell_var = -1), defaults[5:1])) {
    want <- defaults
    want[names(given)] <- given
    fit <- zelmoclust(ex$x, ex$replicates, hyper = given, progress = FALSE)
    expect_identical(fit$hyper, want)
    expect_identical(logml(ex$x, ex$replicates, ex$unit_block, ex$col_block, hyper = given),
                     logml(ex$x, ex$replicates, ex$unit_block, ex$col_block, hyper = want))
  }
})

test_that("starting cluster ids are compared exactly, as unit ids are", {
  ex <- zelmo_example
  ids <- rep(c(0.1 + 0.2, 0.3, 1), each = 5)
  from <- zelmoclust(ex$x, ex$replicates, start = list(rows = ids), progress = FALSE)
  expect_identical(from$rows$labels, c("0.30000000000000004", "0.29999999999999999", "1"))
  expect_identical(as.integer(from$start$rows), rep(1:3, each = 5))
  expect_identical(levels(zelmoclust(ex$x, ex$replicates, start = list(rows = rep(1:3, 5)),
                                     progress = FALSE)$start$rows), c("1", "2", "3"))
})
