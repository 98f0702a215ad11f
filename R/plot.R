#' Plot a biclustering
#'
#' \code{type = "heatmap"} draws the data as a heatmap, rows and columns
#' reordered by the two trees, with the trees on the left and on top and the
#' block boundaries of the chosen state as lines. Each row unit takes the same
#' height, shared by its replicate rows; after \code{zelmoclust(start = )}
#' each starting cluster (a leaf of the trees) takes it, shared by its rows,
#' and each starting column cluster one column's width. \code{type = "path"}
#' draws the log
#' marginal likelihood and the log posterior (log marginal likelihood plus
#' partition term) along the merge path, row and column merges marked apart,
#' with the best state marked and the criterion that chose it named; the
#' states within \code{log(20)} of the best are shaded. \code{type =
#' "blocks"} draws the block map of a state (see \code{\link{zelmo_blocks}}):
#' each block a rectangle as wide as its columns and as high as its units, in
#' the order of the trees, coloured by the posterior mean of its level (on
#' the diverging scale centred at \code{center}), more transparent the less
#' likely the block carries its own effect, and labelled with that
#' probability where the labels fit.
#'
#' @section Colours:
#' The colour scale is diverging and centred at \code{center}, by default the
#' prior mean of the fit's hyperparameters: the level that the model expects
#' of a block without an effect of its own, so blocks with no effect of their
#' own look pale. Its limits are symmetric, \code{center} plus or minus the
#' largest distance of a value from it; the colour key in the top left corner
#' shows the limits and the centre. Give \code{center = 0} for data centred at
#' zero by design (log ratios, for example).
#'
#' Missing values (\code{NA} in the data) are drawn in a neutral grey outside
#' the colour scale, and the key gives their count.
#'
#' @section Large data:
#' Matrices with more than 10,000 values are drawn as one raster image where
#' the device supports it (fast for thousands of rows; at most 5000 raster rows,
#' beyond that each raster row shows the replicate row at its centre). Block
#' lines are drawn only next to a block at least 5 pixels wide, so that many
#' small clusters do not turn the heatmap into stripes, and subtrees narrower
#' than 3 pixels are drawn as grey wedges rather than as one stem per leaf
#' (a merge that adds such a narrow piece to a wider subtree continues the
#' wider subtree's line).
#' Unit and column labels are written only where they fit at a legible size
#' (about half a line of text per label); when they are left out,
#' a message says so.
#'
#' @param x a \code{"zelmoclust"} fit.
#' @param type \code{"heatmap"}, \code{"path"} or \code{"blocks"}.
#' @param step the state whose blocks are drawn (heatmap, blocks) or marked
#'   (path); by default the best one (see \code{\link{zelmo_clusters}}).
#' @param col colours of the heatmap, low to high; by default a blue-white-red
#'   scale with white at \code{center}.
#' @param main title.
#' @param labels whether to write the unit and column labels beside the
#'   heatmap, where they fit.
#' @param block_lines whether to draw the block boundaries of the state.
#' @param heights the height of the merges in the trees: \code{"logml"}, the
#'   distance travelled by the log marginal likelihood (the trees' own
#'   \code{height}), or \code{"step"}, the step of the path at which the merge
#'   was made (1, 2, ...), which spreads the merges evenly. A dashed line marks
#'   the drawn state in both trees.
#' @param center the value at the middle of the colour scale; \code{NULL} for
#'   the prior mean.
#' @param zoom for the path plot: if \code{TRUE}, the axes show the steps
#'   around the best state (a tenth of the path, at least 5 steps, either
#'   side) and the range of the log marginal likelihood on the way up to it,
#'   so the collapse at the end of the path does not flatten the region of
#'   interest; \code{FALSE} shows the whole path.
#' @param ... further graphical parameters for the path plot.
#' @return Invisibly, a list saying what was drawn. For the heatmap:
#'   \code{zlim} and \code{center} of the colour scale, \code{raster}
#'   (whether the cells were drawn as a raster image), \code{missing} (the
#'   number of missing cells, drawn grey), \code{row_boundaries}
#'   and \code{col_boundaries} (the positions of all block boundaries, between
#'   units or columns in the drawn order, numbered from 1), \code{row_lines}
#'   and \code{col_lines} (those drawn as lines), \code{labels} (whether unit
#'   and column labels were written) and \code{heights}. For the path plot:
#'   \code{xlim}, \code{ylim} and \code{zoom}. For the block map: the data
#'   frame of \code{\link{zelmo_blocks}}.
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' plot(fit)
#' plot(fit, heights = "step", center = 0)
#' plot(fit, type = "path")
#' plot(fit, type = "path", zoom = FALSE)
#' plot(fit, type = "blocks")
#' @export
plot.zelmoclust <- function(x, type = c("heatmap", "path", "blocks"), step = NULL, col = NULL,
                            main = NULL, labels = TRUE, block_lines = TRUE,
                            heights = c("logml", "step"), center = NULL, zoom = TRUE, ...) {
  type <- match.arg(type)
  heights <- match.arg(heights)
  block_lines <- check_flag(block_lines, "block_lines")
  zoom <- check_flag(zoom, "zoom")
  labels <- check_flag(labels, "labels")
  check_colours(col)
  if (!is.null(center) &&
      (!is.numeric(center) || length(center) != 1L || !is.finite(center))) {
    fail("center", "must be NULL or one finite number")
  }
  cl <- single_state(x, step)
  drawn <- if (type == "path") {
    plot_path(x, cl, main, zoom, ...)
  } else if (type == "blocks") {
    if (is.null(center)) center <- unname(x$hyper[["prior_mean"]])
    plot_blocks(x, cl, col, main, labels, center)
  } else {
    if (is.null(center)) center <- unname(x$hyper[["prior_mean"]])
    plot_heatmap(x, cl, col, main, labels, block_lines, heights, center)
  }
  invisible(drawn)
}

# NULL, or at least two colours that grDevices knows (names, "#RRGGBB" or
# palette numbers).
check_colours <- function(col, arg = "col") {
  if (is.null(col)) return(invisible(NULL))
  if (!(is.character(col) || is.numeric(col)) || !is.null(dim(col)) || length(col) < 2L) {
    fail(arg, "must be NULL or a vector of at least two colours, low to high")
  }
  if (anyNA(col)) fail(arg, "colour %d is missing", which(is.na(col))[1L])
  known <- vapply(col, function(one) {
    !inherits(tryCatch(grDevices::col2rgb(one), error = identity), "error")
  }, logical(1))
  if (!all(known)) fail(arg, "%s is not a colour", format(col[!known][1L]))
  invisible(NULL)
}
