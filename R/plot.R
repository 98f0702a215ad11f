#' Plot a biclustering
#'
#' \code{type = "heatmap"} draws the data as a heatmap, rows and columns
#' reordered by the two trees, with the dendrograms on the left and on top and
#' the block boundaries of the chosen state as lines. Each row unit takes the
#' same height, shared by its replicate rows. \code{type = "path"} draws the
#' log marginal likelihood along the merge path, row and column merges
#' marked apart, with the best state marked.
#'
#' @param x a \code{"zelmoclust"} fit.
#' @param type \code{"heatmap"} or \code{"path"}.
#' @param step the state whose blocks are drawn (heatmap) or marked (path);
#'   by default the best one (see \code{\link{zelmo_clusters}}).
#' @param col colours of the heatmap, low to high.
#' @param main title.
#' @param labels whether to write the unit and column labels beside the
#'   heatmap (never for more than 150 of them).
#' @param ... further graphical parameters for the path plot.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' plot(fit)
#' plot(fit, type = "path")
#' @export
plot.zelmoclust <- function(x, type = c("heatmap", "path"), step = NULL, col = NULL,
                            main = NULL, labels = TRUE, ...) {
  type <- match.arg(type)
  cl <- single_state(x, step)
  if (type == "path") {
    plot_path(x, cl, main, ...)
  } else {
    plot_heatmap(x, cl, col, main, labels)
  }
  invisible(x)
}

plot_path <- function(fit, cl, main, ...) {
  states <- c(fit$start_logml, fit$path$logml)
  steps <- c(0L, fit$path$step)
  if (is.null(main)) main <- "Log marginal likelihood along the merge path"
  graphics::plot(steps, states, type = "l", col = "grey50", xlab = "merge step",
                 ylab = "log marginal likelihood", main = main, ...)
  is_row <- fit$path$axis == "row"
  graphics::points(fit$path$step[is_row], fit$path$logml[is_row], pch = 16, col = "#2166AC")
  graphics::points(fit$path$step[!is_row], fit$path$logml[!is_row], pch = 17, col = "#B2182B")
  graphics::points(0, fit$start_logml, pch = 1)
  graphics::abline(v = cl$step, lty = 2)
  graphics::points(cl$step, cl$logml, pch = 1, cex = 2, lwd = 2)
  label <- if (cl$step == fit$best_step) "best" else "chosen"
  graphics::legend("bottomleft", bty = "n",
                   legend = c("row merge", "column merge",
                              sprintf("%s: step %d", label, cl$step)),
                   pch = c(16, 17, 1), col = c("#2166AC", "#B2182B", "black"))
}

plot_heatmap <- function(fit, cl, col, main, labels) {
  if (is.null(col)) col <- grDevices::colorRampPalette(c("#2166AC", "#F7F7F7", "#B2182B"))(64)
  nunits <- nrow(fit$units)
  ncol <- ncol(fit$x)
  unit_order <- if (is.null(fit$rows)) 1L else fit$rows$order
  col_order <- if (is.null(fit$cols)) 1L else fit$cols$order
  reps <- fit$units$replicates
  first_row <- cumsum(c(1L, reps))[seq_len(nunits)]
  data_rows <- unlist(lapply(unit_order, function(u) first_row[u] + seq_len(reps[u]) - 1L))
  z <- fit$x[data_rows, col_order, drop = FALSE]
  # unit i of the leaf order spans [i - 0.5, i + 0.5], shared by its replicates
  ybreaks <- c(0.5, 0.5 + unlist(lapply(seq_len(nunits), function(i) {
    (i - 1) + seq_len(reps[unit_order[i]]) / reps[unit_order[i]]
  })))
  xbreaks <- seq(0.5, ncol + 0.5, by = 1)
  range_z <- range(z)
  if (range_z[1L] == range_z[2L]) range_z <- range_z + c(-1, 1)

  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  graphics::layout(matrix(c(0, 1, 2, 3), 2L, 2L, byrow = TRUE), widths = c(1, 4),
                   heights = c(1, 4))
  on.exit(graphics::layout(1L), add = TRUE, after = FALSE)
  right <- if (labels) 6 else 1
  bottom <- if (labels) 6 else 1

  graphics::par(mar = c(0, 0, if (is.null(main)) 1 else 3, right), xaxs = "i", yaxs = "i")
  if (is.null(fit$cols)) {
    graphics::plot.new()
  } else {
    graphics::plot(stats::as.dendrogram(fit$cols), leaflab = "none", axes = FALSE,
                   xlim = c(0.5, ncol + 0.5))
  }
  if (!is.null(main)) graphics::title(main)

  graphics::par(mar = c(bottom, 1, 0, 0))
  if (is.null(fit$rows)) {
    graphics::plot.new()
  } else {
    top <- max(fit$rows$height)
    if (!(top > 0)) top <- 1
    graphics::plot(stats::as.dendrogram(fit$rows), horiz = TRUE, leaflab = "none",
                   axes = FALSE, ylim = c(0.5, nunits + 0.5), xlim = c(top, 0))
  }

  graphics::par(mar = c(bottom, 0, 0, right))
  graphics::image(xbreaks, ybreaks, t(z), col = col, zlim = range_z, axes = FALSE,
                  xlab = "", ylab = "")
  graphics::box()
  rb <- which(diff(cl$rows[unit_order]) != 0) + 0.5
  cb <- which(diff(cl$cols[col_order]) != 0) + 0.5
  graphics::abline(h = rb, v = cb, lwd = 2.5, col = "white")
  graphics::abline(h = rb, v = cb, lwd = 1, col = "black")
  # labels only where they stay legible
  if (labels && nunits <= 150L) {
    graphics::mtext(fit$units$label[unit_order], side = 4, at = seq_len(nunits), las = 2,
                    line = 0.3, cex = min(0.8, 30 / nunits))
  }
  if (labels && ncol <= 150L) {
    graphics::mtext(colnames(fit$x)[col_order], side = 1, at = seq_len(ncol), las = 2,
                    line = 0.3, cex = min(0.8, 30 / ncol))
  }

  # colour key in the free corner
  graphics::par(fig = c(0.03, 0.17, 0.86, 0.9), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::image(seq(range_z[1L], range_z[2L], length.out = length(col) + 1L), c(0, 1),
                  matrix(seq_along(col), ncol = 1L), col = col, axes = FALSE, xlab = "",
                  ylab = "")
  graphics::mtext(format(signif(range_z, 3)), side = 1, at = range_z, adj = c(0, 1),
                  line = 0.2, cex = 0.7)
}
