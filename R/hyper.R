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
#'     of freedom). Without replicates (or with identical replicates) the noise
#'     cannot be told apart from the cell variance; the noise variance is then
#'     set to the cell variance, and the note says so. For cells with one
#'     replicate only the sum of the two variances matters.}
#'   \item{\code{log_cell_var}}{log of the within-block spread of the cell
#'     means: for every cell, the squared difference to the closest other cell
#'     mean of the same column, averaged over the cells (a neighbour usually
#'     lies in the same block), less the part the noise explains, and at least
#'     a hundredth of the total spread of the cell means.}
#'   \item{\code{log_block_var}}{log of the spread of the cell means beyond
#'     the cell variance and the noise: the variance of all cell means less
#'     those two, and at least the cell variance.}
#'   \item{\code{prior_mean}}{the mean of the cell means.}
#'   \item{\code{logit_block_prob}}{0, a block probability of 0.5.}
#' }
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
  ncol <- ncol(m)
  nunits <- length(repno)
  means <- rowsum(m, unit_of_row, reorder = FALSE) / repno
  resid <- m - means[unit_of_row, , drop = FALSE]
  df <- sum(repno - 1) * ncol
  css <- sum(resid^2)

  spread <- if (length(means) > 1L) stats::var(as.vector(means)) else 0
  flat <- !(spread > 0)
  if (flat) spread <- 1
  noise_part <- function(noise) noise * mean(1 / repno)

  # Within-block spread of the cell means: nearest other cell of each column.
  near <- nearest_sq_diff(means)
  have_noise <- df > 0 && css > 0
  noise <- if (have_noise) css / df else NA_real_
  if (is.na(near)) {
    cell_raw <- spread
  } else {
    cell_raw <- near / 2 - if (have_noise) noise_part(noise) else 0
  }
  cell <- max(cell_raw, spread / 100)
  if (!have_noise) noise <- cell
  block <- max(spread - cell - noise_part(noise), cell)

  how <- c(
    log_noise_var = if (have_noise) {
      sprintf("pooled within-unit variance of the replicates (%.0f degrees of freedom)", df)
    } else if (df > 0) {
      "replicates are identical: no noise estimate; set to the cell variance"
    } else {
      "no replicates: noise not identifiable; set to the cell variance"
    },
    log_cell_var = if (flat) {
      "all cell means equal: set to 1"
    } else if (is.na(near)) {
      "one unit only: variance of the cell means"
    } else if (cell_raw < spread / 100) {
      "within-block spread of the cell means below 1% of their variance: set to that 1%"
    } else {
      "within-block spread of the cell means (nearest cell of the same column), less noise"
    },
    log_block_var = if (flat) {
      "all cell means equal: set to the cell variance"
    } else if (spread - cell - noise_part(noise) < cell) {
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

# Mean over cells of the squared difference to the closest other cell mean of
# the same column; NA with one unit.
nearest_sq_diff <- function(means) {
  if (nrow(means) < 2L) return(NA_real_)
  d <- apply(means, 2L, function(col) {
    o <- sort(col)
    gaps <- diff(o)
    c(gaps[1L], pmin(gaps[-1L], gaps[-length(gaps)]), gaps[length(gaps)])^2
  })
  mean(d)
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
