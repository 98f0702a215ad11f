# The path plot: log marginal likelihood and log posterior along the merge path.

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
