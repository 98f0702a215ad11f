# SummarizedExperiment input. zelmoclust(), zelmo_hyper() and logml() call
# data_input() first: a matrix or data frame passes through unchanged, a
# SummarizedExperiment becomes the data matrix and unit ids, a dist object is
# refused.

# x and units for the matrix interface. fun names the caller in messages.
data_input <- function(x, units, assay, fun) {
  if (inherits(x, "dist")) {
    stop(sprintf("x is a dist object: %s() %s a data matrix (rows = replicate rows, columns = conditions), not distances",
                 fun, if (fun == "zelmoclust") "clusters" else "takes"), call. = FALSE)
  }
  if (!inherits(x, "SummarizedExperiment")) {
    if (!(is.numeric(assay) && length(assay) == 1L && isTRUE(assay == 1))) {
      fail("assay", "is only for a SummarizedExperiment x")
    }
    return(list(x = x, units = units))
  }
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop("x is a SummarizedExperiment: install the Bioconductor package SummarizedExperiment to use it",
         call. = FALSE)
  }
  m <- se_assay(x, assay)
  side <- se_units_side(x, units)
  if (side == "colData") {
    ids <- SummarizedExperiment::colData(x)[[units]]
    return(list(x = t(m), units = unit_ids(ids, units, "colData")))
  }
  if (side == "rowData") {
    ids <- SummarizedExperiment::rowData(x)[[units]]
    return(list(x = m, units = unit_ids(ids, units, "rowData")))
  }
  # no column named: features are the rows, and units (if any) go per row
  list(x = m, units = units)
}

# The chosen assay as a plain numeric matrix (features x samples), with the
# feature and sample names.
se_assay <- function(se, assay) {
  names <- SummarizedExperiment::assayNames(se)
  n <- length(SummarizedExperiment::assays(se))
  if (n == 0L) fail("assay", "x has no assay")
  if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    if (!(assay %in% names)) {
      fail("assay", "'%s' is not an assay of x (its assays: %s)", assay,
           if (length(names)) paste(names, collapse = ", ") else "unnamed")
    }
  } else if (!(is.numeric(assay) && length(assay) == 1L && !is.na(assay) && assay == round(assay) &&
               assay >= 1 && assay <= n)) {
    fail("assay", "must be an assay name or a number from 1 to %d", n)
  }
  m <- SummarizedExperiment::assay(se, assay, withDimnames = TRUE)
  m <- as.matrix(m)
  if (!is.numeric(m)) fail("assay", "must hold numbers, not values of type %s", typeof(m))
  m
}

# Where a units column lives: "colData", "rowData", or "none" when units is
# not one column name (NULL, or ids given per feature).
se_units_side <- function(se, units) {
  if (!(is.character(units) && length(units) == 1L && !is.na(units))) return("none")
  in_col <- units %in% names(SummarizedExperiment::colData(se))
  in_row <- units %in% names(SummarizedExperiment::rowData(se))
  if (in_col && in_row) {
    fail("units", "'%s' is a column of both colData(x) and rowData(x); rename one of them", units)
  }
  if (in_col) return("colData")
  if (in_row) return("rowData")
  # one feature may be given one unit id
  if (nrow(se) == 1L) return("none")
  listed <- function(names) if (length(names)) paste(names, collapse = ", ") else "none"
  fail("units", "'%s' is not a column of colData(x) (columns: %s) or rowData(x) (columns: %s)",
       units, listed(names(SummarizedExperiment::colData(se))),
       listed(names(SummarizedExperiment::rowData(se))))
}

# Unit ids of a colData or rowData column as an atomic vector.
unit_ids <- function(ids, column, where) {
  if (is.factor(ids)) return(ids)
  if (!is.atomic(ids) || !is.null(dim(ids))) {
    fail("units", "%s column '%s' must hold one id per %s (a vector or factor)", where, column,
         if (where == "colData") "sample" else "feature")
  }
  ids
}

#' Write the clusters of a fit into a SummarizedExperiment
#'
#' Returns \code{se} with the clusters of a state of \code{fit} (by default
#' the best) added to \code{rowData} and \code{colData}: the side that held
#' the units gets the cluster of every row unit (each sample or feature takes
#' its unit's cluster), the other side the cluster of every column of the
#' fit.
#'
#' Which side held the units follows from the shape of the fit: after
#' \code{zelmoclust(se, units = "<colData column>")} the fit's data rows are
#' the samples (the columns of the assay); without \code{units}, or with a
#' \code{rowData} column, they are the features (the rows of the assay). For
#' a square assay the names decide; \code{units_on} says it where they cannot.
#'
#' @param se a \code{SummarizedExperiment}, the one \code{fit} was made from.
#' @param fit a \code{"zelmoclust"} fit of \code{se}.
#' @param step the state (see \code{\link{zelmo_clusters}}); \code{NULL} for
#'   the best.
#' @param name the name of the new column in \code{rowData} and in
#'   \code{colData}.
#' @param units_on \code{"auto"}, or where the units were: \code{"colData"}
#'   (samples grouped into units, features as the fit's columns) or
#'   \code{"rowData"} (features as units).
#' @return \code{se} with an integer column \code{name} in \code{rowData(se)}
#'   and in \code{colData(se)}.
#' @seealso \code{\link{zelmoclust}}, which takes a \code{SummarizedExperiment}
#'   (section \emph{SummarizedExperiment input}).
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   ex <- zelmo_example
#'   # samples (replicate rows) as the columns of the assay, grouped by unit
#'   se <- SummarizedExperiment::SummarizedExperiment(
#'     assays = list(values = t(ex$x)),
#'     colData = data.frame(unit = ex$units))
#'   fit <- zelmoclust(se, units = "unit")
#'   se <- zelmo_annotate(se, fit)
#'   table(SummarizedExperiment::colData(se)$zelmo_cluster)
#'   SummarizedExperiment::rowData(se)$zelmo_cluster
#' }
#' @export
zelmo_annotate <- function(se, fit, step = NULL, name = "zelmo_cluster",
                           units_on = c("auto", "colData", "rowData")) {
  if (!inherits(se, "SummarizedExperiment")) fail("se", "must be a SummarizedExperiment")
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop("zelmo_annotate() needs the Bioconductor package SummarizedExperiment", call. = FALSE)
  }
  check_fit(fit)
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    fail("name", "must be one non-empty string")
  }
  units_on <- check_choice(units_on, c("auto", "colData", "rowData"), "units_on")
  if (units_on == "auto") units_on <- annotate_side(se, fit)
  rows_fit <- if (units_on == "colData") ncol(se) else nrow(se)
  cols_fit <- if (units_on == "colData") nrow(se) else ncol(se)
  if (nrow(fit$x) != rows_fit || ncol(fit$x) != cols_fit) {
    fail("units_on", "with the units on %s, the fit must have %d data rows and %d columns (it has %d and %d)",
         units_on, rows_fit, cols_fit, nrow(fit$x), ncol(fit$x))
  }
  cl <- single_state(fit, step)
  unit_side <- unname(cl$data_rows)
  col_side <- unname(cl$cols)
  if (units_on == "colData") {
    SummarizedExperiment::colData(se)[[name]] <- unit_side
    SummarizedExperiment::rowData(se)[[name]] <- col_side
  } else {
    SummarizedExperiment::rowData(se)[[name]] <- unit_side
    SummarizedExperiment::colData(se)[[name]] <- col_side
  }
  se
}

# Which side of se held the units of fit: by shape, and for a square assay
# by names.
annotate_side <- function(se, fit) {
  straight <- nrow(fit$x) == nrow(se) && ncol(fit$x) == ncol(se)
  turned <- nrow(fit$x) == ncol(se) && ncol(fit$x) == nrow(se)
  if (straight && !turned) return("rowData")
  if (turned && !straight) return("colData")
  if (!straight) {
    fail("fit", "is not a fit of se: it has %d data rows and %d columns, se has %d features and %d samples",
         nrow(fit$x), ncol(fit$x), nrow(se), ncol(se))
  }
  same <- function(a, b) !is.null(a) && !is.null(b) && identical(as.character(a), as.character(b))
  by_cols <- same(colnames(fit$x), colnames(se))
  by_rows <- same(colnames(fit$x), rownames(se))
  if (by_cols && !by_rows) return("rowData")
  if (by_rows && !by_cols) return("colData")
  fail("units_on", "se is square and its names do not tell which side held the units; give units_on = \"colData\" or \"rowData\"")
}

#' @rdname zelmoclust
#' @name zelmoclust
#' @param assay for a \code{SummarizedExperiment} \code{x}: which assay,
#'   by name or number (the first by default). Only for such input.
#' @section SummarizedExperiment input:
#' \code{x} may be a \code{SummarizedExperiment} (Bioconductor package
#' \pkg{SummarizedExperiment}); the assay chosen by \code{assay} is read into
#' memory as a matrix of features (its rows) by samples (its columns), and
#' \code{units} says how it is laid out:
#' \itemize{
#'   \item \code{units} naming a column of \code{colData(x)}: the samples are
#'     the replicate rows, grouped into units by that column, and the
#'     features are the columns that get clustered; the data matrix is the
#'     transposed assay.
#'   \item \code{units} naming a column of \code{rowData(x)}: the features
#'     are the replicate rows, grouped into units by that column, and the
#'     samples are the columns.
#'   \item no \code{units} (or one id per feature, or \code{replicates}): the
#'     features are the rows, each its own unit unless grouped, and the
#'     samples the columns, as for the assay matrix itself.
#' }
#' \code{\link{zelmo_hyper}} and \code{\link{logml}} take the same input,
#' and \code{\link{zelmo_annotate}} writes the clusters back into
#' \code{rowData} and \code{colData}. A \code{dist} object is refused: the
#' model needs the data values, not distances between them.
NULL
