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
#' probability where the labels fit, with the cluster numbers and sizes on
#' the axes and a legend of colour and opacity.
#'
#' With \code{interactive = TRUE} the heatmap is an interactive
#' \pkg{plotly} widget instead (the package \pkg{plotly} is needed): the
#' same cells in the same places, the block boundaries as lines, and for
#' every cell a hover text with its unit, data row, column, value, block (row
#' cluster x column cluster) and the block's probability of an effect
#' (\code{\link{zelmo_blocks}}); the trees and annotations are not drawn.
#' Print it to view it, or save it with \code{htmlwidgets::saveWidget()}.
#'
#' @section Annotations:
#' \code{annotation_row} and \code{annotation_col} follow pheatmap's
#' convention: a data frame with one column per annotation track and row
#' names that name the units (their labels, \code{fit$units$label}) or the
#' data rows (\code{rownames(fit$x)}), respectively the columns
#' (\code{colnames(fit$x)}); rows of other names are ignored, and a unit or
#' column without a row is left blank. A track of numbers is drawn on a
#' sequential scale, any other (strings, a factor, \code{TRUE}/\code{FALSE})
#' by level; colours are chosen so that no two levels of any track share
#' one, unless \code{annotation_colors} gives them. Row tracks stand between
#' the row tree and the heatmap, column tracks between the column tree and
#' the heatmap, each named beside it, and a legend per track is drawn on the
#' right. The tracks are drawn in base graphics like the rest, with nothing
#' else needed.
#'
#' @section Scaling:
#' \code{scale = "row"} draws each unit's values as z-scores: all values of
#' its replicate rows together, less their mean and divided by their standard
#' deviation, so that the spread between replicates stays visible.
#' \code{scale = "column"} does the same per column. A unit or column without
#' spread is only centred. The colour scale is then centred at 0 unless
#' \code{center} says otherwise, and the key is titled by the scaling. The
#' biclustering itself is always of the data as given.
#'
#' @section Colours:
#' The colour scale is diverging and centred at \code{center}, by default the
#' prior mean of the fit's hyperparameters: the level that the model expects
#' of a block without an effect of its own, so blocks with no effect of their
#' own look pale. Its limits are symmetric, \code{center} plus or minus the
#' largest distance of a value from it; the colour key in the top left corner,
#' titled by what it shows, marks round numbers along it. Give
#' \code{center = 0} for data centred at zero by design (log ratios, for
#' example).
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
#' a message says so. Long labels may take a fifth of the device's width
#' (unit labels) or height (column labels): they are written smaller to fit,
#' down to the smallest legible size, and beyond that shortened with
#' \code{"..."}.
#'
#' The path plot marks each merge by its kind (row or column) where the steps
#' in view lie at least 6 pixels apart, and with a tick on the axis where
#' they lie closer; the legend names only what is drawn.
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
#' @param annotation_row,annotation_col \code{NULL} or a data frame of
#'   annotation tracks for the units and for the columns of the heatmap (see
#'   the section Annotations).
#' @param annotation_colors \code{NULL} (chosen) or a list, named by track, of
#'   the colours of some tracks: for a track of levels a vector of colours
#'   named by level, for a track of numbers at least two colours, low to high.
#' @param scale \code{"none"}, \code{"row"} (z-scores within each unit) or
#'   \code{"column"} (within each column): what the heatmap's colours show
#'   (see the section Scaling).
#' @param interactive if \code{TRUE}, the heatmap is returned as an
#'   interactive \pkg{plotly} widget instead of being drawn.
#' @param ... further graphical parameters for the path plot.
#' @return Invisibly, a list saying what was drawn. For the heatmap:
#'   \code{zlim} and \code{center} of the colour scale, \code{raster}
#'   (whether the cells were drawn as a raster image), \code{missing} (the
#'   number of missing cells, drawn grey), \code{row_boundaries}
#'   and \code{col_boundaries} (the positions of all block boundaries, between
#'   units or columns in the drawn order, numbered from 1), \code{row_lines}
#'   and \code{col_lines} (those drawn as lines), \code{labels} (whether unit
#'   and column labels were written), \code{label_cex} (their text size),
#'   \code{shortened} (how many were shortened), \code{scale},
#'   \code{annotation_colors} (the colours of every track, as
#'   \code{annotation_colors} takes them) and \code{heights}. For the path
#'   plot: \code{xlim}, \code{ylim}, \code{zoom}, \code{markers} (whether the
#'   merges were marked, else ticked on the axis) and \code{legend} (its
#'   entries). For the block map: the data frame of \code{\link{zelmo_blocks}}.
#'   With \code{interactive = TRUE}, the widget (visibly).
#' @examples
#' fit <- zelmoclust(zelmo_example$x, zelmo_example$replicates)
#' plot(fit)
#' plot(fit, heights = "step", center = 0)
#' plot(fit, type = "path")
#' plot(fit, type = "path", zoom = FALSE)
#' plot(fit, type = "blocks")
#' # annotation tracks, named by unit and by column
#' ex <- zelmo_example
#' plot(fit, scale = "row",
#'      annotation_row = data.frame(planted = factor(ex$unit_block),
#'                                  row.names = names(ex$replicates)),
#'      annotation_col = data.frame(group = c("a", "b")[ex$col_block],
#'                                  row.names = colnames(ex$x)))
#' if (requireNamespace("plotly", quietly = TRUE)) {
#'   widget <- plot(fit, interactive = TRUE)
#' }
#' @export
plot.zelmoclust <- function(x, type = c("heatmap", "path", "blocks"), step = NULL, col = NULL,
                            main = NULL, labels = TRUE, block_lines = TRUE,
                            heights = c("logml", "step"), center = NULL, zoom = TRUE,
                            annotation_row = NULL, annotation_col = NULL,
                            annotation_colors = NULL, scale = c("none", "row", "column"),
                            interactive = FALSE, ...) {
  type <- match.arg(type)
  heights <- match.arg(heights)
  scale <- check_choice(scale, c("none", "row", "column"), "scale")
  block_lines <- check_flag(block_lines, "block_lines")
  zoom <- check_flag(zoom, "zoom")
  labels <- check_flag(labels, "labels")
  interactive <- check_flag(interactive, "interactive")
  check_colours(col)
  if (!is.null(center) &&
      (!is.numeric(center) || length(center) != 1L || !is.finite(center))) {
    fail("center", "must be NULL or one finite number")
  }
  check_fit(x)
  if (type != "heatmap") {
    given <- c(annotation_row = !is.null(annotation_row), annotation_col = !is.null(annotation_col),
               annotation_colors = !is.null(annotation_colors), scale = scale != "none",
               interactive = interactive)
    if (any(given)) fail(names(given)[given][1L], "is for the heatmap only (type = \"heatmap\")")
  }
  row_keys <- list(units = x$units$label[unit_of_data_row(x)],
                   rows = if (is.null(rownames(x$x))) character(0) else rownames(x$x))
  row_tracks <- check_annotation(annotation_row, "annotation_row", row_keys,
                                 "unit labels or row names of the data")
  col_tracks <- check_annotation(annotation_col, "annotation_col", list(colnames(x$x)),
                                 "column names of the data")
  if (length(intersect(names(row_tracks), names(col_tracks)))) {
    fail("annotation_col", "column '%s' is also a column of annotation_row; name them apart",
         intersect(names(row_tracks), names(col_tracks))[1L])
  }
  given_colours <- check_annotation_colours(annotation_colors, c(row_tracks, col_tracks))
  cl <- single_state(x, step)
  if (is.null(center)) center <- if (scale == "none") unname(x$hyper[["prior_mean"]]) else 0
  drawn <- if (type == "path") {
    plot_path(x, cl, main, zoom, ...)
  } else if (type == "blocks") {
    plot_blocks(x, cl, col, main, labels, center)
  } else if (interactive) {
    return(plot_interactive(x, cl, col, main, center, scale))
  } else {
    plot_heatmap(x, cl, col, main, labels, block_lines, heights, center, scale,
                 list(tracks = row_tracks, colours = given_colours), list(tracks = col_tracks))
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
