# Awkward input to zelmoclust() inside what it accepts: extreme values and
# hyperparameters, single rows or columns, other types. Every one gives a
# valid result. (Inputs outside it are in test-zelmoclust-input.R.)

set.seed(42)
hx <- matrix(rnorm(24), 6, 4)
hh <- c(0, 0, 0, 0, 0)

# A result is valid when both trees are proper merge tables and the path is
# complete, with finite scores.
valid_fit <- function(fit, nunits, ncol) {
  ok_tree <- function(tree, n) {
    if (n == 1L) return(is.null(tree))
    m <- tree$merge
    nrow(m) == n - 1L && setequal(m[m < 0], -seq_len(n)) && setequal(m[m > 0], seq_len(n - 2L)) &&
      !anyNA(tree$height) && !is.unsorted(tree$height)
  }
  inherits(fit, "zelmoclust") && ok_tree(fit$rows, nunits) && ok_tree(fit$cols, ncol) &&
    nrow(fit$path) == nunits + ncol - 2L && all(is.finite(fit$path$score)) &&
    is.finite(fit$start_logml)
}

test_that("awkward inputs inside the contract give valid results", {
  base <- zelmoclust(hx, hyper = hh, progress = FALSE)
  good_inputs <- list(
    list("integer data", matrix(as.integer(round(hx * 10)), 6), NULL, hh, 6L, 4L),
    list("one row", hx[1, , drop = FALSE], NULL, hh, 1L, 4L),
    list("one column", hx[, 1, drop = FALSE], NULL, hh, 6L, 1L),
    list("one value", matrix(1.5, 1, 1), NULL, hh, 1L, 1L),
    list("missing values", replace(hx, c(2, 15), NA), NULL, NULL, 6L, 4L),
    list("all but one value missing in a column", replace(hx, 7:11, NaN), NULL, NULL, 6L, 4L),
    list("constant data", matrix(2, 5, 3), NULL, NULL, 5L, 3L),
    list("tiny values", hx * 1e-300, NULL, NULL, 6L, 4L),
    list("large values", hx * 1e100, NULL, NULL, 6L, 4L),
    list("values whose squares overflow", hx * 1e300, NULL, NULL, 6L, 4L),
    list("replicate counts", hx, c(2L, 1L, 3L), hh, 3L, 4L),
    list("one unit of all rows", hx, 6, hh, 1L, 4L),
    list("one count for every unit", hx, 2, hh, 3L, 4L),
    list("block probability near 1", hx, NULL, c(0, 0, 0, 0, 800), 6L, 4L),
    list("block probability near 0", hx, NULL, c(0, 0, 0, 0, -800), 6L, 4L),
    list("log variances of 700", hx, NULL, c(700, 0, 700, 0, 0), 6L, 4L),
    list("log variances of -700", hx, NULL, c(-700, -700, -700, 0, 0), 6L, 4L),
    list("named hyperparameters out of order", hx, NULL,
         c(prior_mean = 0, logit_block_prob = 0, log_noise_var = 0, log_cell_var = 0,
           log_block_var = 0), 6L, 4L)
  )
  for (case in good_inputs) {
    fit <- tryCatch(zelmoclust(case[[2]], case[[3]], hyper = case[[4]], progress = FALSE),
                    error = function(e) conditionMessage(e))
    expect_true(valid_fit(fit, case[[5]], case[[6]]), label = case[[1]])
  }
  # Integer data are the same data as doubles; names do not change the values.
  int_x <- matrix(as.integer(round(hx * 10)), 6)
  expect_identical(zelmoclust(int_x, hyper = hh, progress = FALSE)$path,
                   zelmoclust(int_x + 0, hyper = hh, progress = FALSE)$path)
  named <- zelmoclust(hx, hyper = c(prior_mean = 0, logit_block_prob = 0, log_noise_var = 0,
                                    log_cell_var = 0, log_block_var = 0), progress = FALSE)
  expect_identical(named$path, base$path)
  # A numeric data frame is its matrix.
  df_fit <- zelmoclust(as.data.frame(hx), hyper = hh, progress = FALSE)
  expect_identical(df_fit$path, base$path)
})
