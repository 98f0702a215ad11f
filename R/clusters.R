#' Row and column clusters at a state of the merge path
#'
#' The partitions of the row units and of the columns after a given number
#' of merges along the path of a \code{\link{zelmoclust}} fit.
#'
#' Clusters are numbered 1, 2, ... in the order in which their first member
#' appears in the input (as \code{\link[stats]{cutree}} numbers them).
#'
#' @param fit a \code{"zelmoclust"} fit.
#' @param step the number of merges made: 0 is the start (every unit and
#'   column on its own), \code{nrow(fit$path)} the end (one row and one column
#'   cluster). \code{NULL} (the default) takes the state with the highest log
#'   marginal likelihood along the path, \code{fit$best_step}.
#' @return A list with \code{rows} (the cluster of every row unit, named by
#'   the unit labels), \code{cols} (the cluster of every column, named by the
#'   column labels), \code{data_rows} (the cluster of every data row),
#'   \code{step} and \code{logml}, the log marginal likelihood of that state.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' best <- clusters(fit)
#' table(best$rows, zelmo_example$unit_block)
#' clusters(fit, step = 0)$logml == fit$start_logml
#' @export
clusters <- function(fit, step = NULL) {
  if (!inherits(fit, "zelmoclust")) fail("fit", "must be a zelmoclust fit")
  nsteps <- nrow(fit$path)
  if (is.null(step)) step <- fit$best_step
  if (!is.numeric(step) || length(step) != 1L || is.na(step) || step != round(step) ||
      step < 0 || step > nsteps) {
    fail("step", "must be a whole number from 0 to %d", nsteps)
  }
  step <- as.integer(step)
  done <- fit$path$step <= step
  nunits <- nrow(fit$units)
  rows <- replay_merges(fit$rows, sum(done & fit$path$axis == "row"), nunits)
  cols <- replay_merges(fit$cols, sum(done & fit$path$axis == "col"), ncol(fit$x))
  names(rows) <- fit$units$label
  names(cols) <- colnames(fit$x)
  logml <- if (step == 0L) fit$start_logml else fit$path$logml[step]
  list(rows = rows, cols = cols,
       data_rows = unname(rows)[rep.int(seq_len(nunits), fit$units$replicates)],
       step = step, logml = logml)
}

# Cluster of each of n members after the first k merges of a tree.
replay_merges <- function(tree, k, n) {
  id <- seq_len(n)
  for (members in merge_clusters(tree$merge, k)) id[members] <- min(members)
  match(id, unique(id))
}
