# Units' overall levels. With center = "units" each unit's mean over its
# observed values (its level) is taken off its rows before the fit, so the
# clusters are of the units' profiles over the columns and the levels are a
# nuisance. With center = "auto" the data and the centred data are compared
# by their evidence: the log posterior of each one's chosen state, the
# centred one with the log density of the levels added (a normal with the
# levels' own mean and variance, two parameters paid for as in BIC) and with
# the change of dimension taken into account (see level_log_density()).

# The units' levels and the centred data: each unit's mean over its
# observed values (NA for a unit without any) as `level`, and m with each
# row's unit level taken off as `x`. A value that differs from its unit's
# level by no more than the rounding of the mean (a unit with the same value
# everywhere) becomes exactly 0, so that rounding is not clustered as a
# profile.
centre_units <- function(m, unit_of_row, nunits) {
  seen <- !is.na(m)
  sums <- rowsum(rowSums(replace(m, !seen, 0)), unit_of_row, reorder = TRUE)[, 1L]
  counts <- rowsum(rowSums(seen), unit_of_row, reorder = TRUE)[, 1L]
  at <- as.integer(names(sums))
  level <- rep(NA_real_, nunits)
  level[at] <- ifelse(counts > 0, sums / counts, NA_real_)
  n_values <- rep(0, nunits)
  n_values[at] <- counts
  row_level <- level[unit_of_row]
  out <- m - row_level
  # Within c max(|value|, |level|) of the level, c = 4 (count + 2) eps. Such a
  # value is within 2 c |level| of it, which finds the few to check without a
  # second matrix of tolerances.
  c_row <- 4 * (n_values[unit_of_row] + 2) * .Machine$double.eps
  near <- which(abs(out) <= 2 * c_row * abs(row_level))
  if (length(near)) {
    row <- (near - 1L) %% nrow(m) + 1L
    tol <- c_row[row] * pmax(abs(m[near]), abs(row_level[row]))
    out[near[abs(out[near]) <= tol]] <- 0
  }
  list(level = level, x = out)
}

# What the centred data's score lacks against the data's: the log density of
# the levels, and for each unit the block model's density of its values'
# mean at 0 (a score of centred values counts that direction, which the
# centred values no longer have). That mean, times the square root of the
# unit's count N of observed values, has variance a + b sum(n_c^2) / N under
# the model (a the noise, b the cell variance, n_c the unit's observed
# replicates in column c), times the block scale's prior mean under the
# block-variance model; the orthogonal change to (centred values, level)
# costs -ln(N) / 2.
level_log_density <- function(m, unit_of_row, level, hyper, model) {
  seen <- !is.na(m)
  cells <- rowsum(1 * seen, unit_of_row, reorder = TRUE)
  n_values <- rowSums(cells)
  has <- n_values > 0 & !is.na(level)
  n_values <- n_values[has]
  squares <- rowSums(cells^2)[has]
  lev <- level[has]
  factor <- if (model == "block_variance") {
    hyper[["var_scale"]] / max(hyper[["var_shape"]] - 1, 1)
  } else 1
  spread <- factor * (exp(hyper[["log_noise_var"]]) + exp(hyper[["log_cell_var"]]) * squares / n_values)
  mu <- mean(lev)
  v <- mean((lev - mu)^2)
  # Levels all equal (data already centred): a variance far below the data's.
  v <- max(v, 1e-12 * max(stats::var(as.vector(m), na.rm = TRUE), .Machine$double.xmin),
           .Machine$double.xmin)
  sum(0.5 * log(2 * pi * spread) - 0.5 * log(n_values)) +
    sum(stats::dnorm(lev, mu, sqrt(v), log = TRUE)) - log(length(lev))
}

# Whether the units' levels (NA for a unit without values) differ by no more
# than the rounding of means of up to that many values of m's size.
levels_all_equal <- function(level, m, unit_of_row) {
  lev <- level[!is.na(level)]
  most <- max(tabulate(unit_of_row)) * ncol(m)
  tol <- 4 * (most + 2) * .Machine$double.eps * max(abs(m), na.rm = TRUE)
  max(lev) - min(lev) <= 2 * tol
}

# The log posterior of a fit's reported state (refined where it was).
reported_log_post <- function(fit) {
  if (!is.null(fit$refine)) return(fit$refine$log_post)
  c(fit$start_log_post, fit$path$log_post)[fit$best_step + 1L]
}

# Units compared when the choice is made on part of the data.
center_compare_units <- 500L

# An evenly spaced subset of nkeep units: the units (numbered anew), their
# rows and which units they are.
unit_subset <- function(units, nkeep) {
  nunits <- length(units$repno)
  keep <- unique(round(seq(1, nunits, length.out = nkeep)))
  rows <- which(units$unit_of_row %in% keep)
  sub <- list(repno = units$repno[keep], labels = units$labels[keep],
              unit_of_row = match(units$unit_of_row[rows], keep))
  sub$row_order <- order(sub$unit_of_row)
  list(units = sub, rows = rows, keep = keep)
}

# Chooses between the data and the centred data by their evidence. fit_data:
# function(m, units, start, refine, verbose) giving a fit. On more than
# center_compare_units units the two are compared on an evenly spaced subset
# of that many units (from every unit alone, the path's states unrefined),
# and only the chosen one is fitted on all. The comparison runs quietly; with
# verbose the chosen fit is run again to show its merges.
choose_center <- function(m, units, start, fit_data, model, verbose) {
  nunits <- length(units$repno)
  centring <- centre_units(m, units$unit_of_row, nunits)
  level <- centring$level
  centred <- centring$x
  # Without two columns, or without any spread left once centred, there is
  # no profile to cluster; with one unit, or levels equal up to the rounding
  # of their means (data already centred), no levels to take off, and their
  # density, of no spread, would decide the comparison alone.
  kept_because <- if (ncol(m) < 2L || !any(abs(centred) > 0, na.rm = TRUE)) "no profile" else
    if (sum(!is.na(level)) < 2L) "one unit" else
    if (levels_all_equal(level, m, units$unit_of_row)) "equal levels" else NULL
  if (!is.null(kept_because)) {
    fit <- fit_data(m, units, start)
    fit$center <- list(method = "none", chosen_by = kept_because, scores = NULL,
                       compared_units = 0L, level = NULL)
    return(fit)
  }
  part <- nunits > center_compare_units
  if (part) {
    sub <- unit_subset(units, center_compare_units)
    cm <- m[sub$rows, , drop = FALSE]
    compare <- list(none = fit_data(cm, sub$units, list(), FALSE, FALSE),
                    units = fit_data(centred[sub$rows, , drop = FALSE], sub$units, list(), FALSE,
                                     FALSE))
    cunits <- sub$units
    clevel <- level[sub$keep]
  } else {
    compare <- list(none = fit_data(m, units, start, verbose_state = FALSE),
                    units = fit_data(centred, units, start, verbose_state = FALSE))
    cm <- m
    cunits <- units
    clevel <- level
  }
  scores <- c(none = reported_log_post(compare$none),
              units = reported_log_post(compare$units) +
                level_log_density(cm, cunits$unit_of_row, clevel, compare$units$hyper, model))
  method <- if (is.finite(scores[["units"]]) && scores[["units"]] > scores[["none"]]) "units" else
    "none"
  fit <- if (!part && !verbose) compare[[method]] else
    fit_data(if (method == "units") centred else m, units, start)
  fit$center <- list(method = method, chosen_by = "evidence", scores = scores,
                     compared_units = length(cunits$repno),
                     level = if (method == "units") stats::setNames(level, units$labels))
  fit
}
