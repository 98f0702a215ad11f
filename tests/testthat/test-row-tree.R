# zelmo_row_tree(): the unit tree with every unit's replicate rows as leaves.

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE)

# Every row in the cluster of its unit (leaf) for every k of the leaf tree.
expect_row_tree <- function(fit, leaf_of_row) {
  tree <- zelmo_row_tree(fit)
  n <- nrow(fit$x)
  expect_s3_class(tree, "hclust")
  expect_true(isTRUE(stats:::.validity.hclust(tree)))
  expect_identical(dim(tree$merge), c(n - 1L, 2L))
  expect_true(all(diff(tree$height) >= 0))
  dend <- stats::as.dendrogram(tree)
  expect_identical(stats::order.dendrogram(dend), tree$order)
  nleaves <- if (is.null(fit$rows)) 1L else length(fit$rows$labels)
  for (k in seq_len(nleaves)) {
    by_row <- unname(stats::cutree(tree, k = k))
    by_leaf <- if (k == 1L) rep(1L, nleaves) else unname(stats::cutree(fit$rows, k = k))
    expect_identical(by_row, by_leaf[leaf_of_row], label = sprintf("cutree at k = %d", k))
  }
  # the rows of a leaf lie side by side, in data order, in the leaf order of the tree
  leaf_order <- if (is.null(fit$rows)) 1L else fit$rows$order
  expect_identical(tree$order, order(match(leaf_of_row, leaf_order), seq_len(n)))
  tree
}

test_that("the rows of a unit join at height 0 under the unit's place in the unit tree", {
  tree <- expect_row_tree(fit, fit$unit_of_row)
  expect_identical(tree$labels, rownames(ex$x))
  joins <- nrow(ex$x) - nrow(fit$units)
  expect_identical(tree$height, c(rep(0, joins), fit$rows$height))
  # units whose rows lie apart, and no row names: labels from the units
  set.seed(4)
  shuffle <- sample(nrow(ex$x))
  apart <- zelmoclust(unname(ex$x[shuffle, ]), units = ex$units[shuffle], progress = FALSE)
  apart_tree <- expect_row_tree(apart, apart$unit_of_row)
  k <- stats::ave(seq_along(shuffle), ex$units[shuffle], FUN = seq_along)
  single <- unname(ex$replicates[ex$units[shuffle]]) == 1
  expect_identical(apart_tree$labels,
                   ifelse(single, ex$units[shuffle], paste(ex$units[shuffle], k, sep = ".")))
})

test_that("starting clusters, one unit and one row give the matching trees", {
  micro <- c(1, 2, 1, 3, 4, 2, 1, 2, 4, 4, 2, 3, 5, 3, 1)
  from <- zelmoclust(ex$x, ex$replicates, start = list(rows = micro), progress = FALSE)
  expect_row_tree(from, as.integer(from$start$rows)[from$unit_of_row])
  one_unit <- zelmoclust(ex$x[1:3, ], 3, progress = FALSE)
  expect_row_tree(one_unit, rep(1L, 3))
  expect_null(zelmo_row_tree(zelmoclust(ex$x[1, , drop = FALSE], progress = FALSE)))
  expect_error(zelmo_row_tree(fit$rows), "fit: must be a zelmoclust fit", fixed = TRUE)
})

test_that("pheatmap and ComplexHeatmap draw with the row tree and the column tree", {
  tree <- zelmo_row_tree(fit)
  file <- tempfile(fileext = ".png")
  if (!requireNamespace("pheatmap", quietly = TRUE)) {
    message("pheatmap is not installed: its drawing is not tested")
  } else {
    grDevices::png(file)
    drawn <- pheatmap::pheatmap(fit$x, cluster_rows = tree, cluster_cols = fit$cols,
                                silent = TRUE)
    grDevices::dev.off()
    expect_identical(drawn$tree_row$order, tree$order)
    expect_identical(drawn$tree_col$order, fit$cols$order)
  }
  if (!requireNamespace("ComplexHeatmap", quietly = TRUE)) {
    message("ComplexHeatmap is not installed: its drawing is not tested")
  } else {
    grDevices::png(file)
    ht <- ComplexHeatmap::draw(ComplexHeatmap::Heatmap(fit$x, cluster_rows = tree,
                                                       cluster_columns = fit$cols))
    grDevices::dev.off()
    expect_identical(ComplexHeatmap::row_order(ht), tree$order)
    expect_identical(ComplexHeatmap::column_order(ht), fit$cols$order)
  }
})
