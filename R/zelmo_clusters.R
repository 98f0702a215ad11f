#' Row and column clusters at states of the merge path
#'
#' The partitions of the row units and of the columns after a given number
#' of merges along the path of a \code{\link{zelmoclust}} fit.
#'
#' Clusters are numbered 1, 2, ... in the order in which their first member
#' appears in the input (as \code{\link[stats]{cutree}} numbers them).
#'
#' @param fit a \code{"zelmoclust"} fit.
#' @param step the number of merges made: 0 is the start (every unit and
#'   column on its own, or the starting clusters given to
#'   \code{zelmoclust(start = )}), \code{nrow(fit$path)} the end (one row and
#'   one column cluster). \code{NULL} (the default) takes the best state,
#'   \code{fit$best_step} (by the fit's \code{select} criterion; the states
#'   nearly as good are \code{fit$near_steps}); on a fit made with
#'   \code{refine = TRUE}, the refined best state (see
#'   \code{\link{zelmoclust}}). A vector of
#'   steps gives one partition per step, as \code{cutree(k = 1:5)} gives one
#'   per \code{k}.
#' @return For a single step, a list with \code{rows} (the cluster of every
#'   row unit, named by the unit labels), \code{cols} (the cluster of every
#'   column, named by the column labels), \code{data_rows} (the cluster of
#'   every data row, in the order of the rows of \code{fit$x}), \code{step},
#'   \code{logml}, the log marginal likelihood of that state, \code{log_prior},
#'   its partition term, \code{log_post} = \code{logml + log_prior}, and
#'   \code{refined}, whether it is the refined state (whose \code{step} is
#'   then the path's best step it was refined from).
#'
#'   For several steps the same list, where \code{rows}, \code{cols} and
#'   \code{data_rows} are integer matrices with one column per step (column
#'   names are the steps, row names the unit, column or row labels), and
#'   \code{step}, \code{logml}, \code{log_prior} and \code{log_post} are
#'   vectors with one entry per step, in the order given.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' best <- zelmo_clusters(fit)
#' table(best$rows, zelmo_example$unit_block)
#' zelmo_clusters(fit, step = 0)$logml == fit$start_logml
#' # one partition per step, one column each
#' head(zelmo_clusters(fit, step = c(0, 10, fit$best_step))$rows)
#' @export
zelmo_clusters <- function(fit, step = NULL) {
  check_fit(fit)
  nsteps <- nrow(fit$path)
  if (is.null(step)) {
    if (!is.null(fit$refine)) return(refined_state(fit))
    step <- fit$best_step
  }
  if (!is.numeric(step) || !is.null(dim(step)) || length(step) < 1L || anyNA(step) ||
      any(step != round(step)) || any(step < 0) || any(step > nsteps)) {
    fail("step", "must be %s from 0 to %d",
         if (length(step) == 1L) "a whole number" else "whole numbers", nsteps)
  }
  step <- as.integer(step)
  if (length(step) == 1L) return(clusters_at(fit, step))
  each <- lapply(step, function(s) clusters_at(fit, s))
  stack <- function(part, n, labels) {
    out <- vapply(each, function(cl) unname(cl[[part]]), integer(n))
    out <- matrix(out, nrow = n)
    dimnames(out) <- list(labels, as.character(step))
    out
  }
  list(rows = stack("rows", nrow(fit$units), fit$units$label),
       cols = stack("cols", ncol(fit$x), colnames(fit$x)),
       data_rows = stack("data_rows", nrow(fit$x), rownames(fit$x)),
       step = step, logml = vapply(each, function(cl) cl$logml, double(1)),
       log_prior = vapply(each, function(cl) cl$log_prior, double(1)),
       log_post = vapply(each, function(cl) cl$log_post, double(1)))
}

check_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "zelmoclust")) fail(arg, "must be a zelmoclust fit")
  invisible(fit)
}

# One state of the path (step already checked).
clusters_at <- function(fit, step) {
  done <- fit$path$step <= step
  nunits <- nrow(fit$units)
  rows <- members_clusters(replay_merges(fit$rows, sum(done & fit$path$axis == "row"),
                                         leaf_count(fit$start$rows, nunits)), fit$start$rows)
  cols <- members_clusters(replay_merges(fit$cols, sum(done & fit$path$axis == "col"),
                                         leaf_count(fit$start$cols, ncol(fit$x))), fit$start$cols)
  names(rows) <- fit$units$label
  names(cols) <- colnames(fit$x)
  logml <- if (step == 0L) fit$start_logml else fit$path$logml[step]
  log_prior <- if (step == 0L) fit$start_log_prior else fit$path$log_prior[step]
  list(rows = rows, cols = cols, data_rows = unname(rows)[unit_of_data_row(fit)],
       step = step, logml = logml, log_prior = log_prior, log_post = logml + log_prior,
       refined = FALSE)
}

# The step argument that gives the state cl back: NULL for the refined one.
step_of <- function(cl) if (isTRUE(cl$refined)) NULL else cl$step

# The refined state of a fit made with refine = TRUE, in the form of
# clusters_at(); step is the path's best step it was refined from.
refined_state <- function(fit) {
  r <- fit$refine
  rows <- stats::setNames(r$rows, fit$units$label)
  cols <- stats::setNames(r$cols, colnames(fit$x))
  list(rows = rows, cols = cols, data_rows = r$rows[unit_of_data_row(fit)],
       step = fit$best_step, logml = r$logml, log_prior = r$log_prior, log_post = r$log_post,
       refined = TRUE)
}

# The unit (1..nunits) of every row of fit$x.
unit_of_data_row <- function(fit) {
  if (!is.null(fit$unit_of_row)) return(fit$unit_of_row)
  rep.int(seq_len(nrow(fit$units)), fit$units$replicates)
}

# The rows of fit$x of every unit, in data order.
rows_of_units <- function(fit) {
  unname(split(seq_len(nrow(fit$x)), factor(unit_of_data_row(fit), seq_len(nrow(fit$units)))))
}

# One state for summary() and plot(): a single step.
single_state <- function(fit, step) {
  check_fit(fit)
  if (!is.null(step) && length(step) != 1L) {
    fail("step", "must be a single step here (got %d)", length(step))
  }
  zelmo_clusters(fit, step)
}

# Leaves of a tree: the starting clusters (a factor over the members), or
# the n members themselves.
leaf_count <- function(start, n) if (is.null(start)) n else nlevels(start)

# Cluster of every member from the cluster of every leaf, numbered by first
# appearance among the members.
members_clusters <- function(leaf_cluster, start) {
  if (is.null(start)) return(leaf_cluster)
  id <- leaf_cluster[as.integer(start)]
  match(id, unique(id))
}

# Cluster of each of n members after the first k merges of a tree. Nodes
# 1..n are the members, n + t the cluster of merge t; every node points to
# the merge that took it in, and pointer jumping finds each member's topmost
# cluster among the first k merges (log-depth rounds of vector indexing).
replay_merges <- function(tree, k, n) {
  if (k == 0L) return(seq_len(n))
  merge <- tree$merge[seq_len(k), , drop = FALSE]
  node <- function(label) ifelse(label < 0L, -label, n + label)
  parent <- seq_len(n + k)
  parent[node(merge[, 1L])] <- n + seq_len(k)
  parent[node(merge[, 2L])] <- n + seq_len(k)
  repeat {
    up <- parent[parent]
    if (identical(up, parent)) break
    parent <- up
  }
  id <- parent[seq_len(n)]
  match(id, unique(id))
}
