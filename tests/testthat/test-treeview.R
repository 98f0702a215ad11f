# zelmo_write_treeview(): the CDT, GTR and ATR files read back into the
# fit's trees, leaf order and unit means.

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE)

# A GTR or ATR file as an hclust merge matrix (leaves -1, -2, ... from the
# ids ending in 0X, 1X, ...), with the similarity of every merge.
read_tree_file <- function(file, leaf) {
  fields <- strsplit(readLines(file), "\t", fixed = TRUE)
  expect_true(all(lengths(fields) == 4L))
  fields <- do.call(rbind, fields)
  expect_identical(fields[, 1], sprintf("NODE%dX", seq_len(nrow(fields))))
  id <- function(x) {
    k <- as.integer(sub("^[A-Z]+([0-9]+)X$", "\\1", x))
    ifelse(startsWith(x, leaf), -(k + 1L), k)
  }
  expect_true(all(grepl(paste0("^(NODE|", leaf, ")[0-9]+X$"), fields[, 2:3])))
  list(merge = cbind(id(fields[, 2]), id(fields[, 3])), similarity = as.numeric(fields[, 4]))
}

# Leaves from left to right of a merge matrix.
leaves_left_to_right <- function(merge) {
  walk <- function(label) if (label < 0L) -label else c(walk(merge[label, 1]), walk(merge[label, 2]))
  walk(nrow(merge))
}

read_cdt <- function(file) {
  lines <- strsplit(readLines(file), "\t", fixed = TRUE)
  lines <- lapply(lines, function(f) c(f, rep("", length(lines[[1]]) - length(f))))
  do.call(rbind, lines)
}

# Mean of the observed replicates of every unit in every column.
unit_mean_matrix <- function(f) {
  t(vapply(seq_len(nrow(f$units)), function(u) {
    rows <- f$x[f$unit_of_row == u, , drop = FALSE]
    apply(rows, 2, function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE))
  }, double(ncol(f$x))))
}

test_that("the GTR, ATR and CDT files hold the trees, the tree order and the unit means", {
  holey <- ex$x
  holey[4, 2] <- NA  # u02 keeps one of its two values in column 2
  holey[9, ] <- NA   # u04's only row...
  holey[9, 5] <- 1.5 # ...keeps one value
  with_na <- zelmoclust(holey, ex$replicates, progress = FALSE)
  for (f in list(fit, with_na)) {
    prefix <- tempfile("tv")
    files <- zelmo_write_treeview(f, prefix)
    expect_identical(files, c(cdt = paste0(prefix, ".cdt"), gtr = paste0(prefix, ".gtr"),
                              atr = paste0(prefix, ".atr")))
    gtr <- read_tree_file(files[["gtr"]], "GENE")
    atr <- read_tree_file(files[["atr"]], "ARRY")
    # one line per merge, the same merges, similarity falling to 0
    expect_identical(gtr$merge, f$rows$merge)
    expect_identical(atr$merge, f$cols$merge)
    for (tree in list(list(gtr, f$rows), list(atr, f$cols))) {
      sim <- tree[[1]]$similarity
      expect_equal(sim, 1 - tree[[2]]$height / max(tree[[2]]$height), tolerance = 1e-6)
      expect_false(is.unsorted(rev(sim)))
      expect_identical(sim[length(sim)], 0)
    }
    cdt <- read_cdt(files[["cdt"]])
    expect_identical(cdt[1, 1:4], c("GID", "UID", "NAME", "GWEIGHT"))
    col_order <- leaves_left_to_right(atr$merge)
    row_order <- leaves_left_to_right(gtr$merge)
    expect_identical(col_order, f$cols$order)
    expect_identical(row_order, f$rows$order)
    expect_identical(cdt[1, -(1:4)], colnames(f$x)[col_order])
    expect_identical(cdt[2, ], c("AID", "", "", "", sprintf("ARRY%dX", col_order - 1L)))
    expect_identical(cdt[3, ], c("EWEIGHT", "", "", "", rep("1", ncol(f$x))))
    body <- cdt[-(1:3), , drop = FALSE]
    expect_identical(nrow(body), nrow(f$units))
    expect_identical(body[, 1], sprintf("GENE%dX", row_order - 1L))
    expect_identical(body[, 2], f$units$label[row_order])
    expect_identical(body[, 3], f$units$label[row_order])
    values <- matrix(suppressWarnings(as.numeric(body[, -(1:4)])), nrow(body))
    expect_equal(values, unname(unit_mean_matrix(f)[row_order, col_order]), tolerance = 1e-9)
  }
  # the cells without an observed value stay empty
  expect_identical(which(body[, -(1:4)] == "", arr.ind = TRUE)[, "row"],
                   rep(match("u04", body[, 2]), 7L))
})

test_that("ctc reads the GTR and ATR back into the same trees", {
  skip_if_not_installed("ctc")
  files <- zelmo_write_treeview(fit, tempfile("tv"))
  for (side in list(list(files[["gtr"]], fit$rows), list(files[["atr"]], fit$cols))) {
    back <- suppressMessages(ctc::xcluster2r(side[[1]], distance = "pearson"))
    # ctc puts the leaf of a merge first: the same merges, side by side
    sorted <- function(m) t(apply(m, 1, sort))
    expect_identical(sorted(back$merge), sorted(side[[2]]$merge))
    expect_equal(back$height, side[[2]]$height / max(side[[2]]$height), tolerance = 1e-5)
  }
})

test_that("starting clusters are joined first; a single column has no ATR", {
  micro <- stats::setNames(ex$unit_block * 2L - (seq_along(ex$unit_block) %% 2L),
                           names(ex$replicates))
  from <- zelmoclust(ex$x, ex$replicates, progress = FALSE,
                     start = list(rows = micro, cols = ex$col_block))
  files <- zelmo_write_treeview(from, tempfile("tv"))
  gtr <- read_tree_file(files[["gtr"]], "GENE")
  atr <- read_tree_file(files[["atr"]], "ARRY")
  expect_identical(nrow(gtr$merge), nrow(from$units) - 1L)
  expect_identical(nrow(atr$merge), ncol(from$x) - 1L)
  nstart <- length(unique(micro))
  chains <- seq_len(nrow(from$units) - nstart)
  expect_true(all(gtr$similarity[chains] == 1))
  # the units of a starting cluster are neighbours in the CDT, all at once
  order <- leaves_left_to_right(gtr$merge)
  expect_identical(sort(order), seq_len(nrow(from$units)))
  runs <- rle(as.vector(micro[order]))
  expect_identical(length(runs$values), nstart)
  # every state of the path cuts the written tree into its row clusters
  written <- structure(list(merge = gtr$merge, height = 1 - gtr$similarity, order = order,
                            labels = from$units$label), class = "hclust")
  for (step in 0:nrow(from$path)) {
    state <- zelmo_clusters(from, step)$rows
    expect_identical(stats::cutree(written, k = max(state)), state, info = step)
  }

  one_col <- zelmoclust(ex$x[, 1, drop = FALSE], ex$replicates, progress = FALSE)
  files <- zelmo_write_treeview(one_col, tempfile("tv"))
  expect_identical(names(files), c("cdt", "gtr"))
  expect_false(file.exists(sub("gtr$", "atr", files[["gtr"]])))
  cdt <- read_cdt(files[["cdt"]])
  expect_identical(cdt[2:3, 1], c("EWEIGHT", sprintf("GENE%dX", one_col$rows$order[1] - 1L)))
})

test_that("a bad prefix is refused before anything is written", {
  cases <- list(
    list(prefix = NA_character_, message = "prefix: must be one file path without extension"),
    list(prefix = c("a", "b"), message = "prefix: must be one file path without extension"),
    list(prefix = 3, message = "prefix: must be one file path without extension"),
    list(prefix = file.path(tempfile("missing"), "tv"),
         message = "prefix: is in a folder that does not exist")
  )
  for (case in cases) {
    expect_error(zelmo_write_treeview(fit, case$prefix), case$message, fixed = TRUE)
  }
  expect_error(zelmo_write_treeview(list(), tempfile()), "fit: must be a zelmoclust fit")
})

test_that("the Newick route of the help page keeps the tree", {
  skip_if_not_installed("ape")
  text <- ape::write.tree(ape::as.phylo(fit$rows))
  back <- ape::read.tree(text = text)
  expect_setequal(back$tip.label, fit$units$label)
  expect_identical(back$Nnode, nrow(fit$units) - 1L)
  # the same tree: cophenetic distances in proportion
  labels <- fit$units$label
  d_back <- ape::cophenetic.phylo(back)[labels, labels]
  d_fit <- as.matrix(stats::cophenetic(fit$rows))[labels, labels]
  ratio <- d_back[upper.tri(d_back)] / d_fit[upper.tri(d_fit)]
  expect_equal(ratio, rep(ratio[1], length(ratio)), tolerance = 1e-6)
})
