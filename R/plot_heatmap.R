# The heatmap: cells in the order of both trees, block lines, labels and key.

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
