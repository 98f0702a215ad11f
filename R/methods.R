# Model methods of a fit.

#' Log marginal likelihood and number of observations of a biclustering
#'
#' \code{logLik()} gives the log marginal likelihood of the data at a state of
#' the merge path, by default the chosen one (\code{fit$best_step}, chosen by
#' \code{fit$select}); \code{nobs()} the number of observed values of
#' \code{fit$x} (its values that are not \code{NA}).
#'
#' The model's parameters (cell and block means) are integrated out, so the
#' value is already a marginal likelihood (the evidence of that partition),
#' not a maximised likelihood: it has no count of fitted parameters, the
#' \code{df} attribute is \code{NA} and \code{AIC()} and \code{BIC()} give
#' \code{NA}. Compare states or fits on the same data by the value itself.
#' With \code{select = "posterior"} the state is chosen by the log posterior
#' (this value plus the partition term, \code{fit$path$log_post}); the
#' partition term is not part of \code{logLik()}.
#'
#' @param object a \code{"zelmoclust"} fit.
#' @param step the state (see \code{\link{zelmo_clusters}}); by default the
#'   chosen one.
#' @param ... not used.
#' @return \code{logLik()}: an object of class \code{"logLik"}, the log
#'   marginal likelihood with attributes \code{df} (\code{NA}), \code{nobs}
#'   and \code{step}. \code{nobs()}: a whole number.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' logLik(fit)
#' logLik(fit, step = 0)
#' nobs(fit)
#' @name logLik.zelmoclust
#' @importFrom stats logLik nobs
#' @export
logLik.zelmoclust <- function(object, step = NULL, ...) {
  cl <- single_state(object, step)
  structure(cl$logml, df = NA_real_, nobs = nobs.zelmoclust(object), step = cl$step,
            class = "logLik")
}

#' @rdname logLik.zelmoclust
#' @export
nobs.zelmoclust <- function(object, ...) {
  check_fit(object, "object")
  sum(!is.na(object$x))
}

# Mean of the observed values of every block of a state (NaN for a block
# with none), row clusters x column clusters.
observed_block_means <- function(fit, cl) {
  seen <- !is.na(fit$x)
  block_sum <- function(v) t(rowsum(t(rowsum(v, cl$data_rows)), cl$cols))
  means <- block_sum(replace(fit$x, !seen, 0)) / block_sum(1 * seen)
  dimnames(means) <- block_names(nrow(means), ncol(means))
  means
}

block_names <- function(nrow, ncol) list(paste0("R", seq_len(nrow)), paste0("C", seq_len(ncol)))

#' Block means, block levels and unit clusters of a biclustering
#'
#' \code{fitted()} puts in every cell of the data the mean of its block at a
#' state: the mean of the observed values of the block (row cluster by column
#' cluster) that the cell falls in. \code{coef()} gives the block levels as a
#' matrix: the posterior mean of each block's common level, the
#' \code{effect_mean} of \code{\link{zelmo_blocks}}. \code{as.data.frame()}
#' gives one row per unit with its cluster.
#'
#' @param object,x a \code{"zelmoclust"} fit.
#' @param step the state (see \code{\link{zelmo_clusters}}); by default the
#'   chosen one (the refined state of a fit made with \code{refine = TRUE}).
#' @param row.names,optional as for \code{\link[base]{as.data.frame}}:
#'   \code{row.names} sets the row names of the result, \code{optional} is
#'   not used.
#' @param ... not used.
#' @return \code{fitted()}: a numeric matrix of the shape of \code{fit$x},
#'   rows the data rows in the order given (every replicate row of a unit
#'   gets its unit's values) and columns the columns, with the dimnames of
#'   \code{fit$x}; \code{NA} where the block has no observed value.
#'
#'   \code{coef()}: a numeric matrix, row clusters (\code{R1}, \code{R2},
#'   ...) x column clusters (\code{C1}, ...), numbered as by
#'   \code{\link{zelmo_clusters}}. Unlike the plain block means of
#'   \code{fitted()} and \code{summary()}, each level is shrunk towards the
#'   prior mean by the probability that the block has no effect of its own.
#'
#'   \code{as.data.frame()}: a data frame with one row per unit, in the order
#'   of \code{fit$units}: \code{unit} (the unit label), \code{cluster}
#'   (its row cluster at the state) and \code{uncertainty} (1 minus its
#'   largest membership probability at the state,
#'   \code{\link{zelmo_membership}}).
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' dim(fitted(fit)) == dim(fit$x)
#' coef(fit)
#' head(as.data.frame(fit))
#' # the residuals of the block-mean fit
#' summary(as.vector(fit$x - fitted(fit)))
#' @name fitted.zelmoclust
#' @importFrom stats fitted coef
#' @export
fitted.zelmoclust <- function(object, step = NULL, ...) {
  cl <- single_state(object, step)
  means <- observed_block_means(object, cl)
  means[is.nan(means)] <- NA_real_
  out <- means[cbind(rep(cl$data_rows, ncol(object$x)),
                     rep(unname(cl$cols), each = nrow(object$x)))]
  matrix(out, nrow(object$x), ncol(object$x), dimnames = dimnames(object$x))
}

#' @rdname fitted.zelmoclust
#' @export
coef.zelmoclust <- function(object, step = NULL, ...) {
  cl <- single_state(object, step)
  blocks <- zelmo_blocks(object, step_of(cl))
  nr <- max(blocks$row_cluster)
  nc <- max(blocks$col_cluster)
  levels <- matrix(NA_real_, nr, nc, dimnames = block_names(nr, nc))
  levels[cbind(blocks$row_cluster, blocks$col_cluster)] <- blocks$effect_mean
  levels
}

#' @rdname fitted.zelmoclust
#' @export
as.data.frame.zelmoclust <- function(x, row.names = NULL, optional = FALSE, step = NULL, ...) {
  cl <- single_state(x, step)
  # One column per line.
  columns <- list(
    unit = x$units$label,
    cluster = unname(cl$rows),
    uncertainty = unname(zelmo_membership(x, step_of(cl))$uncertainty$rows)
  )
  data.frame(columns, row.names = row.names, stringsAsFactors = FALSE)
}
