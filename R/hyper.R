hyper_names <- c("log_noise_var", "log_cell_var", "log_block_var", "prior_mean",
                 "logit_block_prob")
# The block-variance model adds the shape and scale of the inverse-gamma
# prior of each block's scale.
variance_names <- c("var_shape", "var_scale")
model_names <- c("block_variance", "shared")

model_hyper_names <- function(model) {
  if (identical(model, "block_variance")) c(hyper_names, variance_names) else hyper_names
}

#' Default hyperparameters estimated from the data
#'
#' Empirical-Bayes defaults for the five hyperparameters of the biclustering
#' model, each with a note on how it was obtained.
#'
#' \describe{
#'   \item{\code{log_noise_var}}{log of the pooled within-unit variance of the
#'     replicates (the centred sums of squares of all cells over their degrees
#'     of freedom).}
#'   \item{\code{log_cell_var}}{log of the within-block variance of the cell
#'     means. In each column, each unit is paired with its nearest unit
#'     (Euclidean distance of the cell means over the other columns), which
#'     usually lies in the same row cluster, so that the difference of their cell means in a column has
#'     variance \code{2 cell_var + noise_var (1/n_u + 1/n_v)}. That variance
#'     is taken robustly from the median squared difference, the noise part is
#'     taken off, and the result is kept at least at a hundredth of the
#'     variance of all cell means. Beyond 500 units an evenly spaced subset
#'     of units is used.}
#'   \item{\code{log_block_var}}{log of the variance of all cell means less
#'     the cell variance and the noise, and at least the cell variance.}
#'   \item{\code{prior_mean}}{the mean of the cell means.}
#'   \item{\code{logit_block_prob}}{0, a block probability of 0.5.}
#' }
#' Without replicates (or with identical replicates: a within-unit spread
#' below \eqn{10^{-12}} of the spread of all values) the noise cannot be told
#' apart from the cell variance (for a cell with one value only their sum
#' matters): both are then set to half the within-block variance of a cell,
#' and the note says so.
#' Under the block-variance model (\code{model = "block_variance"}, the
#' default of \code{\link{zelmoclust}}) every block's variances are its own
#' factor times these, the factor having an inverse-gamma prior; the defaults
#' are then a weakly informative prior on the data's scale: \code{var_shape}
#' 6 and \code{var_scale} 5 (a factor of mean 1, worth 12 values), the block variance the variance of all cell means, and the noise
#' and cell variance as above where the replicates tell the noise. Without
#' replicates only their sum shows, and the nearest-unit estimate of it is
#' too small for real clusters, whose spread differs from cluster to cluster;
#' the sum is then half the variance of all cell means, split equally.
#' The estimates are made on \code{x} divided by a power of two near the
#' spread of its values and scaled back (variances times its square, the
#' prior mean times it), so they do not depend on the scale of the data:
#' \code{c * x} gets the variances of \code{x} times \code{c^2} and its prior
#' mean times \code{c}, for any \code{c} from about \eqn{10^{-300}} to
#' \eqn{10^{150}}.
#' With missing values (\code{NA} in \code{x}) every estimate uses the
#' observed values alone: each cell's mean and replicate count are those of its
#' observed replicates, the degrees of freedom of the noise are counted from
#' them, and a cell with no observed value has no mean; in the nearest-unit
#' step two units are compared over the columns where both have a mean.
#' The first three are log variances. When all cell means are equal the cell
#' variance is set to the variance of all values; when all values are equal,
#' to the square of a power of two near their size; the notes say which.
#'
#' @param x a numeric matrix or data frame (rows are replicate rows, columns
#'   are conditions), or a \code{SummarizedExperiment}, as for
#'   \code{\link{zelmoclust}}.
#' @param replicates \code{NULL} or replicate counts, as for
#'   \code{\link{zelmoclust}}.
#' @param model the block model the values are for: \code{"shared"} (five
#'   values) or \code{"block_variance"} (two more: the shape and scale of the
#'   inverse-gamma prior of each block's variance factor).
#' @param units \code{NULL} or one unit id per row of \code{x}, as for
#'   \code{\link{zelmoclust}}.
#' @param assay the assay of a \code{SummarizedExperiment} \code{x}, as for
#'   \code{\link{zelmoclust}}.
#' @return An object of class \code{"zelmo_hyper"}: a list with \code{values}
#'   (the five hyperparameters, named, in the order the library takes them),
#'   \code{how} (one note per value) and \code{scale} (the variances and the
#'   block probability they stand for). It can be passed as \code{hyper} to
#'   \code{\link{zelmoclust}} and \code{\link{logml}}.
#' @examples
#' h <- zelmo_hyper(zelmo_example$x, zelmo_example$replicates)
#' h
#' h$values
#' @export
zelmo_hyper <- function(x, replicates = NULL, units = NULL,
                        model = c("block_variance", "shared"), assay = 1) {
  model <- check_choice(model, eval(formals(zelmo_hyper)$model), "model")
  input <- data_input(x, units, assay, "zelmo_hyper")
  m <- check_data(input$x)
  units <- check_units(replicates, input$units, nrow(m), rownames(m))
  check_observed(m, units)
  grouped <- arrange_units(m, units)
  estimate_hyper(grouped$x, grouped$units$repno, grouped$units$unit_of_row, model)
}

# The defaults are estimated on the data divided by a power of two near their
# spread (see data_scale), so that nothing underflows or overflows at any
# scale, and scaled back: the estimate for c x is that for x with variances
# times c^2 and the prior mean times c.
estimate_hyper <- function(m, repno, unit_of_row, model = "shared", threads = 1L,
                           scale = data_scale(m)) {
  est <- estimate_standardised_hyper(m / scale$s, repno, unit_of_row, scale$s, model, threads)
  new_hyper(from_standard_scale(est$values, scale), est$how)
}

# The prior of the block scales: weakly informative (shape 6, worth 12
# values) with mean 1 (scale = shape - 1), so that each block's variances are
# the prior ones times a factor its values decide.
variance_prior_defaults <- function() {
  list(values = c(var_shape = 6, var_scale = 5),
       how = c(var_shape = "weakly informative prior of each block's variance factor (shape 6, worth 12 values)",
               var_scale = "prior mean of the factor 1 (scale = shape - 1)"))
}

# Replicates whose within-unit spread is below this fraction of the spread of
# all values are taken as identical (what remains is rounding).
identical_replicates_below <- 1e-12

# With missing values (NA in m) every estimate is taken from the observed
# values: cell means and counts of the observed replicates, degrees of freedom
# from those counts; a cell with no observed value has no mean.
estimate_standardised_hyper <- function(m, repno, unit_of_row, s, model = "shared",
                                        threads = 1L) {
  # The cell means and counts and the totals in one native pass, with R's
  # arithmetic (see native_default_sums). Without gaps the within-unit squares
  # are the library's centred sums (two passes in long double), exactly 0 for
  # identical replicates; residuals from means rounded to double are not.
  # The rows come in consecutive runs of repno per unit (as arrange_units()
  # leaves them).
  if (is.unsorted(unit_of_row)) stop("internal error: rows not in runs of their units")
  sums <- native_default_sums(m, repno)
  counts <- sums$counts
  means <- sums$means
  df <- sums$df
  css <- sums$css
  var_all <- sums$var_all
  have_noise <- df > 0 && css / df > identical_replicates_below^2 * var_all
  noise <- if (have_noise) css / df else NA_real_

  spread <- sums$spread
  flat <- !(spread > 0)
  if (flat) spread <- if (var_all > 0) var_all else 1
  floor_cell <- spread / 100

  # Within-block spread of the cell means, from each unit's nearest unit: the
  # two usually share a row cluster, so the difference of their cell means in a
  # column has variance 2 cell_var + noise_var (1/n_u + 1/n_v).
  # (The block-variance defaults use it only where replicates tell the noise.)
  needed <- model != "block_variance" || have_noise
  near <- if (needed) nearest_unit_differences(means, counts, threads) else NULL
  if (is.null(near) || flat) {
    within <- spread
    cell_raw <- spread
  } else {
    within <- stats::median(near$sq_diff) / stats::qchisq(0.5, 1)
    cell_raw <- if (have_noise) (within - noise * mean(near$inv_n)) / 2 else within / 4
  }
  cell <- max(cell_raw, floor_cell)
  if (!have_noise) noise <- if (is.null(near) || flat) cell else max(within / 4, floor_cell)
  noise_part <- noise * sums$inv_n
  if (model == "block_variance") {
    return(block_variance_hyper(spread, flat, var_all, s, noise, cell, have_noise, df,
                                sums$inv_n, sums$mean_means))
  }
  block <- max(spread - cell - noise_part, cell)

  how <- c(
    log_noise_var = noise_note(have_noise, df),
    log_cell_var = if (flat && var_all > 0) {
      "all cell means equal: set to the variance of all values"
    } else if (flat) {
      sprintf("all values equal: set to %s (a power of two near their size, squared)",
              format(s^2, digits = 4))
    } else if (is.null(near) && nrow(means) < 2L) {
      "one unit only: variance of the cell means"
    } else if (is.null(near)) {
      "no two units have cell means in common columns: variance of the cell means"
    } else if (cell_raw < floor_cell) {
      "within-block variance of the cell means below 1% of their variance: set to that 1%"
    } else if (!have_noise) {
      "half the within-block variance of a cell (differences to the nearest unit)"
    } else {
      "within-block variance of the cell means (differences to the nearest unit), less noise"
    },
    log_block_var = block_var_note(flat, spread, cell, noise_part),
    prior_mean = "mean of the cell means",
    logit_block_prob = "block probability 0.5"
  )
  values <- c(log(noise), log(cell), log(block), sums$mean_means, 0)
  names(values) <- hyper_names
  list(values = values, how = how)
}

# Defaults of the block-variance model: a weakly informative prior on the
# standardised scale, fitted to no clustering. Each block's variances are its
# own factor times the prior ones, so these set their size and ratio. Where
# replicates tell the noise, it and the cell variance are those of the
# shared model (pooled replicates, nearest units). Without, only their sum
# shows, and nearest units understate it for real clusters, whose spread
# varies: the sum is set to half the variance of all cell means. The block
# variance is the variance of all cell means.
block_variance_hyper <- function(spread, flat, var_all, s, noise, near_cell, have_noise, df,
                                 inv_n, prior_mean) {
  within <- spread / 2
  if (have_noise) {
    cell <- near_cell
  } else {
    cell <- within / (1 + inv_n)
    noise <- cell
  }
  prior <- variance_prior_defaults()
  values <- c(log(noise), log(cell), log(spread), prior_mean, 0, prior$values)
  names(values) <- c(hyper_names, variance_names)
  spread_note <- if (flat && var_all > 0) {
    "all cell means equal: the variance of all values"
  } else if (flat) {
    sprintf("all values equal: %s (a power of two near their size, squared)", format(s^2, digits = 4))
  } else {
    "the variance of all cell means"
  }
  how <- c(
    log_noise_var = noise_note(have_noise, df),
    log_cell_var = if (have_noise) {
      "within-block variance of the cell means (differences to the nearest unit), less noise"
    } else {
      sprintf("with the noise, half of %s", spread_note)
    },
    log_block_var = spread_note,
    prior_mean = "mean of the cell means",
    logit_block_prob = "block probability 0.5",
    prior$how
  )
  list(values = values, how = how)
}

# How the shared model's block variance, max(spread - cell - noise_part,
# cell), was set.
block_var_note <- function(flat, spread, cell, noise_part) {
  if (flat) {
    "all cell means equal: set to the cell variance"
  } else if (spread - cell - noise_part < cell) {
    "variance of the cell means beyond cell variance and noise is small: set to the cell variance"
  } else {
    "variance of the cell means less cell variance and noise"
  }
}

noise_note <- function(have_noise, df) {
  if (have_noise) {
    sprintf("pooled within-unit variance of the replicates (%.0f degrees of freedom)", df)
  } else if (df > 0) {
    sprintf("replicates are identical (within-unit spread below %g of the spread of all values): not separable from the cell variance; set equal to it",
            identical_replicates_below)
  } else {
    "no replicates: not separable from the cell variance; set equal to it"
  }
}

# A power of two s near the spread of the values of m (its missing values
# left out): the library is handed m / s, which is exact, with the
# hyperparameters on that scale. Equal values give a power of two near their
# size, zeros 1. Returns s and log(s).
data_scale <- function(m) {
  # k = floor(log2(largest |value|)), then round(log2(sd(v / 2^k) * 2^k))
  # where that spread is positive, in native code (R's sd() arithmetic)
  k <- native_scale_exponent(m)
  list(s = 2^k, log_s = k * log(2))
}

# Hyperparameters from the scale of m / s to that of m, and back.
from_standard_scale <- function(values, scale) {
  values[1:3] <- values[1:3] + 2 * scale$log_s
  values[[4L]] <- values[[4L]] * scale$s
  values
}

to_standard_scale <- function(values, scale) {
  values[1:3] <- values[1:3] - 2 * scale$log_s
  values[[4L]] <- values[[4L]] / scale$s
  values
}

# Squared differences between the cell means of every unit and of its nearest
# unit, column by column, with 1/n_u + 1/n_v per difference (n: the cells'
# replicate counts, units x columns); NULL with one unit. For column j the
# nearest unit is found from the other columns, so that the choice does not
# favour small differences in column j itself: the sum of the squared
# differences over them, or with cell means missing (NA: no observed value)
# their mean over the columns where both units have a mean, only units with a
# mean in column j taking part (a unit with no partner there gives no
# difference; NULL when none is left). Equal distances go to the first unit.
# Beyond 500 units an evenly spaced subset of units is used.
nearest_unit_differences <- function(means, n, threads = 1L) {
  nunits <- nrow(means)
  if (nunits < 2L) return(NULL)
  pick <- if (nunits > 500L) unique(round(seq(1, nunits, length.out = 500L))) else
    seq_len(nunits)
  native_nearest_differences(means[pick, , drop = FALSE], n[pick, , drop = FALSE], threads)
}

new_hyper <- function(values, how) {
  scale <- c(noise_var = exp(values[[1L]]), cell_var = exp(values[[2L]]),
             block_var = exp(values[[3L]]), prior_mean = values[[4L]],
             block_prob = 1 / (1 + exp(-values[[5L]])))
  if (length(values) > 5L) scale <- c(scale, values[variance_names])
  structure(list(values = values, how = how, scale = scale), class = "zelmo_hyper")
}

#' @export
print.zelmo_hyper <- function(x, ...) {
  cat("zelmo hyperparameters\n")
  tab <- data.frame(value = formatC(x$values, digits = 4, format = "g"),
                    as = paste(c("variance", "variance", "variance", "mean", "probability",
                                 "shape", "scale")[seq_along(x$values)],
                               formatC(x$scale, digits = 4, format = "g")),
                    how = x$how, row.names = names(x$values), stringsAsFactors = FALSE)
  print(tab, right = FALSE)
  invisible(x)
}

# The five values the library takes, from NULL (estimated), a zelmo_hyper
# object, or a numeric vector by name or position.
check_hyper <- function(hyper, m, units, arg = "hyper", model = "shared", threads = 1L,
                        scale = data_scale(m)) {
  if (is.null(hyper)) {
    return(estimate_hyper(m, units$repno, units$unit_of_row, model, threads, scale)$values)
  }
  hyper_names <- model_hyper_names(model)
  if (inherits(hyper, "zelmo_hyper")) {
    hyper <- hyper$values
    # A shared-model estimate takes the default prior of the block scales.
    if (model == "block_variance" && !all(variance_names %in% names(hyper))) {
      hyper <- c(hyper, variance_prior_defaults()$values)
    }
    if (model == "shared") hyper <- hyper[setdiff(names(hyper), variance_names)]
  }
  # NA alone is a logical vector: read it as a missing number.
  if (is.logical(hyper) && length(hyper) && all(is.na(hyper))) storage.mode(hyper) <- "double"
  if (!is.numeric(hyper) || !is.null(dim(hyper)) && length(dim(hyper)) > 1L) {
    fail(arg, "must be NULL, the result of zelmo_hyper(), or a numeric vector of the five hyperparameters")
  }
  nm <- names(hyper)
  if (is.null(nm) || !any(nzchar(nm) & !is.na(nm))) {
    # Five by position serve either model: the prior of the block scales
    # then takes its defaults.
    if (length(hyper) == 5L && length(hyper_names) == 7L) {
      hyper <- c(hyper, variance_prior_defaults()$values)
    }
    if (length(hyper) != length(hyper_names)) {
      fail(arg, "needs 5 values by position (%s)%s, got %d; or name the ones to set",
           paste(hyper_names[1:5], collapse = ", "),
           if (length(hyper_names) == 7L) ", or 7 with var_shape and var_scale" else "",
           length(hyper))
    }
  } else {
    empty <- which(is.na(nm) | !nzchar(nm))
    if (length(empty)) {
      fail(arg, "entry %d has an empty name (\"\"); name every value (any of %s) or none",
           empty[1L], paste(hyper_names, collapse = ", "))
    }
    unknown <- setdiff(nm, hyper_names)
    if (length(unknown)) {
      fail(arg, "unknown name(s) %s; the names are %s", paste(unknown, collapse = ", "),
           paste(hyper_names, collapse = ", "))
    }
    if (anyDuplicated(nm)) fail(arg, "name %s given twice", nm[anyDuplicated(nm)])
    if (length(hyper) < length(hyper_names)) {
      # The values not named come from the defaults.
      defaults <- estimate_hyper(m, units$repno, units$unit_of_row, model, threads, scale)$values
      defaults[nm] <- hyper
      hyper <- defaults
    }
    hyper <- hyper[hyper_names]
  }
  values <- as.double(hyper)
  names(values) <- hyper_names
  bad <- !is.finite(values)
  if (any(bad)) {
    first <- which(bad)[1L]
    if (is.na(values[first]) && !is.nan(values[first])) {
      fail(arg, "%s is missing (NA); give a number, or leave it out of a named vector to take its default",
           hyper_names[first])
    }
    fail(arg, "%s must be finite (got %s)", hyper_names[first], format(values[first]))
  }
  prior <- values[intersect(variance_names, hyper_names)]
  if (any(prior <= 0)) {
    fail(arg, "%s must be positive (got %s)", names(prior)[prior <= 0][1L],
         format(prior[prior <= 0][1L]))
  }
  # The variances must be representable on the scale the library works at
  # (see library_scale).
  scale <- library_scale(m)
  var <- exp(values[1:3] - 2 * scale$log_s)
  out <- !(var > 0 & is.finite(var))
  if (any(out)) {
    at <- if (scale$s == 1) "" else
      sprintf(" at the scale of x over %s, where the library works", format(scale$s, digits = 3))
    fail(arg, "%s = %s gives a variance of %s%s; keep log variances within about %s to %s for these data",
         hyper_names[out][1L], format(values[out][1L]), format(var[out][1L]), at,
         format(2 * scale$log_s - 700, digits = 4), format(2 * scale$log_s + 700, digits = 4))
  }
  values
}
