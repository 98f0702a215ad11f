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

plot_heatmap <- function(fit, cl, col, main, labels, block_lines, heights, center,
                         scale = "none", row_tracks = list(), col_tracks = list()) {
  if (is.null(col)) col <- diverging_palette(65L)
  view <- heatmap_view(fit, cl, scale, center)
  rows <- view$rows
  cols <- view$cols
  nunits <- view$nunits
  ncol <- view$ncol
  unit_order <- rows$order
  col_order <- cols$order
  reps <- view$reps
  col_reps <- view$col_reps
  data_rows <- view$data_rows
  data_cols <- view$data_cols
  z <- view$z
  zlim <- view$zlim
  cell_col <- cell_colours(z, col, zlim)
  nmissing <- sum(is.na(z))
  # one set of colours over both sides, so that no two levels share one
  legends <- annotation_colours(c(row_tracks$tracks, col_tracks$tracks), row_tracks$colours)
  row_colours <- legends[names(row_tracks$tracks)]
  col_colours <- legends[names(col_tracks$tracks)]

  row_runs <- view$row_runs
  col_runs <- view$col_runs
  tree_heights <- merge_heights(fit, heights)
  cut <- cut_height(fit, tree_heights, cl$step)

  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  # Labels are decided on the panel's size with their margins (4/5 of the
  # device less the tracks, the legends and 6 lines), before the layout
  # exists. A label may take a fifth of the device beside the heatmap: it is
  # written smaller to fit, and shortened with "..." where even the smallest
  # size is too wide.
  device_in <- grDevices::dev.size("in")
  per_inch <- grDevices::dev.size("px") / device_in
  csi <- graphics::par("csi")
  track_in <- 0.18
  legend_in <- if (length(legends)) min(0.25 * device_in[1L], legend_width(legends)) else 0
  strips_in <- c(length(row_colours), length(col_colours)) * track_in
  panel <- (0.8 * (device_in - strips_in - c(legend_in, 0)) - 6 * csi) * per_inch
  unit_labels <- fit_labels(rows$labels[unit_order], panel[2L] / nunits, 0.2 * device_in[1L])
  col_labels <- fit_labels(cols$labels[col_order], panel[1L] / ncol, 0.2 * device_in[2L])
  show_units <- labels && unit_labels$show
  show_cols <- labels && col_labels$show
  # margins in inches (the layout makes lines of text smaller): room for
  # the labels and for the names of the tracks written beside them
  margin <- function(show, fitted, names) {
    need <- max(if (show) fitted$width else 0, text_inches(names, 0.7))
    if (need == 0) csi else need + 0.6 * csi
  }
  right <- margin(show_units, unit_labels, names(col_colours))
  bottom <- margin(show_cols, col_labels, names(row_colours))
  top <- (if (is.null(main)) 1 else 3) * csi

  # panels: 1 heatmap, 2 column tree, 3 row tree, then the row tracks, the
  # column tracks and the legends where there are any
  has_rt <- length(row_colours) > 0L
  has_ct <- length(col_colours) > 0L
  has_legend <- length(legends) > 0L
  panel_no <- cumsum(c(1, 1, 1, has_rt, has_ct, has_legend))
  id <- function(k, present = TRUE) if (present) panel_no[k] else 0
  grid <- rbind(c(0, if (has_rt) 0, id(2), if (has_legend) id(6)),
                if (has_ct) c(0, if (has_rt) 0, id(5), if (has_legend) id(6)),
                c(id(3), if (has_rt) id(4), id(1), if (has_legend) id(6)))
  widths <- c(1, if (has_rt) graphics::lcm(2.54 * strips_in[1L] + 0.1), 4,
              if (has_legend) graphics::lcm(2.54 * legend_in))
  lheights <- c(1, if (has_ct) graphics::lcm(2.54 * strips_in[2L] + 0.1), 4)
  graphics::layout(grid, widths = widths, heights = lheights)
  on.exit(graphics::layout(1L), add = TRUE, after = FALSE)

  graphics::par(mai = c(bottom, 0, 0, right), xaxs = "i", yaxs = "i")
  graphics::plot.new()
  graphics::plot.window(xlim = c(0.5, ncol + 0.5), ylim = c(0.5, nunits + 0.5))
  px <- panel_pixels()
  raster <- draw_cells(cell_col, reps, ncol, col_reps)
  graphics::box()
  row_bounds <- view$row_bounds
  col_bounds <- view$col_bounds
  row_lines <- col_lines <- numeric(0)
  if (block_lines) {
    row_lines <- row_bounds[wide_neighbours(row_runs, px[2L] / nunits)]
    col_lines <- col_bounds[wide_neighbours(col_runs, px[1L] / ncol)]
    graphics::abline(h = row_lines, v = col_lines, lwd = 2, col = "white")
    graphics::abline(h = row_lines, v = col_lines, lwd = 0.8, col = "black")
  }
  if (show_units) {
    graphics::mtext(unit_labels$text, side = 4, at = seq_len(nunits), las = 2,
                    line = 0.3, cex = unit_labels$cex)
  }
  if (show_cols) {
    graphics::mtext(col_labels$text, side = 1, at = seq_len(ncol), las = 2,
                    line = 0.3, cex = col_labels$cex)
  }
  dropped <- c(if (labels && !show_units) sprintf("%d unit labels", nunits),
               if (labels && !show_cols) sprintf("%d column labels", ncol))
  if (length(dropped)) {
    message(sprintf("plot: %s left out (too many to read at this size); labels = FALSE skips this message",
                    paste(dropped, collapse = " and ")))
  }

  graphics::par(mai = c(0, 0, top, right))
  graphics::plot.new()
  if (!is.null(fit$cols)) {
    draw_tree(fit$cols, tree_heights$cols, cut, px[1L] / ncol, horizontal = FALSE)
  }
  if (!is.null(main)) graphics::title(main)

  graphics::par(mai = c(bottom, csi, 0, 0))
  graphics::plot.new()
  if (!is.null(fit$rows)) {
    draw_tree(fit$rows, tree_heights$rows, cut, px[2L] / nunits, horizontal = TRUE)
  }

  if (has_rt) {
    graphics::par(mai = c(bottom, 0, 0, 0.25 * csi))
    graphics::plot.new()
    draw_row_tracks(row_colours, data_rows, reps)
    graphics::mtext(names(row_colours), side = 1, at = seq_along(row_colours), las = 2,
                    line = 0.3, cex = 0.7)
  }
  if (has_ct) {
    graphics::par(mai = c(0.25 * csi, 0, 0, right))
    graphics::plot.new()
    draw_col_tracks(col_colours, data_cols, col_reps)
    graphics::mtext(names(col_colours), side = 4, at = rev(seq_along(col_colours)), las = 2,
                    line = 0.3, cex = 0.7)
  }
  if (has_legend) draw_annotation_legends(legends)

  draw_key(col, zlim, key_title(scale), nmissing)
  list(zlim = zlim, center = center, scale = scale, raster = raster, missing = nmissing,
       row_boundaries = row_bounds,
       row_lines = row_lines, col_boundaries = col_bounds, col_lines = col_lines,
       labels = c(units = show_units, columns = show_cols),
       label_cex = c(units = if (show_units) unit_labels$cex else NA_real_,
                     columns = if (show_cols) col_labels$cex else NA_real_),
       shortened = c(units = if (show_units) unit_labels$shortened else 0L,
                     columns = if (show_cols) col_labels$shortened else 0L),
       annotation_colors = lapply(legends, function(tr) {
         if (tr$type == "discrete") stats::setNames(tr$palette, tr$levels) else tr$palette
       }),
       heights = heights)
}

# What the heatmap shows, in the order drawn (shared by the interactive
# one). Positions are the trees' leaves: units and columns, or the starting
# clusters of zelmoclust(start = ); a leaf's data rows (columns) share its
# slot, reps (col_reps) of them per position in drawn order. z: the values
# drawn, data rows (columns) in drawn order; row_runs, col_runs: the
# positions per block along each side; row_bounds, col_bounds: the block
# boundaries between positions.
heatmap_view <- function(fit, cl, scale, center) {
  rows <- leaf_view(fit$rows, fit$start$rows, fit$units$label,
                    split(seq_len(nrow(fit$x)), factor(unit_of_data_row(fit),
                                                       seq_len(nrow(fit$units)))))
  cols <- leaf_view(fit$cols, fit$start$cols, colnames(fit$x), as.list(seq_len(ncol(fit$x))))
  data_rows <- unlist(rows$members[rows$order], use.names = FALSE)
  data_cols <- unlist(cols$members[cols$order], use.names = FALSE)
  z <- scale_values(fit$x, unit_of_data_row(fit), scale)[data_rows, data_cols, drop = FALSE]
  spread <- suppressWarnings(max(abs(z - center), na.rm = TRUE))
  if (!is.finite(spread) || spread == 0) spread <- 1
  row_runs <- rle(leaf_clusters(cl$rows, fit$start$rows)[rows$order])$lengths
  col_runs <- rle(leaf_clusters(cl$cols, fit$start$cols)[cols$order])$lengths
  list(rows = rows, cols = cols, nunits = length(rows$order), ncol = length(cols$order),
       reps = lengths(rows$members)[rows$order], col_reps = lengths(cols$members)[cols$order],
       data_rows = data_rows, data_cols = data_cols, z = z,
       zlim = center + c(-1, 1) * spread, row_runs = row_runs, col_runs = col_runs,
       row_bounds = unname(cumsum(row_runs)[-length(row_runs)] + 0.5),
       col_bounds = unname(cumsum(col_runs)[-length(col_runs)] + 0.5))
}

# The values drawn: the data, or z-scores within each unit (all its
# replicate rows together, so that their spread stays visible) or within
# each column. A unit or column of one value or no spread is only centred.
scale_values <- function(x, unit, scale) {
  if (scale == "none") return(x)
  if (scale == "column") x <- t(x)
  group <- if (scale == "row") unit else seq_len(nrow(x))
  observed <- !is.na(x)
  count <- rowSums(rowsum(observed * 1, group, reorder = TRUE))
  mean <- rowSums(rowsum(ifelse(observed, x, 0), group, reorder = TRUE)) / count
  dev <- x - mean[group]
  ss <- rowSums(rowsum(ifelse(observed, dev^2, 0), group, reorder = TRUE))
  sd <- sqrt(ss / pmax(count - 1, 1))
  sd[!is.finite(sd) | sd == 0] <- 1
  out <- dev / sd[group]
  if (scale == "column") t(out) else out
}

key_title <- function(scale) {
  switch(scale, none = "value", row = "z-score within unit", column = "z-score within column")
}

# Labels for slots of slot_px pixels that take at most room inches: the
# text size of fitting_cex(), smaller where the longest is too wide, and
# labels shortened with "..." where they are too wide even at the smallest
# size. show is FALSE where the slots are too narrow to read.
fit_labels <- function(labels, slot_px, room) {
  cex <- fitting_cex(slot_px)
  if (cex < label_cex[["min"]]) return(list(show = FALSE))
  labels <- as.character(labels)
  width <- text_inches(labels, cex)
  # text sizes come in steps on most devices: smaller until it fits
  while (width > room && cex > label_cex[["min"]]) {
    cex <- max(label_cex[["min"]], cex * min(0.97, room / width))
    width <- text_inches(labels, cex)
  }
  text <- shorten_labels(labels, cex, room)
  list(show = TRUE, cex = cex, text = text, shortened = sum(text != labels),
       width = text_inches(text, cex))
}

# Each label that is wider than room inches at size cex, cut to the longest
# start that fits with "..." after it.
shorten_labels <- function(labels, cex, room) {
  size <- cex / graphics::par("cex")
  wide <- which(graphics::strwidth(labels, units = "inches", cex = size) > room)
  for (i in wide) {
    chars <- strsplit(labels[i], "")[[1L]]
    lo <- 0L
    hi <- length(chars)
    while (lo < hi) {
      mid <- (lo + hi + 1L) %/% 2L
      try <- paste0(paste(chars[seq_len(mid)], collapse = ""), "...")
      if (graphics::strwidth(try, units = "inches", cex = size) <= room) lo <- mid else hi <- mid - 1L
    }
    labels[i] <- paste0(paste(chars[seq_len(lo)], collapse = ""), "...")
  }
  labels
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

# Colour key in the free top left corner: its title, round numbers along
# it, and the count of missing cells.
draw_key <- function(col, zlim, title, nmissing = 0) {
  graphics::par(fig = c(0.03, 0.17, 0.86, 0.9), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  graphics::plot.window(xlim = zlim, ylim = c(0, 1), xaxs = "i", yaxs = "i")
  edges <- seq(zlim[1L], zlim[2L], length.out = length(col) + 1L)
  graphics::rect(edges[-length(edges)], 0, edges[-1L], 1, col = col, border = NA)
  graphics::mtext(title, side = 3, line = 0.2, cex = 0.7, font = 2, adj = 0)
  ticks <- spaced_ticks(even_ticks(zlim), graphics::par("pin")[1L] / diff(zlim), 0.7)
  graphics::segments(ticks, 0, ticks, -0.25, xpd = NA, lwd = 0.7)
  graphics::mtext(format(ticks, trim = TRUE), side = 1, at = ticks, line = 0.3, cex = 0.7)
  # missing cells: a grey square and their count, below the scale's labels
  if (nmissing > 0) {
    graphics::legend(zlim[1L], -1.2, legend = sprintf("missing (%d)", nmissing), pch = 15,
                     col = missing_colour, pt.cex = 1.4, cex = 0.7, bty = "n", xpd = NA,
                     x.intersp = 0.6, inset = 0, xjust = 0, yjust = 1)
  }
}
