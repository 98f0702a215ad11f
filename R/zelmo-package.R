#' zelmo: Bayesian agglomerative biclustering of replicated data
#'
#' Clusters the row units (runs of replicate rows) and the columns of a data
#' matrix at the same time. Start with \code{\link{zelmoclust}}; see also
#' \code{\link{zelmo_hyper}}, \code{\link{zelmo_clusters}}, \code{\link{logml}} and
#' \code{\link{plot.zelmoclust}}.
#'
#' The native library is called through \code{.C()}; its entry points are
#' found by name in the package's shared library and registered with their
#' number of arguments, so that a call with a wrong count is refused.
#'
#' @keywords internal
#' @useDynLib zelmo
"_PACKAGE"
