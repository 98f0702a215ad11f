# The block-variance model through the R interface: the path's scores are
# those of logml() under the same model, block posteriors agree with the
# library's block sums, and the hyperparameters of the model are checked.

ex <- zelmo_example
gappy <- ex$x
gappy[c(3, 17, 40, 41, 90)] <- NA

test_that("every state of a block-variance path scores as logml() says, with and without gaps", {
  for (x in list(ex$x, gappy)) {
    fit <- zelmoclust(x, ex$replicates, model = "block_variance", progress = FALSE)
    expect_identical(fit$model, "block_variance")
    expect_named(fit$hyper, c("log_noise_var", "log_cell_var", "log_block_var", "prior_mean",
                              "logit_block_prob", "var_shape", "var_scale"))
    steps <- c(0L, 5L, fit$best_step, nrow(fit$path))
    cl <- zelmo_clusters(fit, steps)
    for (i in seq_along(steps)) {
      score <- logml(x, ex$replicates, cl$rows[, i], cl$cols[, i], fit$hyper,
                     model = "block_variance")
      expect_equal(cl$logml[i], score, tolerance = 1e-10)
    }
    # the shared model scores the same state differently
    shared <- logml(x, ex$replicates, cl$rows[, 3], cl$cols[, 3], fit$hyper[1:5],
                    model = "shared")
    expect_gt(abs(shared - cl$logml[3]), 1e-6)
  }
})

test_that("block posteriors under the block-variance model use the library's block sums", {
  fit <- zelmoclust(gappy, ex$replicates, model = "block_variance", progress = FALSE)
  step <- fit$best_step
  b <- zelmo_blocks(fit, step)
  cl <- zelmo_clusters(fit, step)
  # the library's gain per block, on the same contiguous layout
  unit <- zelmo:::unit_of_data_row(fit)
  order_units <- order(cl$rows)
  rows <- unlist(split(seq_len(nrow(gappy)), unit)[order_units], use.names = FALSE)
  m <- gappy[rows, order(cl$cols), drop = FALSE]
  nr <- max(cl$rows)
  nc <- max(cl$cols)
  gaps <- zelmo:::observed_mask(m)
  out <- native("Rzelmo_model_blocks", gaps$values, nrow(m), ncol(m),
                as.integer(ex$replicates[order_units]), length(ex$replicates),
                tabulate(cl$rows), nr, tabulate(cl$cols), nc, as.double(fit$hyper),
                gaps$masked, gaps$observed, 1L, nvalues = double(nr * nc),
                sum_w = double(nr * nc), sum_wz = double(nr * nc), sum_q = double(nr * nc),
                gain = double(nr * nc))
  expect_equal(b$values, as.integer(out$nvalues))
  expect_equal(b$prob_effect, plogis(fit$hyper[["logit_block_prob"]] + out$gain),
               tolerance = 1e-10)
  expect_true(all(b$effect_sd > 0))
})

test_that("the block-variance level posterior is the Student t of one block", {
  # One block of one column: the level's mean and sd by numerical
  # integration over the level and the scale.
  x <- matrix(c(0.3, 1.1, 0.8, 1.6, 0.2), ncol = 1)
  h <- c(log_noise_var = log(0.4), log_cell_var = log(0.2), log_block_var = log(2),
         prior_mean = 0, logit_block_prob = 50, var_shape = 2.5, var_scale = 1.5)
  fit <- zelmoclust(x, hyper = h, model = "block_variance", center = "none", progress = FALSE)
  b <- zelmo_blocks(fit, nrow(fit$path))
  # values i.i.d. given the level (one replicate each, a + b = 0.6)
  post <- function(theta) {
    vapply(theta, function(t) {
      stats::integrate(function(s2) {
        exp(rowSums(matrix(stats::dnorm(rep(x, each = length(s2)), t, sqrt(0.6 * s2), log = TRUE),
                           length(s2))) + stats::dnorm(t, 0, sqrt(2 * s2), log = TRUE) +
              (-2.5 - 1) * log(s2) - 1.5 / s2)
      }, 0, Inf)$value
    }, double(1))
  }
  total <- stats::integrate(post, -10, 10)$value
  mean_level <- stats::integrate(function(t) t * post(t), -10, 10)$value / total
  var_level <- stats::integrate(function(t) (t - mean_level)^2 * post(t), -10, 10)$value / total
  expect_equal(b$effect_mean, mean_level, tolerance = 1e-6)
  expect_equal(b$effect_sd, sqrt(var_level), tolerance = 1e-5)
})

test_that("the block-variance hyperparameters are checked", {
  cases <- list(
    list(hyper = c(var_shape = 0), model = "block_variance", msg = "var_shape must be positive"),
    list(hyper = c(var_scale = -1), model = "block_variance", msg = "var_scale must be positive"),
    list(hyper = c(var_shape = 2), model = "shared", msg = "unknown name"),
    list(hyper = rep(0, 6), model = "block_variance", msg = "or 7 with var_shape and var_scale, got 6")
  )
  for (case in cases) {
    expect_error(zelmoclust(ex$x, ex$replicates, hyper = case$hyper, model = case$model,
                            progress = FALSE), case$msg)
  }
  expect_error(zelmoclust(ex$x, ex$replicates, model = "t"), "model: must be one of")
  h <- zelmo_hyper(ex$x, ex$replicates, model = "block_variance")
  expect_length(h$values, 7L)
  fit <- zelmoclust(ex$x, ex$replicates, hyper = c(var_shape = 7), model = "block_variance",
                    progress = FALSE)
  expect_equal(fit$hyper[["var_shape"]], 7)
  expect_equal(fit$hyper[names(h$values) != "var_shape"], h$values[names(h$values) != "var_shape"])
})

test_that("options(zelmo.kernel = \"portable\") gives the run of the CPU's kernel", {
  for (model in c("block_variance", "shared")) {
    auto <- zelmoclust(ex$x, ex$replicates, model = model, progress = FALSE)
    old <- options(zelmo.kernel = "portable")
    portable <- zelmoclust(ex$x, ex$replicates, model = model, progress = FALSE)
    options(old)
    expect_identical(portable$rows$merge, auto$rows$merge)
    expect_identical(portable$cols$merge, auto$cols$merge)
    expect_equal(portable$path$logml, auto$path$logml, tolerance = 1e-12)
  }
  old <- options(zelmo.kernel = "fast")
  on.exit(options(old))
  expect_error(zelmoclust(ex$x, ex$replicates, progress = FALSE),
               "option zelmo.kernel: must be \"auto\" or \"portable\"", fixed = TRUE)
})
