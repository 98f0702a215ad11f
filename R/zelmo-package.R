#' zelmo: Bayesian agglomerative biclustering of replicated data
#'
#' The native library is called through \code{.C()}; its entry points are
#' found by name in the package's shared library.
#'
#' @keywords internal
#' @useDynLib zelmo
"_PACKAGE"
