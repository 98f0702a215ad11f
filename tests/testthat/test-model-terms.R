# The block model in R (cell summaries and block terms) against the
# library's logml() and against the dense multivariate densities.

ex <- zelmo_example
ex_units <- rep(seq_along(ex$replicates), ex$replicates)
ex_hyper <- zelmo_hyper(ex$x, ex$replicates, model = "shared")$values

random_state <- function(nunits, ncol, k, l) {
  list(rows = sample.int(k, nunits, replace = TRUE), cols = sample.int(l, ncol, replace = TRUE))
}

test_that("the shared model's cell and block terms add up to logml() on random states", {
  set.seed(11)
  gappy <- ex$x
  gappy[sample(length(gappy), 40)] <- NA
  cases <- list(
    list(x = ex$x, hyper = ex_hyper),
    list(x = gappy, hyper = ex_hyper),
    list(x = ex$x * 1e-200, hyper = zelmo_hyper(ex$x * 1e-200, ex$replicates, model = "shared")$values),
    list(x = ex$x + 1e6, hyper = zelmo_hyper(ex$x + 1e6, ex$replicates, model = "shared")$values),
    list(x = ex$x, hyper = replace(ex_hyper, "logit_block_prob", -40))
  )
  for (case in cases) {
    cells <- zelmo:::cell_summaries(case$x, ex_units, length(ex$replicates), case$hyper,
                                    "shared")
    for (i in 1:4) {
      s <- random_state(15L, 8L, i + 1L, i)
      ours <- zelmo:::state_logml(cells, s$rows, s$cols)
      lib <- logml(case$x, ex$replicates, s$rows, s$cols, case$hyper, model = "shared")
      expect_equal(ours, lib, tolerance = 1e-10)
    }
  }
})

# Dense log density of the observed values y of one block (cells given by
# the cell of each value) as a mixture of the effect and no-effect models,
# under the block-variance model: y ~ N(mu0, s2 R), s2 ~ inverse gamma.
dense_block_variance <- function(y, cell, h) {
  a <- exp(h[["log_noise_var"]]); b <- exp(h[["log_cell_var"]]); c <- exp(h[["log_block_var"]])
  alpha <- h[["var_shape"]]; beta <- h[["var_scale"]]
  d <- length(y)
  if (d == 0L) return(0)
  z <- outer(cell, unique(cell), "==") * 1
  t_density <- function(r) {
    e <- y - h[["prior_mean"]]
    q <- drop(crossprod(e, solve(r, e)))
    -d / 2 * log(2 * pi) - 0.5 * determinant(r)$modulus[[1L]] + lgamma(alpha + d / 2) -
      lgamma(alpha) + alpha * log(beta) - (alpha + d / 2) * log(beta + q / 2)
  }
  r0 <- a * diag(d) + b * tcrossprod(z)
  l0 <- t_density(r0)
  l1 <- t_density(r0 + c)
  p <- stats::plogis(h[["logit_block_prob"]])
  top <- max(l0, l1)
  top + log((1 - p) * exp(l0 - top) + p * exp(l1 - top))
}

dense_state <- function(x, units, rows, cols, h) {
  total <- 0
  for (k in unique(rows)) for (l in unique(cols)) {
    in_rows <- which(rows[units] == k)
    in_cols <- which(cols == l)
    block <- x[in_rows, in_cols, drop = FALSE]
    cell <- outer(units[in_rows], in_cols, paste)
    seen <- !is.na(block)
    total <- total + dense_block_variance(block[seen], cell[seen], h)
  }
  total
}

test_that("the block-variance model's terms match the dense multivariate t", {
  set.seed(12)
  units <- rep(1:6, c(2, 1, 3, 2, 1, 2))
  base <- matrix(rnorm(length(units) * 5, 1, 2), length(units), 5)
  gappy <- base
  gappy[sample(length(gappy), 12)] <- NA
  hypers <- list(
    c(log_noise_var = 0.2, log_cell_var = -1, log_block_var = 1, prior_mean = 0.5,
      logit_block_prob = 0, var_shape = 2, var_scale = 1.5),
    c(log_noise_var = -1, log_cell_var = 0.5, log_block_var = 2, prior_mean = -1,
      logit_block_prob = 3, var_shape = 0.7, var_scale = 4),
    c(log_noise_var = 1, log_cell_var = -3, log_block_var = -0.5, prior_mean = 2,
      logit_block_prob = -2, var_shape = 5, var_scale = 0.2)
  )
  for (h in hypers) for (x in list(base, gappy, base * 1e-40)) {
    hx <- h
    if (max(abs(x), na.rm = TRUE) < 1e-20) {
      hx[1:3] <- h[1:3] + 2 * log(1e-40)
      hx[["prior_mean"]] <- h[["prior_mean"]] * 1e-40
    }
    cells <- zelmo:::cell_summaries(x, units, 6L, hx, "block_variance")
    for (i in 1:3) {
      s <- random_state(6L, 5L, i + 1L, i)
      ours <- zelmo:::state_logml(cells, s$rows, s$cols)
      expect_equal(ours, dense_state(x, units, s$rows, s$cols, hx), tolerance = 1e-10)
    }
  }
})

test_that("the block-variance model's terms add up to logml(model = \"block_variance\")", {
  set.seed(13)
  gappy <- ex$x
  gappy[sample(length(gappy), 40)] <- NA
  h <- zelmo_hyper(ex$x, ex$replicates, model = "block_variance")$values
  cases <- list(
    list(x = ex$x, hyper = h),
    list(x = gappy, hyper = replace(h, c("var_shape", "var_scale"), c(0.6, 3))),
    list(x = ex$x * 1e-200, hyper = zelmo_hyper(ex$x * 1e-200, ex$replicates,
                                                model = "block_variance")$values)
  )
  for (case in cases) {
    cells <- zelmo:::cell_summaries(case$x, ex_units, length(ex$replicates), case$hyper,
                                    "block_variance")
    for (i in 1:4) {
      s <- random_state(15L, 8L, i + 1L, i)
      expect_equal(zelmo:::state_logml(cells, s$rows, s$cols),
                   logml(case$x, ex$replicates, s$rows, s$cols, case$hyper,
                         model = "block_variance"), tolerance = 1e-10)
    }
  }
})

test_that("block terms are 0 for empty blocks and finite for extreme mixture weights", {
  h <- c(log_noise_var = 0, log_cell_var = 0, log_block_var = 0, prior_mean = 0,
         logit_block_prob = 0, var_shape = 2, var_scale = 1)
  for (model in c("shared", "block_variance")) {
    expect_identical(zelmo:::block_term(model, h, 0, 0, 0, 0), 0)
    for (logit in c(-800, 800)) {
      value <- zelmo:::block_term(model, replace(h, "logit_block_prob", logit), 4, 6, 2, 3)
      expect_true(is.finite(value))
    }
  }
  # the mixture in log space: ln((1 - p) + p e^g) for moderate values
  g <- c(-30, -1, 0, 2, 50)
  p <- stats::plogis(0.7)
  expect_equal(zelmo:::log_mixture(0.7, g), log((1 - p) + p * exp(g)), tolerance = 1e-14)
  expect_equal(zelmo:::log_mixture(800, g), g, tolerance = 1e-14)
  expect_equal(zelmo:::log_mixture(-800, g), rep(0, 5))
})

test_that("cell summaries are the same bits whichever way they are formed", {
  # Complete data take per-unit shortcuts; a missing value elsewhere takes
  # the general way.
  nunits <- length(ex$replicates)
  gappy <- ex$x
  gappy[ex_units == 1L, 1L] <- NA
  fields <- c("n", "w", "wz", "q")
  for (model in c("shared", "block_variance")) {
    h <- zelmo_hyper(ex$x, ex$replicates, model = model)$values
    whole <- zelmo:::cell_summaries(ex$x, ex_units, nunits, h, model)
    gaps <- zelmo:::cell_summaries(gappy, ex_units, nunits, h, model)
    for (f in fields) {
      expect_identical(gaps[[f]][-1L, ], whole[[f]][-1L, ])
      expect_identical(gaps[[f]][1L, -1L], whole[[f]][1L, -1L])
    }
    expect_identical(gaps$n[1L, 1L], whole$n[1L, 1L] - ex$replicates[[1L]])
  }
})
