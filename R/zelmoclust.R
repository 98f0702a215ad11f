#' Bayesian agglomerative biclustering
#'
#' Clusters the row units and the columns of a data matrix at the same time.
#' Starting from every unit and every column on its own, each step makes the
#' one merge, of two row clusters or of two column clusters, that leaves the
#' data the highest marginal likelihood, until one row cluster and one column
#' cluster remain. Every block (row cluster by column cluster) is scored as a
#' mixture of a block-effect and a no-effect normal model.
#'
#' @section Trees and heights:
#' \code{rows} and \code{cols} are ordinary \code{"hclust"} objects, so
#' \code{plot()}, \code{\link[stats]{cutree}} and
#' \code{\link[stats]{as.dendrogram}} work on them. The score of a merge is
#' minus the log marginal likelihood after it, which is neither monotone along
#' the path nor positive. The \code{height} of a merge is therefore the total
#' absolute change of the log marginal likelihood along the merge path, from
#' the start (every unit and column on its own) up to and including that merge:
#' it is non-negative, never decreases towards the root, and both trees share
#' it, so the state after any step is one horizontal cut through both.
#' The raw scores are kept in \code{scores} and in \code{path}.
#'
#' @section One unit or one column:
#' A dimension with a single member has no merges and no tree: \code{rows}
#' (one unit) or \code{cols} (one column) is then \code{NULL}, the path holds
#' the merges of the other dimension only, and \code{\link{zelmo_clusters}} reports
#' the single member as one cluster. With one unit and one column there is no
#' merge at all and the best state is the start.
#'
#' @param x a numeric matrix or data frame: rows are replicate rows, columns
#'   are conditions. Row and column names are kept as labels. Missing or
#'   infinite values are not supported.
#' @param replicates \code{NULL} (every row is its own unit), an integer
#'   vector of replicate counts (the units are runs of that many consecutive
#'   rows), or a vector or factor of unit ids with one entry per row, whose runs
#'   give the units; the rows of one unit must be consecutive. A numeric vector
#'   with one entry per row is read as unit ids, unless all its entries are 1.
#'   Units are labelled by their ids, or else by the row name of their first
#'   row, or else by their number.
#' @param hyper \code{NULL} for the defaults of \code{\link{zelmo_hyper}}, a
#'   numeric vector of the five hyperparameters (\code{log_noise_var},
#'   \code{log_cell_var}, \code{log_block_var}, \code{prior_mean},
#'   \code{logit_block_prob}), by name or by position, or the result of
#'   \code{zelmo_hyper()}.
#' @param verbose if \code{TRUE}, the library prints its own line
#'   \code{nrow=..., ncol=...} (the row and column cluster counts) after every
#'   merge.
#' @param progress if \code{TRUE} (and \code{verbose} is \code{FALSE}), one
#'   status line on the console's error stream shows the merges done, their
#'   total and the elapsed time.
#' @return An object of class \code{"zelmoclust"}, a list with
#' \describe{
#'   \item{\code{rows}, \code{cols}}{the trees over the row units and over the
#'     columns, as \code{"hclust"} objects (\code{NULL} for a single member).}
#'   \item{\code{scores}}{list of \code{rows} and \code{cols}: the raw score
#'     (minus the log marginal likelihood after the merge) of each merge, in
#'     the order of the \code{merge} matrices.}
#'   \item{\code{path}}{a data frame with one row per merge in the order they
#'     were made: \code{step}, \code{axis} (\code{"row"} or \code{"col"}),
#'     \code{index} (the merge's row in that tree's \code{merge} matrix),
#'     \code{first} and \code{second} (the two merged clusters in the signed
#'     labels of \code{hclust}: \code{-i} is member \code{i}, \code{+t} the
#'     cluster of that tree's merge \code{t}), \code{score}, \code{logml}
#'     (= \code{-score}), and \code{nrowclust}, \code{ncolclust}, the cluster
#'     counts after the step.}
#'   \item{\code{start_logml}}{the log marginal likelihood before any merge.}
#'   \item{\code{best_step}}{the step after which the log marginal likelihood
#'     is highest (0: the start).}
#'   \item{\code{hyper}}{the five hyperparameters used.}
#'   \item{\code{units}}{a data frame of the row units: \code{label} and
#'     \code{replicates}.}
#'   \item{\code{x}}{the data as a numeric matrix.}
#'   \item{\code{call}}{the call.}
#' }
#' @seealso \code{\link{zelmo_clusters}} for the partitions at a state of the path,
#'   \code{\link{plot.zelmoclust}}, \code{\link{logml}}, \code{\link{zelmo_hyper}}.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' fit
#' zelmo_clusters(fit)
#' stats::cutree(fit$cols, k = 2)
#'
#' # Real data without replicates: 43 judges rated on 12 scales; a longer
#' # walk-through is in system.file("examples", "judges.R", package = "zelmo")
#' judges <- zelmoclust(scale(datasets::USJudgeRatings))
#' judges
#' split(judges$cols$labels, zelmo_clusters(judges)$cols)
#' @export
zelmoclust <- function(x, replicates = NULL, hyper = NULL, verbose = FALSE,
                       progress = interactive()) {
  call <- match.call()
  m <- check_data(x)
  units <- check_replicates(replicates, nrow(m), rownames(m))
  hyper <- check_hyper(hyper, m, units)
  verbose <- check_flag(verbose, "verbose")
  progress <- check_flag(progress, "progress")
  nunits <- length(units$repno)
  check_native_sizes(nrow(m), ncol(m), nunits)

  col_labels <- if (is.null(colnames(m))) as.character(seq_len(ncol(m))) else colnames(m)
  report <- if (verbose) 1L else if (progress) 2L else 0L
  run <- native_run(m, units$repno, hyper, report)
  start <- native_logml(m, units$repno, rep(1L, nunits), rep(1L, ncol(m)), hyper)

  path <- merge_path(run, nunits, ncol(m))
  states <- c(start, path$logml)
  moved <- cumsum(abs(diff(states)))
  rows <- cols <- NULL
  if (nunits > 1L) {
    rows <- make_hclust(run$rowmerge, moved[path$axis == "row"], units$labels, call)
  }
  if (ncol(m) > 1L) {
    cols <- make_hclust(run$colmerge, moved[path$axis == "col"], col_labels, call)
  }
  colnames(m) <- col_labels
  structure(list(
    rows = rows, cols = cols,
    scores = list(rows = run$rowheight, cols = run$colheight),
    path = path, start_logml = start, best_step = which.max(states) - 1L,
    hyper = hyper,
    units = data.frame(label = units$labels, replicates = units$repno, stringsAsFactors = FALSE),
    x = m, call = call
  ), class = "zelmoclust")
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    fail(arg, "must be TRUE or FALSE")
  }
  value
}

# The interleaved merge path, one row per merge in time order.
merge_path <- function(run, nunits, ncol) {
  is_row <- run$steprows == 1L
  n <- length(is_row)
  if (sum(is_row) != nunits - 1L || sum(!is_row) != ncol - 1L) {
    stop("the native run returned an inconsistent merge path", call. = FALSE)
  }
  index <- integer(n)
  index[is_row] <- seq_len(sum(is_row))
  index[!is_row] <- seq_len(sum(!is_row))
  rowmerge <- matrix(run$rowmerge, ncol = 2L, byrow = TRUE)
  colmerge <- matrix(run$colmerge, ncol = 2L, byrow = TRUE)
  first <- second <- score <- numeric(n)
  first[is_row] <- rowmerge[, 1L]; second[is_row] <- rowmerge[, 2L]
  first[!is_row] <- colmerge[, 1L]; second[!is_row] <- colmerge[, 2L]
  score[is_row] <- run$rowheight
  score[!is_row] <- run$colheight
  data.frame(step = seq_len(n), axis = ifelse(is_row, "row", "col"), index = index,
             first = as.integer(first), second = as.integer(second), score = score,
             logml = -score, nrowclust = as.integer(nunits - cumsum(is_row)),
             ncolclust = as.integer(ncol - cumsum(!is_row)), stringsAsFactors = FALSE)
}

make_hclust <- function(merge_vector, height, labels, call) {
  merge <- matrix(as.integer(merge_vector), ncol = 2L, byrow = TRUE)
  structure(list(merge = merge, height = height, order = leaf_order(merge),
                 labels = labels, method = "zelmo", call = call, dist.method = NULL),
            class = "hclust")
}

# Leaves from left to right, the first merged cluster of each merge on the
# left, as as.dendrogram() draws them.
leaf_order <- function(merge) {
  merge_clusters(merge, nrow(merge))[[1L]]
}

# The clusters standing after the first k merges of an hclust merge matrix,
# each as its members in leaf order; members on their own are left out.
merge_clusters <- function(merge, k) {
  members <- vector("list", k)
  for (t in seq_len(k)) {
    side <- merge[t, ]
    parts <- lapply(side, function(label) if (label < 0L) -label else members[[label]])
    members[[t]] <- c(parts[[1L]], parts[[2L]])
    for (label in side[side > 0L]) members[label] <- list(NULL)
  }
  Filter(Negate(is.null), members)
}

#' @export
print.zelmoclust <- function(x, ...) {
  s <- summary(x)
  cat("zelmo biclustering\n")
  cat(sprintf("  data: %d units (%d rows) x %d columns; %d merges\n", s$nunits, s$nrow,
              s$ncol, s$nmerges))
  cat(sprintf("  best state: after step %d, %d row cluster(s) x %d column cluster(s)\n",
              s$best_step, s$nrowclust, s$ncolclust))
  cat(sprintf("  log marginal likelihood: %.4f (start %.4f)\n", s$best_logml, s$start_logml))
  invisible(x)
}

#' Summary of a biclustering
#'
#' Sizes of the data, the best state along the merge path with its log
#' marginal likelihood, the cluster sizes at that state and the mean of the
#' data in each block.
#'
#' @param object a \code{"zelmoclust"} fit.
#' @param step the state to summarise (see \code{\link{zelmo_clusters}}); by default
#'   the best one.
#' @param ... not used.
#' @return An object of class \code{"summary.zelmoclust"}, printed by its
#'   \code{print} method.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' summary(fit)
#' @export
summary.zelmoclust <- function(object, step = NULL, ...) {
  cl <- single_state(object, step)
  unit_of_row <- rep.int(seq_len(nrow(object$units)), object$units$replicates)
  row_cluster <- cl$rows[unit_of_row]
  block_means <- rowsum(t(rowsum(object$x, row_cluster)), cl$cols)
  block_means <- t(block_means) / outer(as.vector(table(row_cluster)), as.vector(table(cl$cols)))
  dimnames(block_means) <- list(paste0("R", seq_len(nrow(block_means))),
                                paste0("C", seq_len(ncol(block_means))))
  structure(list(
    nrow = nrow(object$x), ncol = ncol(object$x), nunits = nrow(object$units),
    replicates = table(object$units$replicates), nmerges = nrow(object$path),
    best_step = object$best_step, step = cl$step, logml = cl$logml,
    best_logml = c(object$start_logml, object$path$logml)[object$best_step + 1L],
    start_logml = object$start_logml,
    nrowclust = max(cl$rows), ncolclust = max(cl$cols),
    rowsizes = as.vector(table(cl$rows)), colsizes = as.vector(table(cl$cols)),
    block_means = block_means, hyper = object$hyper
  ), class = "summary.zelmoclust")
}

#' @export
print.summary.zelmoclust <- function(x, digits = 4, ...) {
  cat("zelmo biclustering\n")
  cat(sprintf("Data: %d rows in %d units x %d columns\n", x$nrow, x$nunits, x$ncol))
  cat(sprintf("Replicates per unit: %s\n",
              paste(sprintf("%s (%d units)", names(x$replicates), as.vector(x$replicates)),
                    collapse = ", ")))
  cat(sprintf("Merges: %d; log marginal likelihood at the start %.*f\n", x$nmerges, digits,
              x$start_logml))
  cat(sprintf("Best state: after step %d, log marginal likelihood %.*f\n", x$best_step, digits,
              x$best_logml))
  if (x$step != x$best_step) {
    cat(sprintf("Shown state: after step %d, log marginal likelihood %.*f\n", x$step, digits,
                x$logml))
  }
  cat(sprintf("Row clusters: %d, units per cluster: %s\n", x$nrowclust,
              paste(x$rowsizes, collapse = " ")))
  cat(sprintf("Column clusters: %d, columns per cluster: %s\n", x$ncolclust,
              paste(x$colsizes, collapse = " ")))
  cat("Block means (row cluster x column cluster):\n")
  print(round(x$block_means, digits))
  cat("Hyperparameters:\n")
  print(round(x$hyper, digits))
  invisible(x)
}
