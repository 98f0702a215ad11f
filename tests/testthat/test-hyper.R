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

# The nearest-unit step in R, as the oracle of the native one: for column j
# the distance of two units is the sum of their squared differences over the
# other columns (with missing means their mean over the other shared
# columns), formed column by column; equal distances go to the first unit.
nearest_oracle <- function(means, n) {
  nunits <- nrow(means)
  if (nunits < 2L) return(NULL)
  pick <- if (nunits > 500L) unique(round(seq(1, nunits, length.out = 500L))) else
    seq_len(nunits)
  sub <- means[pick, , drop = FALSE]
  n <- n[pick, , drop = FALSE]
  seen <- !is.na(sub)
  squares <- lapply(seq_len(ncol(sub)), function(j) outer(sub[, j], sub[, j], "-")^2)
  total <- Reduce(`+`, lapply(squares, function(s) replace(s, is.na(s), 0)))
  shared <- tcrossprod(1 * seen)
  sq_diff <- inv_n <- list()
  for (j in seq_len(ncol(sub))) {
    own <- squares[[j]]
    others <- if (ncol(sub) == 1L) own else if (all(seen)) total - own else
      (total - replace(own, is.na(own), 0)) / (shared - tcrossprod(seen[, j]))
    others[is.na(own) | !is.finite(others)] <- Inf
    diag(others) <- Inf
    rows <- which(seen[, j] & rowSums(is.finite(others)) > 0)
    if (!length(rows)) next
    nearest <- max.col(-others[rows, , drop = FALSE], ties.method = "first")
    sq_diff[[j]] <- own[cbind(rows, nearest)]
    inv_n[[j]] <- 1 / n[rows, j] + 1 / n[nearest, j]
  }
  if (!length(sq_diff)) return(NULL)
  list(sq_diff = unlist(sq_diff), inv_n = unlist(inv_n))
}

test_that("the nearest-unit differences are those of the R oracle", {
  set.seed(21)
  cell_means <- function(nunits, ncol, values = "normal", missing = 0) {
    m <- matrix(if (values == "normal") rnorm(nunits * ncol, 5, 2) else
      sample(0:2, nunits * ncol, replace = TRUE) + 0, nunits, ncol)
    m[sample(length(m), round(missing * length(m)))] <- NA
    m
  }
  single <- cell_means(6, 3)
  single[-2, 2] <- NA  # a column with one mean: no difference there
  alone <- cell_means(6, 3)
  alone[4, -1] <- NA   # a unit that shares only its own column with others
  cases <- list(
    normal = cell_means(40, 6), normal_missing = cell_means(40, 6, missing = 0.3),
    ties = cell_means(30, 5, "ties"), ties_missing = cell_means(30, 5, "ties", 0.2),
    one_column = cell_means(12, 1, "ties"), one_column_missing = cell_means(12, 1, missing = 0.3),
    two_units = cell_means(2, 4), many_columns = cell_means(20, 70, "ties", 0.1),
    subset = cell_means(700, 4), subset_missing = cell_means(650, 3, "ties", 0.1),
    single_mean = single, alone = alone
  )
  for (name in names(cases)) {
    m <- cases[[name]]
    n <- matrix(sample(1:3, length(m), replace = TRUE) + 0, nrow(m))
    got <- zelmo:::nearest_unit_differences(m, n)
    expect_identical(got, nearest_oracle(m, n), info = name)
    expect_false(is.null(got), info = name)
    # the same bits on several threads
    expect_identical(zelmo:::nearest_unit_differences(m, n, threads = 3L), got, info = name)
  }
  ones <- matrix(1, 6, 3)
  expect_length(zelmo:::nearest_unit_differences(single, ones)$sq_diff, 12L)
  # unit 4 has a difference in no column: 5 in each
  expect_length(zelmo:::nearest_unit_differences(alone, ones)$sq_diff, 15L)
  expect_null(zelmo:::nearest_unit_differences(matrix(1:3 + 0, 1), matrix(1, 1, 3)))
  none <- matrix(c(1, NA, NA, 2), 2)  # two units with no column in common
  expect_null(zelmo:::nearest_unit_differences(none, matrix(1, 2, 2)))
})

test_that("the cell variance comes from the nearest-unit differences", {
  set.seed(4)
  x <- ex$x
  x[sample(length(x), 30)] <- NA
  for (data in list(ex$x, x)) {
    h <- zelmo_hyper(data, ex$replicates, model = "shared")
    units <- rep(seq_along(ex$replicates), ex$replicates)
    scale <- zelmo:::data_scale(data)
    z <- data / scale$s
    counts <- rowsum(1 * !is.na(z), units, reorder = FALSE)
    means <- rowsum(replace(z, is.na(z), 0), units, reorder = FALSE) / counts
    means[counts == 0] <- NA
    near <- nearest_oracle(means, counts)
    noise <- exp(h$values[["log_noise_var"]]) / scale$s^2
    cell <- (median(near$sq_diff) / qchisq(0.5, 1) - noise * mean(near$inv_n)) / 2
    expect_equal(exp(h$values[["log_cell_var"]]), cell * scale$s^2, tolerance = 1e-12)
  }
})
