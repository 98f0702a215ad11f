hyper_names <- c("log_noise_var", "log_cell_var", "log_block_var", "prior_mean",
                 "logit_block_prob")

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
#' Without replicates (or with identical replicates) the noise cannot be told
#' apart from the cell variance (for a cell with one value only their sum
#' matters): both are then set to half the within-block variance of a cell,
#' and the note says so.
#' The first three are log variances. When all values of \code{x} are equal
#' the spreads are set to 1 and the notes say so.
#'
#' @param x a numeric matrix or data frame (rows are replicate rows, columns
#'   are conditions), as for \code{\link{zelmoclust}}.
#' @param replicates \code{NULL}, replicate counts or unit ids, as for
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
zelmo_hyper <- function(x, replicates = NULL) {
  m <- check_data(x)
  units <- check_replicates(replicates, nrow(m), rownames(m))
  estimate_hyper(m, units$repno, units$unit_of_row)
}

estimate_hyper <- function(m, repno, unit_of_row) {
  if (!is.finite(sum(m^2))) {
    fail("x", "values are too large to estimate the hyperparameters from (their squares overflow); rescale x or give hyper")
  }
  ncol <- ncol(m)
  means <- rowsum(m, unit_of_row, reorder = FALSE) / repno
  resid <- m - means[unit_of_row, , drop = FALSE]
  df <- sum(repno - 1) * ncol
  css <- sum(resid^2)
  have_noise <- df > 0 && css > 0
  noise <- if (have_noise) css / df else NA_real_

  spread <- if (length(means) > 1L) stats::var(as.vector(means)) else 0
  flat <- !(spread > 0)
  if (flat) spread <- 1
  floor_cell <- spread / 100

  # Within-block spread of the cell means, from each unit's nearest unit: the
  # two usually share a row cluster, so the difference of their cell means in a
  # column has variance 2 cell_var + noise_var (1/n_u + 1/n_v).
  near <- nearest_unit_differences(means, repno)
  if (is.null(near) || flat) {
    within <- spread
    cell_raw <- spread
  } else {
    within <- stats::median(near$sq_diff) / stats::qchisq(0.5, 1)
    cell_raw <- if (have_noise) (within - noise * mean(near$inv_n)) / 2 else within / 4
  }
  cell <- max(cell_raw, floor_cell)
  if (!have_noise) noise <- if (is.null(near) || flat) cell else max(within / 4, floor_cell)
  noise_part <- noise * mean(1 / repno)
  block <- max(spread - cell - noise_part, cell)

  how <- c(
    log_noise_var = if (have_noise) {
      sprintf("pooled within-unit variance of the replicates (%.0f degrees of freedom)", df)
    } else if (df > 0) {
      "replicates are identical: not separable from the cell variance; set equal to it"
    } else {
      "no replicates: not separable from the cell variance; set equal to it"
    },
    log_cell_var = if (flat) {
      "all cell means equal: set to 1"
    } else if (is.null(near)) {
      "one unit only: variance of the cell means"
    } else if (cell_raw < floor_cell) {
      "within-block variance of the cell means below 1% of their variance: set to that 1%"
    } else if (!have_noise) {
      "half the within-block variance of a cell (differences to the nearest unit)"
    } else {
      "within-block variance of the cell means (differences to the nearest unit), less noise"
    },
    log_block_var = if (flat) {
      "all cell means equal: set to the cell variance"
    } else if (spread - cell - noise_part < cell) {
      "variance of the cell means beyond cell variance and noise is small: set to the cell variance"
    } else {
      "variance of the cell means less cell variance and noise"
    },
    prior_mean = "mean of the cell means",
    logit_block_prob = "block probability 0.5"
  )
  values <- c(log(noise), log(cell), log(block), mean(means), 0)
  names(values) <- hyper_names
  new_hyper(values, how)
}

# Squared differences between the cell means of every unit and of its nearest
# unit, column by column, with 1/n_u + 1/n_v per difference; NULL with one
# unit. For column j the nearest unit is found from the other columns, so that
# the choice does not favour small differences in column j itself. Beyond 500
# units an evenly spaced subset of units is used.
nearest_unit_differences <- function(means, repno) {
  nunits <- nrow(means)
  if (nunits < 2L) return(NULL)
  pick <- if (nunits > 500L) unique(round(seq(1, nunits, length.out = 500L))) else
    seq_len(nunits)
  sub <- means[pick, , drop = FALSE]
  n <- repno[pick]
  total <- as.matrix(stats::dist(sub))^2
  sq_diff <- inv_n <- matrix(0, nrow(sub), ncol(sub))
  for (j in seq_len(ncol(sub))) {
    own <- outer(sub[, j], sub[, j], "-")^2
    others <- if (ncol(sub) > 1L) total - own else own
    diag(others) <- Inf
    nearest <- max.col(-others, ties.method = "first")
    sq_diff[, j] <- own[cbind(seq_along(nearest), nearest)]
    inv_n[, j] <- 1 / n + 1 / n[nearest]
  }
  list(sq_diff = as.vector(sq_diff), inv_n = as.vector(inv_n))
}

new_hyper <- function(values, how) {
  scale <- c(noise_var = exp(values[[1L]]), cell_var = exp(values[[2L]]),
             block_var = exp(values[[3L]]), prior_mean = values[[4L]],
             block_prob = 1 / (1 + exp(-values[[5L]])))
  structure(list(values = values, how = how, scale = scale), class = "zelmo_hyper")
}

#' @export
print.zelmo_hyper <- function(x, ...) {
  cat("zelmo hyperparameters\n")
  tab <- data.frame(value = formatC(x$values, digits = 4, format = "g"),
                    as = paste(c("variance", "variance", "variance", "mean", "probability"),
                               formatC(x$scale, digits = 4, format = "g")),
                    how = x$how, row.names = names(x$values), stringsAsFactors = FALSE)
  print(tab, right = FALSE)
  invisible(x)
}

# The five values the library takes, from NULL (estimated), a zelmo_hyper
# object, or a numeric vector by name or position.
check_hyper <- function(hyper, m, units, arg = "hyper") {
  if (is.null(hyper)) {
    return(estimate_hyper(m, units$repno, units$unit_of_row)$values)
  }
  if (inherits(hyper, "zelmo_hyper")) hyper <- hyper$values
  if (!is.numeric(hyper) || !is.null(dim(hyper)) && length(dim(hyper)) > 1L) {
    fail(arg, "must be NULL, the result of zelmo_hyper(), or a numeric vector of the five hyperparameters")
  }
  if (length(hyper) != 5L) {
    fail(arg, "needs 5 values (%s), got %d", paste(hyper_names, collapse = ", "), length(hyper))
  }
  nm <- names(hyper)
  if (!is.null(nm) && any(nzchar(nm))) {
    unknown <- setdiff(nm, hyper_names)
    if (length(unknown)) {
      fail(arg, "unknown name(s) %s; the names are %s", paste(unknown, collapse = ", "),
           paste(hyper_names, collapse = ", "))
    }
    if (anyDuplicated(nm)) fail(arg, "name %s given twice", nm[anyDuplicated(nm)])
    hyper <- hyper[hyper_names]
  }
  values <- as.double(hyper)
  names(values) <- hyper_names
  bad <- !is.finite(values)
  if (any(bad)) {
    fail(arg, "%s must be finite (got %s)", hyper_names[bad][1L], format(values[bad][1L]))
  }
  var <- exp(values[1:3])
  out <- !(var > 0 & is.finite(var))
  if (any(out)) {
    fail(arg, "%s = %s gives a variance of %s; keep log variances within about -700 to 700",
         hyper_names[out][1L], format(values[out][1L]), format(var[out][1L]))
  }
  values
}
