# Hostile input to zelmoclust(): every input outside what the library takes is
# stopped in R with a message naming the argument; every other input gives a
# valid result. Nothing reaches the library that it cannot handle.

set.seed(42)
hx <- matrix(rnorm(24), 6, 4)
hh <- c(0, 0, 0, 0, 0)
with_value <- function(v, i = 2, j = 3) {
  x <- hx
  x[i, j] <- v
  x
}
# A matrix of 2^31 values whose storage is never made (a compact sequence).
huge <- local({
  x <- seq_len(2^31)
  dim(x) <- c(2^16, 2^15)
  x
})

bad_inputs <- list(
  list("NA in the data", with_value(NA), NULL, hh, "x: has 1 value(s) that are not finite"),
  list("NaN in the data", with_value(NaN), NULL, hh, "first in row 2, column 3"),
  list("Inf in the data", with_value(Inf), NULL, hh, "not finite (NA, NaN or Inf)"),
  list("-Inf in the data", with_value(-Inf, 6, 4), NULL, hh, "first in row 6, column 4"),
  list("empty matrix", matrix(numeric(0), 0, 0), NULL, hh, "x: needs at least one row and one column"),
  list("no rows", matrix(numeric(0), 0, 3), NULL, hh, "(has 0 x 3)"),
  list("no columns", matrix(numeric(0), 4, 0), NULL, hh, "(has 4 x 0)"),
  list("character matrix", matrix(as.character(hx), 6), NULL, hh, "not a character matrix"),
  list("logical matrix", hx > 0, NULL, hh, "not a logical matrix"),
  list("plain vector", as.vector(hx), NULL, hh, "not a vector of type double"),
  list("list", list(hx), NULL, hh, "not a vector of type list|not an object of class list"),
  list("NULL data", NULL, NULL, hh, "x: must be a numeric matrix"),
  list("data frame with text", data.frame(a = 1:3, b = c("u", "v", "w")), NULL, hh,
       "not numeric: b"),
  list("huge dimensions", huge, NULL, hh, "has 2147483648 values; the native library takes at most 2147483647"),
  list("counts that do not sum", hx, c(2, 2, 1), hh, "replicate counts sum to 5, but x has 6 rows"),
  list("counts beyond the rows", hx, c(4, 4), hh, "sum to 8, but x has 6 rows"),
  list("zero count", hx, c(2, 0, 4), hh, "every replicate count must be at least 1 (entry 2 is 0)"),
  list("negative count", hx, c(4, -1, 3), hh, "(entry 2 is -1)"),
  list("missing count", hx, c(2, NA, 4), hh, "replicate counts contain missing values"),
  list("fractional counts", hx, c(2.5, 3.5), hh, "replicate counts must be whole numbers"),
  list("infinite count", hx, c(Inf, 1), hh, "whole numbers"),
  list("counts as a matrix", hx, matrix(1L, 2, 3), hh, "replicates: must be a vector"),
  list("unit ids not consecutive", hx, c("a", "a", "b", "b", "a", "c"), hh,
       "the rows of unit 'a' are not consecutive"),
  list("unit ids of wrong length", hx, factor(c("a", "b")), hh, "one entry per row of x (6), got 2"),
  list("hyperparameters too short", hx, NULL, c(0, 0, 0), "hyper: needs 5 values"),
  list("hyperparameters too long", hx, NULL, rep(0, 6), "got 6"),
  list("empty hyperparameters", hx, NULL, numeric(0), "got 0"),
  list("NA hyperparameter", hx, NULL, c(0, NA, 0, 0, 0), "log_cell_var must be finite (got NA)"),
  list("NaN hyperparameter", hx, NULL, c(NaN, 0, 0, 0, 0), "log_noise_var must be finite"),
  list("infinite hyperparameter", hx, NULL, c(0, 0, Inf, 0, 0), "log_block_var must be finite"),
  list("infinite prior mean", hx, NULL, c(0, 0, 0, -Inf, 0), "prior_mean must be finite"),
  list("log variance -800", hx, NULL, c(-800, 0, 0, 0, 0), "log_noise_var = -800 gives a variance of 0"),
  list("log variance 800", hx, NULL, c(0, 800, 0, 0, 0), "log_cell_var = 800 gives a variance of Inf"),
  list("block log variance -800", hx, NULL, c(0, 0, -800, 0, 0), "log_block_var = -800"),
  list("character hyperparameters", hx, NULL, letters[1:5], "hyper: must be NULL"),
  list("unknown hyperparameter names", hx, NULL, c(a = 0, b = 0, c = 0, d = 0, e = 0),
       "unknown name(s) a, b, c, d, e"),
  list("prior mean that overflows the scores", hx, NULL, c(0, 0, 0, 1e300, 0),
       "a merge score was not a number"),
  list("data whose squares overflow", hx * 1e300, NULL, NULL, "x: values are too large")
)

test_that("inputs outside the contract stop with a clear error naming the problem", {
  for (case in bad_inputs) {
    err <- tryCatch({
      zelmoclust(case[[2]], case[[3]], hyper = case[[4]], progress = FALSE)
      NULL
    }, error = function(e) conditionMessage(e))
    expect_false(is.null(err), label = case[[1]])
    if (!is.null(err)) expect_match(err, case[[5]], fixed = grepl("(", case[[5]], fixed = TRUE),
                                    label = case[[1]])
  }
})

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
    list("constant data", matrix(2, 5, 3), NULL, NULL, 5L, 3L),
    list("tiny values", hx * 1e-300, NULL, NULL, 6L, 4L),
    list("large values", hx * 1e100, NULL, NULL, 6L, 4L),
    list("replicate counts", hx, c(2L, 1L, 3L), hh, 3L, 4L),
    list("one unit of all rows", hx, 6, hh, 1L, 4L),
    list("unit ids as a factor", hx, factor(c("b", "b", "a", "c", "c", "c")), hh, 3L, 4L),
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

test_that("the session survives every hostile call", {
  # After all of the above, the library still gives the same answer.
  again <- zelmoclust(hx, hyper = hh, progress = FALSE)
  expect_true(valid_fit(again, 6L, 4L))
  expect_equal(again$start_logml,
               .C("RsumlogmargdataG", as.double(hx), 6L, 4L, rep(1L, 6), 6L, rep(1L, 6), 6L,
                  rep(1L, 4), 4L, hh, out = double(1), PACKAGE = "zelmo")$out)
})
