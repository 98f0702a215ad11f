#' Row clusters of new units
#'
#' Puts new units (one or more replicate rows each, missing values allowed)
#' into the row clusters of the chosen state of a fit, by the same
#' conditional log posterior as \code{\link{zelmo_membership}}: the new unit
#' added to each row cluster with the fit's units, columns and blocks fixed.
#' The score of cluster \eqn{k} is the exact change of the log marginal
#' likelihood when the unit joins the cluster's blocks plus \eqn{\log(n_k +
#' 1)}, the partition term's share for one more member of a cluster of
#' \eqn{n_k} units (the Dirichlet-multinomial predictive); the probabilities
#' normalise them over the clusters.
#'
#' @param object a \code{"zelmoclust"} fit.
#' @param newdata \code{NULL} (the chosen state's row clusters of the fit's own
#'   units) or the new data: a numeric matrix or data frame of replicate rows
#'   with the fit's columns (matched by name when \code{newdata} has column
#'   names, else by position), or a numeric vector of one row. Missing values
#'   are allowed; every new unit needs one observed value.
#' @param replicates,units how the rows of \code{newdata} form units, as for
#'   \code{\link{zelmoclust}}: replicate counts or one unit id per row; with
#'   neither, every row is its own unit.
#' @param type \code{"class"} (the cluster of every unit) or \code{"prob"}
#'   (the probability of every cluster).
#' @param ... not used.
#' @return With \code{type = "class"}, an integer vector of row cluster
#'   numbers (those of \code{\link{zelmo_clusters}(object)}), named by the new
#'   unit labels; with \code{type = "prob"}, a units x clusters matrix whose
#'   rows sum to 1. Without \code{newdata}, the fit's own units: their
#'   clusters, or their membership probabilities
#'   (\code{zelmo_membership(object)$rows}).
#' @examples
#' ex <- zelmo_example
#' fit <- zelmoclust(ex$x, ex$replicates)
#' # two new units of two replicates each, made from units of the fit
#' new <- ex$x[ex$units %in% c("u01", "u05"), ][c(1, 2, 4, 4), ] + 0.1
#' predict(fit, new, replicates = 2)
#' round(predict(fit, new, replicates = 2, type = "prob"), 3)
#' predict(fit)[c("u01", "u05")]
#' @importFrom stats predict
#' @export
predict.zelmoclust <- function(object, newdata = NULL, replicates = NULL, units = NULL,
                               type = c("class", "prob"), ...) {
  state <- chosen_state(object)
  type <- check_choice(type, c("class", "prob"), "type")
  if (is.null(newdata)) {
    if (!is.null(replicates) || !is.null(units)) {
      fail(if (is.null(units)) "replicates" else "units", "given without newdata")
    }
    return(if (type == "class") state$rows else zelmo_membership(object)$rows)
  }
  m <- match_columns(new_rows(newdata), object$x)
  new_units <- tryCatch(check_units(replicates, units, nrow(m), rownames(m)), error = function(e) {
    stop(sub("x has", "newdata has", conditionMessage(e), fixed = TRUE), call. = FALSE)
  })
  nnew <- length(new_units$repno)
  seen <- rowsum(rowSums(!is.na(m)), new_units$unit_of_row, reorder = TRUE)
  if (any(seen == 0)) {
    fail("newdata", "%s", no_observed("new unit", new_units$labels[seen == 0]))
  }
  # A fit of centred data scores new units' profiles the same way.
  if (identical(object$center$method, "units")) {
    m <- centre_units(m, new_units$unit_of_row, nnew)$x
  }
  model <- fit_model(object)
  scale <- data_scale(object$x)
  cells <- fit_cells(object)
  new_cells <- cell_summaries(m, new_units$unit_of_row, nnew, object$hyper, model, scale)
  rows <- unname(state$rows)
  cols <- unname(state$cols)
  blocks <- block_sums(cells, rows, cols)
  scores <- join_gains(cells, member_sums(new_cells, cols, "rows"), blocks) +
    rep(log(tabulate(rows) + 1), each = nnew)
  p <- normalise_scores(scores)
  dimnames(p) <- list(new_units$labels, seq_len(ncol(p)))
  if (type == "prob") return(p)
  stats::setNames(max.col(p, ties.method = "first"), new_units$labels)
}

# newdata as a checked numeric matrix; a plain vector is one row.
new_rows <- function(newdata) {
  if (is.numeric(newdata) && is.null(dim(newdata))) {
    newdata <- matrix(newdata, nrow = 1L, dimnames = list(NULL, names(newdata)))
  }
  check_data(newdata, "newdata")
}

# The columns of m in the order of the fit's data x: by name when m has
# column names, else by position.
match_columns <- function(m, x) {
  if (is.null(colnames(m))) {
    if (ncol(m) != ncol(x)) {
      fail("newdata", "has %d columns, the fit has %d (without column names they are matched by position)",
           ncol(m), ncol(x))
    }
    colnames(m) <- colnames(x)
    return(m)
  }
  unknown <- setdiff(colnames(m), colnames(x))
  absent <- setdiff(colnames(x), colnames(m))
  if (length(unknown) || length(absent)) {
    detail <- c(if (length(unknown)) sprintf("not in the fit: %s", name_list(unknown)),
                if (length(absent)) sprintf("missing: %s", name_list(absent)))
    fail("newdata", "needs the fit's columns by name (%s)", paste(detail, collapse = "; "))
  }
  if (anyDuplicated(colnames(m))) {
    fail("newdata", "has column '%s' twice", colnames(m)[anyDuplicated(colnames(m))])
  }
  m[, colnames(x), drop = FALSE]
}

# At most three names in quotes, and how many more.
name_list <- function(names) {
  shown <- paste0("'", utils::head(names, 3L), "'", collapse = ", ")
  if (length(names) > 3L) sprintf("%s and %d more", shown, length(names) - 3L) else shown
}
