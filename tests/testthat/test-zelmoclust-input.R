# Every bad input is refused with a message that names the argument, before
# anything reaches the native library.

x6 <- matrix(as.double(1:24), 6, 4)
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
    list(quote(zelmoclust(with_value(2, 3, Inf))), "x: has 1 infinite value(s), the first in row 2, column 3; give missing values as NA"),
    list(quote(zelmoclust(with_value(1:2, 4, -Inf))), "x: has 2 infinite value(s)"),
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
    list(quote(zelmoclust(x6, c("a", "a", "b", "a", "c", "c"))),
         "replicates: the rows of unit 'a' are not consecutive (runs start at rows 1, 4)"),
    list(quote(zelmoclust(x6, factor(c(1, 2, 2, 3, 3, 1)))), "the rows of unit '1' are not consecutive (runs start at rows 1, 6)"),
    list(quote(zelmoclust(x6, c(5, 5, 7, 7, 5, 5))), "the rows of unit '5' are not consecutive"),
    list(quote(zelmoclust(x6, c("a", "b"))), "replicates: unit ids need one entry per row of x (6), got 2"),
    list(quote(zelmoclust(x6, c("a", "a", NA, "b", "b", "b"))), "replicates: unit ids contain missing values (first at row 3)"),
    list(quote(zelmoclust(x6, list(2, 4))), "replicates: must be NULL, a vector of replicate counts or a vector of unit ids, not list"),
    list(quote(zelmoclust(x6, matrix(1L, 6, 1))), "replicates: must be a vector, not a matrix or array"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0))), "hyper: needs 5 values (log_noise_var, log_cell_var, log_block_var, prior_mean, logit_block_prob), got 3"),
    list(quote(zelmoclust(x6, hyper = rep(0, 6))), "hyper: needs 5 values"),
    list(quote(zelmoclust(x6, hyper = numeric(0))), "hyper: needs 5 values (log_noise_var, log_cell_var, log_block_var, prior_mean, logit_block_prob), got 0"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0, -Inf, 0))), "hyper: prior_mean must be finite (got -Inf)"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, -800, 0, 0))), "hyper: log_block_var = -800 gives a variance of 0"),
    list(quote(zelmoclust(x6, hyper = letters[1:5])), "hyper: must be NULL"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, NaN, 0, 0))), "hyper: log_block_var must be finite (got NaN)"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0, NA, 0))), "hyper: prior_mean must be finite (got NA)"),
    list(quote(zelmoclust(x6, hyper = c(0, 0, 0, 0, Inf))), "hyper: logit_block_prob must be finite (got Inf)"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, log_cell_var = 0, log_block_var = 0, prior_mean = 0, block_prob = 0))),
         "hyper: unknown name(s) block_prob"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, log_noise_var = 0, log_block_var = 0, prior_mean = 0, logit_block_prob = 0))),
         "hyper: name log_noise_var given twice"),
    list(quote(zelmoclust(x6, hyper = c(log_noise_var = 0, 0, 0, 0, 0))),
         "hyper: entry 2 has an empty name (\"\"); name all five values"),
    list(quote(zelmoclust(x6, hyper = c(800, 0, 0, 0, 0))), "hyper: log_noise_var = 800 gives a variance of Inf"),
    list(quote(zelmoclust(x6, hyper = c(0, -800, 0, 0, 0))), "hyper: log_cell_var = -800 gives a variance of 0"),
    list(quote(zelmoclust(x6, hyper = "default")), "hyper: must be NULL, the result of zelmo_hyper(), or a numeric vector"),
    list(quote(zelmoclust(x6, hyper = matrix(0, 5, 1))), "hyper: must be NULL"),
    list(quote(zelmoclust(x6, verbose = NA)), "verbose: must be TRUE or FALSE"),
    list(quote(zelmoclust(x6, verbose = c(TRUE, FALSE))), "verbose: must be TRUE or FALSE"),
    list(quote(zelmoclust(x6, progress = "yes")), "progress: must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # After every refused call the library still gives the same answer.
  h <- rep(0, 5)
  fit <- zelmoclust(x6, hyper = h)
  expect_equal(fit$start_logml,
               .C("RsumlogmargdataG", x6, 6L, 4L, rep(1L, 6), 6L, rep(1L, 6), 6L,
                  rep(1L, 4), 4L, h, out = double(1), PACKAGE = "zelmo")$out)
  expect_equal(nrow(fit$path), 5 + 3)
})

test_that("zelmo_hyper() and logml() share the checks of the data and replicates", {
  expect_error(zelmo_hyper(with_value(1, 1, Inf)), "x: has 1 infinite value(s)", fixed = TRUE)
  expect_error(zelmo_hyper(x6, c(1, 1)), "replicate counts sum to 2, but x has 6 rows", fixed = TRUE)
  expect_error(logml(x6, c(1, 5), rows = 1:2, cols = 1:4, hyper = rep(0, 4)),
               "hyper: needs 5 values", fixed = TRUE)
})

test_that("logml() refuses bad cluster labels", {
  h <- rep(0, 5)
  cases <- list(
    list(quote(logml(x6, c(3, 3), rows = 1:3, cols = 1:4, hyper = h)),
         "rows: needs one cluster label per row unit (2), got 3"),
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
  units <- zelmo:::check_replicates(c(2, 1, 3), 6, rownames(x6), "replicates")
  expect_identical(units$repno, c(2L, 1L, 3L))
  expect_identical(units$labels, c("r1", "r3", "r4"))
  ids <- zelmo:::check_replicates(c("b", "b", "a", "c", "c", "c"), 6, NULL, "replicates")
  expect_identical(ids$repno, c(2L, 1L, 3L))
  expect_identical(ids$labels, c("b", "a", "c"))
  numeric_ids <- zelmo:::check_replicates(c(9, 9, 4, 4, 4, 7), 6, NULL, "replicates")
  expect_identical(numeric_ids$repno, c(2L, 3L, 1L))
  ones <- zelmo:::check_replicates(rep(1, 6), 6, NULL, "replicates")
  expect_identical(ones$repno, rep(1L, 6))
  none <- zelmo:::check_replicates(NULL, 6, NULL, "replicates")
  expect_identical(none$labels, as.character(1:6))
  expect_identical(none$unit_of_row, 1:6)
})
