# Printing and summaries of a fit.

criterion_name <- function(select) {
  if (identical(select, "logml")) "log marginal likelihood" else "log posterior"
}

search_name <- function(search) {
  if (identical(search, "logml")) "log marginal likelihood" else
    "log marginal likelihood + partition term"
}

# The states within log(20) of the best: their steps and cluster counts.
near_summary <- function(fit) {
  states <- path_states(fit)[fit$near_steps + 1L, , drop = FALSE]
  list(n = nrow(states), steps = range(states$step), rows = range(states$nrowclust),
       cols = range(states$ncolclust))
}

format_range <- function(r) if (r[1L] == r[2L]) format(r[1L]) else paste0(r[1L], "-", r[2L])

#' @export
print.zelmoclust <- function(x, ...) {
  s <- summary(x)
  cat("zelmo biclustering\n")
  cat(sprintf("  data: %s (%s) x %s; %s ranked by %s\n", count_text(s$nunits, "unit"),
              count_text(s$nrow, "row"), count_text(s$ncol, "column"),
              count_text(s$nmerges, "merge"), search_name(s$search)))
  cat(sprintf("  missing values: %s\n", missing_note(s$nmissing, s$nrow * s$ncol)))
  if (!is.null(x$center)) cat("  unit levels: ", center_note(x$center), "\n", sep = "")
  if (!is.null(x$start$rows) || !is.null(x$start$cols)) {
    cat(sprintf("  started from %d row cluster(s) x %d column cluster(s)\n",
                leaf_count(x$start$rows, s$nunits), leaf_count(x$start$cols, s$ncol)))
  }
  cat(sprintf("  best state by %s: after step %d, %d row cluster(s) x %d column cluster(s)\n",
              criterion_name(s$select), s$best_step, s$best_nrowclust, s$best_ncolclust))
  cat(sprintf("  log posterior %.4f = log marginal likelihood %.4f + partition term %.4f\n",
              s$best_log_post, s$best_logml, s$best_log_prior))
  if (!is.null(s$refine)) cat("  ", refine_note(s$refine, s$nrowclust, s$ncolclust), "\n", sep = "")
  cat(sprintf("  within log(20) of the best: %d state(s), steps %s, %s row and %s column cluster(s)\n",
              s$near$n, format_range(s$near$steps), format_range(s$near$rows),
              format_range(s$near$cols)))
  invisible(x)
}

# How the units' levels were treated and why.
center_note <- function(center) {
  what <- if (center$method == "units") "taken off (each unit's mean), clusters of profiles" else
    "kept"
  if (center$chosen_by == "given") return(paste0(what, ", as asked"))
  if (center$chosen_by == "no profile") return(paste0(what, " (no profile over the columns to cluster)"))
  if (center$chosen_by == "one unit") return(paste0(what, " (one unit: no levels to compare)"))
  if (center$chosen_by == "equal levels") {
    return(paste0(what, " (the units' levels are all equal: nothing to take off)"))
  }
  sprintf("%s, preferred by the evidence (%.1f against %.1f, compared on %d units)", what,
          max(center$scores), min(center$scores), center$compared_units)
}

# "none", or the count and its share of all values.
missing_note <- function(nmissing, nvalues) {
  if (nmissing == 0) return("none")
  share <- 100 * nmissing / nvalues
  sprintf("%d of %.0f (%s%%), scored on the observed values", nmissing, nvalues,
          format(signif(share, 2), scientific = FALSE))
}

#' Summary of a biclustering
#'
#' Sizes of the data, the best state along the merge path with the criterion
#' that chose it, its log marginal likelihood, partition term and log
#' posterior, the states within \code{log(20)} of the best, the cluster sizes
#' at the state and the mean of the data in each block.
#'
#' @param object a \code{"zelmoclust"} fit.
#' @param step the state to summarise (see \code{\link{zelmo_clusters}}); by default
#'   the chosen one (the refined state of a fit made with \code{refine = TRUE}).
#' @param ... not used.
#' @return An object of class \code{"summary.zelmoclust"}, printed by its
#'   \code{print} method, a list that holds among others \code{rowsizes} and
#'   \code{colsizes} (the size of every cluster) and \code{block_means} (the
#'   full matrix), \code{refine} (the moves and the criterion before and after
#'   them, when the state shown is the refined one) and \code{uncertain} (the
#'   number of units whose largest membership
#'   probability, \code{\link{zelmo_membership}}, is below 0.9). The print shows the cluster sizes as a small table (count,
#'   smallest, median, largest and the first ten sizes) and at most the
#'   10 x 10 top-left corner of the block means, with a note when there are
#'   more.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' summary(fit)
#' @export
summary.zelmoclust <- function(object, step = NULL, ...) {
  cl <- single_state(object, step)
  structure(c(path_summary(object, cl), list(
    nmissing = sum(is.na(object$x)),
    refine = if (isTRUE(cl$refined)) object$refine,
    uncertain = sum(zelmo_membership(object, step)$uncertainty$rows > 0.1),
    nrowclust = max(cl$rows), ncolclust = max(cl$cols),
    rowsizes = as.vector(table(cl$rows)), colsizes = as.vector(table(cl$cols)),
    block_means = observed_block_means(object, cl), center = object$center
  )), class = "summary.zelmoclust")
}

# What the summaries of fits in memory and on disk share: the data's size,
# the path, the state shown (cl: its step and scores) against the best one.
path_summary <- function(object, cl) {
  best <- path_states(object)[object$best_step + 1L, ]
  list(
    nrow = nrow(object$x), ncol = ncol(object$x), nunits = nrow(object$units),
    replicates = table(object$units$replicates), nmerges = nrow(object$path),
    select = object$select, search = object$search,
    best_step = object$best_step, step = cl$step, logml = cl$logml,
    log_prior = cl$log_prior, log_post = cl$log_post,
    best_logml = best$logml, best_log_prior = best$log_prior, best_log_post = best$log_post,
    best_nrowclust = best$nrowclust, best_ncolclust = best$ncolclust,
    start_logml = object$start_logml, start_log_post = object$start_log_post,
    near = near_summary(object), hyper = object$hyper
  )
}

#' @export
print.summary.zelmoclust <- function(x, digits = 4, ...) {
  cat("zelmo biclustering\n")
  cat(sprintf("Data: %s in %s x %s\n", count_text(x$nrow, "row"), count_text(x$nunits, "unit"),
              count_text(x$ncol, "column")))
  cat(sprintf("Missing values: %s\n", missing_note(x$nmissing, x$nrow * x$ncol)))
  if (!is.null(x$center)) cat("Unit levels: ", center_note(x$center), "\n", sep = "")
  cat(sprintf("Replicates per unit: %s\n",
              paste(sprintf("%s (%s)", names(x$replicates),
                            vapply(as.vector(x$replicates), count_text, "", noun = "unit")),
                    collapse = ", ")))
  cat(sprintf("Merges: %d, ranked by %s\n", x$nmerges, search_name(x$search)))
  cat(sprintf("At the start: log marginal likelihood %.*f, log posterior %.*f\n", digits,
              x$start_logml, digits, x$start_log_post))
  cat(sprintf("Best state by %s: after step %d\n", criterion_name(x$select), x$best_step))
  cat(sprintf("  log posterior %.*f = log marginal likelihood %.*f + partition term %.*f\n",
              digits, x$best_log_post, digits, x$best_logml, digits, x$best_log_prior))
  cat(sprintf("Within log(20) of the best: %d state(s), steps %s; %s row cluster(s), %s column cluster(s)\n",
              x$near$n, format_range(x$near$steps), format_range(x$near$rows),
              format_range(x$near$cols)))
  if (!is.null(x$refine)) cat(sprintf("Shown state: %s\n", refine_note(x$refine, x$nrowclust, x$ncolclust)))
  if (x$step != x$best_step) {
    cat(sprintf("Shown state: after step %d\n", x$step))
    cat(sprintf("  log posterior %.*f = log marginal likelihood %.*f + partition term %.*f\n",
                digits, x$log_post, digits, x$logml, digits, x$log_prior))
  }
  cat(sprintf("Row clusters: %d; column clusters: %d\n", x$nrowclust, x$ncolclust))
  print(size_table(list(rows = x$rowsizes, columns = x$colsizes)), right = TRUE)
  cat(sprintf("Uncertain units (largest membership probability below 0.9): %d of %d\n",
              x$uncertain, x$nunits))
  shown <- corner(x$block_means, 10L)
  cat("Block means (row cluster x column cluster):\n")
  print(format_means(shown), quote = FALSE, right = TRUE)
  if (!identical(dim(shown), dim(x$block_means))) {
    cat(sprintf("  (first %d of %d row and %d of %d column clusters; all in $block_means)\n",
                nrow(shown), nrow(x$block_means), ncol(shown), ncol(x$block_means)))
  }
  cat("Hyperparameters:\n")
  print(round(x$hyper, digits))
  invisible(x)
}

# One line on the refinement: moves made, the criterion before and after, the
# refined cluster counts.
refine_note <- function(refine, nrowclust, ncolclust) {
  m <- refine$moves
  if (sum(m) == 0L) {
    return(sprintf("refined: no single unit or column move, merge or split raises the %s",
                   criterion_name(refine$criterion)))
  }
  sprintf("refined by %d unit move(s), %d column move(s), %d merge(s), %d split(s): %s %.4f -> %.4f, %d row x %d column cluster(s)",
          m[["rows"]], m[["cols"]], m[["merges"]], split_count(m), criterion_name(refine$criterion),
          refine_value(refine, "before"), refine_value(refine, "after"), nrowclust, ncolclust)
}

# Fits refined before there were splits record none.
split_count <- function(moves) if ("splits" %in% names(moves)) moves[["splits"]] else 0L

refine_value <- function(refine, when) {
  if (identical(refine$criterion, "logml")) {
    if (when == "before") refine$logml_before else refine$logml
  } else {
    if (when == "before") refine$log_post_before else refine$log_post
  }
}

# Cluster sizes, one line per dimension: count, smallest, median, largest and
# the first ten sizes in cluster order.
size_table <- function(sizes) {
  first <- vapply(sizes, function(n) {
    shown <- paste(utils::head(n, 10L), collapse = " ")
    if (length(n) > 10L) paste(shown, "...") else shown
  }, character(1))
  data.frame(clusters = lengths(sizes), smallest = vapply(sizes, min, numeric(1)),
             median = vapply(sizes, stats::median, numeric(1)),
             largest = vapply(sizes, max, numeric(1)), sizes = first,
             row.names = names(sizes), check.names = FALSE, stringsAsFactors = FALSE)
}

# Block means with three significant digits for the largest, the same
# decimals for all, so that ten columns fit a line.
format_means <- function(m) {
  top <- suppressWarnings(max(abs(m[is.finite(m)])))
  decimals <- if (is.finite(top) && top > 0) max(0L, min(8L, 2L - floor(log10(top)))) else 2L
  out <- matrix(formatC(m, format = "f", digits = decimals), nrow(m), ncol(m))
  dimnames(out) <- dimnames(m)
  out
}

# The top-left corner of a matrix, at most n x n.
corner <- function(m, n) {
  m[seq_len(min(nrow(m), n)), seq_len(min(ncol(m), n)), drop = FALSE]
}
