#' Write a biclustering for Java TreeView
#'
#' Writes the trees and the data of a fit in the files of Cluster 3.0, which
#' Java TreeView (and other tree browsers of expression data) open:
#' \code{prefix.cdt} (the data, rows and columns in tree order),
#' \code{prefix.gtr} (the unit tree) and \code{prefix.atr} (the column tree).
#'
#' The CDT holds one row per unit: for a unit of several replicate rows, the
#' mean of its observed replicates in each column (an empty field where a
#' unit has none in a column). Its first line is the header \code{GID},
#' \code{UID}, \code{NAME}, \code{GWEIGHT} and the column labels, the second
#' the \code{AID} line (the column ids \code{ARRY0X}, \code{ARRY1X}, ... in
#' tree order), the third the \code{EWEIGHT} line (all weights 1); then one
#' line per unit in the order of the leaves of \code{fit$rows}: its id
#' \code{GENEkX} (\code{k} the unit's position in \code{fit$units}, from 0),
#' its label twice and the weight 1. \code{NAME} and \code{UID} are the unit
#' label, with tabs and line breaks turned into spaces.
#'
#' The GTR has one line per merge of units, in the order of the merges:
#' the node \code{NODEtX} made by merge \code{t}, its two children (a unit
#' \code{GENEkX} or an earlier node) and a similarity; the ATR likewise for
#' the columns with \code{ARRYkX} ids. The similarity is
#' \code{1 - height / max(height)} of the tree's heights (\code{fit$rows$height},
#' the distance travelled by the log marginal likelihood): between 0 and 1,
#' never increasing along the tree and 0 at its last merge, written with six
#' decimals. Units (or columns) of one starting cluster of
#' \code{zelmoclust(start = )} are joined first, in data order, at
#' similarity 1. A side with a single unit (column) has no tree: its file is
#' not written, nor is the \code{GID} column (the \code{AID} line).
#'
#' For a tree in Newick format, for other tree viewers, take the route
#' through \pkg{ape}:
#' \preformatted{
#' ape::write.tree(ape::as.phylo(fit$rows), file = "units.nwk")
#' ape::write.tree(ape::as.phylo(fit$cols), file = "columns.nwk")
#' }
#' (branch lengths are the differences of the heights of \code{fit$rows}).
#'
#' @param fit a \code{"zelmoclust"} fit.
#' @param prefix the path of the files without their extension, in a folder
#'   that exists; files already there are overwritten.
#' @return The paths of the files written, invisibly, named \code{cdt},
#'   \code{gtr} and \code{atr}.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' files <- zelmo_write_treeview(fit, file.path(tempdir(), "zelmo_example"))
#' files
#' readLines(files[["gtr"]], n = 3)
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   ape::write.tree(ape::as.phylo(fit$cols))
#' }
#' @export
zelmo_write_treeview <- function(fit, prefix) {
  check_fit(fit)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) {
    fail("prefix", "must be one file path without extension")
  }
  if (!dir.exists(dirname(prefix))) {
    fail("prefix", "is in a folder that does not exist: %s", dirname(prefix))
  }
  nunits <- nrow(fit$units)
  ncols <- ncol(fit$x)
  unit_tree <- member_tree(fit$rows, fit$start$rows, nunits)
  col_tree <- member_tree(fit$cols, fit$start$cols, ncols)
  files <- c(cdt = paste0(prefix, ".cdt"))
  if (!is.null(unit_tree)) files[["gtr"]] <- paste0(prefix, ".gtr")
  if (!is.null(col_tree)) files[["atr"]] <- paste0(prefix, ".atr")

  gene_id <- sprintf("GENE%dX", seq_len(nunits) - 1L)
  array_id <- sprintf("ARRY%dX", seq_len(ncols) - 1L)
  row_order <- if (is.null(unit_tree)) 1L else unit_tree$order
  col_order <- if (is.null(col_tree)) 1L else col_tree$order
  label <- clean_field(fit$units$label)
  means <- unit_means(fit)[row_order, col_order, drop = FALSE]
  values <- matrix(ifelse(is.na(means), "", sprintf("%.10g", means)), nrow(means))
  lead <- cbind(if (!is.null(unit_tree)) gene_id[row_order], label[row_order],
                label[row_order], "1")
  pad <- rep("", ncol(lead) - 1L)
  lines <- c(
    tab_line(c(if (!is.null(unit_tree)) "GID", "UID", "NAME", "GWEIGHT",
               clean_field(colnames(fit$x))[col_order])),
    if (!is.null(col_tree)) tab_line(c("AID", pad, array_id[col_order])),
    tab_line(c("EWEIGHT", pad, rep("1", ncols))),
    apply(cbind(lead, values), 1L, tab_line)
  )
  writeLines(lines, files[["cdt"]])
  if (!is.null(unit_tree)) write_tree_lines(unit_tree, gene_id, files[["gtr"]])
  if (!is.null(col_tree)) write_tree_lines(col_tree, array_id, files[["atr"]])
  invisible(files)
}

# The tree over the n members (units or columns) of a side: the fit's tree,
# or, with starting clusters, the members of each cluster joined first (in
# member order, at height 0) and then the clusters merged as in the tree.
# NULL for a single member.
member_tree <- function(tree, start, n) {
  if (n < 2L) return(NULL)
  if (is.null(start)) return(tree)
  members <- split(seq_len(n), factor(as.integer(start), seq_len(nlevels(start))))
  expanded <- expand_leaves(members, tree, n)
  list(merge = expanded$merge, height = expanded$height, order = leaf_order(expanded$merge))
}

# Unit x column means of the observed replicates (NA where a unit has none).
unit_means <- function(fit) {
  unit <- unit_of_data_row(fit)
  seen <- !is.na(fit$x)
  sums <- rowsum(replace(fit$x, !seen, 0), unit, reorder = TRUE)
  counts <- rowsum(1 * seen, unit, reorder = TRUE)
  ifelse(counts > 0, sums / pmax(counts, 1), NA_real_)
}

# One line per merge: node, its two children, similarity from 1 down to 0.
write_tree_lines <- function(tree, leaf_id, file) {
  top <- max(tree$height)
  similarity <- if (top > 0) 1 - tree$height / top else rep(1, length(tree$height))
  child <- function(label) ifelse(label < 0L, leaf_id[pmax(-label, 1L)], sprintf("NODE%dX", label))
  writeLines(paste(sprintf("NODE%dX", seq_len(nrow(tree$merge))), child(tree$merge[, 1L]),
                   child(tree$merge[, 2L]), sprintf("%.6f", similarity), sep = "\t"),
             file)
}

tab_line <- function(fields) paste(fields, collapse = "\t")

clean_field <- function(text) gsub("[\t\r\n]", " ", text)
