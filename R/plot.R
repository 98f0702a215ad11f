#' Plot a biclustering
#'
#' \code{type = "heatmap"} draws the data as a heatmap, rows and columns
#' reordered by the two trees, with the trees on the left and on top and the
#' block boundaries of the chosen state as lines. Each row unit takes the same
#' height, shared by its replicate rows; after \code{zelmoclust(start = )}
#' each starting cluster (a leaf of the trees) takes it, shared by its rows,
#' and each starting column cluster one column's width. \code{type = "path"}
#' draws the log
#' marginal likelihood and the log posterior (log marginal likelihood plus
#' partition term) along the merge path, row and column merges marked apart,
#' with the best state marked and the criterion that chose it named; the
#' states within \code{log(20)} of the best are shaded. \code{type =
#' "blocks"} draws the block map of a state (see \code{\link{zelmo_blocks}}):
#' each block a rectangle as wide as its columns and as high as its units, in
#' the order of the trees, coloured by the posterior mean of its level (on
#' the diverging scale centred at \code{center}), more transparent the less
#' likely the block carries its own effect, and labelled with that
#' probability where the labels fit.
#'
#' @section Colours:
#' The colour scale is diverging and centred at \code{center}, by default the
#' prior mean of the fit's hyperparameters: the level that the model expects
#' of a block without an effect of its own, so blocks with no effect of their
#' own look pale. Its limits are symmetric, \code{center} plus or minus the
#' largest distance of a value from it; the colour key in the top left corner
#' shows the limits and the centre. Give \code{center = 0} for data centred at
#' zero by design (log ratios, for example).
#'
#' Missing values (\code{NA} in the data) are drawn in a neutral grey outside
#' the colour scale, and the key gives their count.
#'
#' @section Large data:
#' Matrices with more than 10,000 values are drawn as one raster image where
#' the device supports it (fast for thousands of rows; at most 5000 raster rows,
#' beyond that each raster row shows the replicate row at its centre). Block
#' lines are drawn only next to a block at least 5 pixels wide, so that many
#' small clusters do not turn the heatmap into stripes, and subtrees narrower
#' than 3 pixels are drawn as grey wedges rather than as one stem per leaf
#' (a merge that adds such a narrow piece to a wider subtree continues the
#' wider subtree's line).
#' Unit and column labels are written only where they fit at a legible size
#' (about half a line of text per label); when they are left out,
#' a message says so.
#'
#' @param x a \code{"zelmoclust"} fit.
#' @param type \code{"heatmap"}, \code{"path"} or \code{"blocks"}.
#' @param step the state whose blocks are drawn (heatmap, blocks) or marked
#'   (path); by default the best one (see \code{\link{zelmo_clusters}}).
#' @param col colours of the heatmap, low to high; by default a blue-white-red
#'   scale with white at \code{center}.
#' @param main title.
#' @param labels whether to write the unit and column labels beside the
#'   heatmap, where they fit.
#' @param block_lines whether to draw the block boundaries of the state.
#' @param heights the height of the merges in the trees: \code{"logml"}, the
#'   distance travelled by the log marginal likelihood (the trees' own
#'   \code{height}), or \code{"step"}, the step of the path at which the merge
#'   was made (1, 2, ...), which spreads the merges evenly. A dashed line marks
#'   the drawn state in both trees.
#' @param center the value at the middle of the colour scale; \code{NULL} for
#'   the prior mean.
#' @param zoom for the path plot: if \code{TRUE}, the axes show the steps
#'   around the best state (a tenth of the path, at least 5 steps, either
#'   side) and the range of the log marginal likelihood on the way up to it,
#'   so the collapse at the end of the path does not flatten the region of
#'   interest; \code{FALSE} shows the whole path.
#' @param ... further graphical parameters for the path plot.
#' @return Invisibly, a list saying what was drawn. For the heatmap:
#'   \code{zlim} and \code{center} of the colour scale, \code{raster}
#'   (whether the cells were drawn as a raster image), \code{missing} (the
#'   number of missing cells, drawn grey), \code{row_boundaries}
#'   and \code{col_boundaries} (the positions of all block boundaries, between
#'   units or columns in the drawn order, numbered from 1), \code{row_lines}
#'   and \code{col_lines} (those drawn as lines), \code{labels} (whether unit
#'   and column labels were written) and \code{heights}. For the path plot:
#'   \code{xlim}, \code{ylim} and \code{zoom}. For the block map: the data
#'   frame of \code{\link{zelmo_blocks}}.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' plot(fit)
#' plot(fit, heights = "step", center = 0)
#' plot(fit, type = "path")
#' plot(fit, type = "path", zoom = FALSE)
#' plot(fit, type = "blocks")
#' @export
plot.zelmoclust <- function(x, type = c("heatmap", "path", "blocks"), step = NULL, col = NULL,
                            main = NULL, labels = TRUE, block_lines = TRUE,
                            heights = c("logml", "step"), center = NULL, zoom = TRUE, ...) {
  type <- match.arg(type)
  heights <- match.arg(heights)
  block_lines <- check_flag(block_lines, "block_lines")
  zoom <- check_flag(zoom, "zoom")
  labels <- check_flag(labels, "labels")
  check_colours(col)
  if (!is.null(center) &&
      (!is.numeric(center) || length(center) != 1L || !is.finite(center))) {
    fail("center", "must be NULL or one finite number")
  }
  cl <- single_state(x, step)
  drawn <- if (type == "path") {
    plot_path(x, cl, main, zoom, ...)
  } else if (type == "blocks") {
    if (is.null(center)) center <- unname(x$hyper[["prior_mean"]])
    plot_blocks(x, cl, col, main, labels, center)
  } else {
    if (is.null(center)) center <- unname(x$hyper[["prior_mean"]])
    plot_heatmap(x, cl, col, main, labels, block_lines, heights, center)
  }
  invisible(drawn)
}

# NULL, or at least two colours that grDevices knows (names, "#RRGGBB" or
# palette numbers).
check_colours <- function(col, arg = "col") {
  if (is.null(col)) return(invisible(NULL))
  if (!(is.character(col) || is.numeric(col)) || !is.null(dim(col)) || length(col) < 2L) {
    fail(arg, "must be NULL or a vector of at least two colours, low to high")
  }
  if (anyNA(col)) fail(arg, "colour %d is missing", which(is.na(col))[1L])
  known <- vapply(col, function(one) {
    !inherits(tryCatch(grDevices::col2rgb(one), error = identity), "error")
  }, logical(1))
  if (!all(known)) fail(arg, "%s is not a colour", format(col[!known][1L]))
  invisible(NULL)
}

plot_path <- function(fit, cl, main, zoom, ...) {
  all_states <- path_states(fit)
  states <- all_states$logml
  posterior <- all_states$log_post
  steps <- all_states$step
  limits <- path_limits(states, fit$best_step, cl$step, zoom)
  limits$ylim <- range(limits$ylim, path_limits(posterior, fit$best_step, cl$step, zoom)$ylim)
  dots <- list(...)
  if (!is.null(dots$xlim)) limits$xlim <- dots$xlim
  if (!is.null(dots$ylim)) limits$ylim <- dots$ylim
  dots$xlim <- dots$ylim <- NULL
  if (is.null(main)) main <- "Log marginal likelihood and log posterior along the merge path"
  # the legend and the zoom note go below the axis title
  op <- graphics::par(mar = c(9.5, 4.1, 2.6, 1.1))
  on.exit(graphics::par(op))
  do.call(graphics::plot, c(list(steps, states, type = "l", col = "grey50", xlab = "merge step",
                                 ylab = "log ML, log posterior",
                                 xlim = limits$xlim, ylim = limits$ylim), dots))
  fit_title(main)
  # the states within log(20) of the best, shaded
  near <- range(fit$near_steps)
  usr <- graphics::par("usr")
  graphics::rect(near[1L] - 0.5, usr[3L], near[2L] + 0.5, usr[4L], col = "#0000001A", border = NA)
  graphics::lines(steps, posterior, col = "#1B7837", lwd = 2)
  is_row <- fit$path$axis == "row"
  graphics::points(fit$path$step[is_row], fit$path$logml[is_row], pch = 16, col = "#2166AC")
  graphics::points(fit$path$step[!is_row], fit$path$logml[!is_row], pch = 17, col = "#B2182B")
  graphics::points(0, fit$start_logml, pch = 1)
  graphics::abline(v = cl$step, lty = 2)
  chosen <- if (identical(fit$select, "logml")) cl$logml else cl$log_post
  graphics::points(cl$step, chosen, pch = 1, cex = 2, lwd = 2)
  label <- if (cl$step == fit$best_step) "best" else "chosen"
  # legend below the plot region, in three columns where they fit, else two
  below_axis <- function(lines) {
    bottom <- graphics::grconvertY(usr[3L], "user", "inches")
    graphics::grconvertY(bottom - lines * graphics::par("csi"), "inches", "user")
  }
  key <- list(x = mean(usr[1:2]), y = below_axis(3.8), xjust = 0.5, yjust = 1, xpd = NA,
              bty = "n", cex = 0.75,
              legend = c("log marginal likelihood", "log posterior", "row merge",
                         "column merge",
                         sprintf("%s by %s: step %d", label, criterion_name(fit$select),
                                 cl$step),
                         "within log(20) of the best"),
              lty = c(1, 1, NA, NA, NA, NA), lwd = c(1, 2, NA, NA, NA, NA),
              pch = c(NA, NA, 16, 17, 1, 15),
              col = c("grey50", "#1B7837", "#2166AC", "#B2182B", "black", "#00000033"))
  device_width <- diff(graphics::grconvertX(c(0, 1), "ndc", "user"))
  width <- do.call(graphics::legend, c(key, ncol = 3, plot = FALSE))$rect$w
  columns <- 3
  if (width > 0.9 * device_width) {
    columns <- 2
    width <- do.call(graphics::legend, c(key, ncol = 2, plot = FALSE))$rect$w
    key$cex <- max(0.5, key$cex * min(1, 0.85 * device_width / width))
  }
  shown <- do.call(graphics::legend, c(key, ncol = columns))
  if (limits$zoom) {
    note <- sprintf("steps %d to %d around the best state; zoom = FALSE shows the whole path",
                    limits$xlim[1L], limits$xlim[2L])
    cex <- min(0.7, 0.7 * 0.85 * device_width / graphics::strwidth(note, cex = 0.7))
    graphics::text(mean(usr[1:2]), shown$rect$top - shown$rect$h, note, xpd = NA,
                   adj = c(0.5, 1.3), cex = cex)
  }
  limits
}

# The title, smaller where it would be wider than the figure.
fit_title <- function(main) {
  if (is.null(main) || !nzchar(main)) return(invisible())
  width <- graphics::strwidth(main, units = "figure", cex = 1.2, font = 2)
  graphics::title(main, cex.main = min(1.2, 1.2 * 0.85 / width))
}

# Axis limits of the path plot. Zoomed: the steps within a window around the
# best state, and the range of the states from the window's start up to the
# best one (the states after it fall steeply at the end of the path and may
# leave the plot). The chosen state is always inside.
path_limits <- function(states, best, chosen, zoom) {
  nsteps <- length(states) - 1L
  full <- list(xlim = c(0, max(nsteps, 1L)), ylim = range(states), zoom = FALSE)
  if (!zoom) return(full)
  half <- max(5L, ceiling(0.1 * nsteps))
  from <- max(0L, min(best - half, chosen))
  to <- min(nsteps, max(best + half, chosen))
  if (from == 0L && to == nsteps) return(full)
  steps <- 0:nsteps
  rising <- states[steps >= from & steps <= best]
  ylim <- range(rising, states[chosen + 1L])
  if (ylim[1L] == ylim[2L]) ylim <- range(states[steps >= from & steps <= to])
  if (ylim[1L] == ylim[2L]) ylim <- ylim + c(-1, 1)
  ylim <- ylim + c(-0.08, 0.04) * diff(ylim)
  list(xlim = c(from, to), ylim = ylim, zoom = TRUE)
}

# Largest number of values drawn as rectangles, and of raster rows.
rect_max_values <- 10000
raster_max_rows <- 5000
# Block lines need a block of at least this many pixels beside them; subtrees
# narrower than tree_min_px pixels are drawn as one wedge.
block_min_px <- 5
tree_min_px <- 3
# Labels are written at this size at most, and left out below the smallest.
label_cex <- c(min = 0.45, max = 0.8)

plot_heatmap <- function(fit, cl, col, main, labels, block_lines, heights, center) {
  if (is.null(col)) col <- diverging_palette(65L)
  # Positions are the trees' leaves: units and columns, or the starting
  # clusters of zelmoclust(start = ); a leaf's data rows (columns) share its
  # slot.
  rows <- leaf_view(fit$rows, fit$start$rows, fit$units$label,
                    split(seq_len(nrow(fit$x)), factor(unit_of_data_row(fit),
                                                       seq_len(nrow(fit$units)))))
  cols <- leaf_view(fit$cols, fit$start$cols, colnames(fit$x), as.list(seq_len(ncol(fit$x))))
  nunits <- length(rows$order)
  ncol <- length(cols$order)
  unit_order <- rows$order
  col_order <- cols$order
  reps <- lengths(rows$members)
  z <- fit$x[unlist(rows$members[unit_order], use.names = FALSE),
             unlist(cols$members[col_order], use.names = FALSE), drop = FALSE]
  spread <- suppressWarnings(max(abs(z - center), na.rm = TRUE))
  if (!is.finite(spread) || spread == 0) spread <- 1
  zlim <- center + c(-1, 1) * spread
  cell_col <- cell_colours(z, col, zlim)
  nmissing <- sum(is.na(z))

  row_runs <- rle(leaf_clusters(cl$rows, fit$start$rows)[unit_order])$lengths
  col_runs <- rle(leaf_clusters(cl$cols, fit$start$cols)[col_order])$lengths
  tree_heights <- merge_heights(fit, heights)
  cut <- cut_height(fit, tree_heights, cl$step)

  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  # panel 1 the heatmap, 2 the column tree, 3 the row tree
  graphics::layout(matrix(c(0, 2, 3, 1), 2L, 2L, byrow = TRUE), widths = c(1, 4),
                   heights = c(1, 4))
  on.exit(graphics::layout(1L), add = TRUE, after = FALSE)
  # Labels are decided on the panel's size with their margins (4/5 of the
  # device less 6 lines), before the layout exists.
  per_inch <- grDevices::dev.size("px") / grDevices::dev.size("in")
  line_px <- graphics::par("csi") * per_inch[2L]
  panel <- 0.8 * grDevices::dev.size("px") - 6 * line_px
  unit_cex <- fitting_cex(panel[2L] / nunits)
  col_cex <- fitting_cex(panel[1L] / ncol)
  show_units <- labels && unit_cex >= label_cex[["min"]]
  show_cols <- labels && col_cex >= label_cex[["min"]]
  right <- if (show_units) 6 else 1
  bottom <- if (show_cols) 6 else 1
  top <- if (is.null(main)) 1 else 3

  graphics::par(mar = c(bottom, 0, 0, right), xaxs = "i", yaxs = "i")
  graphics::plot.new()
  graphics::plot.window(xlim = c(0.5, ncol + 0.5), ylim = c(0.5, nunits + 0.5))
  px <- panel_pixels()
  raster <- draw_cells(cell_col, reps[unit_order], ncol, lengths(cols$members)[col_order])
  graphics::box()
  row_bounds <- unname(cumsum(row_runs)[-length(row_runs)] + 0.5)
  col_bounds <- unname(cumsum(col_runs)[-length(col_runs)] + 0.5)
  row_lines <- col_lines <- numeric(0)
  if (block_lines) {
    row_lines <- row_bounds[wide_neighbours(row_runs, px[2L] / nunits)]
    col_lines <- col_bounds[wide_neighbours(col_runs, px[1L] / ncol)]
    graphics::abline(h = row_lines, v = col_lines, lwd = 2, col = "white")
    graphics::abline(h = row_lines, v = col_lines, lwd = 0.8, col = "black")
  }
  if (show_units) {
    graphics::mtext(rows$labels[unit_order], side = 4, at = seq_len(nunits), las = 2,
                    line = 0.3, cex = unit_cex)
  }
  if (show_cols) {
    graphics::mtext(cols$labels[col_order], side = 1, at = seq_len(ncol), las = 2,
                    line = 0.3, cex = col_cex)
  }
  dropped <- c(if (labels && !show_units) sprintf("%d unit labels", nunits),
               if (labels && !show_cols) sprintf("%d column labels", ncol))
  if (length(dropped)) {
    message(sprintf("plot: %s left out (too many to read at this size); labels = FALSE skips this message",
                    paste(dropped, collapse = " and ")))
  }

  graphics::par(mar = c(0, 0, top, right))
  graphics::plot.new()
  if (!is.null(fit$cols)) {
    draw_tree(fit$cols, tree_heights$cols, cut, px[1L] / ncol, horizontal = FALSE)
  }
  if (!is.null(main)) graphics::title(main)

  graphics::par(mar = c(bottom, 1, 0, 0))
  graphics::plot.new()
  if (!is.null(fit$rows)) {
    draw_tree(fit$rows, tree_heights$rows, cut, px[2L] / nunits, horizontal = TRUE)
  }

  draw_key(col, zlim, center, nmissing)
  list(zlim = zlim, center = center, raster = raster, missing = nmissing,
       row_boundaries = row_bounds,
       row_lines = row_lines, col_boundaries = col_bounds, col_lines = col_lines,
       labels = c(units = show_units, columns = show_cols), heights = heights)
}

# The leaves of one dimension: their order, labels and members (data rows
# or columns of each leaf). members_of_unit: the members of each unit or
# column; start: the starting cluster of each (a factor) or NULL.
leaf_view <- function(tree, start, labels, members_of_unit) {
  if (!is.null(start)) {
    members_of_unit <- lapply(split(seq_along(start), as.integer(start)),
                              function(u) unlist(members_of_unit[u], use.names = FALSE))
    labels <- levels(start)
  }
  list(order = if (is.null(tree)) seq_along(labels) else tree$order, labels = labels,
       members = unname(members_of_unit))
}

# Cluster of every leaf, from the cluster of every unit (column): all the
# members of a starting cluster share it.
leaf_clusters <- function(clusters, start) {
  if (is.null(start)) return(clusters)
  clusters[match(seq_len(nlevels(start)), as.integer(start))]
}

diverging_palette <- function(n) {
  grDevices::colorRampPalette(c("#053061", "#2166AC", "#4393C3", "#92C5DE", "#D1E5F0",
                                "#F7F7F7", "#FDDBC7", "#F4A582", "#D6604D", "#B2182B",
                                "#67001F"))(n)
}

# Colour of every cell of z on the scale col over zlim; a missing value
# (NA) takes missing_colour, a neutral grey outside the scale.
missing_colour <- "#8C8C8C"
cell_colours <- function(z, col, zlim) {
  out <- matrix(col[colour_index(z, zlim, length(col))], nrow(z), ncol(z))
  out[is.na(z)] <- missing_colour
  out
}

# Index of the colour of each value on a scale of n colours over zlim; NA
# stays NA.
colour_index <- function(z, zlim, n) {
  i <- floor((z - zlim[1L]) / (zlim[2L] - zlim[1L]) * n) + 1
  as.integer(pmin(pmax(i, 1), n))
}

# Text size at which one label fills most of a slot of the given pixels,
# at most label_cex["max"].
fitting_cex <- function(slot_px) {
  per_inch <- (grDevices::dev.size("px") / grDevices::dev.size("in"))[2L]
  char_px <- graphics::par("cin")[2L] * per_inch
  min(label_cex[["max"]], 0.9 * slot_px / char_px)
}

# Width and height of the current plot region in device pixels.
panel_pixels <- function() {
  per_inch <- grDevices::dev.size("px") / grDevices::dev.size("in")
  graphics::par("pin") * per_inch
}

# Draws the cells, row unit i over [i - 0.5, i + 0.5] shared by its replicate
# rows (and column leaf j over [j - 0.5, j + 0.5] shared by its columns), as
# rectangles or, for many values, as one raster. Returns whether a raster was
# used.
draw_cells <- function(cell_col, reps, ncol, col_reps = rep(1L, ncol)) {
  nunits <- length(reps)
  can_raster <- !identical(grDevices::dev.capabilities("rasterImage")$rasterImage, "no")
  if (length(cell_col) <= rect_max_values || !can_raster) {
    unit_of_row <- rep.int(seq_len(nunits), reps)
    k <- sequence(reps)
    r <- reps[unit_of_row]
    bottom <- unit_of_row - 0.5 + (k - 1) / r
    leaf_of_col <- rep.int(seq_len(ncol), col_reps)
    w <- col_reps[leaf_of_col]
    left <- leaf_of_col - 0.5 + (sequence(col_reps) - 1) / w
    x0 <- rep(left, each = length(bottom))
    graphics::rect(x0, bottom, x0 + rep(1 / w, each = length(bottom)), bottom + 1 / r,
                   col = cell_col, border = NA)
    return(FALSE)
  }
  # Every unit takes per_unit raster rows; with as many as the least common
  # multiple of the counts every replicate row gets an equal share. Column
  # leaves alike.
  shares <- function(reps) {
    n <- length(reps)
    per <- Reduce(lcm, unique(reps))
    if (n * per > raster_max_rows) per <- max(1L, min(max(reps), raster_max_rows %/% n))
    leaf <- rep(seq_len(n), each = per)
    sub <- rep(seq_len(per), times = n)
    cumsum(c(0L, reps))[leaf] + floor((sub - 0.5) * reps[leaf] / per) + 1
  }
  row <- shares(reps)
  column <- if (all(col_reps == 1L)) seq_len(ncol) else shares(col_reps)
  image <- cell_col[rev(row), column, drop = FALSE]
  graphics::rasterImage(grDevices::as.raster(image), 0.5, 0.5, ncol + 0.5, nunits + 0.5,
                        interpolate = FALSE)
  TRUE
}

gcd <- function(a, b) if (b == 0) a else gcd(b, a %% b)
lcm <- function(a, b) {
  v <- as.double(a) / gcd(a, b) * b
  if (v > raster_max_rows) raster_max_rows + 1 else v
}

# For the boundaries between consecutive runs of the given lengths: whether
# one of the two blocks beside it is wide enough on screen.
wide_neighbours <- function(runs, px_per_member) {
  wide <- runs * px_per_member >= block_min_px
  if (length(runs) < 2L) return(logical(0))
  wide[-length(wide)] | wide[-1L]
}

# Heights of the merges of both trees, the trees' own or the path step.
merge_heights <- function(fit, heights) {
  is_row <- fit$path$axis == "row"
  if (heights == "step") {
    list(rows = fit$path$step[is_row], cols = fit$path$step[!is_row])
  } else {
    list(rows = fit$rows$height, cols = fit$cols$height)
  }
}

# A height between the last merge made by the step and the next one.
cut_height <- function(fit, tree_heights, step) {
  h <- numeric(nrow(fit$path))
  is_row <- fit$path$axis == "row"
  h[is_row] <- tree_heights$rows
  h[!is_row] <- tree_heights$cols
  if (length(h) == 0L || step == length(h)) return(Inf)
  below <- if (step == 0L) 0 else h[step]
  (below + h[step + 1L]) / 2
}

# Draws an hclust tree into the current (fresh) plot with leaves at positions
# 1..n in the tree's order, at height 0 next to the heatmap. Only merges of
# two subtrees that are both at least tree_min_px pixels wide are drawn as
# merges; a merge that adds a narrower piece to a subtree continues that
# subtree's line, and a subtree without any drawn merge is a grey wedge over
# its leaves. Merges below the cut are grey, and a dashed line marks the cut
# unless it lies above the root.
draw_tree <- function(tree, height, cut, px_per_leaf, horizontal) {
  layout <- tree_layout(tree$merge, height, tree$order, px_per_leaf)
  n <- nrow(tree$merge) + 1L
  top <- max(height)
  if (!(top > 0)) top <- 1
  lim_pos <- c(0.5, n + 0.5)
  lim_h <- c(0, top * 1.02)
  if (horizontal) {
    graphics::plot.window(xlim = rev(lim_h), ylim = lim_pos, xaxs = "i", yaxs = "i")
  } else {
    graphics::plot.window(xlim = lim_pos, ylim = lim_h, xaxs = "i", yaxs = "i")
  }
  # (position, height) pairs go to (x, y), or to (y, x) for the row tree
  seg <- function(p0, h0, p1, h1, ...) {
    if (horizontal) graphics::segments(h0, p0, h1, p1, ...) else graphics::segments(p0, h0, p1, h1, ...)
  }
  w <- layout$wedges
  if (nrow(w) > 0L) {
    pp <- as.vector(rbind(w$lo - 0.45, w$pos, w$hi + 0.45, NA))
    hh <- as.vector(rbind(0, w$height, 0, NA))
    if (horizontal) {
      graphics::polygon(hh, pp, col = "grey80", border = NA)
    } else {
      graphics::polygon(pp, hh, col = "grey80", border = NA)
    }
  }
  s <- layout$segments
  colour <- ifelse(s$h1 < cut, "grey55", "black")
  seg(s$p0, s$h0, s$p1, s$h1, col = colour, lwd = if (nrow(s) > 600L) 0.5 else 1)
  if (is.finite(cut) && cut < max(height)) {
    seg(lim_pos[1L], cut, lim_pos[2L], cut, lty = 2, col = "grey40")
  }
}

# What draw_tree() draws, in (position, height) coordinates: a data frame of
# line segments (p0, h0) to (p1, h1), and a data frame of wedges (leaf span
# lo..hi, apex at pos, height).
tree_layout <- function(merge, height, order, px_per_leaf) {
  nmerge <- nrow(merge)
  leaf_pos <- integer(nmerge + 1L)
  leaf_pos[order] <- seq_len(nmerge + 1L)
  # per merge: leaf span, whether wide, position drawn, topmost drawn merge
  # below it (0: none)
  lo <- hi <- pos <- numeric(nmerge)
  wide <- logical(nmerge)
  shown <- integer(nmerge)
  leaf_wide <- px_per_leaf >= tree_min_px
  child <- function(label) {
    if (label < 0L) {
      p <- leaf_pos[-label]
      list(lo = p, hi = p, pos = p, wide = leaf_wide, shown = 0L, height = 0, leaf = TRUE)
    } else {
      list(lo = lo[label], hi = hi[label], pos = pos[label], wide = wide[label],
           shown = shown[label], height = height[label], leaf = FALSE)
    }
  }
  drawn <- logical(nmerge)
  for (t in seq_len(nmerge)) {
    a <- child(merge[t, 1L])
    b <- child(merge[t, 2L])
    lo[t] <- min(a$lo, b$lo)
    hi[t] <- max(a$hi, b$hi)
    wide[t] <- (hi[t] - lo[t] + 1) * px_per_leaf >= tree_min_px
    if ((a$wide && b$wide) || t == nmerge) {
      drawn[t] <- TRUE
      shown[t] <- t
      pos[t] <- (a$pos + b$pos) / 2
    } else if (a$wide || b$wide) {
      # continues the wide child's line; a subtree with no drawn merge at
      # all is one wedge, its apex over the middle of its leaves
      keep <- if (a$wide) a else b
      shown[t] <- keep$shown
      pos[t] <- if (keep$shown > 0L) keep$pos else (lo[t] + hi[t]) / 2
    } else {
      pos[t] <- (lo[t] + hi[t]) / 2
    }
  }
  seg <- list()
  wedges <- list()
  for (t in which(drawn)) {
    ends <- numeric(2L)
    for (side in 1:2) {
      c <- child(merge[t, side])
      ends[side] <- c$pos
      if (c$leaf) {
        bottom <- 0
      } else if (c$shown > 0L) {
        bottom <- height[c$shown]
      } else {
        bottom <- c$height
        wedges[[length(wedges) + 1L]] <- c(c$lo, c$hi, c$pos, c$height)
      }
      seg[[length(seg) + 1L]] <- c(c$pos, bottom, c$pos, height[t])
    }
    seg[[length(seg) + 1L]] <- c(ends[1L], height[t], ends[2L], height[t])
  }
  seg <- matrix(as.numeric(unlist(seg)), ncol = 4L, byrow = TRUE)
  wedges <- matrix(as.numeric(unlist(wedges)), ncol = 4L, byrow = TRUE)
  list(segments = data.frame(p0 = seg[, 1L], h0 = seg[, 2L], p1 = seg[, 3L], h1 = seg[, 4L]),
       wedges = data.frame(lo = wedges[, 1L], hi = wedges[, 2L], pos = wedges[, 3L],
                           height = wedges[, 4L]))
}

# Colour key in the free top left corner: limits and centre.
draw_key <- function(col, zlim, center, nmissing = 0) {
  graphics::par(fig = c(0.03, 0.17, 0.86, 0.9), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  graphics::plot.window(xlim = zlim, ylim = c(0, 1), xaxs = "i", yaxs = "i")
  edges <- seq(zlim[1L], zlim[2L], length.out = length(col) + 1L)
  graphics::rect(edges[-length(edges)], 0, edges[-1L], 1, col = col, border = NA)
  # the centre's label only where the three fit side by side
  at <- c(zlim[1L], center, zlim[2L])
  text <- format(signif(at, 3))
  if (sum(graphics::strwidth(text, cex = 0.7)) > 0.9 * diff(zlim)) {
    at <- at[-2L]
    text <- format(signif(at, 2))
  }
  graphics::mtext(text, side = 1, at = at, adj = if (length(at) == 3L) c(0, 0.5, 1) else c(0, 1),
                  line = 0.2, cex = 0.7)
  # missing cells: a grey square and their count, below the scale's labels
  if (nmissing > 0) {
    graphics::legend(zlim[1L], -0.9, legend = sprintf("missing (%d)", nmissing), pch = 15,
                     col = missing_colour, pt.cex = 1.4, cex = 0.7, bty = "n", xpd = NA,
                     x.intersp = 0.6, inset = 0, xjust = 0, yjust = 1)
  }
}

# The block map of a state: one rectangle per block in the trees' order,
# coloured by the posterior mean of its level, opaque as far as the block
# likely carries its own effect.
plot_blocks <- function(fit, cl, col, main, labels, center) {
  if (is.null(col)) col <- diverging_palette(65L)
  blocks <- zelmo_blocks(fit, step_of(cl))
  # units and columns in the trees' order (a starting cluster's in a run)
  in_order <- function(view) unlist(view$members[view$order], use.names = FALSE)
  unit_order <- in_order(leaf_view(fit$rows, fit$start$rows, fit$units$label,
                                   as.list(seq_len(nrow(fit$units)))))
  col_order <- in_order(leaf_view(fit$cols, fit$start$cols, colnames(fit$x),
                                  as.list(seq_len(ncol(fit$x)))))
  row_seq <- unique(cl$rows[unit_order])
  col_seq <- unique(cl$cols[col_order])
  row_size <- tabulate(cl$rows, length(row_seq))[row_seq]
  col_size <- tabulate(cl$cols, length(col_seq))[col_seq]
  row_end <- cumsum(row_size)
  col_end <- cumsum(col_size)
  at_row <- match(blocks$row_cluster, row_seq)
  at_col <- match(blocks$col_cluster, col_seq)
  y0 <- (row_end - row_size)[at_row]
  y1 <- row_end[at_row]
  x0 <- (col_end - col_size)[at_col]
  x1 <- col_end[at_col]
  spread <- max(abs(blocks$effect_mean - center))
  if (!is.finite(spread) || spread == 0) spread <- 1
  zlim <- center + c(-1, 1) * spread
  rgb <- grDevices::col2rgb(col[colour_index(blocks$effect_mean, zlim, length(col))]) / 255
  fill <- grDevices::rgb(rgb[1L, ], rgb[2L, ], rgb[3L, ], alpha = 0.15 + 0.85 * blocks$prob_effect)
  if (is.null(main)) main <- sprintf("Blocks after step %d: posterior mean of the level", cl$step)
  op <- graphics::par(mar = c(3, 3, 4, 1))
  on.exit(graphics::par(op))
  graphics::plot.new()
  # the first leaf at the bottom, as in the heatmap
  graphics::plot.window(xlim = c(0, sum(col_size)), ylim = c(0, sum(row_size)), xaxs = "i",
                        yaxs = "i")
  graphics::rect(x0, y0, x1, y1, col = fill, border = "grey30")
  graphics::title(main = main, line = 2.5)
  graphics::mtext("columns, in tree order", side = 1, line = 1)
  graphics::mtext("units, in tree order", side = 2, line = 1)
  graphics::mtext(sprintf("colour: level from %s to %s; opacity and labels: probability of an effect",
                          format(signif(zlim[1L], 3)), format(signif(zlim[2L], 3))),
                  side = 3, line = 0.8, cex = 0.7)
  if (labels && nrow(blocks) <= 400L) {
    graphics::text((x0 + x1) / 2, (y0 + y1) / 2, sprintf("%.2f", blocks$prob_effect),
                   cex = min(1, 12 / sqrt(nrow(blocks))))
  }
  blocks
}
