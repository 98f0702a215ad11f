# Default hyperparameters from the per start cluster statistics of
# cluster_stats(), for data that never come into memory as a whole. Every
# value the in-memory estimate (estimate_standardised_hyper()) takes from
# sums over the cells is formed from the statistics exactly; only the
# nearest-unit step needs single units, and it is replaced by the variance of
# the cell means within the start clusters.

# The totals the estimates need, from the statistics (cnt, mean, css, S by
# start cluster, column and observed count n):
#   values, cells   observed values and cells with one,
#   df, S           degrees of freedom and sum of the within-cell squares,
#   var_all         variance of all observed values,
#   cell_mean       mean of the cell means, spread their variance,
#   inv_n           mean over the cells of 1 / n,
#   within, within_df  the pooled variance of the cell means within the
#                   start clusters (per start cluster and column, around
#                   their mean) and its degrees of freedom.
stats_totals <- function(stats) {
  shape <- dim(stats$cnt)
  n <- rep(seq_len(shape[3L]), each = shape[1L] * shape[2L])
  cols <- stats$columns
  values <- sum(cols$values)
  cells <- sum(cols$cells)
  S <- sum(cols$S)
  value_mean <- sum(n * stats$cnt * stats$mean) / values
  value_squares <- S + sum(n * (stats$css + stats$cnt * (stats$mean - value_mean)^2))
  cell_mean <- sum(cols$cells * cols$mean) / cells
  cell_squares <- sum(cols$css) + sum(cols$cells * (cols$mean - cell_mean)^2)
  # per start cluster and column, over the counts
  over_counts <- function(v) rowSums(array(v, shape), dims = 2L)
  group_cnt <- over_counts(stats$cnt)
  group_mean <- over_counts(stats$cnt * stats$mean) / group_cnt
  group_mean[group_cnt == 0] <- 0
  between <- stats$cnt * (stats$mean - rep(group_mean, shape[3L]))^2
  within_squares <- sum(stats$css) + sum(between)
  within_df <- sum(pmax(group_cnt - 1, 0))
  list(values = values, cells = cells, df = values - cells, S = S, value_mean = value_mean,
       var_all = if (values > 1) value_squares / (values - 1) else 0,
       cell_mean = cell_mean, spread = if (cells > 1) cell_squares / (cells - 1) else 0,
       inv_n = sum(stats$cnt / n) / cells,
       within = if (within_df > 0) within_squares / within_df else NA_real_,
       within_df = within_df)
}

# A power of two near the spread of the observed values, as data_scale()
# finds it from the values themselves: equal values give a power of two near
# their size, zeros 1.
stats_scale <- function(stats) {
  t <- stats_totals(stats)
  spread <- sqrt(t$var_all)
  k <- if (spread > 0) {
    round(log2(spread))
  } else if (t$value_mean != 0) {
    floor(log2(abs(t$value_mean)))
  } else {
    0
  }
  list(s = 2^k, log_s = k * log(2))
}

# The scale the library works at for these statistics (see library_scale).
stats_library_scale <- function(stats) {
  scale <- stats_scale(stats)
  if (abs(scale$log_s) <= 32 * log(2)) list(s = 1, log_s = 0) else scale
}

# Defaults from the statistics, as a "zelmo_hyper" object: estimated on the
# statistics of x / s (s from stats_scale()) and scaled back, as
# estimate_hyper() does with the data.
estimate_stats_hyper <- function(stats, model = "block_variance") {
  scale <- stats_scale(stats)
  est <- estimate_standardised_stats_hyper(scale_stats(stats, scale$s), scale$s, model)
  new_hyper(from_standard_scale(est$values, scale), est$how)
}

# The estimate of estimate_standardised_hyper() from the totals: the noise
# pooled from the within-cell squares, the spread the variance of all cell
# means, the prior mean their mean, the block-variance defaults through
# block_variance_hyper(). Where that estimate pairs each unit with its nearest
# unit, the variance of a cell mean within a block is taken as that within
# the start clusters, which are meant to be finer than the blocks: the cell
# variance is it less the noise part (noise times the mean of 1 / n), or half
# of it without replicates.
estimate_standardised_stats_hyper <- function(stats, s, model) {
  t <- stats_totals(stats)
  have_noise <- t$df > 0 && t$S / t$df > identical_replicates_below^2 * t$var_all
  noise <- if (have_noise) t$S / t$df else NA_real_
  spread <- t$spread
  flat <- !(spread > 0)
  if (flat) spread <- if (t$var_all > 0) t$var_all else 1
  floor_cell <- spread / 100
  no_within <- is.na(t$within)
  if (no_within || flat) {
    within <- spread
    cell_raw <- spread
  } else {
    within <- t$within
    cell_raw <- if (have_noise) within - noise * t$inv_n else within / 2
  }
  cell <- max(cell_raw, floor_cell)
  if (!have_noise) noise <- if (no_within || flat) cell else max(within / 2, floor_cell)
  cell_note <- if (flat && t$var_all > 0) {
    "all cell means equal: set to the variance of all values"
  } else if (flat) {
    sprintf("all values equal: set to %s (a power of two near their size, squared)",
            format(s^2, digits = 4))
  } else if (no_within) {
    "every start cluster has one unit: variance of the cell means"
  } else if (cell_raw < floor_cell) {
    "within-start-cluster variance of the cell means below 1% of their variance: set to that 1%"
  } else if (!have_noise) {
    "half the within-start-cluster variance of the cell means"
  } else {
    "within-start-cluster variance of the cell means, less noise"
  }
  if (model == "block_variance") {
    est <- block_variance_hyper(spread, flat, t$var_all, s, noise, cell, have_noise, t$df,
                                t$inv_n, t$cell_mean)
    # with replicates the cell variance is the within-start-cluster one
    if (have_noise) est$how[["log_cell_var"]] <- cell_note
    return(est)
  }
  noise_part <- noise * t$inv_n
  block <- max(spread - cell - noise_part, cell)
  how <- c(
    log_noise_var = noise_note(have_noise, t$df),
    log_cell_var = cell_note,
    log_block_var = block_var_note(flat, spread, cell, noise_part),
    prior_mean = "mean of the cell means",
    logit_block_prob = "block probability 0.5"
  )
  values <- c(log(noise), log(cell), log(block), t$cell_mean, 0)
  names(values) <- hyper_names
  list(values = values, how = how)
}

# The hyperparameters of a run from statistics, from NULL (the defaults of
# estimate_stats_hyper()), a zelmo_hyper object, or a numeric vector by
# position or by name (names left out take the defaults), checked as
# check_hyper() checks them. check_hyper() wants the data only for their
# scale: it gets two values whose spread is that power of two.
check_stats_hyper <- function(hyper, stats, model) {
  if (is.null(hyper)) return(estimate_stats_hyper(stats, model)$values)
  names <- model_hyper_names(model)
  # NA alone is a logical vector: a missing number, as check_hyper() reads it
  if (is.logical(hyper) && length(hyper) && all(is.na(hyper))) storage.mode(hyper) <- "double"
  given <- names(hyper)
  if (is.numeric(hyper) && !inherits(hyper, "zelmo_hyper") && !is.null(given) &&
      all(nzchar(given) & !is.na(given)) && all(given %in% names) && !anyDuplicated(given) &&
      length(hyper) < length(names)) {
    defaults <- estimate_stats_hyper(stats, model)$values
    defaults[given] <- hyper
    hyper <- defaults
  }
  spread <- stats_scale(stats)$s
  check_hyper(hyper, matrix(c(0, spread * sqrt(2))), NULL, model = model)
}
