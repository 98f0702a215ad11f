# The block model in R: per-cell summaries and the score of a block from its
# sums, for the refinement, the membership probabilities and predict(). The
# same closed forms as the library's scorer; the log marginal likelihood of a
# state is the sum over cells of a cell term (the same for every state) plus
# the sum over blocks of block_term().
#
# Everything here runs on the data's offsets from the prior mean over a power
# of two near their spread (as zelmo_blocks() does), with the hyperparameters
# on that scale: the block terms do not depend on the scale, and the cell
# terms move by -D log(s), D the observed values.

# The fit's block model; fits made before there was a choice are "shared".
fit_model <- function(fit) if (is.null(fit$model)) "shared" else fit$model

# The hyperparameters on the standard scale of data divided by s: the three
# variances and the prior mean move, the rest are dimensionless.
standard_hyper <- function(hyper, scale) {
  out <- hyper
  for (name in c("log_noise_var", "log_cell_var", "log_block_var")) {
    out[[name]] <- hyper[[name]] - 2 * scale$log_s
  }
  out[["prior_mean"]] <- hyper[["prior_mean"]] / scale$s
  out
}

# Per cell (unit x column) of the data x (rows in any order, unit_of_row the
# unit 1..nunits of each row): observed values n, w, w z and q = S/a + w z^2
# (S the centred sum of squares of the cell's observed values), and the sum of
# the cell terms of the model (L0 for "shared", K for "block_variance") on the
# data's own scale. scale: the power of two the data are divided by.
cell_summaries <- function(x, unit_of_row, nunits, hyper, model, scale = data_scale(x)) {
  h <- standard_hyper(hyper, scale)
  sums <- native_cell_summaries(x, unit_of_row, nunits,
                                c(exp(h[["log_noise_var"]]), exp(h[["log_cell_var"]]),
                                  hyper[["prior_mean"]], scale$s))
  base <- if (model == "shared") sums$k_sum - 0.5 * sums$q_sum else sums$k_sum
  list(n = sums$n, w = sums$w, wz = sums$wz, q = sums$q, model = model, hyper = h,
       base = base - sums$n_sum * scale$log_s, scale = scale)
}

# ln((1 - p) + p e^g) with p = plogis(logit), formed in log space so that no
# value of logit or g overflows.
log_mixture <- function(logit, g) {
  log_p <- -log1p(exp(-logit))
  log_not_p <- -log1p(exp(logit))
  top <- pmax(log_not_p, log_p + g)
  top + log1p(exp(-abs(log_not_p - (log_p + g))))
}

# The score of blocks from their sums (arrays of one shape): D observed
# values, Q = sum q, A = sum w, B = sum w z; hyper on the scale of the sums.
# "shared": h = ln((1 - p) + p e^g); "block_variance": T (see the model's
# documentation). A block without observed values scores 0.
block_term <- function(model, hyper, D, Q, A, B) {
  c <- exp(hyper[["log_block_var"]])
  logit <- hyper[["logit_block_prob"]]
  cA <- c * A
  # c B^2 / (1 + c A) as (c B) (B / (1 + c A)): B^2 alone overflows for tiny
  # variances
  shrunk <- (c * B) * (B / (1 + cA))
  if (model == "shared") {
    g <- -0.5 * log1p(cA) + 0.5 * shrunk
    out <- log_mixture(logit, g)
  } else if (model == "block_variance") {
    alpha <- hyper[["var_shape"]]
    beta <- hyper[["var_scale"]]
    shape <- alpha + D / 2
    x <- shrunk / (2 * beta + Q)
    g <- -0.5 * log1p(cA) - shape * log1p(-x)
    out <- lgamma(shape) - lgamma(alpha) + alpha * log(beta) - shape * log(beta + Q / 2) +
      log_mixture(logit, g)
  } else {
    stop(sprintf("unknown block model '%s'", model), call. = FALSE)
  }
  out[D == 0] <- 0
  out
}

# The four block sums of a state: D, Q, A, B as cluster x cluster matrices.
block_sums <- function(cells, rows, cols, nrow_clusters = max(rows), ncol_clusters = max(cols)) {
  lapply(cells[c("n", "q", "w", "wz")], function(m) {
    by_col <- t(rowsum(t(m), factor(cols, seq_len(ncol_clusters)), reorder = TRUE))
    unname(rowsum(by_col, factor(rows, seq_len(nrow_clusters)), reorder = TRUE))
  })
}

# Sum of the block terms of given sums (a list D, Q, A, B as block_sums()).
sum_block_terms <- function(cells, sums) {
  sum(block_term(cells$model, cells$hyper, sums[[1L]], sums[[2L]], sums[[3L]], sums[[4L]]))
}

# The log marginal likelihood of a state from the cell summaries.
state_logml <- function(cells, rows, cols) {
  cells$base + sum_block_terms(cells, block_sums(cells, rows, cols))
}

# ldirich of cluster sizes, as the library's partition term.
ldirich_sizes <- function(sizes) {
  k <- length(sizes)
  n <- sum(sizes)
  lgamma(k) + sum(lgamma(sizes + 1)) - log(n) - lgamma(k + n)
}

# The partition term of a state: ldirich of both dimensions' cluster sizes.
state_log_prior <- function(rows, cols) {
  ldirich_sizes(tabulate(rows)) + ldirich_sizes(tabulate(cols))
}

# Cell summaries of a fit's data under its model and hyperparameters.
# scale: data_scale() of the fit's data, where the caller has it; threads:
# the threads of the native screens of single moves.
fit_cells <- function(fit, scale = data_scale(fit$x), threads = 1L) {
  cells <- cell_summaries(fit$x, unit_of_data_row(fit), nrow(fit$units), fit$hyper,
                          fit_model(fit), scale)
  cells$threads <- threads
  cells
}
