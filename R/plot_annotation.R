# Annotation tracks of the heatmap, in the convention of pheatmap: a data
# frame per side, one column per track, row names naming the units (or data
# rows) or the columns. Colours are chosen here unless given; the tracks and
# their legends are drawn in base graphics.

# Colour of an annotation value that is missing or not given.
annotation_na_colour <- "#FFFFFF"

# Sequential ramps of continuous tracks, one after the other.
annotation_ramps <- list(
  c("#F7FCF5", "#00441B"), c("#FCFBFD", "#3F007D"), c("#FFF5EB", "#7F2704"),
  c("#FFFFFF", "#252525"), c("#F7FBFF", "#08306B"), c("#FFF7F3", "#49006A")
)

# The tracks of one side, one value per member (data row or column of fit$x),
# as a list of atomic vectors named by track; NULL for no annotation.
# names: for each way of matching (unit labels, data row names, column
# names), the key of every member.
check_annotation <- function(ann, arg, keys, what) {
  if (is.null(ann)) return(NULL)
  if (!is.data.frame(ann)) {
    fail(arg, "must be a data frame with one column per annotation and row names that are %s",
         what)
  }
  if (ncol(ann) == 0L) fail(arg, "has no columns")
  if (anyNA(names(ann)) || any(!nzchar(names(ann))) || anyDuplicated(names(ann))) {
    fail(arg, "its columns need distinct names (they title the legends)")
  }
  for (name in names(ann)) {
    v <- ann[[name]]
    if (!(is.numeric(v) || is.character(v) || is.factor(v) || is.logical(v)) ||
        !is.null(dim(v))) {
      fail(arg, "column '%s' must hold numbers, strings, a factor or TRUE/FALSE", name)
    }
  }
  ids <- rownames(ann)
  hits <- vapply(keys, function(k) sum(!is.na(match(k, ids))), numeric(1))
  if (all(hits == 0)) {
    example <- paste0("'", utils::head(unique(keys[[1L]]), 2L), "'", collapse = ", ")
    fail(arg, "none of its row names is one of the %s (%s, ...)", what, example)
  }
  at <- match(keys[[which.max(hits)]], ids)
  lapply(as.list(ann), function(v) {
    if (is.numeric(v)) v[!is.finite(v)] <- NA
    v[at]
  })
}

# The colours of every track: given (annotation_colors) or chosen. Returns,
# per track, the colour of every member and what its legend shows.
annotation_colours <- function(tracks, given) {
  if (length(tracks) == 0L) return(list())
  discrete <- !vapply(tracks, is.numeric, logical(1))
  # every discrete level of every track gets its own hue
  levels <- lapply(tracks[discrete], track_levels)
  hues <- seq(15, 375, length.out = sum(lengths(levels)) + 1L)[seq_len(sum(lengths(levels)))]
  from <- cumsum(c(0L, lengths(levels)))
  ramp_no <- 0L
  out <- vector("list", length(tracks))
  names(out) <- names(tracks)
  for (i in seq_along(tracks)) {
    name <- names(tracks)[i]
    v <- tracks[[i]]
    chosen <- given[[name]]
    if (discrete[i]) {
      lv <- levels[[name]]
      k <- match(name, names(levels))
      palette <- grDevices::hcl(hues[from[k] + seq_along(lv)], c = 100, l = 65)
      names(palette) <- lv
      if (!is.null(chosen)) palette <- chosen[lv]
      colour <- unname(palette[as.character(v)])
      colour[is.na(v)] <- annotation_na_colour
      out[[i]] <- list(type = "discrete", colour = colour, levels = lv,
                       palette = unname(palette), missing = anyNA(v))
    } else {
      ramp_no <- ramp_no + 1L
      ends <- if (is.null(chosen)) annotation_ramps[[(ramp_no - 1L) %% length(annotation_ramps) + 1L]] else chosen
      palette <- grDevices::colorRampPalette(ends)(33L)
      lim <- range(v, na.rm = TRUE)
      if (lim[1L] == lim[2L]) lim <- lim + c(-0.5, 0.5)
      colour <- palette[colour_index(v, lim, length(palette))]
      colour[is.na(v)] <- annotation_na_colour
      out[[i]] <- list(type = "continuous", colour = colour, range = lim, palette = palette,
                       missing = anyNA(v))
    }
  }
  out
}

# The levels of a discrete track that occur, in the factor's order or sorted.
track_levels <- function(v) {
  if (is.factor(v)) return(levels(droplevels(v)))
  sort(unique(as.character(v[!is.na(v)])))
}

# annotation_colors: NULL, or a named list of colours per track (a vector
# named by level for a discrete track, at least two colours low to high for a
# continuous one).
check_annotation_colours <- function(given, tracks, arg = "annotation_colors") {
  if (is.null(given)) return(NULL)
  if (!is.list(given) || is.data.frame(given) || is.null(names(given)) ||
      any(!nzchar(names(given)))) {
    fail(arg, "must be a list of colours named by annotation column")
  }
  for (name in names(given)) {
    if (!(name %in% names(tracks))) {
      fail(arg, "'%s' is not an annotation column (they are: %s)", name,
           if (length(tracks)) paste(names(tracks), collapse = ", ") else "none")
    }
    colours <- given[[name]]
    v <- tracks[[name]]
    if (is.numeric(v)) {
      check_colours(colours, sprintf("%s$%s", arg, name))
      next
    }
    lv <- track_levels(v)
    if (!is.character(colours) || is.null(names(colours))) {
      fail(arg, "'%s' needs colours named by its levels (%s)", name, paste(lv, collapse = ", "))
    }
    lacking <- setdiff(lv, names(colours))
    if (length(lacking)) fail(arg, "'%s' gives no colour for level '%s'", name, lacking[1L])
    check_colours(c(unname(colours[lv]), "white"), sprintf("%s$%s", arg, name))
  }
  given
}

# Draws the tracks of one side into the current panel. Row tracks: one column
# of the panel per track, left to right, rows as the heatmap's (reps: data
# rows per position, order: the data rows in drawn order). Column tracks: one
# row per track, the first on top.
draw_row_tracks <- function(colours, order, reps) {
  cells <- do.call(cbind, lapply(colours, function(tr) tr$colour[order]))
  graphics::plot.window(xlim = c(0.5, ncol(cells) + 0.5), ylim = c(0.5, length(reps) + 0.5),
                        xaxs = "i", yaxs = "i")
  draw_cells(cells, reps, ncol(cells))
  graphics::box(lwd = 0.5)
  graphics::abline(v = seq_len(ncol(cells) - 1L) + 0.5, col = "white", lwd = 2)
}

draw_col_tracks <- function(colours, order, col_reps) {
  cells <- do.call(rbind, lapply(rev(colours), function(tr) tr$colour[order]))
  graphics::plot.window(xlim = c(0.5, length(col_reps) + 0.5), ylim = c(0.5, nrow(cells) + 0.5),
                        xaxs = "i", yaxs = "i")
  draw_cells(cells, rep(1L, nrow(cells)), length(col_reps), col_reps)
  graphics::box(lwd = 0.5)
  graphics::abline(h = seq_len(nrow(cells) - 1L) + 0.5, col = "white", lwd = 2)
}

# Lines of text one track's legend takes (title, levels or bar and numbers).
legend_lines <- function(tr, max_levels) {
  body <- if (tr$type == "discrete") min(length(tr$levels), max_levels + 1L) else 2.6
  1.3 + body + tr$missing + 0.6
}

# The legends of all tracks, stacked from the top of the current panel, at
# the largest text size (at most cex) at which they fit. Returns the size.
draw_annotation_legends <- function(colours, cex = 0.7, max_levels = 12L) {
  graphics::par(mar = c(0, 0, 0, 0), cex = 1)
  graphics::plot.new()
  pin <- graphics::par("pin")
  graphics::plot.window(xlim = c(0, pin[1L]), ylim = c(0, pin[2L]), xaxs = "i", yaxs = "i")
  line_in <- function(cex) graphics::par("cin")[2L] * cex * 1.15
  needed <- sum(vapply(colours, legend_lines, numeric(1), max_levels = max_levels))
  cex <- max(0.4, min(cex, pin[2L] * 0.95 / (needed * line_in(1))))
  h <- line_in(cex)
  y <- pin[2L] - 0.5 * h
  x0 <- 0.1 * h
  box <- 0.8 * h
  for (name in names(colours)) {
    tr <- colours[[name]]
    graphics::text(x0, y, name, adj = c(0, 0.5), font = 2, cex = cex, xpd = NA)
    y <- y - 1.3 * h
    if (tr$type == "discrete") {
      shown <- seq_len(min(length(tr$levels), max_levels))
      for (j in shown) {
        graphics::rect(x0, y - box / 2, x0 + box, y + box / 2, col = tr$palette[j],
                       border = "grey40", lwd = 0.5)
        graphics::text(x0 + 1.4 * box, y, tr$levels[j], adj = c(0, 0.5), cex = cex, xpd = NA)
        y <- y - h
      }
      if (length(tr$levels) > max_levels) {
        graphics::text(x0, y, sprintf("and %d more", length(tr$levels) - max_levels),
                       adj = c(0, 0.5), cex = cex, xpd = NA)
        y <- y - h
      }
    } else {
      width <- min(pin[1L] - 2 * x0, 8 * h)
      edges <- seq(x0, x0 + width, length.out = length(tr$palette) + 1L)
      graphics::rect(edges[-length(edges)], y - box / 2, edges[-1L], y + box / 2,
                     col = tr$palette, border = NA)
      ticks <- spaced_ticks(even_ticks(tr$range), width / diff(tr$range), cex)
      at <- x0 + (ticks - tr$range[1L]) / diff(tr$range) * width
      graphics::segments(at, y - box / 2, at, y - box / 2 - 0.25 * h, lwd = 0.5)
      graphics::text(at, y - box / 2 - 0.3 * h, format(ticks, trim = TRUE), adj = c(0.5, 1),
                     cex = cex, xpd = NA)
      y <- y - 2.6 * h
    }
    if (tr$missing) {
      graphics::rect(x0, y - box / 2, x0 + box, y + box / 2, col = annotation_na_colour,
                     border = "grey40", lwd = 0.5)
      graphics::text(x0 + 1.4 * box, y, "NA", adj = c(0, 0.5), cex = cex, xpd = NA)
      y <- y - h
    }
    y <- y - 0.6 * h
  }
  cex
}

# Width in inches the legends need at text size cex.
legend_width <- function(colours, cex = 0.7, max_levels = 12L) {
  if (length(colours) == 0L) return(0)
  h <- graphics::par("cin")[2L] * cex * 1.15
  texts <- unlist(lapply(colours, function(tr) {
    if (tr$type == "discrete") utils::head(tr$levels, max_levels) else format(even_ticks(tr$range))
  }))
  widest <- max(text_inches(texts, cex) + 1.2 * h,
                text_inches(names(colours), cex, font = 2), 8 * h + 0.4 * h)
  widest + 0.4 * h
}

# Width of strings in inches at an absolute text size (strwidth scales by
# par("cex")).
text_inches <- function(text, cex, font = 1) {
  if (length(text) == 0L) return(0)
  max(graphics::strwidth(text, units = "inches", cex = cex / graphics::par("cex"), font = font))
}

# Round numbers inside a range for a colour key: pretty() values within it,
# or its ends where fewer than two fall inside.
even_ticks <- function(range, n = 4L) {
  ticks <- pretty(range, n = n)
  ticks <- ticks[ticks >= range[1L] - 1e-9 * diff(range) & ticks <= range[2L] + 1e-9 * diff(range)]
  if (length(ticks) < 2L) ticks <- signif(range, 2)
  ticks
}

# Every other tick, as often as needed for their numbers (at text size cex)
# to stand apart; inches_per_unit: the scale of the key.
spaced_ticks <- function(ticks, inches_per_unit, cex) {
  while (length(ticks) > 2L) {
    text <- format(ticks, trim = TRUE)
    widths <- vapply(text, text_inches, numeric(1), cex = cex)
    gaps <- diff(ticks) * inches_per_unit
    if (all(gaps > (widths[-1L] + widths[-length(widths)]) / 2 * 1.3)) break
    ticks <- ticks[seq(1L, length(ticks), by = 2L)]
  }
  ticks
}
