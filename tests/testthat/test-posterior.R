# Posterior selection, the posterior-guided search, the states near the best
# and the per-block posteriors.

# Under the shared model, whose blocks have a dense Gaussian route.
ex <- zelmo_example
h <- zelmo_hyper(ex$x, ex$replicates, model = "shared")
fit <- zelmoclust(ex$x, ex$replicates, hyper = h, progress = FALSE, search = "posterior",
                  model = "shared")
fit_ml <- zelmoclust(ex$x, ex$replicates, hyper = h, progress = FALSE, select = "logml",
                     search = "logml", model = "shared")

# ldirich straight from its definition, for the given cluster sizes.
ldirich_r <- function(sizes) {
  k <- length(sizes)
  n <- sum(sizes)
  lgamma(k) + sum(lgamma(sizes + 1)) - log(n) - lgamma(k + n)
}

test_that("the library's partition term has the values of its definition", {
  expect_equal(zelmo:::native_ldirich(c(1L, 1L)), -log(12), tolerance = 1e-14)
  expect_equal(zelmo:::native_ldirich(c(2L, 1L)), -log(36), tolerance = 1e-14)
  expect_equal(zelmo:::native_ldirich(7L), -log(7), tolerance = 1e-14)
  for (sizes in list(c(3L, 9L, 1L, 1L), rep(1L, 40), c(250L, 1L, 37L))) {
    expect_equal(zelmo:::native_ldirich(sizes), ldirich_r(sizes), tolerance = 1e-13)
  }
})

test_that("the path's partition term is ldirich of the row-unit and column sizes", {
  for (f in list(fit, fit_ml)) {
    steps <- 0:nrow(f$path)
    cl <- zelmo_clusters(f, steps)
    native <- vapply(seq_along(steps), function(i) {
      zelmo:::native_ldirich(tabulate(cl$rows[, i])) + zelmo:::native_ldirich(tabulate(cl$cols[, i]))
    }, double(1))
    expect_equal(cl$log_prior, native, tolerance = 1e-12)
    expect_equal(c(f$start_log_prior, f$path$log_prior), native, tolerance = 1e-12)
    expect_identical(f$path$log_post, f$path$logml + f$path$log_prior)
    expect_identical(f$start_log_post, f$start_logml + f$start_log_prior)
  }
})

test_that("best_step maximises the chosen criterion, and near_steps lie within log(20)", {
  cases <- list(list(select = "posterior", value = "log_post"),
                list(select = "logml", value = "logml"))
  for (search in c("posterior", "logml")) {
    for (case in cases) {
      f <- zelmoclust(ex$x, ex$replicates, hyper = h, progress = FALSE, select = case$select,
                      search = search)
      states <- zelmo:::path_states(f)[[case$value]]
      expect_identical(f$best_step, which.max(states) - 1L)
      expect_identical(f$near_steps, which(states >= max(states) - log(20)) - 1L)
      expect_true(f$best_step %in% f$near_steps)
      expect_identical(zelmo_clusters(f)$step, f$best_step)
      expect_identical(f$select, case$select)
      expect_identical(f$search, search)
    }
  }
  # The defaults: posterior selection, the plain search.
  plain <- zelmoclust(ex$x, ex$replicates, hyper = h, progress = FALSE)
  expect_identical(plain$select, "posterior")
  expect_identical(plain$search, "logml")
})

test_that("search = 'logml' is the run of RzelmoclustG", {
  x <- ex$x
  out <- capture.output(plain <- native("RzelmoclustG", as.double(x), nrow(x), ncol(x),
                                        as.integer(fit_ml$units$replicates), 15L,
                                        as.double(h$values), rowmerge = integer(28),
                                        colmerge = integer(14), rowheight = double(14),
                                        colheight = double(7)))
  expect_identical(as.vector(t(fit_ml$rows$merge)), plain$rowmerge)
  expect_identical(as.vector(t(fit_ml$cols$merge)), plain$colmerge)
  expect_identical(fit_ml$scores$rows, plain$rowheight)
  expect_identical(fit_ml$scores$cols, plain$colheight)
})

test_that("the posterior search takes the merge of highest log posterior at every step", {
  reps <- as.vector(table(ex$units[1:14])[unique(ex$units[1:14])])
  small <- zelmoclust(ex$x[1:14, 1:6], reps, hyper = h, progress = FALSE,
                      search = "posterior")
  x_small <- ex$x[1:14, 1:6]
  for (step in seq_len(nrow(small$path))) {
    before <- zelmo_clusters(small, step - 1L)
    after <- zelmo_clusters(small, step)
    rows <- unname(before$rows)
    cols <- unname(before$cols)
    best <- -Inf
    for (axis in c("row", "col")) {
      labels <- if (axis == "row") rows else cols
      k <- max(labels)
      if (k < 2L) next
      for (i in 1:(k - 1L)) for (j in (i + 1L):k) {
        merged <- labels
        merged[merged == j] <- i
        r <- if (axis == "row") merged else rows
        c <- if (axis == "col") merged else cols
        value <- logml(x_small, reps, r, c, h) + ldirich_r(tabulate(match(r, unique(r)))) +
          ldirich_r(tabulate(match(c, unique(c))))
        best <- max(best, value)
      }
    }
    # the state the engine chose has the best log posterior of all candidates
    chosen <- logml(x_small, reps, unname(after$rows), unname(after$cols), h)
    expect_equal(chosen, after$logml, tolerance = 1e-9)
    expect_equal(after$log_post, best, tolerance = 1e-9)
  }
})

test_that("print(), summary() and the path plot name the criterion and the near states", {
  out <- capture.output(print(fit))
  expect_match(out, "best state by log posterior: after step", all = FALSE, fixed = TRUE)
  expect_match(out, "ranked by log marginal likelihood + partition term", all = FALSE,
               fixed = TRUE)
  expect_match(out, sprintf("within log(20) of the best: %d state(s)", length(fit$near_steps)),
               all = FALSE, fixed = TRUE)
  out_ml <- capture.output(print(fit_ml))
  expect_match(out_ml, "best state by log marginal likelihood: after step", all = FALSE,
               fixed = TRUE)
  s <- summary(fit_ml)
  expect_identical(s$near$n, length(fit_ml$near_steps))
  expect_identical(s$near$rows, range(zelmo:::path_states(fit_ml)$nrowclust[fit_ml$near_steps + 1L]))
  printed <- capture.output(print(s))
  expect_match(printed, sprintf("Within log(20) of the best: %d state(s), steps %d-%d",
                                s$near$n, min(fit_ml$near_steps), max(fit_ml$near_steps)),
               all = FALSE, fixed = TRUE)
  expect_match(printed, "Best state by log marginal likelihood", all = FALSE, fixed = TRUE)
})

test_that("select and search are checked before anything runs", {
  for (bad in list("bogus", NA_character_, c("logml", "posterior", "x"), 1, TRUE)) {
    expect_error(zelmoclust(ex$x, ex$replicates, select = bad), "select: must be one of",
                 fixed = TRUE)
    expect_error(zelmoclust(ex$x, ex$replicates, search = bad), "search: must be one of",
                 fixed = TRUE)
  }
})

# ---- zelmo_blocks

# The dense block covariance from the library (a I + b same cell + c).
covariance <- function(a, b, c, groups, ngroups, nrepeat) {
  d <- sum(groups) * nrepeat
  out <- native("Rcovmaker", a, b, c, as.integer(groups), as.integer(ngroups),
                as.integer(nrepeat), double(d * d))[[7]]
  matrix(out, d, d, byrow = TRUE)
}

# The values of a block: its units' rows and its columns, with replicate counts.
block_data <- function(f, cl, i, j) {
  units <- which(cl$rows == i)
  rows <- which(cl$data_rows == i)
  list(y = f$x[rows, cl$cols == j, drop = FALSE], repno = f$units$replicates[units])
}

test_that("zelmo_blocks: counts add up and prob_effect matches the dense route", {
  hv <- fit$hyper
  for (step in c(fit$best_step, nrow(fit$path) - 1L, 5L)) {
    b <- zelmo_blocks(fit, step)
    cl <- zelmo_clusters(fit, step)
    expect_identical(nrow(b), max(cl$rows) * max(cl$cols))
    expect_identical(sum(b$values), length(fit$x))
    expect_identical(sum(b$units * b$columns), nrow(fit$units) * ncol(fit$x))
    for (k in seq_len(nrow(b))) {
      d <- block_data(fit, cl, b$row_cluster[k], b$col_cluster[k])
      n <- length(d$repno)
      p <- ncol(d$y)
      expect_identical(c(b$units[k], b$columns[k], b$values[k]), c(n, p, length(d$y)))
      # L1 by the dense covariance and Cholesky route, L0 from the no-effect model.
      sigma <- covariance(exp(hv[["log_noise_var"]]), exp(hv[["log_cell_var"]]),
                          exp(hv[["log_block_var"]]), d$repno, n, p)
      l1 <- native("Rdmvnorm", as.double(d$y), length(d$y), rep(hv[["prior_mean"]], length(d$y)),
                   sigma, double(1))[[5]]
      l0 <- native("Rlogmarg0dataG", as.double(d$y), nrow(d$y), p, as.integer(d$repno), n,
                   n, 1L, p, 1L, as.double(hv), double(1))[[11]]
      prior <- stats::plogis(hv[["logit_block_prob"]])
      expect_equal(b$prob_effect[k], prior * exp(l1) / ((1 - prior) * exp(l0) + prior * exp(l1)),
                   tolerance = 1e-9)
    }
  }
})

test_that("zelmo_blocks: effect mean and sd match numeric integration over the level", {
  hv <- fit$hyper
  a <- exp(hv[["log_noise_var"]]); bv <- exp(hv[["log_cell_var"]]); cv <- exp(hv[["log_block_var"]])
  mu0 <- hv[["prior_mean"]]
  # a mid-path state, so that blocks are small and some are uncertain
  step <- nrow(fit$path) - 6L
  b <- zelmo_blocks(fit, step)
  cl <- zelmo_clusters(fit, step)
  for (k in seq_len(nrow(b))) {
    d <- block_data(fit, cl, b$row_cluster[k], b$col_cluster[k])
    unit <- rep(seq_along(d$repno), d$repno)
    cell_means <- rowsum(d$y, unit) / d$repno
    cell_var <- bv + a / d$repno
    # Under the block-effect model every cell mean is N(theta, b + a / n)
    # given the level theta ~ N(mu0, c); the rest of the data does not
    # depend on theta.
    log_post <- function(theta) {
      vapply(theta, function(t) {
        stats::dnorm(t, mu0, sqrt(cv), log = TRUE) +
          sum(stats::dnorm(cell_means, t, sqrt(cell_var), log = TRUE))
      }, double(1))
    }
    centre <- stats::optimize(log_post, c(-50, 50), maximum = TRUE)$maximum
    top <- log_post(centre)
    dens <- function(t) exp(log_post(t) - top)
    moment <- function(f) stats::integrate(function(t) f(t) * dens(t), centre - 20, centre + 20,
                                           rel.tol = 1e-10)$value
    z <- moment(function(t) 1)
    m1 <- moment(function(t) t) / z
    v1 <- moment(function(t) (t - m1)^2) / z
    p <- b$prob_effect[k]
    mean_mix <- p * m1 + (1 - p) * mu0
    var_mix <- p * (v1 + m1^2) + (1 - p) * mu0^2 - mean_mix^2
    expect_equal(b$effect_mean[k], mean_mix, tolerance = 1e-6)
    expect_equal(b$effect_sd[k], sqrt(var_mix), tolerance = 1e-6)
  }
  expect_true(any(b$prob_effect < 0.99))
})

test_that("zelmo_blocks: huge blocks keep finite probabilities; bad input is refused", {
  set.seed(11)
  big <- matrix(rnorm(400 * 30, sd = 0.1), 400, 30)
  big[1:200, ] <- big[1:200, ] + 3
  f <- zelmoclust(big, progress = FALSE)
  last <- zelmo_blocks(f, nrow(f$path))
  expect_identical(nrow(last), 1L)
  # one block of 12000 values: e^L0 and e^L1 are both 0 in doubles
  hv <- f$hyper
  args <- list(as.double(big), 400L, 30L, rep(1L, 400), 400L, 400L, 1L, 30L, 1L, as.double(hv),
               double(1))
  l0 <- do.call(native, c("Rlogmarg0dataG", args))[[11]]
  l1 <- do.call(native, c("Rlogmarg1dataG", args))[[11]]
  expect_identical(c(exp(l0), exp(l1)), c(0, 0))
  expect_equal(last$prob_effect, stats::plogis(hv[["logit_block_prob"]] + l1 - l0),
               tolerance = 1e-9)
  expect_true(is.finite(last$effect_mean) && is.finite(last$effect_sd))
  blocks <- zelmo_blocks(f)
  expect_true(all(is.finite(blocks$prob_effect)))
  expect_true(all(blocks$prob_effect >= 0 & blocks$prob_effect <= 1))
  expect_error(zelmo_blocks(list()), "fit: must be a zelmoclust fit", fixed = TRUE)
  expect_error(zelmo_blocks(fit, step = 99), "step: must be a whole number from 0 to 21",
               fixed = TRUE)
  expect_error(zelmo_blocks(fit, step = 1:2), "step: must be a single step", fixed = TRUE)
})

test_that("zelmo_blocks on data with gaps matches the library's observed-value blocks", {
  set.seed(5)
  x <- ex$x
  x[sample(length(x), 25)] <- NA
  x[ex$units == "u03", 2] <- NA  # a cell with no observed value
  f <- zelmoclust(x, ex$replicates, hyper = h, progress = FALSE, model = "shared")
  for (step in c(0L, f$best_step, nrow(f$path) - 3L)) {
    b <- zelmo_blocks(f, step)
    cl <- zelmo_clusters(f, step)
    unit_order <- order(cl$rows)
    col_order <- order(cl$cols)
    rows <- unlist(split(seq_len(nrow(x)), zelmo:::unit_of_data_row(f))[unit_order])
    arranged <- x[rows, col_order]
    observed <- !is.na(arranged)
    arranged[!observed] <- 0
    nr <- max(cl$rows)
    nc <- max(cl$cols)
    nb <- native("Rzelmo_observed_blocks", as.double(arranged), nrow(x), ncol(x),
                 as.integer(f$units$replicates[unit_order]), nrow(f$units),
                 tabulate(cl$rows), nr, tabulate(cl$cols), nc, as.double(f$hyper),
                 as.integer(observed), nvalues = double(nr * nc), sum_w = double(nr * nc),
                 sum_wz = double(nr * nc), no_effect = double(nr * nc),
                 block_effect = double(nr * nc))
    expect_equal(b$values, as.integer(nb$nvalues))
    if (step == 0L) expect_true(any(b$values == 0L))
    expect_equal(b$prob_effect,
                 stats::plogis(f$hyper[["logit_block_prob"]] + nb$block_effect - nb$no_effect),
                 tolerance = 1e-9)
    v <- 1 / (1 / exp(f$hyper[["log_block_var"]]) + nb$sum_w)
    shift <- nb$sum_wz * v
    expect_equal(b$effect_mean, f$hyper[["prior_mean"]] + b$prob_effect * shift,
                 tolerance = 1e-9)
  }
})
