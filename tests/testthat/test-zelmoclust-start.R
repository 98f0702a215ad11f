# zelmoclust(start = ): runs that start from given clusters.

ex <- zelmo_example
h <- zelmo_hyper(ex$x, ex$replicates)
plain <- zelmoclust(ex$x, ex$replicates, hyper = h, progress = FALSE)
nunits <- nrow(plain$units)

start_from <- function(rows = NULL, cols = NULL, x = ex$x, replicates = ex$replicates) {
  zelmoclust(x, replicates, hyper = h, progress = FALSE, start = list(rows = rows, cols = cols))
}

# Planted data whose units and columns are not in block order.
set.seed(13)
pl_units <- 40L
pl_ncol <- 9L
pl_unit_block <- sample(1:4, pl_units, replace = TRUE)
pl_col_block <- sample(1:3, pl_ncol, replace = TRUE)
pl_repno <- sample(1:3, pl_units, replace = TRUE)
pl_means <- matrix(rnorm(12, sd = 2), 4, 3)[pl_unit_block, pl_col_block]
pl_x <- pl_means[rep(seq_len(pl_units), pl_repno), ] + rnorm(sum(pl_repno) * pl_ncol, sd = 0.7)
pl_hyper <- zelmo_hyper(pl_x, pl_repno)
pl_plain <- zelmoclust(pl_x, pl_repno, hyper = pl_hyper, progress = FALSE)

test_that("starting every unit and column alone is the plain run", {
  for (ids in list(list(rows = plain$units$label, cols = colnames(plain$x)),
                   list(rows = NULL, cols = colnames(plain$x)), list(rows = plain$units$label),
                   list())) {
    from <- zelmoclust(ex$x, ex$replicates, hyper = h, progress = FALSE, start = ids)
    for (part in c("rows", "cols")) {
      for (field in c("merge", "height", "order", "labels")) {
        expect_identical(from[[part]][[field]], plain[[part]][[field]])
      }
    }
    expect_identical(from$scores, plain$scores)
    expect_identical(from$path, plain$path)
    expect_identical(from$start_logml, plain$start_logml)
    expect_identical(zelmo_clusters(from), zelmo_clusters(plain))
  }
})

test_that("a run started at a state of the path continues that path", {
  cases <- list(list(fit = plain, x = ex$x, repno = ex$replicates, hyper = h),
                list(fit = pl_plain, x = pl_x, repno = pl_repno, hyper = pl_hyper))
  for (case in cases) {
    nsteps <- nrow(case$fit$path)
    for (s in unique(c(1L, 2L, nsteps %/% 3L, nsteps %/% 2L, nsteps - 1L))) {
      state <- zelmo_clusters(case$fit, s)
      from <- zelmoclust(case$x, case$repno, hyper = case$hyper, progress = FALSE,
                         start = list(rows = state$rows, cols = state$cols))
      expect_identical(nrow(from$path), nsteps - s)
      expect_equal(from$start_logml, state$logml, tolerance = 1e-12)
      expect_identical(from$path$axis, case$fit$path$axis[-seq_len(s)])
      for (t in seq(0L, nsteps - s)) {
        a <- zelmo_clusters(from, t)
        b <- zelmo_clusters(case$fit, s + t)
        expect_identical(a$rows, b$rows, label = sprintf("rows, state %d + %d", s, t))
        expect_identical(a$cols, b$cols, label = sprintf("cols, state %d + %d", s, t))
        expect_identical(a$data_rows, b$data_rows)
        expect_equal(a$logml, b$logml, tolerance = 1e-10)
      }
      states <- c(case$fit$start_log_post, case$fit$path$log_post)[-seq_len(s)]
      expect_identical(from$best_step, which.max(states) - 1L)
      expect_equal(from$path$log_prior, case$fit$path$log_prior[-seq_len(s)], tolerance = 1e-12)
    }
  }
})

test_that("every state of a started run scores the logml() and partition term of its partition", {
  set.seed(7)
  starts <- list(
    list(rows = sample(1:9, pl_units, replace = TRUE), cols = sample(c("a", "b", "c", "d"), pl_ncol, replace = TRUE)),
    list(rows = factor(sample(letters[1:15], pl_units, replace = TRUE))),
    list(cols = sample(1:4, pl_ncol, replace = TRUE)),
    list(rows = pl_unit_block, cols = pl_col_block)
  )
  for (start in starts) {
    from <- zelmoclust(pl_x, pl_repno, hyper = pl_hyper, progress = FALSE, start = start)
    # the start: the given clusters
    first <- zelmo_clusters(from, 0)
    given_rows <- if (is.null(start$rows)) seq_len(pl_units) else as.character(start$rows)
    given_cols <- if (is.null(start$cols)) seq_len(pl_ncol) else start$cols
    expect_identical(unname(first$rows), match(given_rows, unique(given_rows)))
    expect_identical(unname(first$cols), match(given_cols, unique(given_cols)))
    expect_identical(names(first$rows), from$units$label)
    for (s in seq(0L, nrow(from$path))) {
      cl <- zelmo_clusters(from, s)
      expect_equal(logml(pl_x, pl_repno, cl$rows, cl$cols, pl_hyper), cl$logml,
                   tolerance = 1e-10, label = sprintf("state %d", s))
      prior <- zelmo:::native_ldirich(tabulate(cl$rows)) + zelmo:::native_ldirich(tabulate(cl$cols))
      expect_equal(c(from$start_log_prior, from$path$log_prior)[s + 1L], prior,
                   tolerance = 1e-12, label = sprintf("partition term, state %d", s))
      expect_identical(max(cl$rows), c(nlevels(factor(given_rows)), from$path$nrowclust)[s + 1L])
    }
  }
})

test_that("the trees are over the starting clusters, labelled by their ids", {
  from <- start_from(rows = ex$unit_block, cols = c("p", "q", "q", "r", "r", "p", "s", "s"))
  # leaves in order of first appearance
  expect_identical(from$rows$labels, as.character(unique(ex$unit_block)))
  expect_identical(from$cols$labels, c("p", "q", "r", "s"))
  expect_identical(dim(from$rows$merge), c(2L, 2L))
  expect_identical(dim(from$cols$merge), c(3L, 2L))
  expect_true(isTRUE(stats:::.validity.hclust(from$rows)))
  expect_identical(sort(from$cols$order), 1:4)
  expect_identical(levels(from$start$rows), from$rows$labels)
  expect_identical(length(from$start$rows), nunits)
  expect_identical(nrow(from$path), 2L + 3L)
  expect_identical(from$path$nrowclust[1L] + (from$path$axis[1L] == "row"), 3L)
  # cutree over the leaves maps back to the units through start$rows
  nrowclust <- c(3L, from$path$nrowclust)
  for (s in seq(0L, nrow(from$path))) {
    per_unit <- stats::cutree(from$rows, k = nrowclust[s + 1L])[as.integer(from$start$rows)]
    expect_identical(unname(zelmo_clusters(from, s)$rows), match(per_unit, unique(per_unit)))
  }
  expect_output(print(from), "started from 3 row cluster(s) x 4 column cluster(s)", fixed = TRUE)
  expect_s3_class(summary(from), "summary.zelmoclust")
  # the heatmap has one slot per leaf: at the start every leaf is a block
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(from, step = 0)
  expect_identical(drawn$row_boundaries, c(1.5, 2.5))
  expect_identical(drawn$col_boundaries, c(1.5, 2.5, 3.5))
  expect_identical(length(plot(from)$row_boundaries), max(zelmo_clusters(from)$rows) - 1L)
  expect_silent(plot(from, type = "path"))
})

test_that("the heatmap puts every column of a starting column cluster in its share", {
  skip_if_not_installed("png")
  # column leaves of 1, 2 and 3 columns; rows as rectangles, then as a raster
  col_reps <- c(1L, 2L, 3L)
  for (reps in list(c(1L, 2L), rep(1L, 1700L))) {
    set.seed(length(reps))
    nrows <- sum(reps)
    palette <- c("#FF0000", "#00FF00", "#0000FF", "#000000", "#FFFFFF")
    cell_col <- matrix(sample(palette, nrows * 6L, replace = TRUE), nrows, 6L)
    file <- tempfile(fileext = ".png")
    height <- max(600L, nrows)
    grDevices::png(file, width = 600, height = height)
    graphics::par(mar = c(0, 0, 0, 0))
    graphics::plot.new()
    graphics::plot.window(xlim = c(0.5, 3.5), ylim = c(0.5, length(reps) + 0.5), xaxs = "i",
                          yaxs = "i")
    raster <- zelmo:::draw_cells(cell_col, reps, 3L, col_reps)
    grDevices::dev.off()
    expect_identical(raster, nrows > 1000L)
    picture <- png::readPNG(file)
    unlink(file)
    leaf <- rep(1:3, col_reps)
    x <- leaf - 0.5 + (sequence(col_reps) - 0.5) / col_reps[leaf]
    pixel_col <- ceiling((x - 0.5) / 3 * 600)
    rows <- unique(c(1L, nrows %/% 2L, nrows))
    unit <- rep(seq_along(reps), reps)
    y <- unit - 0.5 + (sequence(reps) - 0.5) / reps[unit]
    pixel_row <- ceiling((length(reps) + 0.5 - y[rows]) / length(reps) * height)
    at <- cbind(rep(pixel_row, 6L), rep(pixel_col, each = length(rows)))
    seen <- matrix(grDevices::rgb(picture[cbind(at, 1L)], picture[cbind(at, 2L)],
                                  picture[cbind(at, 3L)]), length(rows), 6L)
    expect_identical(seen, cell_col[rows, ], label = sprintf("%d rows", nrows))
  }
})

test_that("a single starting cluster leaves that dimension without a tree", {
  rows_one <- start_from(rows = rep("all", nunits))
  expect_null(rows_one$rows)
  expect_identical(rows_one$cols$labels, colnames(ex$x))
  expect_true(all(rows_one$path$axis == "col"))
  expect_identical(unname(zelmo_clusters(rows_one, 0)$rows), rep(1L, nunits))
  expect_equal(rows_one$start_logml,
               logml(ex$x, ex$replicates, rep(1, nunits), seq_len(8), h), tolerance = 1e-12)
  both_one <- start_from(rows = rep(1, nunits), cols = rep(1, 8))
  expect_null(both_one$rows)
  expect_null(both_one$cols)
  expect_identical(nrow(both_one$path), 0L)
  expect_identical(both_one$best_step, 0L)
  expect_equal(both_one$start_logml, logml(ex$x, ex$replicates, rep(1, nunits), rep(1, 8), h),
               tolerance = 1e-12)
  expect_identical(zelmo_clusters(both_one, 0)$logml, both_one$start_logml)
  # the refinement may split the forced single clusters, never to a worse state
  expect_gte(zelmo_clusters(both_one)$log_post, both_one$start_log_post)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(both_one)$row_boundaries, numeric(0))
})

test_that("bad starting clusters are refused before the native run", {
  x6 <- matrix(as.double(1:24), 6, 4)
  cases <- list(
    list(quote(zelmoclust(x6, start = 1:6)), "start: must be NULL or a list with entries rows and/or cols, not integer"),
    list(quote(zelmoclust(x6, start = data.frame(rows = 1:6))), "start: must be NULL or a list with entries rows and/or cols, not data.frame"),
    list(quote(zelmoclust(x6, start = list(1:6))), "start: every entry must be named, rows or cols"),
    list(quote(zelmoclust(x6, start = list(rows = 1:6, 1:4))), "start: every entry must be named, rows or cols"),
    list(quote(zelmoclust(x6, start = list(row = 1:6))), "start: has unknown entries 'row'; it takes rows and cols"),
    list(quote(zelmoclust(x6, start = list(rows = 1:6, rows = 1:6))), "start: names an entry twice"),
    list(quote(zelmoclust(x6, start = list(rows = 1:5))), "start$rows: needs one cluster label per row unit (6), got 5"),
    list(quote(zelmoclust(x6, c(3, 3), start = list(rows = 1:6))), "start$rows: needs one cluster label per row unit (2), got 6"),
    list(quote(zelmoclust(x6, start = list(cols = c(1, 2, 2)))), "start$cols: needs one cluster label per column (4), got 3"),
    list(quote(zelmoclust(x6, start = list(rows = c(1, 1, NA, 2, 2, 2)))), "start$rows: cluster labels contain missing values"),
    list(quote(zelmoclust(x6, start = list(cols = factor(c("a", NA, "b", "b"))))), "start$cols: cluster labels contain missing values"),
    list(quote(zelmoclust(x6, start = list(rows = c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE)))), "start$rows: cluster ids must be numbers, strings or a factor, not logical"),
    list(quote(zelmoclust(x6, start = list(rows = as.list(1:6)))), "start$rows: must be a vector of cluster labels, one per row unit"),
    list(quote(zelmoclust(x6, start = list(cols = matrix(1:4, 2)))), "start$cols: must be a vector of cluster labels, one per column")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})

test_that("a start on data with missing values scores the observed values exactly", {
  x <- pl_x
  set.seed(21)
  x[sample(length(x), 40)] <- NA
  hyper <- zelmo_hyper(x, pl_repno)
  from <- zelmoclust(x, pl_repno, hyper = hyper, progress = FALSE,
                     start = list(rows = pl_unit_block, cols = pl_col_block))
  for (s in seq(0L, nrow(from$path))) {
    cl <- zelmo_clusters(from, s)
    expect_equal(logml(x, pl_repno, cl$rows, cl$cols, hyper), cl$logml, tolerance = 1e-10)
  }
})
