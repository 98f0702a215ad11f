# The trees beside the heatmap.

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
