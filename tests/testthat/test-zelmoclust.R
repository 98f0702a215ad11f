ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates)

same_partition <- function(a, b) {
  t <- table(a, b)
  all(rowSums(t > 0) == 1) && all(colSums(t > 0) == 1)
}

check_hclust <- function(tree, n, labels) {
  expect_s3_class(tree, "hclust")
  expect_true(isTRUE(stats:::.validity.hclust(tree)))
  expect_identical(dim(tree$merge), c(n - 1L, 2L))
  expect_identical(tree$labels, labels)
  expect_identical(tree$method, "zelmo")
  expect_true(is.call(tree$call))
  expect_identical(sort(tree$order), seq_len(n))
  dend <- stats::as.dendrogram(tree)
  expect_identical(stats::order.dendrogram(dend), tree$order)
  expect_identical(labels(dend), labels[tree$order])
  # plot-safe heights: non-negative, never lower than a child
  expect_true(all(tree$height >= 0))
  for (t in seq_len(n - 1L)) {
    kids <- tree$merge[t, ][tree$merge[t, ] > 0]
    expect_true(all(tree$height[kids] <= tree$height[t]))
  }
  for (k in seq_len(n)) {
    cut <- stats::cutree(tree, k = k)
    expect_identical(length(unique(cut)), k)
    expect_identical(names(cut), labels)
  }
}

test_that("both trees are valid hclust objects", {
  check_hclust(fit$rows, 15L, sprintf("u%02d", 1:15))
  check_hclust(fit$cols, 8L, colnames(ex$x))
  expect_identical(fit$units$replicates, as.vector(table(ex$units)[unique(ex$units)]))
})

test_that("the planted blocks are recovered exactly at the best state", {
  best <- zelmo_clusters(fit)
  expect_identical(best$step, fit$best_step)
  expect_true(same_partition(best$rows, ex$unit_block))
  expect_true(same_partition(best$cols, ex$col_block))
  expect_identical(names(best$rows), names(ex$unit_block))
  expect_identical(best$data_rows, unname(best$rows[match(ex$units, names(best$rows))]))
})

test_that("the merge path matches the trees and the best state is the highest", {
  path <- fit$path
  n <- nrow(path)
  expect_identical(n, 14L + 7L)
  expect_identical(path$step, seq_len(n))
  expect_identical(path$axis == "row", path$nrowclust < c(15L, path$nrowclust[-n]))
  expect_identical(path$nrowclust[n], 1L)
  expect_identical(path$ncolclust[n], 1L)
  rows <- path[path$axis == "row", ]
  cols <- path[path$axis == "col", ]
  expect_identical(unname(as.matrix(rows[, c("first", "second")])), unname(fit$rows$merge))
  expect_identical(unname(as.matrix(cols[, c("first", "second")])), unname(fit$cols$merge))
  expect_identical(rows$score, fit$scores$rows)
  expect_identical(cols$score, fit$scores$cols)
  expect_identical(path$logml, -path$score)
  states <- c(fit$start_logml, path$logml)
  # the default selection: the highest log posterior
  expect_identical(fit$best_step, which.max(c(fit$start_log_post, path$log_post)) - 1L)
  # the shared height is the distance travelled along the path
  expect_equal(c(fit$rows$height, fit$cols$height)[order(c(rows$step, cols$step))],
               cumsum(abs(diff(states))))
})

test_that("zelmo_clusters() replays the path: counts per step and cutree agree", {
  for (s in c(0L, 1L, 7L, fit$best_step, nrow(fit$path))) {
    cl <- zelmo_clusters(fit, s)
    nr <- if (s == 0) 15L else fit$path$nrowclust[s]
    nc <- if (s == 0) 8L else fit$path$ncolclust[s]
    expect_identical(max(cl$rows), nr)
    expect_identical(max(cl$cols), nc)
    expect_identical(cl$rows, stats::cutree(fit$rows, k = nr))
    expect_identical(cl$cols, stats::cutree(fit$cols, k = nc))
  }
  expect_identical(zelmo_clusters(fit, 0)$logml, fit$start_logml)
})

test_that("zelmo_clusters() with several steps gives one column per step", {
  steps <- c(fit$best_step, 0L, nrow(fit$path), 7L)
  many <- zelmo_clusters(fit, steps)
  expect_identical(many$step, steps)
  expect_identical(dim(many$rows), c(15L, 4L))
  expect_identical(dimnames(many$rows), list(fit$units$label, as.character(steps)))
  expect_identical(dimnames(many$cols), list(colnames(fit$x), as.character(steps)))
  expect_identical(dim(many$data_rows), c(nrow(fit$x), 4L))
  for (i in seq_along(steps)) {
    one <- zelmo_clusters(fit, steps[i])
    expect_identical(many$rows[, i], one$rows)
    expect_identical(many$cols[, i], one$cols)
    expect_identical(unname(many$data_rows[, i]), one$data_rows)
    expect_identical(many$logml[i], one$logml)
  }
})

test_that("no export shares a name with base R, stats or the clustering packages", {
  exports <- getNamespaceExports("zelmo")
  for (pkg in c("base", "stats", "utils", "graphics", "igraph", "mclust", "dendextend")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      message("package ", pkg, " is not installed; its names are not checked")
      next
    }
    theirs <- getNamespaceExports(pkg)
    expect_identical(intersect(exports, theirs), character(0), label = pkg)
  }
})

test_that("logml() agrees with the score of every state of the path", {
  for (s in seq(0L, nrow(fit$path))) {
    cl <- zelmo_clusters(fit, s)
    expect_equal(logml(ex$x, ex$replicates, cl$rows, cl$cols, fit$hyper), cl$logml,
                 tolerance = 1e-9)
  }
})

test_that("the hyperparameters are used as given, by name, position or zelmo_hyper()", {
  h <- zelmo_hyper(ex$x, ex$replicates)
  expect_identical(fit$hyper, h$values)
  shuffled <- rev(h$values)
  by_name <- zelmoclust(ex$x, ex$replicates, hyper = shuffled)
  by_position <- zelmoclust(ex$x, ex$replicates, hyper = unname(h$values))
  by_object <- zelmoclust(ex$x, ex$replicates, hyper = h)
  for (other in list(by_name, by_position, by_object)) {
    expect_identical(other$path, fit$path)
    expect_identical(other$hyper, fit$hyper)
  }
  other <- zelmoclust(ex$x, ex$replicates, hyper = replace(h$values, "log_cell_var", 1))
  expect_false(identical(other$path$score, fit$path$score))
})

test_that("a data frame gives the same fit as the matrix, and the input is unchanged", {
  df <- as.data.frame(ex$x)
  copy <- ex$x
  fit_df <- zelmoclust(df, ex$replicates)
  expect_identical(fit_df$path, fit$path)
  expect_identical(fit_df$rows$labels, fit$rows$labels)
  expect_identical(ex$x, copy)
})

test_that("replicate counts give the same fit as unit ids", {
  expect_identical(zelmoclust(ex$x, units = ex$units)$path, fit$path)
  counts <- as.vector(table(ex$units)[unique(ex$units)])
  by_counts <- zelmoclust(ex$x, counts)
  expect_identical(by_counts$path, fit$path)
  # counts label units by the name of their first row
  expect_identical(by_counts$rows$labels, paste0(fit$rows$labels, "_1"))
})

test_that("a single unit or a single column still gives a usable fit", {
  one_unit <- zelmoclust(ex$x[1:3, ], units = rep("a", 3))
  expect_null(one_unit$rows)
  check_hclust(one_unit$cols, 8L, colnames(ex$x))
  expect_true(all(one_unit$path$axis == "col"))
  expect_identical(nrow(one_unit$path), 7L)
  cl <- zelmo_clusters(one_unit)
  expect_identical(unname(cl$rows), 1L)
  expect_identical(cl$data_rows, rep(1L, 3))

  one_col <- zelmoclust(ex$x[, 2, drop = FALSE], ex$replicates)
  expect_null(one_col$cols)
  check_hclust(one_col$rows, 15L, sprintf("u%02d", 1:15))
  expect_identical(nrow(one_col$path), 14L)
  expect_identical(unname(zelmo_clusters(one_col, 14)$cols), 1L)

  single <- zelmoclust(matrix(2.5, 1, 1), hyper = rep(0, 5))
  expect_null(single$rows)
  expect_null(single$cols)
  expect_identical(nrow(single$path), 0L)
  expect_identical(single$best_step, 0L)
  expect_equal(single$start_logml, logml(matrix(2.5, 1, 1), NULL, 1, 1, rep(0, 5)))
  expect_output(print(summary(single)), "Best state by log posterior: after step 0")
})

test_that("verbose shows the library's line per merge, progress one status line", {
  small <- ex$x[1:9, 1:4]
  reps <- as.vector(table(ex$units[1:9])[unique(ex$units[1:9])])
  lines <- capture.output(quiet <- zelmoclust(small, reps, verbose = TRUE, progress = FALSE))
  n <- nrow(quiet$path)
  expect_identical(lines, sprintf("nrow=%d, ncol=%d", quiet$path$nrowclust, quiet$path$ncolclust))
  expect_identical(capture.output(invisible(zelmoclust(small, reps, progress = FALSE))), character(0))
  status <- capture.output(type = "message",
                           out <- capture.output(invisible(zelmoclust(small, reps, progress = TRUE))))
  expect_match(paste(status, collapse = ""), sprintf("merge %d of %d", n, n), fixed = TRUE)
  expect_identical(out, character(0))
})

test_that("print() and summary() tell sizes, the best state and its log marginal likelihood", {
  out <- capture.output(print(fit))
  expect_match(out, "15 units \\(32 rows\\) x 8 columns", all = FALSE)
  expect_match(out, sprintf("after step %d, 3 row cluster\\(s\\) x 2 column cluster\\(s\\)",
                            fit$best_step), all = FALSE)
  expect_match(out, sprintf("log marginal likelihood %.4f", fit$path$logml[fit$best_step]),
               all = FALSE, fixed = TRUE)
  s <- summary(fit)
  expect_identical(sort(s$rowsizes), c(5L, 5L, 5L))
  expect_identical(s$colsizes, c(4L, 4L))
  # block means from the data, block by block
  best <- zelmo_clusters(fit)
  rr <- best$data_rows == 1
  cc <- best$cols == 2
  expect_equal(s$block_means[1, 2], mean(ex$x[rr, cc]))
  out <- capture.output(print(s))
  expect_match(out, "Row clusters: 3", all = FALSE)
  expect_match(out, "Replicates per unit:", all = FALSE)
  expect_output(print(summary(fit, step = 0)), "Shown state: after step 0")
})

test_that("a run that cannot score its merges stops with an error, not a partial tree", {
  for (h in list(c(-700, -700, 700, 0, 0), c(0, 0, 700, 1e300, 0))) {
    err <- tryCatch(zelmoclust(ex$x, ex$replicates, hyper = h), error = conditionMessage)
    expect_match(err, "hyper: the merge scores are not numbers: the given hyperparameters are too extreme for these data",
                 fixed = TRUE)
    expect_no_match(err, "stopped after", fixed = TRUE)
  }
})

test_that("an interrupted run leaves no object behind and R keeps working", {
  set.seed(7)
  # a full run of this size takes seconds; the limit stops it after its first steps
  big <- matrix(rnorm(3000 * 30), 3000, 30)
  result <- "untouched"
  expect_error({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    result <- zelmoclust(big, progress = FALSE)
  }, "reached elapsed time limit")
  setTimeLimit()
  expect_identical(result, "untouched")
  again <- zelmoclust(ex$x, ex$replicates)
  expect_identical(again$path, fit$path)
})

test_that("tree orders are the leaves as as.dendrogram() draws them", {
  set.seed(5)
  for (n in c(2L, 3L, 17L, 60L)) for (method in c("average", "single", "complete")) {
    tree <- stats::hclust(stats::dist(matrix(stats::rnorm(3L * n), n)), method)
    for (merge in list(tree$merge, tree$merge[, 2:1, drop = FALSE])) {
      tree$merge <- merge
      expect_identical(zelmo:::leaf_order(merge),
                       stats::order.dendrogram(stats::as.dendrogram(tree)))
    }
  }
  # Merges that leave more than one tree: the first cluster standing.
  expect_identical(zelmo:::leaf_order(rbind(c(-3L, -1L), c(-2L, -4L))), c(3L, 1L))
  expect_identical(zelmo:::leaf_order(rbind(c(-2L, -4L), c(1L, -5L), c(-3L, -1L))),
                   c(2L, 4L, 5L))
})

test_that("one and two threads give the same run as RzelmoclustG, bit for bit", {
  set.seed(21)
  x <- matrix(rnorm(150 * 12), 150, 12)
  x[1:60, 1:5] <- x[1:60, 1:5] + 2
  h <- c(log(1), log(0.5), log(1), 0, 0)
  for (search in c("logml", "posterior")) {
    one <- zelmoclust(x, hyper = h, progress = FALSE, search = search, threads = 1)
    two <- zelmoclust(x, hyper = h, progress = FALSE, search = search, threads = 2)
    expect_identical(two$path, one$path)
    expect_identical(two$scores, one$scores)
    for (part in c("merge", "height", "order")) {
      expect_identical(two$rows[[part]], one$rows[[part]])
      expect_identical(two$cols[[part]], one$cols[[part]])
    }
  }
  utils::capture.output(spec <- .C("RzelmoclustG", as.double(x), 150L, 12L, rep(1L, 150), 150L,
                                   as.double(h), rowmerge = integer(298), colmerge = integer(22),
                                   rowheight = double(149), colheight = double(11),
                                   PACKAGE = "zelmo"))
  two_native <- zelmo:::native_run(x, rep(1L, 150), h, 0L, rep(1L, 150), rep(1L, 12),
                                   ranking = 0L, threads = 2L)
  for (part in c("rowmerge", "colmerge", "rowheight", "colheight")) {
    expect_identical(two_native[[part]], spec[[part]], label = part)
  }
  expect_gte(zelmo_threads(), 1L)
})

test_that("a large run stops within its first step and gives its storage back", {
  skip_on_cran()
  skip_if(sanitized(), "resident memory means nothing under AddressSanitizer")
  set.seed(22)
  n <- 8000L
  x <- matrix(rnorm(n * 20), n, 20)
  h <- c(0, 0, 0, 0, 0)
  stop_once <- function() {
    tryCatch({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      zelmoclust(x, hyper = h, progress = FALSE, search = "logml")
      "finished"
    }, error = function(e) conditionMessage(e), finally = setTimeLimit())
  }
  for (i in 1:2) expect_match(stop_once(), "reached elapsed time limit", fixed = TRUE)
  before <- resident_mb()
  for (i in 1:4) expect_match(stop_once(), "reached elapsed time limit", fixed = TRUE)
  # The pair table alone is 256 MB at this size: one kept would show at once;
  # the allocator's and R's own caches may hold a few tens of MB.
  if (!is.na(before)) expect_lt(resident_mb() - before, 64)
})
