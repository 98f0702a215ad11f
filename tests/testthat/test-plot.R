ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates)
one_unit <- zelmoclust(ex$x[1:3, ], units = rep("a", 3))
one_col <- zelmoclust(ex$x[, 1, drop = FALSE], ex$replicates)
flat <- zelmoclust(matrix(1, 4, 3))
single <- zelmoclust(matrix(c(0.5, 0.7), 2, 1), 2)

# Draws into a fresh PNG file; returns its size, and checks that the graphical
# parameters are restored afterwards.
png_size <- function(draw) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 640, height = 480)
  before <- graphics::par("mfrow", "mar", "fig")
  returned <- eval(draw)
  after <- graphics::par("mfrow", "mar", "fig")
  grDevices::dev.off()
  expect_identical(after, before, label = deparse(draw))
  file.size(file)
}

# Draws on a fresh device into a temporary file; returns what the plot call
# returned.
drawn_on <- function(draw, device = grDevices::png, ...) {
  file <- tempfile()
  on.exit(unlink(file))
  device(file, ...)
  on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
  draw
}

# 300 units (1-3 replicates) x 20 columns in 3 x 2 planted blocks: 12,000
# values, more than are drawn cell by cell.
big <- local({
  set.seed(3)
  reps <- sample(3L, 300L, replace = TRUE)
  block <- rep(1:3, each = 100L)[sample(300L)]
  effect <- matrix(c(-3, 0, 3, 2, -2, 0), 3L, 2L)
  x <- effect[block[rep(seq_along(reps), reps)], rep(1:2, each = 10L)] +
    rnorm(sum(reps) * 20L, sd = 0.5)
  zelmoclust(x, reps)
})

test_that("the heatmap and the path plot draw to PNG files", {
  draws <- list(
    quote(plot(fit)), quote(plot(fit, type = "path")), quote(plot(fit, step = 0)),
    quote(plot(fit, step = 21)), quote(plot(fit, labels = FALSE, main = "example")),
    quote(plot(fit, type = "path", step = 3)), quote(plot(one_unit)), quote(plot(one_col)),
    quote(plot(one_col, type = "path")), quote(plot(flat)), quote(plot(flat, type = "path")),
    quote(plot(single)), quote(plot(single, type = "path")),
    quote(plot(fit, heights = "step", block_lines = FALSE, center = 0)),
    quote(plot(fit, type = "path", zoom = FALSE)), quote(plot(one_col, heights = "step")),
    quote(plot(single, heights = "step")), quote(suppressMessages(plot(big))),
    quote(plot(fit, type = "blocks")), quote(plot(fit, type = "blocks", step = 0)),
    quote(plot(fit, type = "blocks", labels = FALSE, center = 0)),
    quote(plot(one_unit, type = "blocks")), quote(plot(one_col, type = "blocks")),
    quote(plot(flat, type = "blocks")), quote(plot(single, type = "blocks")),
    quote(plot(fit, scale = "row")), quote(plot(fit, scale = "column")),
    quote(plot(flat, scale = "row")), quote(plot(single, scale = "column")),
    quote(plot(one_unit, annotation_col = data.frame(g = 1:8, row.names = colnames(ex$x)))),
    quote(plot(one_col, annotation_row = data.frame(g = ex$unit_block, row.names = names(ex$replicates)))),
    quote(suppressMessages(plot(big, annotation_row = data.frame(
      g = letters[seq_len(300L) %% 3L + 1L], row.names = big$units$label))))
  )
  blank <- png_size(quote(plot.new()))
  for (draw in draws) {
    expect_gt(png_size(draw), blank)
  }
  expect_error(plot(fit, type = "bars"), "'arg' should be one of")
  expect_error(plot(fit, step = 99), "step: must be a whole number from 0 to 21", fixed = TRUE)
})

ann_row <- data.frame(planted = factor(ex$unit_block), score = seq_len(15L) / 4,
                      row.names = names(ex$replicates))
ann_col <- data.frame(group = c("a", "b")[ex$col_block], row.names = colnames(ex$x))

test_that("bad plot arguments are refused", {
  cases <- list(
    list(quote(plot(fit, block_lines = NA)), "block_lines: must be TRUE or FALSE"),
    list(quote(plot(fit, block_lines = "no")), "block_lines: must be TRUE or FALSE"),
    list(quote(plot(fit, type = "path", zoom = c(TRUE, FALSE))), "zoom: must be TRUE or FALSE"),
    list(quote(plot(fit, center = "0")), "center: must be NULL or one finite number"),
    list(quote(plot(fit, center = NA_real_)), "center: must be NULL or one finite number"),
    list(quote(plot(fit, center = Inf)), "center: must be NULL or one finite number"),
    list(quote(plot(fit, center = c(0, 1))), "center: must be NULL or one finite number"),
    list(quote(plot(fit, heights = "height")), "'arg' should be one of"),
    list(quote(plot(fit, labels = NA)), "labels: must be TRUE or FALSE"),
    list(quote(plot(fit, labels = "yes")), "labels: must be TRUE or FALSE"),
    list(quote(plot(fit, col = "red")), "col: must be NULL or a vector of at least two colours"),
    list(quote(plot(fit, col = list("red", "blue"))), "col: must be NULL or a vector"),
    list(quote(plot(fit, col = c("red", "notacolour"))), "col: notacolour is not a colour"),
    list(quote(plot(fit, col = c("red", NA))), "col: colour 2 is missing"),
    list(quote(plot(fit, type = "blocks", col = "blue")), "col: must be NULL or a vector"),
    list(quote(plot(fit, scale = "rows")), 'scale: must be one of "none", "row", "column"'),
    list(quote(plot(fit, scale = NA)), "scale: must be one of"),
    list(quote(plot(fit, interactive = NA)), "interactive: must be TRUE or FALSE"),
    list(quote(plot(fit, type = "path", scale = "row")),
         'scale: is for the heatmap only (type = "heatmap")'),
    list(quote(plot(fit, type = "blocks", annotation_row = ann_row)),
         'annotation_row: is for the heatmap only'),
    list(quote(plot(fit, type = "path", interactive = TRUE)), "interactive: is for the heatmap only"),
    list(quote(plot(fit, annotation_row = ex$unit_block)),
         "annotation_row: must be a data frame with one column per annotation and row names that are unit labels or row names of the data"),
    list(quote(plot(fit, annotation_col = as.matrix(ann_col))),
         "annotation_col: must be a data frame"),
    list(quote(plot(fit, annotation_row = data.frame(a = 1, row.names = "zz"))),
         "annotation_row: none of its row names is one of the unit labels or row names of the data ('u01', 'u02', ...)"),
    list(quote(plot(fit, annotation_col = data.frame(a = 1:2))),
         "annotation_col: none of its row names is one of the column names of the data ('c1', 'c2', ...)"),
    list(quote(plot(fit, annotation_row = ann_row[, 0])), "annotation_row: has no columns"),
    list(quote(plot(fit, annotation_row = data.frame(a = I(as.list(1:15)),
                                                     row.names = names(ex$replicates)))),
         "annotation_row: column 'a' must hold numbers, strings, a factor or TRUE/FALSE"),
    list(quote(plot(fit, annotation_row = ann_row, annotation_col = data.frame(
      planted = 1:8, row.names = colnames(ex$x)))),
      "annotation_col: column 'planted' is also a column of annotation_row; name them apart"),
    list(quote(plot(fit, annotation_row = ann_row, annotation_colors = "red")),
         "annotation_colors: must be a list of colours named by annotation column"),
    list(quote(plot(fit, annotation_row = ann_row, annotation_colors = list(zz = c("red", "blue")))),
         "annotation_colors: 'zz' is not an annotation column (they are: planted, score)"),
    list(quote(plot(fit, annotation_row = ann_row,
                    annotation_colors = list(planted = c("1" = "red", "2" = "blue")))),
         "annotation_colors: 'planted' gives no colour for level '3'"),
    list(quote(plot(fit, annotation_row = ann_row,
                    annotation_colors = list(planted = c("red", "blue", "green")))),
         "annotation_colors: 'planted' needs colours named by its levels (1, 2, 3)"),
    list(quote(plot(fit, annotation_row = ann_row,
                    annotation_colors = list(score = "red"))),
         "annotation_colors$score: must be NULL or a vector of at least two colours"),
    list(quote(plot(fit, annotation_row = ann_row,
                    annotation_colors = list(planted = c("1" = "red", "2" = "blue", "3" = "nope")))),
         "annotation_colors$planted: nope is not a colour")
  )
  for (case in cases) {
    expect_error(drawn_on(eval(case[[1L]])), case[[2L]], fixed = TRUE,
                 label = deparse(case[[1L]]))
  }
  # colours by name, by code and by palette number are taken
  expect_no_error(drawn_on(plot(fit, col = c("navy", "white", "#B2182B"))))
  expect_no_error(drawn_on(plot(fit, col = 1:4)))
})

test_that("the colour scale is centred with symmetric limits", {
  # data from -1.48 to 2.79: white must sit at the centre, not at the middle
  # of the range (0.655)
  x <- matrix(c(-1.48, 2.79, 0.3, 0.1, 1.2, -0.4, 0.8, 2.1, -0.9), 3L, 3L)
  skewed <- zelmoclust(x)
  at_zero <- drawn_on(plot(skewed, center = 0))
  expect_equal(at_zero$zlim, c(-2.79, 2.79))
  by_default <- drawn_on(plot(skewed))
  expect_identical(by_default$center, unname(skewed$hyper[["prior_mean"]]))
  expect_equal(mean(by_default$zlim), by_default$center)
  expect_equal(max(abs(x - by_default$center)), diff(by_default$zlim) / 2)
  # limits and centre of a 65-colour scale fall on its ends and its middle
  expect_identical(zelmo:::colour_index(c(-2.79, -0.05, 0, 0.05, 2.79), at_zero$zlim, 65L),
                   c(1L, 32L, 33L, 34L, 65L))
  expect_identical(zelmo:::colour_index(NA_real_, at_zero$zlim, 65L), NA_integer_)
})

test_that("block lines are drawn beside wide blocks only, and can be turned off", {
  best <- drawn_on(plot(fit))
  expect_identical(best$row_boundaries, c(5.5, 10.5))
  expect_identical(best$col_boundaries, 4.5)
  expect_identical(best$row_lines, best$row_boundaries)
  expect_identical(best$col_lines, best$col_boundaries)
  off <- drawn_on(plot(fit, block_lines = FALSE))
  expect_length(off$row_lines, 0L)
  expect_length(off$col_lines, 0L)
  expect_identical(off$row_boundaries, best$row_boundaries)
  # every unit its own cluster on a small device: no stripes between units,
  # while the columns stay wide enough for their lines
  start <- suppressMessages(drawn_on(plot(big, step = 0), width = 400, height = 400))
  expect_length(start$row_boundaries, 299L)
  expect_length(start$row_lines, 0L)
  expect_identical(start$col_lines, start$col_boundaries)
  large <- suppressMessages(drawn_on(plot(big), width = 1000, height = 1000))
  expect_gt(length(large$row_lines), 0L)
  expect_identical(large$row_lines, large$row_boundaries)
})

test_that("many values are drawn as a raster where the device can", {
  expect_false(drawn_on(plot(fit))$raster)
  expect_true(suppressMessages(drawn_on(plot(big)))$raster)
  expect_true(suppressMessages(drawn_on(plot(big), device = grDevices::pdf))$raster)
  # xfig draws no raster images: cell by cell instead
  expect_false(suppressWarnings(suppressMessages(
    drawn_on(plot(big), device = grDevices::xfig)))$raster)
})

test_that("raster and rectangles put every replicate row's colour in its place", {
  skip_if_not_installed("png")
  # units of 1, 2 and 3 replicate rows, unit 1 at the bottom; each row's
  # share of its unit's height is read back at the centre of every cell
  reps <- c(1L, 2L, 3L)
  for (ncol in c(4L, 1800L)) {
    set.seed(ncol)
    palette <- c("#FF0000", "#00FF00", "#0000FF", "#000000", "#FFFFFF")
    cell_col <- matrix(sample(palette, 6L * ncol, replace = TRUE), 6L, ncol)
    file <- tempfile(fileext = ".png")
    width <- if (ncol > 100L) ncol else 400L
    grDevices::png(file, width = width, height = 600)
    graphics::par(mar = c(0, 0, 0, 0))
    graphics::plot.new()
    graphics::plot.window(xlim = c(0.5, ncol + 0.5), ylim = c(0.5, 3.5), xaxs = "i", yaxs = "i")
    raster <- zelmo:::draw_cells(cell_col, reps, ncol)
    grDevices::dev.off()
    expect_identical(raster, ncol > 100L)
    picture <- png::readPNG(file)
    unlink(file)
    unit <- rep(1:3, reps)
    y <- unit - 0.5 + (sequence(reps) - 0.5) / reps[unit]
    pixel_row <- ceiling((3.5 - y) / 3 * 600)
    columns <- unique(c(1L, 2L, ncol %/% 2L, ncol))
    pixel_col <- ceiling((columns - 0.5) / ncol * width)
    seen <- matrix(grDevices::rgb(picture[cbind(rep(pixel_row, length(columns)),
                                                 rep(pixel_col, each = 6L), 1L)],
                                   picture[cbind(rep(pixel_row, length(columns)),
                                                 rep(pixel_col, each = 6L), 2L)],
                                   picture[cbind(rep(pixel_row, length(columns)),
                                                 rep(pixel_col, each = 6L), 3L)]),
                   6L, length(columns))
    expect_identical(seen, cell_col[, columns], label = sprintf("%d columns", ncol))
  }
})

test_that("labels are written where they fit, and leaving them out is said", {
  expect_identical(drawn_on(plot(fit))$labels, c(units = TRUE, columns = TRUE))
  expect_message(tiny <- drawn_on(plot(fit), width = 200, height = 160),
                 "15 unit labels left out")
  expect_false(tiny$labels[["units"]])
  expect_message(drawn_on(plot(big)), "300 unit labels left out")
  expect_no_message(quiet <- drawn_on(plot(big, labels = FALSE)))
  expect_identical(quiet$labels, c(units = FALSE, columns = FALSE))
})

test_that("the trees' cut marks the drawn state with either kind of height", {
  for (heights in c("logml", "step")) {
    h <- zelmo:::merge_heights(fit, heights)
    expect_length(h$rows, nrow(fit$rows$merge))
    expect_false(is.unsorted(h$rows))
    for (step in 0:nrow(fit$path)) {
      cut <- zelmo:::cut_height(fit, h, step)
      expect_identical(sum(h$rows < cut) + sum(h$cols < cut), step,
                       label = sprintf("%s heights, step %d", heights, step))
    }
  }
  expect_identical(zelmo:::merge_heights(fit, "step")$cols,
                   fit$path$step[fit$path$axis == "col"])
})

test_that("trees are drawn merge by merge only where subtrees are wide enough", {
  # ((1, 2), (3, 4)) and the comb (((1, 2), 3), 4)
  balanced <- matrix(c(-1L, -2L, -3L, -4L, 1L, 2L), ncol = 2L, byrow = TRUE)
  comb <- matrix(c(-1L, -2L, 1L, -3L, 2L, -4L), ncol = 2L, byrow = TRUE)
  cases <- list(
    # tree, pixels per leaf, segments, wedges
    list(balanced, 10, 9L, 0L),
    list(balanced, 1, 3L, 2L),
    list(comb, 10, 9L, 0L),
    list(comb, 2, 3L, 1L)
  )
  for (case in cases) {
    layout <- zelmo:::tree_layout(case[[1L]], c(1, 2, 3), 1:4, case[[2L]])
    label <- sprintf("%s tree, %g px per leaf", if (identical(case[[1L]], comb)) "comb" else
      "balanced", case[[2L]])
    expect_identical(nrow(layout$segments), case[[3L]], label = label)
    expect_identical(nrow(layout$wedges), case[[4L]], label = label)
  }
  # the comb drawn narrow: leaves 1-3 are one wedge, its apex over their
  # middle at the height of their last merge; leaf 4 hangs from the root
  narrow <- zelmo:::tree_layout(comb, c(1, 2, 3), 1:4, 2)
  expect_equal(unlist(narrow$wedges), c(lo = 1, hi = 3, pos = 2, height = 2))
  expect_true(any(narrow$segments$p0 == 2 & narrow$segments$h0 == 2 &
                    narrow$segments$h1 == 3))
  expect_true(any(narrow$segments$p0 == 4 & narrow$segments$h0 == 0 &
                    narrow$segments$h1 == 3))
})

test_that("the path plot zooms on the best state", {
  states <- c(fit$start_logml, fit$path$logml)
  zoomed <- drawn_on(plot(fit, type = "path"))
  expect_true(zoomed$zoom)
  expect_true(zoomed$xlim[1L] <= fit$best_step && fit$best_step <= zoomed$xlim[2L])
  expect_true(zoomed$xlim[1L] > 0)
  best <- states[fit$best_step + 1L]
  expect_true(zoomed$ylim[1L] < best && best < zoomed$ylim[2L])
  # the collapse at the end of the path leaves the plot
  expect_lt(min(states), zoomed$ylim[1L])
  whole <- drawn_on(plot(fit, type = "path", zoom = FALSE))
  # both curves, log marginal likelihood and log posterior, fit
  expect_identical(whole$ylim, range(states, fit$start_log_post, fit$path$log_post))
  expect_identical(whole$xlim, c(0, nrow(fit$path)))
  # a chosen state far from the best one stays inside
  start <- drawn_on(plot(fit, type = "path", step = 0))
  expect_identical(start$xlim[1L], 0)
  expect_true(start$ylim[1L] <= fit$start_logml)
  given <- drawn_on(plot(fit, type = "path", ylim = c(-500, 0)))
  expect_identical(given$ylim, c(-500, 0))
})

test_that("the trees draw with the standard tools", {
  blank <- png_size(quote(plot.new()))
  expect_gt(png_size(quote(plot(fit$rows))), blank)
  expect_gt(png_size(quote(plot(stats::as.dendrogram(fit$cols)))), blank)
  expect_gt(png_size(quote(stats::heatmap(fit$x[, ], Rowv = NA,
                                          Colv = stats::as.dendrogram(fit$cols)))), blank)
})

test_that("the worked example on the judge ratings runs to its plots", {
  script <- system.file("examples", "judges.R", package = "zelmo")
  expect_true(nzchar(script))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  env <- new.env()
  out <- capture.output(source(script, local = env))
  grDevices::dev.off()
  expect_s3_class(env$fit, "zelmoclust")
  expect_identical(nrow(env$fit$units), 43L)
  expect_match(out, "no replicates", all = FALSE, fixed = TRUE)
  expect_gt(file.size(file), 0)
})

test_that("the block map draws the blocks of the state", {
  drawn <- drawn_on(plot(fit, type = "blocks", step = 15))
  expect_identical(drawn, zelmo_blocks(fit, 15))
  expect_identical(drawn_on(plot(fit, type = "blocks")), zelmo_blocks(fit))
})
