# Numerical soundness: extreme block probabilities, data far from zero,
# identical replicates and data at any scale.

# NAOK: the logit may be -Inf or Inf (p exactly 0 or 1).
block_score <- function(entry, y, repno, rowsizes, colsizes, hyper) {
  nout <- if (entry == "RsumlogmargdataG") 1L else length(rowsizes) * length(colsizes)
  native(entry, as.double(y), nrow(y), ncol(y), as.integer(repno), length(repno),
         as.integer(rowsizes), length(rowsizes), as.integer(colsizes), length(colsizes),
         as.double(hyper), double(nout), NAOK = TRUE)[[11]]
}

log_add_exp <- function(x, y) max(x, y) + log1p(exp(-abs(x - y)))

test_that("extreme logits give the mixture in log space, never -Inf (W4)", {
  y <- matrix(c(50, 51, 52, 53), 4, 1)
  l0 <- block_score("Rlogmarg0dataG", y, rep(1L, 4), 4L, 1L, c(0, 0, 0, 0, 0))
  l1 <- block_score("Rlogmarg1dataG", y, rep(1L, 4), 4L, 1L, c(0, 0, 0, 0, 0))
  expect_gt(l1 - l0, 1000)  # a gain far beyond what e^gain can hold
  for (logit in c(-800, -40, 40, 800)) {
    # ln(1 - p) = -ln(1 + e^t), ln p = -ln(1 + e^-t), both without rounding here
    log_p <- if (logit < 0) logit else 0
    log_q <- if (logit < 0) 0 else -logit
    expect_equal(logml(y, NULL, rep(1, 4), 1, hyper = c(0, 0, 0, 0, logit), model = "shared"),
                 log_add_exp(log_q + l0, log_p + l1), tolerance = 1e-12)
  }
  # the same for a block-effect value far below the no-effect one
  z <- matrix(c(0.1, -0.2, 0.3, 0), 4, 1)
  hyper <- c(0, 0, 40, 0, 0)
  m0 <- block_score("Rlogmarg0dataG", z, rep(1L, 4), 4L, 1L, hyper)
  m1 <- block_score("Rlogmarg1dataG", z, rep(1L, 4), 4L, 1L, hyper)
  expect_lt(m1 - m0, -15)
  expect_equal(logml(z, NULL, rep(1, 4), 1, hyper = replace(hyper, 5, 40), model = "shared"),
               log_add_exp(-40 + m0, m1), tolerance = 1e-12)
})

test_that("p = 0 and p = 1 give the no-effect and the block-effect values exactly", {
  set.seed(3)
  y <- matrix(rnorm(24, 5), 6, 4)
  repno <- c(2L, 1L, 3L)
  hyper <- c(-0.5, 0.2, 0.7, 1, 0)
  for (layout in list(list(3L, 4L), list(c(1L, 2L), c(3L, 1L)))) {
    l0 <- block_score("Rlogmarg0dataG", y, repno, layout[[1]], layout[[2]], hyper)
    l1 <- block_score("Rlogmarg1dataG", y, repno, layout[[1]], layout[[2]], hyper)
    at_zero <- block_score("RsumlogmargdataG", y, repno, layout[[1]], layout[[2]],
                           replace(hyper, 5, -Inf))
    at_one <- block_score("RsumlogmargdataG", y, repno, layout[[1]], layout[[2]],
                          replace(hyper, 5, Inf))
    if (length(l0) == 1L) {
      expect_identical(at_zero, l0)
      expect_identical(at_one, l1)
      # and through logml() at logits whose p is 0 or 1 to the last bit
      expect_identical(logml(y, repno, rep(1, 3), rep(1, 4), replace(hyper, 5, -800),
                             model = "shared"), l0)
      expect_identical(logml(y, repno, rep(1, 3), rep(1, 4), replace(hyper, 5, 800),
                             model = "shared"), l1)
    } else {
      expect_equal(at_zero, sum(l0), tolerance = 1e-15)
      expect_equal(at_one, sum(l1), tolerance = 1e-15)
    }
  }
})

test_that("centred sums of squares hold far from zero; identical values give 0 (W2)", {
  css_of <- function(values, repno) {
    native("Rcssofmatrix_oneside", as.double(values), length(values), as.integer(repno),
           length(repno), double(length(repno)), double(length(repno)))[[6]]
  }
  expect_identical(css_of(rep(1e8 + 0.1, 3), 3L), 0)
  expect_identical(css_of(c(rep(1e12 + 0.3, 5), rep(-7e150, 4)), c(5L, 4L)), c(0, 0))
  # deviations 0, 0.5, 1 around a large offset (exact in double): css 0.5
  for (offset in c(1e8, 1e10, 1e12)) {
    expect_equal(css_of(offset + c(0, 0.5, 1), 3L), 0.5, tolerance = 1e-14)
  }
})

test_that("logml() is unchanged when data and prior mean shift together (W2)", {
  set.seed(2)
  # values on a grid of 2^-10, so that the shifted data are exact doubles
  x <- round(matrix(rnorm(60), 12) * 1024) / 1024
  x[1:6, 1:3] <- x[1:6, 1:3] + 3
  replicates <- rep(3, 4)
  hyper <- c(-1, -0.5, 0.5, 0.25, 0)
  layouts <- list(list(c(1, 1, 2, 2), c(1, 1, 1, 2, 2)), list(1:4, 1:5), list(rep(1, 4), rep(1, 5)))
  for (l in layouts) {
    base <- logml(x, replicates, l[[1]], l[[2]], hyper)
    for (shift in c(1e4, 1e8, 1e10, 1e12, -1e12)) {
      shifted <- logml(x + shift, replicates, l[[1]], l[[2]], replace(hyper, 4, hyper[4] + shift))
      expect_lt(abs(shifted - base) / abs(base), 1e-9)
    }
  }
})

test_that("the trees of x and c x are the same for c from 1e-300 to 1e150 (W1)", {
  set.seed(1)
  x <- matrix(rnorm(60), 12)
  x[1:6, 1:3] <- x[1:6, 1:3] + 3
  for (replicates in list(NULL, rep(2, 6))) {
    base <- zelmoclust(x, replicates, progress = FALSE)
    expect_gt(base$best_step, 0L)
    for (c in c(1e-300, 1e-200, 2^-600, 1e-100, 1e-10, 3.7, 1e10, 1e100, 1e150)) {
      fit <- zelmoclust(x * c, replicates, progress = FALSE)
      label <- sprintf("c = %g, %s", c, if (is.null(replicates)) "no replicates" else "pairs")
      expect_identical(fit$rows$merge, base$rows$merge, label = label)
      expect_identical(fit$cols$merge, base$cols$merge, label = label)
      expect_identical(fit$path$axis, base$path$axis, label = label)
      expect_identical(fit$best_step, base$best_step, label = label)
      expect_equal(fit$rows$height, base$rows$height, tolerance = 1e-9, label = label)
      # the defaults scale with the data, and so does the log marginal likelihood
      expect_equal(fit$hyper[1:3], base$hyper[1:3] + 2 * log(c), tolerance = 1e-12, label = label)
      expect_equal(fit$hyper[[4]], base$hyper[[4]] * c, tolerance = 1e-12, label = label)
      expect_equal(fit$start_logml, base$start_logml - length(x) * log(c), tolerance = 1e-12,
                   label = label)
    }
  }
})

test_that("identical replicates take the documented fallback and score exactly (W3)", {
  set.seed(4)
  units <- matrix(1e8 + rnorm(15), 5, 3)
  for (copies in c(3L, 5L)) {
    x <- units[rep(1:5, each = copies), ]
    replicates <- rep(copies, 5)
    h <- zelmo_hyper(x, replicates)
    expect_match(h$how[["log_noise_var"]], "replicates are identical", fixed = TRUE)
    expect_identical(h$values[["log_noise_var"]], h$values[["log_cell_var"]])
    # every cell its own block: the sum of exact cell mixtures, css exactly 0
    hyper <- c(-20, 0, 1, 1e8, 0.5)
    a <- exp(hyper[1]); b <- exp(hyper[2]); v <- exp(hyper[3]); p <- 1 / (1 + exp(-hyper[5]))
    cell <- function(var) {
      n <- copies
      -(n / 2) * log(2 * pi) - ((n - 1) / 2) * log(a) - 0.5 * log(n * var + a) -
        (units - hyper[4])^2 / (2 * (var + a / n))
    }
    l0 <- cell(b)
    l1 <- cell(b + v)
    expected <- sum(pmax(l0, l1) + log(ifelse(l0 > l1, 1 - p, p) + ifelse(l0 > l1, p, 1 - p) *
                                              exp(-abs(l1 - l0))))
    expect_equal(logml(x, replicates, 1:5, 1:3, hyper, model = "shared"), expected,
                 tolerance = 1e-12)
    fit <- zelmoclust(x, replicates, progress = FALSE)
    expect_true(is.finite(fit$start_logml))
    expect_equal(fit$start_logml, logml(fit$x, replicates, 1:5, 1:3, fit$hyper), tolerance = 1e-12)
  }
})

test_that("running out of memory names x and the size needed", {
  native_error <- simpleError("zelmo: RzelmoclustG_report could not allocate its working storage (input too large for the available memory)")
  err <- tryCatch(zelmo:::out_of_memory(native_error, 60000, 40, 60000 * 40),
                  error = conditionMessage)
  expect_match(err, "^x: not enough memory for the search over 60000 row x 40 column clusters")
  # 1.8e9 row pairs of 8 bytes, 2.4e6 blocks of 64, 2.4e6 values of 8
  expect_match(err, "it needs about 14.6 GB", fixed = TRUE)
  expect_no_match(err, "RzelmoclustG_report", fixed = TRUE)
  other <- simpleError("zelmo: RzelmoclustG_report failed: something else")
  expect_error(zelmo:::out_of_memory(other, 10, 10, 100), "failed: something else", fixed = TRUE)
})

test_that("block posteriors do not depend on the data's scale or offset", {
  set.seed(1)
  x <- matrix(rnorm(60), 12)
  x[1:6, 1:3] <- x[1:6, 1:3] + 3
  base <- zelmo_blocks(zelmoclust(x, progress = FALSE))
  for (c in c(1e-300, 1e-100, 1e150)) {
    scaled <- zelmo_blocks(zelmoclust(x * c, progress = FALSE))
    expect_equal(scaled$prob_effect, base$prob_effect, tolerance = 1e-9)
    expect_equal(scaled$effect_mean / c, base$effect_mean, tolerance = 1e-9)
    expect_equal(scaled$effect_sd / c, base$effect_sd, tolerance = 1e-9)
  }
  grid <- round(x * 1024) / 1024
  fit <- zelmoclust(grid, hyper = c(-1, -0.5, 0.5, 0.25, 0), progress = FALSE)
  shifted <- zelmoclust(grid + 1e12, hyper = c(-1, -0.5, 0.5, 0.25 + 1e12, 0), progress = FALSE)
  expect_identical(shifted$rows$merge, fit$rows$merge)
  expect_equal(zelmo_blocks(shifted)$prob_effect, zelmo_blocks(fit)$prob_effect, tolerance = 1e-9)
  expect_equal(zelmo_blocks(shifted)$effect_sd, zelmo_blocks(fit)$effect_sd, tolerance = 1e-9)
  # a level near 1e12 holds about 4 decimals: nothing beyond its own rounding
  expect_equal(zelmo_blocks(shifted)$effect_mean, zelmo_blocks(fit)$effect_mean + 1e12,
               tolerance = 1e-15)
})
