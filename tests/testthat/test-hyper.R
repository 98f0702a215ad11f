ex <- zelmo_example

cell_summaries <- function(x, unit) {
  unit <- factor(unit, levels = unique(unit))
  means <- rowsum(x, unit, reorder = FALSE) / as.vector(table(unit))
  list(means = means, css = sum((x - means[as.integer(unit), , drop = FALSE])^2),
       n = as.vector(table(unit)))
}

test_that("the defaults come from the data, each with a note", {
  h <- zelmo_hyper(ex$x, ex$replicates, model = "shared")
  expect_s3_class(h, "zelmo_hyper")
  expect_identical(names(h$values), c("log_noise_var", "log_cell_var", "log_block_var",
                                      "prior_mean", "logit_block_prob"))
  expect_identical(names(h$how), names(h$values))
  expect_true(all(is.finite(h$values)))
  s <- cell_summaries(ex$x, ex$units)
  df <- sum(s$n - 1) * ncol(ex$x)
  expect_equal(exp(h$values[["log_noise_var"]]), s$css / df)
  expect_match(h$how[["log_noise_var"]], sprintf("pooled within-unit variance.*%d degrees", df))
  expect_equal(h$values[["prior_mean"]], mean(s$means))
  expect_identical(h$values[["logit_block_prob"]], 0)
  expect_identical(h$scale[["block_prob"]], 0.5)
  expect_equal(h$scale[["cell_var"]], exp(h$values[["log_cell_var"]]))
  # the block variance takes the spread of the cell means beyond the rest
  expect_gt(h$values[["log_block_var"]], h$values[["log_cell_var"]])
  expect_lt(exp(h$values[["log_block_var"]]), var(as.vector(s$means)))
})

test_that("the fallbacks say what they did", {
  cases <- list(
    list(x = ex$x, reps = NULL, field = "log_noise_var", note = "no replicates"),
    list(x = ex$x[rep(1:4, each = 2), ], reps = 2, field = "log_noise_var",
         note = "replicates are identical"),
    list(x = matrix(3, 6, 2), reps = NULL, field = "log_cell_var", note = "all values equal"),
    list(x = cbind(c(1, 2, 1, 2), c(1, 2, 1, 2)), reps = c(2, 2), field = "log_cell_var",
         note = "all cell means equal: set to the variance of all values"),
    list(x = ex$x[1:3, ], reps = 3, field = "log_cell_var", note = "one unit only")
  )
  for (case in cases) {
    h <- zelmo_hyper(case$x, case$reps, model = "shared")
    expect_match(h$how[[case$field]], case$note, fixed = TRUE)
    expect_true(all(is.finite(h$values)))
  }
  no_reps <- zelmo_hyper(ex$x, model = "shared")
  expect_identical(no_reps$values[["log_noise_var"]], no_reps$values[["log_cell_var"]])
})

test_that("the defaults are usable as they are: a fit runs on each fallback", {
  for (x in list(matrix(3, 4, 3), ex$x[1:3, ])) {
    fit <- zelmoclust(x, progress = FALSE)
    expect_identical(nrow(fit$path), nrow(x) - 1L + ncol(x) - 1L)
    expect_true(all(is.finite(fit$path$score)))
  }
})

test_that("the record prints with values, scales and notes", {
  out <- capture.output(print(zelmo_hyper(ex$x, ex$replicates)))
  expect_match(out[1], "zelmo hyperparameters")
  for (name in c("log_noise_var", "log_cell_var", "log_block_var", "prior_mean",
                 "logit_block_prob", "pooled within-unit variance", "probability 0.5")) {
    expect_match(out, name, all = FALSE, fixed = TRUE)
  }
})

test_that("the cell variance estimate is close on data with many units", {
  set.seed(11)
  nunits <- 300
  reps <- rep(2L, nunits)
  block <- rep(1:3, length.out = nunits)
  effect <- matrix(c(-3, 0, 3, 2, -2, 0), 3)
  cols <- rep(1:2, each = 5)
  cell_mean <- effect[block, cols] + matrix(rnorm(nunits * 10, sd = 0.5), nunits, 10)
  x <- cell_mean[rep(seq_len(nunits), reps), ] + rnorm(2 * nunits * 10, sd = 0.5)
  h <- zelmo_hyper(x, reps, model = "shared")
  expect_equal(exp(h$values[["log_noise_var"]]), 0.25, tolerance = 0.1)
  expect_equal(exp(h$values[["log_cell_var"]]), 0.25, tolerance = 0.3)
  expect_gt(exp(h$values[["log_block_var"]]), 2)
})

test_that("the block-variance defaults: the measured noise and cell variance, else half the spread", {
  s <- cell_summaries(ex$x, ex$units)
  spread <- var(as.vector(s$means))
  cases <- list(
    list(reps = ex$replicates, noise = s$css / (sum(s$n - 1) * ncol(ex$x)),
         cell = exp(zelmo_hyper(ex$x, ex$replicates, model = "shared")$values[["log_cell_var"]]),
         note = "pooled within-unit variance"),
    list(reps = NULL, noise = var(as.vector(ex$x)) / 4, cell = var(as.vector(ex$x)) / 4,
         note = "no replicates")
  )
  for (case in cases) {
    h <- zelmo_hyper(ex$x, case$reps)
    expect_named(h$values, c("log_noise_var", "log_cell_var", "log_block_var", "prior_mean",
                             "logit_block_prob", "var_shape", "var_scale"))
    expect_identical(names(h$how), names(h$values))
    v <- if (is.null(case$reps)) var(as.vector(ex$x)) else spread
    expect_equal(exp(h$values[["log_noise_var"]]), case$noise)
    expect_equal(exp(h$values[["log_cell_var"]]), case$cell)
    expect_equal(exp(h$values[["log_block_var"]]), v)
    expect_match(h$how[["log_noise_var"]], case$note, fixed = TRUE)
    expect_identical(unname(h$values[c("var_shape", "var_scale")]), c(6, 5))
  }
  out <- capture.output(print(zelmo_hyper(ex$x, ex$replicates)))
  expect_match(out, "var_shape +6 +shape +6", all = FALSE)
})
