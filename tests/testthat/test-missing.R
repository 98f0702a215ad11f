# Missing values: scores on the observed values against the dense route built
# from the library's own covariance and density (Rcovmaker, Rdmvnorm on the
# observed entries of every block), runs, hyperparameters and input checks.

# Log marginal likelihood of the observed values of x (NA missing) under the
# partition given by cluster labels, block by block through the dense route.
dense_observed_logml <- function(x, repno, rows, cols, hyper) {
  v <- exp(hyper[1:3])
  unit_of_row <- rep.int(seq_along(repno), repno)
  p <- stats::plogis(hyper[5])
  total <- 0
  for (i in unique(rows)) for (j in unique(cols)) {
    units <- which(rows == i)
    data_rows <- unlist(lapply(units, function(u) which(unit_of_row == u)))
    block <- x[data_rows, cols == j, drop = FALSE]
    d <- length(block)
    seen <- which(!is.na(as.vector(block)))
    density <- function(block_var) {
      s <- native("Rcovmaker", v[1], v[2], block_var, as.integer(repno[units]),
                  length(units), sum(cols == j), sigma = double(d * d))$sigma
      s <- matrix(s, d, d)[seen, seen, drop = FALSE]
      k <- length(seen)
      native("Rdmvnorm", as.vector(block)[seen], k, rep(hyper[4], k), as.vector(s),
             out = double(1))$out
    }
    if (length(seen) == 0L) next
    l0 <- density(0)
    l1 <- density(v[3])
    top <- max(l0 + log1p(-p), l1 + log(p))
    total <- total + top + log(exp(l0 + log1p(-p) - top) + exp(l1 + log(p) - top))
  }
  total
}

planted_with_gaps <- function(nunits, ncol, share, pattern = "random", seed = 1) {
  set.seed(seed)
  repno <- sample(1:3, nunits, replace = TRUE)
  unit_group <- sample(1:3, nunits, replace = TRUE)
  col_group <- sample(1:2, ncol, replace = TRUE)
  shift <- matrix(rnorm(6, sd = 2), 3, 2)
  cell <- shift[unit_group, col_group] + matrix(rnorm(nunits * ncol, sd = 0.3), nunits)
  x <- cell[rep.int(seq_len(nunits), repno), , drop = FALSE] +
    matrix(rnorm(sum(repno) * ncol, sd = 0.5), sum(repno))
  if (pattern == "random") x[sample(length(x), round(share * length(x)))] <- NA
  if (pattern == "cells") {
    gone <- which(matrix(runif(nunits * ncol) < share, nunits), arr.ind = TRUE)
    for (k in seq_len(nrow(gone))) x[rep.int(seq_len(nunits), repno) == gone[k, 1], gone[k, 2]] <- NA
  }
  if (pattern == "blocks") x[rep.int(seq_len(nunits), repno) %in% seq_len(nunits %/% 3), col_group == 1] <- NA
  list(x = x, repno = repno)
}

hyper6 <- c(log(0.3), log(0.2), log(2), 0.1, -0.3)

test_that("logml() with missing values equals the dense route on the observed values", {
  cases <- expand.grid(pattern = c("random", "cells", "blocks"), share = c(0.1, 0.3),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    p <- planted_with_gaps(9, 6, cases$share[k], cases$pattern[k], seed = k)
    set.seed(100 + k)
    rows <- sample(1:3, 9, replace = TRUE)  # not contiguous: logml() rearranges
    cols <- sample(c("a", "b"), 6, replace = TRUE)
    expect_true(anyNA(p$x))
    got <- logml(p$x, p$repno, rows, cols, hyper6, model = "shared")
    want <- dense_observed_logml(p$x, p$repno, rows, cols, hyper6)
    expect_lt(abs(got - want) / max(1, abs(want)), 1e-9, label = paste(cases[k, ], collapse = " "))
  }
  # The finest and the coarsest partitions, and one unit alone.
  p <- planted_with_gaps(6, 4, 0.3)
  for (part in list(list(1:6, 1:4), list(rep(1, 6), rep(1, 4)), list(c(1, 2, 2, 2, 2, 2), 1:4))) {
    expect_lt(abs(logml(p$x, p$repno, part[[1]], part[[2]], hyper6, model = "shared") -
                    dense_observed_logml(p$x, p$repno, part[[1]], part[[2]], hyper6)), 1e-9)
  }
})

test_that("NaN is read as NA and complete data keep their score", {
  p <- planted_with_gaps(8, 5, 0.2)
  rows <- rep(1:2, 4)
  cols <- c(1, 1, 2, 2, 2)
  with_nan <- replace(p$x, is.na(p$x), NaN)
  expect_identical(logml(with_nan, p$repno, rows, cols, hyper6),
                   logml(p$x, p$repno, rows, cols, hyper6))
  # A value set missing changes the score; the complete matrix goes the
  # specified route.
  full <- planted_with_gaps(8, 5, 0)$x
  expect_false(anyNA(full))
  direct <- native("RsumlogmargdataG", as.double(full[order(rep.int(rows, p$repno)), order(cols)]),
                   nrow(full), 5L, as.integer(p$repno[order(rows)]), 8L, c(4L, 4L), 2L,
                   c(2L, 3L), 2L, hyper6, out = double(1))$out
  expect_identical(logml(full, p$repno, rows, cols, hyper6, model = "shared"), direct)
  expect_false(logml(replace(full, 1, NA), p$repno, rows, cols, hyper6, model = "shared") ==
                 direct)
})

test_that("runs with missing values: every height is minus the observed log ML of its state", {
  for (pattern in c("random", "blocks")) {
    p <- planted_with_gaps(10, 6, 0.3, pattern, seed = 7)
    fit <- zelmoclust(p$x, p$repno, hyper = hyper6, progress = FALSE)
    steps <- c(0, seq_len(nrow(fit$path)))
    cl <- zelmo_clusters(fit, steps)
    for (k in seq_along(steps)) {
      want <- logml(p$x, p$repno, cl$rows[, k], cl$cols[, k], hyper6)
      expect_lt(abs(cl$logml[k] - want) / max(1, abs(want)), 1e-9,
                label = sprintf("%s, step %d", pattern, steps[k]))
    }
  }
})

test_that("complete data run exactly as the specified driver", {
  p <- planted_with_gaps(12, 6, 0)
  fit <- zelmoclust(p$x, p$repno, hyper = hyper6, progress = FALSE, search = "logml",
                    model = "shared")
  run <- native("RzelmoclustG", as.double(p$x), nrow(p$x), 6L, as.integer(p$repno), 12L, hyper6,
                rowmerge = integer(22), colmerge = integer(10), rowheight = double(11),
                colheight = double(5))
  utils::capture.output(run)
  expect_identical(as.vector(t(fit$rows$merge)), run$rowmerge)
  expect_identical(as.vector(t(fit$cols$merge)), run$colmerge)
  expect_identical(fit$scores$rows, run$rowheight)
  expect_identical(fit$scores$cols, run$colheight)
})

test_that("missing values are checked before any native call", {
  x <- matrix(rnorm(24), 6, 4, dimnames = list(NULL, c("p", "q", "r", "s")))
  ids <- c(a = 2, b = 2, c = 2)
  cases <- list(
    list(replace(x, 7, Inf), ids, "x: has 1 infinite value, the first in row 1, column 2"),
    list(replace(x, c(3, 20), -Inf), ids, "x: has 2 infinite values, the first in row 3, column 1"),
    list(replace(x, c(3, 4, 9, 10, 15, 16, 21, 22), NA), ids,
         "x: unit 'b' has no observed value (all its values are NA)"),
    list(replace(x, c(1:2, 3:4 + 6, 5:6 + 12, 3:4 + 18), NA), ids, NULL),
    list(replace(x, 7:12, NaN), ids, "x: column 'q' has no observed value (all its values are NA)"),
    list(replace(unname(x), c(7:12, 19:24), NA), NULL,
         "x: 2 columns have no observed value (all their values are NA), the first '2', '4'")
  )
  for (case in cases) {
    if (is.null(case[[3]])) {
      expect_s3_class(zelmoclust(case[[1]], case[[2]], progress = FALSE), "zelmoclust")
      next
    }
    expect_error(zelmoclust(case[[1]], case[[2]], progress = FALSE), case[[3]], fixed = TRUE)
    expect_error(zelmo_hyper(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
    units <- if (is.null(case[[2]])) 1:6 else 1:3
    expect_error(logml(case[[1]], case[[2]], units, 1:4), case[[3]], fixed = TRUE)
  }
})

test_that("default hyperparameters come from the observed values", {
  p <- planted_with_gaps(30, 8, 0.3, seed = 11)
  h <- zelmo_hyper(p$x, p$repno)
  unit_of_row <- rep.int(seq_along(p$repno), p$repno)
  # Pooled within-unit variance of the observed replicates, cell by cell.
  css <- df <- 0
  cell_means <- c()
  for (u in seq_along(p$repno)) for (j in 1:8) {
    v <- p$x[unit_of_row == u, j]
    v <- v[!is.na(v)]
    if (length(v) == 0L) next
    css <- css + sum((v - mean(v))^2)
    df <- df + length(v) - 1
    cell_means <- c(cell_means, mean(v))
  }
  expect_equal(h$values[["log_noise_var"]], log(css / df), tolerance = 1e-12)
  expect_equal(h$values[["prior_mean"]], mean(cell_means), tolerance = 1e-12)
  expect_true(all(is.finite(h$values)))
  expect_match(h$how[["log_noise_var"]], sprintf("(%.0f degrees of freedom)", df), fixed = TRUE)
  # Whole cells and a block of columns missing for a third of the units.
  for (pattern in c("cells", "blocks")) {
    q <- planted_with_gaps(30, 8, 0.3, pattern, seed = 12)
    hp <- zelmo_hyper(q$x, q$repno)
    expect_true(all(is.finite(hp$values)), label = pattern)
  }
})

test_that("logml() with labels per data row reads every row's label", {
  p <- planted_with_gaps(4, 3, 0.2, seed = 3)
  p$repno <- c(2L, 2L, 2L, 2L)
  x <- matrix(rnorm(24), 8, 3)
  x[c(2, 11)] <- NA
  per_unit <- c("a", "b", "a", "b")
  per_row <- rep(per_unit, each = 2)
  base <- logml(x, p$repno, per_unit, 1:3, hyper6)
  expect_identical(logml(x, p$repno, per_row, 1:3, hyper6), base)
  # An NA label in any row of a unit is a missing label: the unit's other
  # rows give its label.
  expect_identical(logml(x, p$repno, replace(per_row, 4, NA), 1:3, hyper6), base)
  expect_identical(logml(x, p$repno, replace(per_row, 3, NA), 1:3, hyper6), base)
  expect_error(logml(x, p$repno, replace(per_row, 4, "a"), 1:3, hyper6),
               "unit '2' has 'b' and 'a', data row 4", fixed = TRUE)
  expect_error(logml(x, p$repno, replace(per_row, 3:4, NA), 1:3, hyper6),
               "rows: cluster labels contain missing values (every row of unit '2' is NA)",
               fixed = TRUE)
})

test_that("print, summary, zelmo_blocks() and plot() show the missing values", {
  p <- planted_with_gaps(12, 6, 0.2, seed = 21)
  nmissing <- sum(is.na(p$x))
  fit <- zelmoclust(p$x, p$repno, progress = FALSE)
  expect_output(print(fit), sprintf("missing values: %d of %d", nmissing, length(p$x)),
                fixed = TRUE)
  s <- summary(fit)
  expect_identical(s$nmissing, nmissing)
  expect_output(print(s), sprintf("Missing values: %d of %d", nmissing, length(p$x)), fixed = TRUE)
  full <- zelmoclust(planted_with_gaps(12, 6, 0, seed = 21)$x, p$repno, progress = FALSE)
  expect_output(print(full), "missing values: none", fixed = TRUE)
  # Block means and block counts are those of the observed values.
  cl <- zelmo_clusters(fit)
  unit_of_row <- rep.int(seq_along(p$repno), p$repno)
  b <- zelmo_blocks(fit)
  for (k in seq_len(nrow(b))) {
    block <- p$x[cl$rows[unit_of_row] == b$row_cluster[k], cl$cols == b$col_cluster[k]]
    expect_identical(b$values[k], sum(!is.na(block)))
    expect_equal(s$block_means[b$row_cluster[k], b$col_cluster[k]], mean(block, na.rm = TRUE),
                 tolerance = 1e-12)
  }
  # A block with no observed value keeps the prior of its level.
  q <- planted_with_gaps(6, 4, 0, seed = 2)
  q$x[rep.int(1:6, q$repno) %in% 1:2, 1:2] <- NA
  h <- c(log(0.3), log(0.2), log(2), 0.1, 0.4)
  fq <- zelmoclust(q$x, q$repno, hyper = h, progress = FALSE)
  empty <- subset(zelmo_blocks(fq, 0), values == 0)
  expect_gt(nrow(empty), 0)
  expect_equal(empty$prob_effect, rep(stats::plogis(0.4), nrow(empty)))
  expect_equal(empty$effect_mean, rep(0.1, nrow(empty)))
  expect_equal(empty$effect_sd, rep(sqrt(stats::plogis(0.4) * 2), nrow(empty)))
  # Missing cells are drawn in the neutral colour, counted for the key.
  z <- matrix(c(-1, NA, 1, 0), 2)
  colours <- zelmo:::cell_colours(z, c("#0000FF", "#FFFFFF", "#FF0000"), c(-1, 1))
  expect_identical(colours, matrix(c("#0000FF", zelmo:::missing_colour, "#FF0000", "#FFFFFF"), 2))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  drawn <- plot(fit)
  grDevices::dev.off()
  unlink(file)
  expect_identical(drawn$missing, nmissing)
})
