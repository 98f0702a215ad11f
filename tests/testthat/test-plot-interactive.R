# plot(fit, interactive = TRUE): a plotly widget with the static heatmap's
# cells, block lines and hover text, drawn by a real browser.

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE, threads = 1L)

static_of <- function(fit, ...) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
  plot(fit, ...)
}

test_that("the widget has the cells, order and block lines of the static heatmap", {
  skip_if_not_installed("plotly")
  widget <- plot(fit, interactive = TRUE)
  expect_s3_class(widget, "htmlwidget")
  built <- plotly::plotly_build(widget)$x
  trace <- built$data[[1L]]
  expect_identical(trace$type, "heatmap")
  # rows: units in the row tree's order, each unit's rows in data order;
  # columns in the column tree's order
  data_rows <- unlist(split(seq_len(nrow(ex$x)), fit$unit_of_row)[fit$rows$order],
                      use.names = FALSE)
  expect_identical(as.vector(trace$z), as.vector(fit$x[data_rows, fit$cols$order]))
  expect_identical(dim(trace$z), dim(ex$x))
  expect_identical(unlist(built$layout$yaxis$ticktext), fit$rows$labels[fit$rows$order])
  expect_identical(unlist(built$layout$xaxis$ticktext), fit$cols$labels[fit$cols$order])
  # cell edges: every unit one slot, its replicate rows sharing it
  expect_length(trace$y, nrow(ex$x) + 1L)
  reps <- unname(ex$replicates[fit$rows$order])
  expect_equal(diff(trace$y), rep(1 / reps, reps))
  # the block lines where the static heatmap has its block boundaries
  static <- static_of(fit)
  shapes <- built$layout$shapes
  horizontal <- vapply(shapes, function(s) s$y0 == s$y1, logical(1))
  expect_identical(sort(vapply(shapes[horizontal], function(s) s$y0, numeric(1))),
                   static$row_boundaries)
  expect_identical(sort(vapply(shapes[!horizontal], function(s) s$x0, numeric(1))),
                   static$col_boundaries)
  # the colour scale of the static heatmap
  expect_identical(c(trace$zmin, trace$zmax), static$zlim)
})

test_that("the hover text names unit, row, column, value, block and its effect probability", {
  skip_if_not_installed("plotly")
  for (step in c(fit$best_step, 3L)) {
    trace <- plotly::plotly_build(plot(fit, step = step, interactive = TRUE))$x$data[[1L]]
    cl <- zelmo_clusters(fit, step)
    blocks <- zelmo_blocks(fit, step)
    data_rows <- unlist(split(seq_len(nrow(ex$x)), fit$unit_of_row)[fit$rows$order],
                        use.names = FALSE)
    for (cell in list(c(1L, 1L), c(7L, 5L), c(32L, 8L))) {
      r <- data_rows[cell[1L]]
      j <- fit$cols$order[cell[2L]]
      rc <- cl$data_rows[r]
      cc <- cl$cols[[j]]
      prob <- blocks$prob_effect[blocks$row_cluster == rc & blocks$col_cluster == cc]
      expected <- sprintf("unit: %s<br>row: %s<br>column: %s<br>value: %s<br>block: row cluster %d x column cluster %d<br>probability of an effect: %.3f",
                          fit$units$label[fit$unit_of_row[r]], rownames(ex$x)[r],
                          colnames(ex$x)[j], format(signif(ex$x[r, j], 4)), rc, cc, prob)
      expect_identical(trace$text[cell[1L], cell[2L]], expected)
    }
  }
  # scaled: the z-score too; missing values said as such
  x <- ex$x
  x[2, 3] <- NA
  gappy <- zelmoclust(x, ex$replicates, progress = FALSE, threads = 1L)
  text <- plotly::plotly_build(plot(gappy, scale = "row", interactive = TRUE))$x$data[[1L]]$text
  expect_true(all(grepl("<br>z-score within unit: ", text, fixed = TRUE)))
  expect_identical(sum(grepl("value: missing", text, fixed = TRUE)), 1L)
})

test_that("the interactive heatmap draws in a headless browser", {
  skip_if_not_installed("plotly")
  skip_if_not_installed("htmlwidgets")
  browser <- Sys.which(c("chromium", "chromium-browser"))
  browser <- browser[nzchar(browser)]
  skip_if(length(browser) == 0L, "no chromium")
  dir <- tempfile("widget")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  page <- file.path(dir, "heatmap.html")
  htmlwidgets::saveWidget(plot(fit, interactive = TRUE), page, selfcontained = FALSE,
                          libdir = "lib")
  # Without the sanitizer runtime the sanitized suite preloads: the browser
  # is not built for it.
  run <- function(...) {
    suppressWarnings(system2("env", c("-u", "LD_PRELOAD", browser[[1L]],
                                              "--headless", "--no-sandbox", "--disable-gpu",
                                              paste0("--user-data-dir=", file.path(dir, "profile")),
                                              "--virtual-time-budget=10000", ...,
                                              paste0("file://", page)),
                             stdout = TRUE, stderr = FALSE, timeout = 30))
  }
  dom <- paste(run("--dump-dom"), collapse = "\n")
  # the plotly page: its svg, the heatmap trace as an image, and one line
  # per block boundary
  expect_match(dom, 'class="main-svg"', fixed = TRUE)
  expect_match(dom, '<g class="hm[^"]*"><image[^>]+data:image/png;base64,')
  static <- static_of(fit)
  lines <- gregexpr('<path data-index="[0-9]+"[^>]*stroke: rgb\\(0, 0, 0\\)', dom)[[1L]]
  expect_identical(sum(lines > 0), length(static$row_boundaries) + length(static$col_boundaries))
  # and the screenshot shows the heatmap's colours, not a blank page
  skip_if_not_installed("png")
  shot <- file.path(dir, "shot.png")
  run(paste0("--screenshot=", shot), "--window-size=800,600")
  expect_true(file.exists(shot))
  pixels <- png::readPNG(shot)
  colours <- unique(grDevices::rgb(pixels[, , 1], pixels[, , 2], pixels[, , 3]))
  expect_gt(length(colours), 50L)
  reds <- sum(pixels[, , 1] > 0.6 & pixels[, , 2] < 0.4 & pixels[, , 3] < 0.4)
  blues <- sum(pixels[, , 3] > 0.6 & pixels[, , 1] < 0.4)
  expect_gt(reds, 0.02 * length(pixels[, , 1]))
  expect_gt(blues, 0.02 * length(pixels[, , 1]))
})
