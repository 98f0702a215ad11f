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
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  # the map and, on its right, the legends
  graphics::layout(matrix(1:2, 1L), widths = c(1, graphics::lcm(4.2)))
  on.exit(graphics::layout(1L), add = TRUE, after = FALSE)
  graphics::par(mar = c(4.2, 4.2, 4, 0.5), cex = 1)
  graphics::plot.new()
  # the first leaf at the bottom, as in the heatmap
  graphics::plot.window(xlim = c(0, sum(col_size)), ylim = c(0, sum(row_size)), xaxs = "i",
                        yaxs = "i")
  graphics::rect(x0, y0, x1, y1, col = fill, border = "grey30")
  graphics::title(main = main, line = 2.5)
  # each cluster's number and size at its middle, where they fit (axis()
  # leaves out labels that would overlap)
  cluster_axis <- function(side, ends, sizes, ids) {
    graphics::axis(side, at = c(0, ends), labels = FALSE, tcl = -0.3)
    graphics::axis(side, at = ends - sizes / 2, labels = sprintf("%d (%d)", ids, sizes),
                   tick = FALSE, line = -0.5, cex.axis = 0.75, las = if (side == 2) 2 else 1)
  }
  cluster_axis(1, col_end, col_size, col_seq)
  cluster_axis(2, row_end, row_size, row_seq)
  graphics::mtext("column clusters (columns), in tree order", side = 1, line = 2.6)
  graphics::mtext("row clusters (units), in tree order", side = 2, line = 2.9)
  graphics::mtext("opacity and labels: probability that the block has its own effect",
                  side = 3, line = 0.8, cex = 0.75)
  if (labels && nrow(blocks) <= 400L) {
    # white on dark blocks: the fill as it shows on white
    alpha <- 0.15 + 0.85 * blocks$prob_effect
    shown <- 1 - alpha * (1 - rgb)
    dark <- colSums(shown * c(0.299, 0.587, 0.114)) < 0.45
    graphics::text((x0 + x1) / 2, (y0 + y1) / 2, sprintf("%.2f", blocks$prob_effect),
                   cex = min(1, 12 / sqrt(nrow(blocks))), col = ifelse(dark, "white", "black"))
  }
  draw_block_legends(col, zlim)
  blocks
}

# The legends of the block map into the current layout panel: the colour
# scale of the level, with round numbers, and the opacity of the
# probability of an effect.
draw_block_legends <- function(col, zlim) {
  graphics::par(mar = c(4.2, 0.5, 4, 0.5))
  graphics::plot.new()
  pin <- graphics::par("pin")
  graphics::plot.window(xlim = c(0, pin[1L]), ylim = c(0, pin[2L]), xaxs = "i", yaxs = "i")
  h <- graphics::par("cin")[2L] * 0.75 * 1.15
  top <- pin[2L]
  # the level: a vertical bar, low at the bottom
  graphics::text(0, top, "level (posterior mean)", adj = c(0, 1), font = 2, cex = 0.75, xpd = NA)
  bar_top <- top - 1.6 * h
  bar_height <- min(0.45 * pin[2L], 12 * h)
  edges <- seq(bar_top - bar_height, bar_top, length.out = length(col) + 1L)
  graphics::rect(0.1, edges[-length(edges)], 0.1 + 1.2 * h, edges[-1L], col = col, border = NA)
  ticks <- even_ticks(zlim, n = 5L)
  at <- bar_top - bar_height + (ticks - zlim[1L]) / diff(zlim) * bar_height
  graphics::segments(0.1 + 1.2 * h, at, 0.1 + 1.5 * h, at, lwd = 0.7)
  graphics::text(0.1 + 1.7 * h, at, format(ticks, trim = TRUE), adj = c(0, 0.5), cex = 0.75)
  # the probability of an effect: the opacity of a block at the top colour
  y <- bar_top - bar_height - 2 * h
  graphics::text(0, y, "probability of an effect", adj = c(0, 1), font = 2, cex = 0.75, xpd = NA)
  top_rgb <- grDevices::col2rgb(col[length(col)]) / 255
  for (p in c(1, 0.5, 0)) {
    y <- y - 1.4 * h
    graphics::rect(0.1, y - 0.5 * h, 0.1 + 1.2 * h, y + 0.5 * h, border = "grey30",
                   col = grDevices::rgb(top_rgb[1L], top_rgb[2L], top_rgb[3L],
                                        alpha = 0.15 + 0.85 * p))
    graphics::text(0.1 + 1.7 * h, y, format(p, nsmall = 1), adj = c(0, 0.5), cex = 0.75)
  }
}
