#' The cluster of every unit, for many units
#'
#' The row cluster of every unit at a state of a fit, as a plain integer
#' vector or written chunkwise into a new HDF5 file. It is formed from the
#' start clusters and the state's partition of them, one chunk of units at a
#' time, so that nothing of the size of the data (units x columns) is formed
#' and, unlike \code{\link{zelmo_clusters}}, no names: for a fit of
#' millions of units from disk (\code{zelmoclust()} of a
#' \code{DelayedMatrix}) this is the way to take its clusters back to the
#' units.
#'
#' The clusters are numbered as \code{\link{zelmo_clusters}} numbers them
#' (1, 2, ... in the order of their first unit), and the units are in the
#' fit's unit order (the order of the replicate counts, or of first
#' appearance of the unit ids).
#'
#' @param fit a \code{"zelmoclust"} fit, disk-backed or not.
#' @param step \code{NULL} for the chosen state (the refined one of a fit made
#'   with \code{refine = TRUE}, else \code{fit$best_step}) or one step of the
#'   path (see \code{\link{zelmo_clusters}}).
#' @param path \code{NULL} to return an integer vector, or the name of an HDF5
#'   file that does not exist yet: the clusters are written into its dataset
#'   \code{name} chunk by chunk (needs the HDF5Array package). If the writing
#'   fails the file is removed, so that nothing is left half-written.
#' @param name the name of the dataset in \code{path}.
#' @param chunk_units the number of units per chunk written.
#' @return Without \code{path}, an integer vector with one cluster per unit;
#'   with \code{path}, a one-dimensional \code{HDF5Array} of the clusters on
#'   that file.
#' @seealso \code{\link{zelmo_clusters}} for both dimensions with labels,
#'   \code{\link{zelmoclust}} and its section Data on disk.
#' @examples
#' ex <- zelmo_example
#' fit <- zelmoclust(ex$x, ex$replicates, start = list(rows = ex$unit_block), refine = FALSE)
#' identical(zelmo_unit_clusters(fit), unname(zelmo_clusters(fit)$rows))
#' @export
zelmo_unit_clusters <- function(fit, step = NULL, path = NULL, name = "clusters",
                                chunk_units = 1e6) {
  check_fit(fit)
  chunk_units <- check_whole(chunk_units, "chunk_units", 1, int_max,
                             "a whole number of at least 1 (units per chunk)")
  nunits <- nrow(fit$units)
  if (is.null(step) && !is.null(fit$refine)) {
    leaf_rows <- as.integer(fit$refine$rows)
    start <- NULL
  } else {
    leaf_rows <- as.integer(leaf_state(fit, step)$leaf_rows)
    start <- fit$start$rows
  }
  # units first..last: the clusters of their start clusters
  chunk_clusters <- function(first, last) {
    if (is.null(start)) return(leaf_rows[first:last])
    leaf_rows[as.integer(start[first:last])]
  }
  firsts <- seq.int(1, nunits, by = chunk_units)
  if (is.null(path)) {
    out <- integer(nunits)
    for (first in firsts) {
      last <- min(nunits, first + chunk_units - 1)
      out[first:last] <- chunk_clusters(first, last)
    }
    return(out)
  }
  write_unit_clusters(path, name, nunits, firsts, chunk_units, chunk_clusters)
}

# Writes the clusters chunk by chunk into dataset name of a new HDF5 file;
# the file goes again if anything fails.
write_unit_clusters <- function(path, name, nunits, firsts, chunk_units, chunk_clusters) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    fail("path", "must be NULL or the name of a new HDF5 file")
  }
  if (file.exists(path)) {
    fail("path", "'%s' exists already; give the name of a new file", path)
  }
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    fail("name", "must be the name of the dataset, one string")
  }
  if (!requireNamespace("HDF5Array", quietly = TRUE)) {
    fail("path", "writing an HDF5 file needs the HDF5Array package (Bioconductor, or the r-bioc-hdf5array Debian package)")
  }
  done <- FALSE
  on.exit(if (!done) unlink(path), add = TRUE)
  spacing <- min(nunits, chunk_units)
  sink <- HDF5Array::HDF5RealizationSink(nunits, type = "integer", filepath = path, name = name,
                                         chunkdim = spacing)
  grid <- DelayedArray::RegularArrayGrid(nunits, spacing)
  for (i in seq_along(firsts)) {
    first <- firsts[i]
    last <- min(nunits, first + chunk_units - 1)
    DelayedArray::write_block(sink, grid[[i]], array(chunk_clusters(first, last)))
  }
  DelayedArray::close(sink)
  out <- HDF5Array::HDF5Array(path, name)
  done <- TRUE
  out
}
