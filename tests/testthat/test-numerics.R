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
    expect_equal(logml(y, NULL, rep(1, 4), 1, hyper = c(0, 0, 0, 0, logit)),
                 log_add_exp(log_q + l0, log_p + l1), tolerance = 1e-12)
  }
  # the same for a block-effect value far below the no-effect one
  z <- matrix(c(0.1, -0.2, 0.3, 0), 4, 1)
  hyper <- c(0, 0, 40, 0, 0)
  m0 <- block_score("Rlogmarg0dataG", z, rep(1L, 4), 4L, 1L, hyper)
  m1 <- block_score("Rlogmarg1dataG", z, rep(1L, 4), 4L, 1L, hyper)
  expect_lt(m1 - m0, -15)
  expect_equal(logml(z, NULL, rep(1, 4), 1, hyper = replace(hyper, 5, 40)),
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
      expect_identical(logml(y, repno, rep(1, 3), rep(1, 4), replace(hyper, 5, -800)), l0)
      expect_identical(logml(y, repno, rep(1, 3), rep(1, 4), replace(hyper, 5, 800)), l1)
    } else {
      expect_equal(at_zero, sum(l0), tolerance = 1e-15)
      expect_equal(at_one, sum(l1), tolerance = 1e-15)
    }
  }
})
