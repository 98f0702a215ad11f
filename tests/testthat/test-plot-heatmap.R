# The heatmap's annotation tracks, scaling, labels and key; the path plot's
# markers and legend; the block map's legends.

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE, threads = 1L)
ann_row <- data.frame(planted = factor(ex$unit_block), score = seq_len(15L) / 4,
                      row.names = names(ex$replicates))
ann_col <- data.frame(group = c("a", "b")[ex$col_block], row.names = colnames(ex$x))

# Draws into a PNG file; returns what was drawn and the picture (an array of
# RGB values, or the file's bytes where png is not installed).
picture <- function(draw, width = 700, height = 520) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = width, height = height)
  drawn <- tryCatch(eval(draw, parent.frame()), finally = grDevices::dev.off())
  pixels <- if (requireNamespace("png", quietly = TRUE)) {
    png::readPNG(file)[, , 1:3]
  } else {
    readBin(file, "raw", file.size(file))
  }
  list(drawn = drawn, pixels = pixels)
}
# The colours found in a picture, as "#RRGGBB".
colours_in <- function(pixels) {
  unique(grDevices::rgb(pixels[, , 1], pixels[, , 2], pixels[, , 3]))
}

test_that("each new heatmap argument changes the picture", {
  plain <- picture(quote(plot(fit)))$pixels
  changed <- list(
    quote(plot(fit, annotation_row = ann_row)),
    quote(plot(fit, annotation_col = ann_col)),
    quote(plot(fit, annotation_row = ann_row[, "planted", drop = FALSE],
               annotation_colors = list(planted = c("1" = "black", "2" = "grey50", "3" = "gold")))),
    quote(plot(fit, scale = "row")),
    quote(plot(fit, scale = "column"))
  )
  pictures <- lapply(changed, function(draw) picture(draw)$pixels)
  for (i in seq_along(changed)) {
    expect_false(identical(pictures[[i]], plain), label = deparse(changed[[i]]))
  }
  # given colours differ from chosen ones
  expect_false(identical(pictures[[3L]], picture(quote(plot(
    fit, annotation_row = ann_row[, "planted", drop = FALSE])))$pixels))
  expect_false(identical(pictures[[4L]], pictures[[5L]]))
})

test_that("annotation tracks draw the colours of their levels, chosen apart or given", {
  skip_if_not_installed("png")
  shot <- picture(quote(plot(fit, annotation_row = ann_row, annotation_col = ann_col)))
  colours <- shot$drawn$annotation_colors
  expect_named(colours, c("planted", "score", "group"))
  expect_named(colours$planted, c("1", "2", "3"))
  expect_named(colours$group, c("a", "b"))
  # every level of every track has a colour of its own, and it is drawn
  levels <- c(colours$planted, colours$group)
  expect_false(anyDuplicated(levels) > 0)
  seen <- colours_in(shot$pixels)
  expect_true(all(toupper(levels) %in% seen))
  expect_false(any(toupper(levels) %in% colours_in(picture(quote(plot(fit)))$pixels)))
  # the continuous track runs from its low to its high colour
  expect_true(all(toupper(colours$score[c(1L, length(colours$score))]) %in% seen))
  # given colours are used as given
  given <- c("1" = "#112233", "2" = "#445566", "3" = "#778899")
  shot <- picture(quote(plot(fit, annotation_row = ann_row, annotation_colors = list(planted = given))))
  expect_identical(shot$drawn$annotation_colors$planted, given)
  expect_true(all(unname(given) %in% colours_in(shot$pixels)))
})

test_that("annotations match units, data rows or columns by name", {
  tracks <- function(...) zelmo:::check_annotation(...)
  keys <- list(units = fit$units$label[zelmo:::unit_of_data_row(fit)], rows = rownames(fit$x))
  by_unit <- tracks(ann_row, "annotation_row", keys, "units")
  expect_identical(by_unit$planted, unname(factor(ex$unit_block)[zelmo:::unit_of_data_row(fit)]))
  # by data row: each replicate row its own value; rows not named are NA
  per_row <- data.frame(rep = sequence(ex$replicates), row.names = rownames(ex$x))[-1, , drop = FALSE]
  by_row <- tracks(per_row, "annotation_row", keys, "rows")
  expect_identical(by_row$rep, c(NA, sequence(ex$replicates)[-1]))
  # a unit missing from the data frame is blank; extra names are ignored
  some <- rbind(ann_row[-2, ], data.frame(planted = factor(1), score = 0, row.names = "other"))
  expect_true(all(is.na(tracks(some, "annotation_row", keys, "units")$planted[
    zelmo:::unit_of_data_row(fit) == 2L])))
  expect_no_error(picture(quote(plot(fit, annotation_row = some, annotation_col = ann_col[-1, , drop = FALSE]))))
  # numbers that are not finite count as missing
  odd <- data.frame(v = c(Inf, NaN, 1:13), row.names = names(ex$replicates))
  expect_identical(sum(is.na(tracks(odd, "annotation_row", keys, "units")$v)),
                   sum(ex$replicates[1:2]))
})

test_that("scale = \"row\" and \"column\" draw z-scores within units and columns", {
  x <- matrix(c(1, 3, 5, 10, 2, 2, 7, 7, 4, 0, NA, 8), 4L, 3L)
  unit <- c(1L, 1L, 2L, 2L)
  z <- zelmo:::scale_values(x, unit, "row")
  for (u in 1:2) {
    v <- z[unit == u, ]
    expect_equal(mean(v, na.rm = TRUE), 0)
    expect_equal(stats::sd(as.vector(v), na.rm = TRUE), 1)
  }
  # replicate rows keep their difference, scaled by the unit's spread
  s1 <- stats::sd(as.vector(x[1:2, ]))
  expect_equal(z[1, ] - z[2, ], (x[1, ] - x[2, ]) / s1)
  zc <- zelmo:::scale_values(x, unit, "column")
  expect_equal(unname(colMeans(zc, na.rm = TRUE)), c(0, 0, 0))
  expect_equal(unname(apply(zc, 2, stats::sd, na.rm = TRUE)), c(1, 1, 1))
  expect_identical(is.na(zc), is.na(x))
  expect_identical(zelmo:::scale_values(x, unit, "none"), x)
  # no spread: only centred
  flat <- matrix(c(2, 5, 2, 5), 2L)
  expect_identical(zelmo:::scale_values(flat, c(1L, 2L), "row"), matrix(0, 2L, 2L))
  # the colours are then centred at 0 and the key says what they show
  drawn <- picture(quote(plot(fit, scale = "row")))$drawn
  expect_identical(drawn$center, 0)
  expect_identical(drawn$scale, "row")
  expect_equal(mean(drawn$zlim), 0)
  expect_identical(picture(quote(plot(fit, scale = "row", center = 1)))$drawn$center, 1)
  expect_identical(zelmo:::key_title("column"), "z-score within column")
})

test_that("long labels are written smaller, then shortened with an ellipsis", {
  x <- ex$x
  colnames(x) <- paste("a condition with a rather long name, number", 1:8)
  long <- zelmoclust(x, units = paste("a unit with a long label,", ex$units), progress = FALSE,
                     threads = 1L)
  short <- picture(quote(plot(fit)), 900, 700)$drawn
  expect_identical(short$shortened, c(units = 0L, columns = 0L))
  roomy <- picture(quote(plot(long)), 1400, 1000)$drawn
  expect_identical(roomy$shortened, c(units = 0L, columns = 0L))
  # the column labels are too long for a fifth of the height: smaller, in
  # full; the unit labels still fit
  tight <- picture(quote(plot(long)), 900, 700)$drawn
  expect_lt(tight$label_cex[["columns"]], short$label_cex[["columns"]])
  expect_identical(tight$label_cex[["units"]], short$label_cex[["units"]])
  expect_identical(tight$shortened, c(units = 0L, columns = 0L))
  # smaller still: the unit labels shrink too, and the column labels, at the
  # smallest size, are shortened
  small <- picture(quote(plot(long)), 500, 400)$drawn
  expect_lt(small$label_cex[["units"]], tight$label_cex[["units"]])
  expect_identical(small$label_cex[["columns"]], 0.45)
  expect_identical(small$shortened, c(units = 0L, columns = 8L))
  # shortening: what is cut ends in "...", fits the room, and keeps the
  # longest start that fits
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  labels <- c("short", "a label much too long to fit into one inch at this size")
  cut <- zelmo:::shorten_labels(labels, 0.8, 1)
  expect_identical(cut[1L], "short")
  expect_match(cut[2L], "^a label .*\\.\\.\\.$")
  width <- function(s) graphics::strwidth(s, units = "inches", cex = 0.8)
  expect_lte(width(cut[2L]), 1)
  longer <- paste0(substr(labels[2L], 1L, nchar(cut[2L]) - 2L), "...")
  expect_gt(width(longer), 1)
})

test_that("the colour key marks round numbers", {
  expect_identical(zelmo:::even_ticks(c(-3.46, 4.36)), c(-2, 0, 2, 4))
  expect_equal(zelmo:::even_ticks(c(0.2, 0.9)), c(0.2, 0.4, 0.6, 0.8))
  expect_equal(zelmo:::even_ticks(c(0.121, 0.1295)), c(0.122, 0.124, 0.126, 0.128))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  graphics::plot.new()
  ticks <- c(-200000, -100000, 0, 100000, 200000)
  expect_identical(zelmo:::spaced_ticks(ticks, 10, 0.7), ticks)
  expect_identical(zelmo:::spaced_ticks(ticks, 1e-6, 0.7), c(-200000, 200000))
})

test_that("the path plot marks merges only where they can be seen, and its legend says so", {
  set.seed(5)
  x <- matrix(rnorm(200 * 6), 200)
  x[1:100, 1:3] <- x[1:100, 1:3] + 2
  long <- zelmoclust(x, progress = FALSE, threads = 1L)
  whole <- picture(quote(plot(long, type = "path", zoom = FALSE)))$drawn
  expect_false(whole$markers)
  expect_true(all(c("row merge (ticks on the axis)", "column merge (ticks on the axis)") %in%
                    whole$legend))
  few <- picture(quote(plot(fit, type = "path", zoom = FALSE)))$drawn
  expect_true(few$markers)
  expect_true(all(c("row merge", "column merge") %in% few$legend))
  # zoomed on the best state: only the kinds of merge in view are named
  zoomed <- picture(quote(plot(fit, type = "path")))$drawn
  p <- fit$path
  seen <- p$step >= zoomed$xlim[1L] & p$step <= zoomed$xlim[2L] &
    p$logml >= zoomed$ylim[1L] & p$logml <= zoomed$ylim[2L]
  expect_identical("row merge" %in% zoomed$legend, any(seen & p$axis == "row"))
  expect_identical("column merge" %in% zoomed$legend, any(seen & p$axis == "col"))
  expect_false("column merge" %in% zoomed$legend)
  expect_length(zoomed$legend, 4L + sum(c("row", "col") %in% p$axis[seen]))
})

test_that("the block map draws its legends beside the map", {
  skip_if_not_installed("png")
  shot <- picture(quote(plot(fit, type = "blocks")))$pixels
  # the right-hand 4 cm: the level's colour bar and the opacity swatches
  right <- shot[, seq(ncol(shot) - 100L, ncol(shot)), , drop = FALSE]
  ends <- toupper(zelmo:::diverging_palette(65L)[c(1L, 65L)])
  expect_true(all(ends %in% colours_in(right)))
})
