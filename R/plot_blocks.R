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
