# The path plot: log marginal likelihood and log posterior along the merge path.

# Steps closer than this many pixels get ticks on the axis, not markers.
marker_min_px <- 6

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
  # Merges are marked by kind where the steps in view lie at least
  # marker_min_px pixels apart; closer, a marker would hide the line, and a
  # tick on the axis marks each merge instead.
  is_row <- fit$path$axis == "row"
  step_px <- panel_pixels()[1L] / diff(usr[1:2])
  markers <- step_px >= marker_min_px
  in_view <- fit$path$step >= usr[1L] & fit$path$step <= usr[2L]
  if (markers) in_view <- in_view & fit$path$logml >= usr[3L] & fit$path$logml <= usr[4L]
  kinds <- list(row = list(name = "row merge", pch = 16, col = "#2166AC", on = is_row & in_view),
                col = list(name = "column merge", pch = 17, col = "#B2182B",
                           on = !is_row & in_view))
  tick <- 0.03 * diff(usr[3:4])
  for (kind in kinds) {
    if (!any(kind$on)) next
    if (markers) {
      graphics::points(fit$path$step[kind$on], fit$path$logml[kind$on], pch = kind$pch,
                       col = kind$col)
    } else {
      at <- fit$path$step[kind$on]
      graphics::segments(at, usr[3L], at, usr[3L] + tick, col = kind$col, lwd = 0.5)
    }
  }
  graphics::abline(v = cl$step, lty = 2)
  chosen <- if (identical(fit$select, "logml")) cl$logml else cl$log_post
  graphics::points(cl$step, chosen, pch = 1, cex = 2, lwd = 2)
  label <- if (cl$step == fit$best_step) "best" else "chosen"
  # legend below the plot region, in three columns where they fit, else two;
  # a kind of merge only where one is in view
  below_axis <- function(lines) {
    bottom <- graphics::grconvertY(usr[3L], "user", "inches")
    graphics::grconvertY(bottom - lines * graphics::par("csi"), "inches", "user")
  }
  shown_kinds <- Filter(function(kind) any(kind$on), kinds)
  merge_names <- vapply(shown_kinds, function(k) {
    if (markers) k$name else paste(k$name, "(ticks on the axis)")
  }, character(1), USE.NAMES = FALSE)
  merge_pch <- vapply(shown_kinds, function(k) if (markers) k$pch else NA_real_, numeric(1))
  merge_col <- vapply(shown_kinds, function(k) k$col, character(1))
  nk <- length(shown_kinds)
  key <- list(x = mean(usr[1:2]), y = below_axis(3.8), xjust = 0.5, yjust = 1, xpd = NA,
              bty = "n", cex = 0.75,
              legend = c("log marginal likelihood", "log posterior", merge_names,
                         sprintf("%s by %s: step %d", label, criterion_name(fit$select),
                                 cl$step),
                         "within log(20) of the best"),
              lty = c(1, 1, rep(if (markers) NA else 1, nk), NA, NA),
              lwd = c(1, 2, rep(if (markers) NA else 1, nk), NA, NA),
              pch = c(NA, NA, merge_pch, 1, 15),
              col = c("grey50", "#1B7837", merge_col, "black", "#00000033"))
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
  limits$markers <- markers
  limits$legend <- unname(key$legend)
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
