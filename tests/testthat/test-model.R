# Block covariance, normal density and the block models through .C().

covariance <- function(a, b, c, groups, ngroups, nrepeat) {
  sizes <- rep(groups[seq_len(ngroups)], nrepeat)
  d <- sum(sizes)
  out <- native("Rcovmaker", a, b, c, as.integer(groups), as.integer(ngroups),
                as.integer(nrepeat), double(d * d))[[7]]
  matrix(out, d, d, byrow = TRUE)
}

test_that("Rcovmaker lays out noise, cell and block variances", {
  expect_equal(covariance(100, 10, 1, c(2L, 1L), 2L, 2L), rbind(
    c(111, 11, 1, 1, 1, 1), c(11, 111, 1, 1, 1, 1), c(1, 1, 111, 1, 1, 1),
    c(1, 1, 1, 111, 11, 1), c(1, 1, 1, 11, 111, 1), c(1, 1, 1, 1, 1, 111)))
  expect_equal(covariance(4, 2, 1, 3L, 1L, 1L), matrix(c(7, 3, 3, 3, 7, 3, 3, 3, 7), 3))
  expect_identical(covariance(1.5, 0.5, 0.25, c(2L, 2L, 9L), 2L, 3L),
                   covariance(1.5, 0.5, 0.25, c(2L, 2L), 2L, 3L))
  # In matrix terms: a I + b (same group) + c (all ones).
  g <- rep(1:4, c(1, 3, 1, 3))
  expect_equal(covariance(0.3, 0.7, 1.1, c(1L, 3L), 2L, 2L),
               0.3 * diag(8) + 0.7 * outer(g, g, "==") + 1.1)
})

log_density_in_r <- function(x, mu, sigma) {
  r <- chol(sigma)
  w <- backsolve(r, x - mu, transpose = TRUE)
  -0.5 * (sum(w^2) + length(x) * log(2 * pi)) - sum(log(diag(r)))
}

test_that("Rdmvnorm agrees with a density from chol() and backsolve()", {
  set.seed(3)
  for (n in c(1L, 2L, 7L, 30L)) {
    m <- matrix(rnorm(n * n), n)
    sigma <- crossprod(m) + diag(n)
    x <- rnorm(n); mu <- rnorm(n)
    out <- native("Rdmvnorm", x, n, mu, sigma, double(1))
    expect_equal(out[[5]], log_density_in_r(x, mu, sigma), tolerance = 1e-12)
    # The inputs come back unchanged.
    expect_identical(out[[4]], sigma)
    expect_identical(out[[1]], x)
  }
  # An empty vector has log density 0.
  expect_identical(native("Rdmvnorm", 1, 0L, 1, 1, -1)[[5]], 0)
  sigma <- covariance(0.5, 0.2, 0.8, c(2L, 1L), 2L, 3L)
  x <- seq(-1, 1, length.out = 9)
  expect_equal(native("Rdmvnorm", x, 9L, rep(0.1, 9), sigma, double(1))[[5]],
               log_density_in_r(x, rep(0.1, 9), sigma), tolerance = 1e-12)
})

score <- function(entry, y, repno, rowsizes, colsizes, hyper, nout) {
  native(entry, as.double(y), nrow(y), ncol(y), as.integer(repno), length(repno),
         as.integer(rowsizes), length(rowsizes), as.integer(colsizes), length(colsizes),
         hyper, double(nout))[[11]]
}

# The whole log marginal likelihood of a biclustering, block by block, with the
# block-effect density taken from the dense covariance.
total_in_r <- function(y, repno, rowsizes, colsizes, hyper) {
  a <- exp(hyper[1]); b <- exp(hyper[2]); c <- exp(hyper[3]); mu0 <- hyper[4]
  p <- 1 / (1 + exp(-hyper[5]))
  unit_of_row <- rep(seq_along(repno), repno)
  row_cluster <- rep(seq_along(rowsizes), rowsizes)[unit_of_row]
  col_cluster <- rep(seq_along(colsizes), colsizes)
  total <- 0
  for (i in seq_along(rowsizes)) for (j in seq_along(colsizes)) {
    rows <- which(row_cluster == i); cols <- which(col_cluster == j)
    x <- as.vector(y[rows, cols, drop = FALSE])
    cell <- paste(unit_of_row[rows][row(y[rows, cols, drop = FALSE])],
                  col(y[rows, cols, drop = FALSE]))
    same <- outer(cell, cell, "==")
    mu <- rep(mu0, length(x))
    l0 <- log_density_in_r(x, mu, a * diag(length(x)) + b * same)
    l1 <- log_density_in_r(x, mu, a * diag(length(x)) + b * same + c)
    total <- total + log(p * exp(l1) + (1 - p) * exp(l0))
  }
  total
}

test_that("RsumlogmargdataG scores a small matrix under two layouts", {
  set.seed(11)
  repno <- c(2L, 1L, 3L, 1L)
  y <- matrix(rnorm(7 * 5), 7, 5) + rep(c(0, 0, 1, 1, 1, 3, 3), 5)
  hyper <- c(log(0.6), log(0.9), log(2), 0.4, -0.3)
  layouts <- list(list(rows = c(2L, 2L), cols = c(3L, 2L)),
                  list(rows = c(1L, 3L), cols = 5L))
  totals <- vapply(layouts, function(l) {
    out <- score("RsumlogmargdataG", y, repno, l$rows, l$cols, hyper, 1)
    expect_equal(out, total_in_r(y, repno, l$rows, l$cols, hyper), tolerance = 1e-10)
    out
  }, double(1))
  expect_false(totals[1] == totals[2])
})

test_that("the two block models write one value per block, column-major", {
  set.seed(5)
  repno <- c(2L, 1L, 2L)
  y <- matrix(rnorm(20), 5, 4)
  hyper <- c(-0.2, 0.3, 0.6, 0.4, 0)
  l1 <- score("Rlogmarg1dataG", y, repno, c(2L, 1L), c(1L, 3L), hyper, 4)
  l0 <- score("Rlogmarg0dataG", y, repno, c(2L, 1L), c(1L, 3L), hyper, 4)
  blocks <- list(list(1:3, 1), list(4:5, 1), list(1:3, 2:4), list(4:5, 2:4))
  groups <- list(c(2L, 1L), 2L, c(2L, 1L), 2L)
  for (b in 1:4) {
    x <- as.vector(y[blocks[[b]][[1]], blocks[[b]][[2]]])
    nrep <- length(blocks[[b]][[2]])
    s1 <- covariance(exp(hyper[1]), exp(hyper[2]), exp(hyper[3]), groups[[b]],
                     length(groups[[b]]), nrep)
    s0 <- covariance(exp(hyper[1]), exp(hyper[2]), 0, groups[[b]], length(groups[[b]]), nrep)
    mu <- rep(hyper[4], length(x))
    expect_equal(l1[b], log_density_in_r(x, mu, s1), tolerance = 1e-12)
    expect_equal(l0[b], log_density_in_r(x, mu, s0), tolerance = 1e-12)
  }
})
