#' Per-block posteriors at a state of the merge path
#'
#' For every block (row cluster by column cluster) of a state: its size, the
#' posterior probability that it carries its own effect, and the posterior
#' mean and standard deviation of its common level.
#'
#' Each block either has a common level \eqn{\theta \sim N(\mu_0, c)} (the
#' block-effect model, prior probability \eqn{p}) or none, \eqn{\theta = \mu_0}
#' (the no-effect model). With \eqn{L_1} and \eqn{L_0} the block's log
#' marginal likelihoods under the two models, the probability of an effect is
#' \eqn{P = p e^{L_1} / ((1 - p) e^{L_0} + p e^{L_1})}, formed from the log
#' odds \eqn{\mathrm{logit}(p) + L_1 - L_0} so that it never underflows. With
#' \eqn{w = n / (a + n b)} per cell of \eqn{n} replicates (\eqn{a}, \eqn{b} the
#' noise and cell variances), \eqn{A = \sum w} and \eqn{B = \sum w (\bar y -
#' \mu_0)} over the block's cells, the level under the block-effect model is
#' \eqn{N(m, v)} with \eqn{v = 1 / (1/c + A)} and \eqn{m = \mu_0 + B v}; mixed
#' with the no-effect model, its mean is \eqn{\mu_0 + P (m - \mu_0)} and its
#' standard deviation \eqn{\sqrt{P v + P (1 - P) (m - \mu_0)^2}}.
#'
#' Under the block-variance model (\code{model = "block_variance"}) every
#' variance of a block is its own scale \eqn{s^2} times the one above, with
#' \eqn{s^2 \sim} InvGamma(\code{var_shape}, \code{var_scale}). With \eqn{D}
#' the block's values and \eqn{Q = \sum (S / a + w (\bar y - \mu_0)^2)}
#' (\eqn{S} a cell's centred sum of squares), \eqn{L_1 - L_0 = -\frac12
#' \ln(1 + c A) - (\alpha + D/2) \ln(1 - x)} with \eqn{x = c B^2 / ((1 + c
#' A)(2 \beta + Q))}, and the level is Student t with \eqn{2 \alpha + D}
#' degrees of freedom, mean \eqn{m} and variance \eqn{v (\beta + Q_1 / 2) /
#' (\alpha + D/2 - 1)}, \eqn{Q_1 = Q - c B^2 / (1 + c A)} (infinite when
#' \eqn{\alpha + D/2 \le 1}).
#'
#' With missing values every sum runs over the observed values: \eqn{n} is a
#' cell's count of observed replicates and a cell with none adds nothing. A
#' block with no observed value keeps its prior: probability of an effect
#' \eqn{p}, level mean \eqn{\mu_0} and standard deviation \eqn{\sqrt{p c}}.
#'
#' @param fit a \code{"zelmoclust"} fit.
#' @param step the state (number of merges made); by default the chosen one
#'   (the refined state of a fit made with \code{refine = TRUE}, else
#'   \code{fit$best_step}; see \code{\link{zelmo_clusters}}).
#' @return A data frame with one row per block, row clusters varying fastest,
#'   with columns \code{row_cluster} and \code{col_cluster} (the cluster
#'   numbers of \code{\link{zelmo_clusters}} at that step), \code{units},
#'   \code{columns} and \code{values} (the counts of units, columns and
#'   observed data values in the block), \code{prob_effect}, \code{effect_mean} and
#'   \code{effect_sd}.
#' @seealso \code{plot(fit, type = "blocks")} draws them.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' zelmo_blocks(fit)
#' @export
zelmo_blocks <- function(fit, step = NULL) {
  check_fit(fit)
  if (!is.null(step) && length(step) != 1L) {
    fail("step", "must be a single step (got %d)", length(step))
  }
  cl <- zelmo_clusters(fit, step)
  # On the data's offsets from the prior mean over a power of two near their
  # spread (see data_scale), so that nothing underflows or loses digits at
  # any scale or offset; levels are scaled back at the end.
  scale <- data_scale(fit$x)
  h <- to_standard_scale(fit$hyper, scale)
  noise_var <- exp(h[["log_noise_var"]])
  cell_var <- exp(h[["log_cell_var"]])
  block_var <- exp(h[["log_block_var"]])
  prior_mean <- fit$hyper[["prior_mean"]]
  x <- (fit$x - prior_mean) / scale$s

  # Per cell (unit x column): its observed values n, their mean, w and w z.
  # Without missing values n is the unit's replicate count in every column.
  unit <- unit_of_data_row(fit)
  observed <- !is.na(x)
  n_cell <- rowsum(observed * 1, unit, reorder = TRUE)
  sums <- rowsum(ifelse(observed, x, 0), unit, reorder = TRUE)
  w <- n_cell / (noise_var + n_cell * cell_var)
  wz <- ifelse(n_cell > 0, w * sums / pmax(n_cell, 1), 0)
  row_cl <- unname(cl$rows)
  col_cl <- unname(cl$cols)
  nr <- max(row_cl)
  nc <- max(col_cl)
  block_sum <- function(m) t(rowsum(t(rowsum(m, row_cl, reorder = TRUE)), col_cl, reorder = TRUE))
  # A = sum w and B = sum w z over the cells of each block.
  sum_w <- block_sum(w)
  sum_wz <- block_sum(wz)
  values <- block_sum(n_cell)
  units <- tabulate(row_cl, nr)
  columns <- tabulate(col_cl, nc)

  # L1 - L0 of each block in closed form, and the effect's log odds.
  v <- 1 / (1 / block_var + sum_w)
  shift <- sum_wz * v
  explained <- block_var * sum_wz^2 / (1 + block_var * sum_w)
  if (identical(fit$model, "block_variance")) {
    # Q = sum (S / a + w z^2) over the block's cells; the level is Student t
    # with 2 shape + D degrees of freedom, its variance from the posterior of
    # the block's scale.
    centred <- rowsum(ifelse(observed, x^2, 0), unit, reorder = TRUE) -
      ifelse(n_cell > 0, sums^2 / pmax(n_cell, 1), 0)
    q <- pmax(centred, 0) / noise_var + ifelse(n_cell > 0, w * (sums / pmax(n_cell, 1))^2, 0)
    sum_q <- block_sum(q)
    shape <- h[["var_shape"]]
    prior_scale <- h[["var_scale"]]
    exponent <- shape + values / 2
    gain <- -0.5 * log1p(block_var * sum_w) -
      exponent * log1p(-explained / (2 * prior_scale + sum_q))
    level_var <- v * (prior_scale + (sum_q - explained) / 2) / (exponent - 1)
  } else {
    gain <- -0.5 * log1p(block_var * sum_w) + 0.5 * explained
    level_var <- v
  }
  prob <- stats::plogis(h[["logit_block_prob"]] + gain)
  data.frame(
    row_cluster = rep(seq_len(nr), times = nc),
    col_cluster = rep(seq_len(nc), each = nr),
    units = rep(units, times = nc),
    columns = rep(columns, each = nr),
    values = as.integer(values),
    prob_effect = as.vector(prob),
    effect_mean = as.vector(prior_mean + prob * shift * scale$s),
    effect_sd = as.vector(sqrt(prob * level_var + prob * (1 - prob) * shift^2) * scale$s)
  )
}
