#' Log marginal likelihood of a given biclustering
#'
#' Scores any partition of the row units and of the columns under the
#' biclustering model: the log of the product over blocks of the mixture of
#' the block-effect and the no-effect likelihood. The clusters need not be
#' contiguous in \code{x}; the data are rearranged so that they are.
#'
#' @param x a numeric matrix or data frame, or a \code{SummarizedExperiment},
#'   as for \code{\link{zelmoclust}}.
#' @param replicates \code{NULL} or replicate counts, as for
#'   \code{\link{zelmoclust}}.
#' @param rows cluster labels (any atomic values, compared exactly), either
#'   one per row unit, in the order of the units (as \code{start = list(rows
#'   = )} of \code{\link{zelmoclust}} takes them), or one per data row of
#'   \code{x}, the same for all rows of a unit (a vector as long as the rows
#'   of \code{x} is read per row). Given per data row, a label may be
#'   \code{NA} in some rows of a unit (a missing label): the unit takes the
#'   label of its other rows, which must agree; different labels within a
#'   unit are an error.
#' @details With missing values (\code{NA} in \code{x}) the result is the
#'   log marginal likelihood of the observed values alone: each cell (unit by
#'   column) is scored from its observed replicates and a cell with none
#'   contributes nothing. Nothing is imputed.
#' @param cols cluster labels of the columns, one per column.
#' @param hyper \code{NULL} (the defaults of \code{\link{zelmo_hyper}}), a
#'   numeric vector of the five hyperparameters or a \code{zelmo_hyper}
#'   object, or a named vector of some of them, as for \code{\link{zelmoclust}}.
#' @param model the block model, \code{"shared"} or \code{"block_variance"},
#'   as for \code{\link{zelmoclust}} (with the seven hyperparameters of that
#'   model).
#' @param units \code{NULL} or one unit id per row of \code{x}, as for
#'   \code{\link{zelmoclust}}; units are numbered in order of first
#'   appearance, which is the order \code{rows} follows.
#' @param assay the assay of a \code{SummarizedExperiment} \code{x}, as for
#'   \code{\link{zelmoclust}}.
#' @return The log marginal likelihood, a single number.
#' @examples
#' ex <- zelmo_example
#' h <- zelmo_hyper(ex$x, ex$replicates)
#' # the planted blocks against every unit and column on its own
#' logml(ex$x, ex$replicates, ex$unit_block, ex$col_block, h)
#' logml(ex$x, ex$replicates, seq_along(ex$unit_block), seq_along(ex$col_block), h)
#' @export
logml <- function(x, replicates = NULL, rows, cols, hyper = NULL, units = NULL,
                  model = c("block_variance", "shared"), assay = 1) {
  input <- data_input(x, units, assay, "logml")
  m <- check_data(input$x)
  units <- check_units(replicates, input$units, nrow(m), rownames(m))
  nunits <- length(units$repno)
  if (missing(rows)) fail("rows", "cluster labels of the row units are missing")
  if (missing(cols)) fail("cols", "cluster labels of the columns are missing")
  if (!is.null(rows) && is.atomic(rows) && is.null(dim(rows)) && nrow(m) != nunits) {
    if (length(rows) == nrow(m)) {
      rows <- labels_per_unit(rows, units)
    } else if (length(rows) != nunits) {
      fail("rows", "needs one cluster label per row unit (%d) or per data row (%d), got %d",
           nunits, nrow(m), length(rows))
    }
  }
  row_id <- check_labels(rows, nunits, "row unit", "rows")
  col_id <- check_labels(cols, ncol(m), "column", "cols")
  check_observed(m, units)
  grouped <- arrange_units(m, units)
  model <- check_choice(model, eval(formals(logml)$model), "model")
  hyper <- check_hyper(hyper, grouped$x, grouped$units, model = model)
  check_native_sizes(nrow(m), ncol(m), nunits)

  unit_order <- order(row_id)
  col_order <- order(col_id)
  row_index <- split(seq_len(nrow(m)), units$unit_of_row)[unit_order]
  arranged <- m[unlist(row_index, use.names = FALSE), col_order, drop = FALSE]
  native_logml(arranged, units$repno[unit_order], tabulate(row_id), tabulate(col_id), hyper,
               model)
}

# One label per unit from labels given per data row. Every row's label is
# read: the labelled rows of a unit must agree, an NA row takes their label,
# and a unit whose rows are all NA has no label.
labels_per_unit <- function(rows, units) {
  key <- as.character(rows)
  group <- exact_groups(rows)
  labelled <- !is.na(rows)
  first <- match(seq_along(units$repno), units$unit_of_row[labelled])
  per_unit <- rows[labelled][first]
  clash <- labelled & group != group[labelled][first][units$unit_of_row]
  if (any(clash, na.rm = TRUE)) {
    row <- which(clash)[1L]
    fail("rows", "labels given per data row must be the same for all rows of a unit (unit '%s' has '%s' and '%s', data row %d)",
         units$labels[units$unit_of_row[row]], as.character(per_unit[units$unit_of_row[row]]),
         key[row], row)
  }
  if (anyNA(per_unit)) {
    fail("rows", "cluster labels contain missing values (every row of unit '%s' is NA)",
         units$labels[which(is.na(per_unit))[1L]])
  }
  per_unit
}
