# The interactive heatmap: a plotly widget with the cells of the static
# heatmap in the same places (heatmap_view), the block boundaries as lines,
# and hover text per cell.

# Largest number of unit (column) labels written on an axis; beyond, they
# are in the hover text only.
interactive_max_labels <- 200L

plot_interactive <- function(fit, cl, col, main, center, scale) {
  if (!requireNamespace("plotly", quietly = TRUE)) {
    stop("plot(interactive = TRUE) needs the package plotly: install.packages(\"plotly\") (Debian: r-cran-plotly)",
         call. = FALSE)
  }
  if (is.null(col)) col <- diverging_palette(65L)
  view <- heatmap_view(fit, cl, scale, center)
  # cell edges: position i spans [i - 0.5, i + 0.5], shared by its data
  # rows (columns)
  edges <- function(reps) {
    at <- rep.int(seq_along(reps), reps)
    c(at - 0.5 + (sequence(reps) - 1) / reps[at], length(reps) + 0.5)
  }
  y <- edges(view$reps)
  x <- edges(view$col_reps)
  text <- hover_text(fit, cl, view, scale)
  pos <- seq(0, 1, length.out = length(col))
  colorscale <- lapply(seq_along(col), function(i) list(pos[i], col[i]))
  if (is.null(main)) main <- sprintf("zelmo biclustering after step %d", cl$step)
  line <- list(color = "black", width = 1)
  shapes <- c(
    lapply(view$row_bounds, function(b) {
      list(type = "line", x0 = 0.5, x1 = view$ncol + 0.5, y0 = b, y1 = b, line = line)
    }),
    lapply(view$col_bounds, function(b) {
      list(type = "line", x0 = b, x1 = b, y0 = 0.5, y1 = view$nunits + 0.5, line = line)
    }))
  axis <- function(labels, title) {
    base <- list(title = title, showgrid = FALSE, zeroline = FALSE)
    if (length(labels) > interactive_max_labels) return(c(base, list(showticklabels = FALSE)))
    c(base, list(tickmode = "array", tickvals = seq_along(labels), ticktext = labels))
  }
  widget <- plotly::plot_ly(x = x, y = y, z = unname(view$z), type = "heatmap",
                            colorscale = colorscale, zmin = view$zlim[1L],
                            zmax = view$zlim[2L], zauto = FALSE, text = text,
                            hoverinfo = "text", colorbar = list(title = key_title(scale)))
  widget <- plotly::layout(widget, title = main, shapes = shapes,
                           xaxis = axis(view$cols$labels[view$cols$order], "columns"),
                           yaxis = axis(view$rows$labels[view$rows$order], "units"),
                           plot_bgcolor = missing_colour, margin = list(t = 70))
  # Only buttons that every plotly.js knows: the version Debian ships (1.x)
  # stops at the hover buttons that the R package adds for plotly.js 2.
  widget$x$config$modeBarButtonsToAdd <- NULL
  widget
}

# The hover text of every cell (data row x column, in drawn order): unit,
# data row, column, value (and its z-score when scaled), block and the
# block's probability of an effect.
hover_text <- function(fit, cl, view, scale) {
  blocks <- zelmo_blocks(fit, step_of(cl))
  prob <- matrix(NA_real_, max(blocks$row_cluster), max(blocks$col_cluster))
  prob[cbind(blocks$row_cluster, blocks$col_cluster)] <- blocks$prob_effect
  rows <- view$data_rows
  cols <- view$data_cols
  row_cl <- unname(cl$data_rows)[rows]
  col_cl <- unname(cl$cols)[cols]
  unit <- fit$units$label[unit_of_data_row(fit)][rows]
  row_name <- if (is.null(rownames(fit$x))) as.character(rows) else rownames(fit$x)[rows]
  value <- fit$x[rows, cols, drop = FALSE]
  nr <- length(rows)
  nc <- length(cols)
  at_row <- rep(seq_len(nr), times = nc)
  at_col <- rep(seq_len(nc), each = nr)
  shown <- ifelse(is.na(value), "missing", format(signif(value, 4), trim = TRUE))
  z_line <- if (scale == "none") "" else
    paste0("<br>", key_title(scale), ": ", format(signif(view$z, 3), trim = TRUE))
  text <- paste0("unit: ", unit[at_row], "<br>row: ", row_name[at_row],
                 "<br>column: ", colnames(fit$x)[cols][at_col],
                 "<br>value: ", shown, z_line,
                 "<br>block: row cluster ", row_cl[at_row], " x column cluster ", col_cl[at_col],
                 "<br>probability of an effect: ",
                 sprintf("%.3f", prob[cbind(row_cl[at_row], col_cl[at_col])]))
  matrix(text, nr, nc)
}
