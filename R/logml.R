#' Log marginal likelihood of a given biclustering
#'
#' Scores any partition of the row units and of the columns under the
#' biclustering model: the log of the product over blocks of the mixture of
#' the block-effect and the no-effect likelihood. The clusters need not be
#' contiguous in \code{x}; the data are rearranged so that they are.
#'
#' @param x a numeric matrix or data frame, as for \code{\link{zelmoclust}}.
#' @param replicates \code{NULL}, replicate counts or unit ids, as for
#'   \code{\link{zelmoclust}}.
#' @param rows cluster labels of the row units (any atomic values, one per
#'   unit), or one per data row if constant within each unit.
#' @param cols cluster labels of the columns, one per column.
#' @param hyper \code{NULL} (the defaults of \code{\link{zelmo_hyper}}), a
#'   numeric vector of the five hyperparameters or a \code{zelmo_hyper}
#'   object, as for \code{\link{zelmoclust}}.
#' @return The log marginal likelihood, a single number.
#' @examples
#' ex <- zelmo_example
#' h <- zelmo_hyper(ex$x, ex$replicates)
#' # the planted blocks against every unit and column on its own
#' logml(ex$x, ex$replicates, ex$unit_block, ex$col_block, h)
#' logml(ex$x, ex$replicates, seq_along(ex$unit_block), seq_along(ex$col_block), h)
#' @export
logml <- function(x, replicates = NULL, rows, cols, hyper = NULL) {
  m <- check_data(x)
  units <- check_replicates(replicates, nrow(m), rownames(m))
  nunits <- length(units$repno)
  if (missing(rows)) fail("rows", "cluster labels of the row units are missing")
  if (missing(cols)) fail("cols", "cluster labels of the columns are missing")
  if (!is.null(rows) && is.atomic(rows) && length(rows) == nrow(m) && nrow(m) != nunits) {
    per_unit <- rows[cumsum(c(1L, units$repno))[seq_len(nunits)]]
    if (any(as.character(rows) != as.character(per_unit[units$unit_of_row]), na.rm = TRUE)) {
      fail("rows", "labels given per data row must be the same for all rows of a unit")
    }
    rows <- per_unit
  }
  row_id <- check_labels(rows, nunits, "row unit", "rows")
  col_id <- check_labels(cols, ncol(m), "column", "cols")
  hyper <- check_hyper(hyper, m, units)
  check_native_sizes(nrow(m), ncol(m), nunits)

  unit_order <- order(row_id)
  col_order <- order(col_id)
  row_index <- split(seq_len(nrow(m)), units$unit_of_row)[unit_order]
  arranged <- m[unlist(row_index, use.names = FALSE), col_order, drop = FALSE]
  native_logml(arranged, units$repno[unit_order], tabulate(row_id), tabulate(col_id), hyper)
}
