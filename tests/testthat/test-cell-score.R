mixture_total_in_r <- function(hyper, means, css, repno) {
  a <- exp(hyper[1]); b <- exp(hyper[2]); beta <- exp(hyper[3]); c0 <- hyper[4]
  pi1 <- 1 / (1 + exp(-hyper[5]))
  n <- rep(repno, length.out = length(means))
  cell <- function(v) {
    -n / 2 * log(2 * pi) - (n - 1) / 2 * log(a) - 0.5 * log(n * v + a) - css / (2 * a) -
      (means - c0)^2 / (2 * (v + a / n))
  }
  l0 <- cell(b); l1 <- cell(b + beta)
  sum(log(pi1 * exp(l1) + (1 - pi1) * exp(l0)))
}

test_that("RlogmargtmG is the sum of the cells' mixture terms", {
  set.seed(1)
  repno <- c(2L, 3L, 1L)
  means <- rnorm(6); css <- c(0.4, 1.3, 0, 0.8, 0.1, 0)
  hyper <- c(log(0.8), log(1.5), log(2), 0.3, -0.2)
  out <- native("RlogmargtmG", hyper, means, css, 6L, repno, 3L, double(1))[[7]]
  expect_equal(out, mixture_total_in_r(hyper, means, css, repno), tolerance = 1e-12)
})

test_that("a single replicate scores as a normal density", {
  a <- 0.5; b <- 2; m <- 1.7; c0 <- -0.3
  # With the block probability near 0 the total is the no-effect score alone.
  out <- native("RlogmargtmG", c(log(a), log(b), 0, c0, -50), m, 0, 1L, 1L, 1L,
                double(1))[[7]]
  expect_equal(out, dnorm(m, c0, sqrt(a + b), log = TRUE), tolerance = 1e-12)
})
