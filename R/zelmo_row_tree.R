#' The row tree over the data rows
#'
#' An \code{"hclust"} tree whose leaves are the rows of \code{fit$x} (the
#' replicate rows), not the units: the rows of a unit are joined at height 0,
#' in data order, and the units then merge as in \code{fit$rows}, at its
#' heights. Heatmap functions that want one leaf per matrix row take it:
#' \preformatted{
#' pheatmap::pheatmap(fit$x, cluster_rows = zelmo_row_tree(fit),
#'                    cluster_cols = fit$cols)
#' ComplexHeatmap::Heatmap(fit$x, cluster_rows = zelmo_row_tree(fit),
#'                         cluster_columns = fit$cols)
#' }
#' With starting clusters (\code{start} of \code{\link{zelmoclust}}) the
#' leaves of \code{fit$rows} are those clusters, and all rows of the units of
#' one starting cluster are joined at height 0.
#'
#' @param fit a \code{"zelmoclust"} fit.
#' @return An \code{"hclust"} object with \code{nrow(fit$x)} leaves, labelled
#'   by the row names of \code{fit$x} (or, without them, by the unit label,
#'   with \code{.1}, \code{.2}, ... for the rows of a unit with several), or
#'   \code{NULL} when \code{fit$x} has a single row.
#'   \code{stats::cutree(zelmo_row_tree(fit), k)} for \code{k} up to the
#'   number of leaves of \code{fit$rows} gives every row the cluster of its
#'   unit in \code{stats::cutree(fit$rows, k)}.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' tree <- zelmo_row_tree(fit)
#' tree
#' # the rows of every unit come together
#' table(stats::cutree(tree, k = 3), zelmo_example$unit_block[zelmo_example$units])
#' stats::heatmap(fit$x, Rowv = stats::as.dendrogram(tree),
#'                Colv = stats::as.dendrogram(fit$cols), scale = "none")
#' @export
zelmo_row_tree <- function(fit) {
  check_fit(fit)
  nrow <- nrow(fit$x)
  if (nrow < 2L) return(NULL)
  unit_of_row <- unit_of_data_row(fit)
  leaf_of_unit <- if (is.null(fit$start$rows)) seq_len(nrow(fit$units)) else
    as.integer(fit$start$rows)
  nleaves <- if (is.null(fit$rows)) 1L else nrow(fit$rows$merge) + 1L
  leaf_of_row <- leaf_of_unit[unit_of_row]
  # rows of each leaf: its units in unit order, each unit's rows in data order
  rows_of_leaf <- split(order(unit_of_row), factor(leaf_of_row[order(unit_of_row)],
                                                   seq_len(nleaves)))

  tree <- expand_leaves(rows_of_leaf, fit$rows, nrow)
  structure(list(merge = tree$merge, height = tree$height, order = leaf_order(tree$merge),
                 labels = row_labels(fit, unit_of_row), method = "zelmo",
                 call = fit$call, dist.method = NULL),
            class = "hclust")
}

# A tree over n members from a tree over leaves (its merge and height): each
# leaf's members (members_of_leaf, in order) joined first, in a chain at
# height 0, then the leaves merged as in the tree.
expand_leaves <- function(members_of_leaf, tree, n) {
  nleaves <- length(members_of_leaf)
  merge <- matrix(0L, n - 1L, 2L)
  node <- integer(nleaves)
  step <- 0L
  for (leaf in seq_len(nleaves)) {
    members <- members_of_leaf[[leaf]]
    node[leaf] <- -members[1L]
    for (m in members[-1L]) {
      step <- step + 1L
      merge[step, ] <- c(node[leaf], -m)
      node[leaf] <- step
    }
  }
  height <- double(step)
  if (nleaves > 1L) {
    chain <- step
    relabel <- function(label) ifelse(label < 0L, node[pmax(-label, 1L)], label + chain)
    merge[chain + seq_len(nleaves - 1L), ] <- cbind(relabel(tree$merge[, 1L]),
                                                   relabel(tree$merge[, 2L]))
    height <- c(height, tree$height)
  }
  list(merge = merge, height = height)
}

# Labels of the data rows: their names, or the unit label (with .k for the
# k-th row of a unit with several rows).
row_labels <- function(fit, unit_of_row) {
  if (!is.null(rownames(fit$x))) return(rownames(fit$x))
  label <- fit$units$label[unit_of_row]
  several <- fit$units$replicates[unit_of_row] > 1L
  k <- stats::ave(seq_along(unit_of_row), unit_of_row, FUN = seq_along)
  ifelse(several, paste(label, k, sep = "."), label)
}
