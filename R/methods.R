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
