# Best-merge search and biclustering driver through .C().

planted <- function(nunits, ncol, seed) {
  set.seed(seed)
  repno <- sample(1:3, nunits, replace = TRUE)
  unit_group <- sample(1:3, nunits, replace = TRUE)
  col_group <- sample(1:2, ncol, replace = TRUE)
  shift <- matrix(rnorm(6, sd = 2), 3, 2)
  cells <- shift[unit_group, col_group, drop = FALSE] +
    matrix(rnorm(nunits * ncol, sd = 0.3), nunits, ncol)
  x <- cells[rep(seq_len(nunits), repno), , drop = FALSE] +
    matrix(rnorm(sum(repno) * ncol, sd = 0.4), sum(repno), ncol)
  list(x = x, repno = repno)
}

hyper <- c(log(0.2), log(0.1), log(2), 0, 0)

full_run <- function(p, entry = "RzelmoclustG") {
  nunits <- length(p$repno)
  ncol <- ncol(p$x)
  native(entry, as.double(p$x), nrow(p$x), ncol, as.integer(p$repno), nunits, hyper,
         rowmerge = integer(2 * (nunits - 1)), colmerge = integer(2 * (ncol - 1)),
         rowheight = double(nunits - 1), colheight = double(ncol - 1))
}

# Leaf order of an hclust-style merge matrix, by depth-first traversal.
leaf_order <- function(merge) {
  visit <- function(i) {
    unlist(lapply(merge[i, ], function(m) if (m < 0) -m else visit(m)))
  }
  visit(nrow(merge))
}

as_hclust <- function(table, height, labels) {
  merge <- matrix(table, ncol = 2, byrow = TRUE)
  structure(list(merge = merge, height = height, order = leaf_order(merge),
                 labels = labels, method = "zelmo"), class = "hclust")
}

expect_valid_table <- function(table, n) {
  expect_equal(sort(table), c(-(n:1), seq_len(n - 2)))
}

test_that("a full run gives valid hclust trees over units and columns", {
  p <- planted(30, 8, 1)
  out <- utils::capture.output(run <- full_run(p))
  expect_equal(length(out), (30 - 1) + (8 - 1))
  expect_equal(out[length(out)], "nrow=1, ncol=1")
  expect_valid_table(run$rowmerge, 30)
  expect_valid_table(run$colmerge, 8)
  rows <- as_hclust(run$rowmerge, run$rowheight, paste0("u", 1:30))
  cols <- as_hclust(run$colmerge, run$colheight, paste0("c", 1:8))
  for (tree in list(rows, cols)) {
    n <- length(tree$labels)
    groups <- stats::cutree(tree, k = 3)
    expect_equal(length(groups), n)
    expect_equal(sort(unique(groups)), 1:3)
    dendrogram <- as.dendrogram(tree)
    expect_equal(attr(dendrogram, "members"), n)
    expect_equal(sort(order.dendrogram(dendrogram)), seq_len(n))
  }
  expect_true(all(is.finite(c(run$rowheight, run$colheight))))
})

test_that("a full run on the bundled example finds its planted blocks", {
  e <- zelmo::zelmo_example
  repno <- unname(e$replicates)
  out <- utils::capture.output(run <- full_run(list(x = e$x, repno = repno)))
  n <- length(repno)
  m <- ncol(e$x)
  expect_valid_table(run$rowmerge, n)
  expect_valid_table(run$colmerge, m)
  rows <- as_hclust(run$rowmerge, run$rowheight, names(e$unit_block))
  cols <- as_hclust(run$colmerge, run$colheight, colnames(e$x))
  same_partition <- function(a, b) all(rowSums(table(a, b) > 0) == 1) &&
    all(colSums(table(a, b) > 0) == 1)
  expect_true(same_partition(stats::cutree(rows, k = length(unique(e$unit_block))),
                             e$unit_block))
  expect_true(same_partition(stats::cutree(cols, k = length(unique(e$col_block))),
                             e$col_block))
})

test_that("the search alone reports the driver's first merge", {
  p <- planted(12, 5, 2)
  nunits <- length(p$repno)
  step <- native("RdistmatrixG", as.double(p$x), nrow(p$x), ncol(p$x), as.integer(p$repno),
                 nunits, rep(1L, nunits), nunits, rep(1L, 5), 5L, hyper,
                 bestscore = -1, bestpair = integer(2), rowflag = -1L)
  out <- utils::capture.output(run <- full_run(p))
  if (step$rowflag == 1L) {
    expect_equal(run$rowmerge[1:2], -step$bestpair)
    expect_equal(run$rowheight[1], step$bestscore, tolerance = 1e-12)
  } else {
    expect_equal(run$colmerge[1:2], -step$bestpair)
    expect_equal(run$colheight[1], step$bestscore, tolerance = 1e-12)
  }
  # The score is minus the log marginal likelihood after that merge.
  rowsizes <- rep(1L, nunits)
  colsizes <- rep(1L, 5)
  k <- step$bestpair[1]; r <- step$bestpair[2]
  if (step$rowflag == 1L) {
    units <- c(k, r, setdiff(seq_len(nunits), c(k, r)))
    first <- cumsum(c(0, p$repno))
    rows <- unlist(lapply(units, function(u) first[u] + seq_len(p$repno[u])))
    x <- p$x[rows, ]; repno <- p$repno[units]; rowsizes <- c(2L, rep(1L, nunits - 2))
  } else {
    x <- p$x[, c(k, r, setdiff(1:5, c(k, r)))]; repno <- p$repno; colsizes <- c(2L, 1L, 1L, 1L)
  }
  total <- native("RsumlogmargdataG", as.double(x), nrow(x), ncol(x), as.integer(repno),
                  nunits, rowsizes, length(rowsizes), colsizes, length(colsizes), hyper,
                  out = 0)$out
  expect_equal(step$bestscore, -total, tolerance = 1e-10)
  # Inputs are left as they were.
  expect_identical(step[[1]], as.double(p$x))
  expect_identical(step[[4]], as.integer(p$repno))
})

test_that("the reporting entry point gives the same run and the kind of each step", {
  p <- planted(15, 6, 3)
  out <- utils::capture.output(plain <- full_run(p))
  silent <- utils::capture.output(
    rep0 <- native("RzelmoclustG_report", as.double(p$x), nrow(p$x), 6L, as.integer(p$repno),
                   15L, hyper, rowmerge = integer(28), colmerge = integer(10),
                   rowheight = double(14), colheight = double(5), steprows = integer(19), 0L,
                   0L, integer(0), 0L, integer(0), 0L, 0L, integer(0), 2L))
  expect_equal(silent, character(0))
  expect_identical(rep0$rowmerge, plain$rowmerge)
  expect_identical(rep0$colmerge, plain$colmerge)
  expect_identical(rep0$rowheight, plain$rowheight)
  expect_equal(sum(rep0$steprows), 14)
  lines <- utils::capture.output(
    rep1 <- native("RzelmoclustG_report", as.double(p$x), nrow(p$x), 6L, as.integer(p$repno),
                   15L, hyper, rowmerge = integer(28), colmerge = integer(10),
                   rowheight = double(14), colheight = double(5), steprows = integer(19), 1L,
                   0L, integer(0), 0L, integer(0), 0L, 0L, integer(0), 2L))
  expect_identical(lines, out)
})
