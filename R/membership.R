#' Membership probabilities of the chosen state
#'
#' How sure the chosen state (or another state) is of each unit's and each column's cluster: for
#' every unit, the log posterior (log marginal likelihood plus partition
#' term) of the chosen state with that unit moved to each row cluster, all
#' other units and columns fixed, normalised over the clusters; the same for
#' every column over the column clusters.
#'
#' Every score is exact, formed from the sums of the blocks the move changes,
#' under the fit's block model and hyperparameters, on
#' \code{getOption("zelmo.threads")} threads (else \code{\link{zelmo_threads}()};
#' the same probabilities for any number). A unit alone in its
#' cluster that moves elsewhere removes the cluster, and the partition term
#' counts one cluster less. The chosen state is the refined one (see
#' \code{\link{zelmoclust}}, \code{refine}) or else the path's best state.
#'
#' @param fit a \code{"zelmoclust"} fit.
#' @param step \code{NULL} (the chosen state) or a state of the merge path
#'   (see \code{\link{zelmo_clusters}}).
#' @return A list with \code{rows}, a units x row clusters matrix, and
#'   \code{cols}, a columns x column clusters matrix, of probabilities (each
#'   row sums to 1; row names the unit ids and column names, column names the
#'   cluster numbers of \code{\link{zelmo_clusters}(fit)}), and
#'   \code{uncertainty}, a list of \code{rows} and \code{cols}: 1 minus the
#'   largest probability of each unit and each column.
#' @seealso \code{\link{predict.zelmoclust}} for new units.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' p <- zelmo_membership(fit)
#' round(head(p$rows), 3)
#' sum(p$uncertainty$rows > 0.1)
#' @export
zelmo_membership <- function(fit, step = NULL) {
  state <- chosen_state(fit, step)
  cells <- fit_cells(fit, threads = default_threads())
  rows <- unname(state$rows)
  cols <- unname(state$cols)
  by_unit <- member_sums(cells, cols, "rows")
  by_col <- member_sums(cells, rows, "cols")
  p_rows <- normalise_scores(move_gains(cells, by_unit, cluster_sums(by_unit, rows), rows))
  p_cols <- normalise_scores(move_gains(cells, by_col, cluster_sums(by_col, cols), cols))
  dimnames(p_rows) <- list(fit$units$label, seq_len(ncol(p_rows)))
  dimnames(p_cols) <- list(colnames(fit$x), seq_len(ncol(p_cols)))
  list(rows = p_rows, cols = p_cols,
       uncertainty = list(rows = stats::setNames(1 - apply(p_rows, 1L, max), fit$units$label),
                          cols = stats::setNames(1 - apply(p_cols, 1L, max), colnames(fit$x))))
}

# Probabilities from log scores, row by row.
normalise_scores <- function(scores) {
  p <- exp(scores - apply(scores, 1L, max))
  p / rowSums(p)
}

# The chosen state of a fit: the refined one, else the path's best state.
# step: NULL for the chosen one, or a step of the path.
chosen_state <- function(fit, step = NULL) {
  check_fit(fit)
  if (is.null(fit$best_step) || is.null(fit$path) || is.null(fit$x) || is.null(fit$hyper)) {
    fail("fit", "has no chosen state (no merge path, data or hyperparameters)")
  }
  single_state(fit, step)
}
