#' Starting clusters of many units, computed chunkwise
#'
#' Clusters the row units of a matrix too large for one run into at most
#' \code{k} clusters by k-means on the unit means, reading the matrix one
#' chunk of units at a time and spreading the chunks over BiocParallel
#' workers. The result serves as \code{start = list(rows = )} of
#' \code{\link{zelmoclust}}: the path then starts from these clusters.
#'
#' @section How the clusters are found:
#' A unit's mean in a column is the mean of its observed replicate values; a
#' unit with no observed value in a column leaves that column out of its
#' distances and of the centres' means. Each column is centred by the mean of
#' the unit means. Starting centres are chosen by k-means++ on a random
#' sample of \code{max(10000, 10 k)} units (all units when there are fewer)
#' and refined there by Lloyd's steps; then each pass over all chunks assigns
#' every unit to its nearest centre and moves the centres to the means of
#' their units, until no unit changes cluster or \code{iter_max} passes are
#' done. Centres left without units keep their place, so there may be fewer
#' than \code{k} clusters (also when the units have fewer than \code{k}
#' distinct means).
#'
#' @section Workers and reproducibility:
#' The chunks depend on the data and \code{chunk_units} alone, every chunk's
#' work depends only on the chunk and the current centres, and the chunks'
#' sums are added in chunk order; the random draws are made in the calling
#' process from \code{seed} (with R's default generators; the caller's random
#' state is left as it was). The labels are therefore the same for every
#' backend and number of workers (\code{SerialParam}, \code{MulticoreParam},
#' \code{SnowParam}, \code{BatchtoolsParam} on a cluster). A
#' \code{DelayedMatrix} is read by the workers themselves, one row range per
#' chunk (an \code{HDF5Matrix} best stored in chunks of whole rows); a base
#' matrix is shipped to each worker, so for data in memory
#' \code{SerialParam()} or \code{MulticoreParam()} are the natural choice.
#' Each pass runs the chunks through \code{BPPARAM} in groups; if a worker
#' fails, the error names the chunk (its rows and units) and nothing is
#' returned.
#'
#' @param x a numeric matrix, a data frame of numeric columns, or a
#'   \code{DelayedMatrix} such as an \code{HDF5Matrix} (rows are replicate
#'   rows, columns are conditions). Missing values (\code{NA}) are allowed;
#'   every unit needs an observed value and so does every column. Infinite
#'   values are not.
#' @param replicates \code{NULL} (every row is its own unit, unless
#'   \code{units} is given) or replicate counts, one per unit (runs of
#'   consecutive rows) or one for every unit, as for \code{\link{zelmoclust}}.
#' @param units \code{NULL} or one unit id per row, as for
#'   \code{\link{zelmoclust}} (units in order of first appearance). A chunk
#'   never splits a unit: with the rows of units scattered over the whole
#'   matrix there is a single chunk.
#' @param k the largest number of clusters, a whole number from 1 to the
#'   number of units.
#' @param BPPARAM a BiocParallel parameter object: the backend that runs the
#'   chunks (default \code{BiocParallel::SerialParam()}, all in this process).
#'   A backend that is not yet started is started for the call and stopped
#'   after it.
#' @param chunk_units the number of units per chunk; \code{NULL} (the
#'   default) for about \eqn{2^{18}} values a chunk.
#' @param seed one whole number: the seed of the sample and of the k-means++
#'   draws.
#' @param iter_max the largest number of passes over all chunks.
#' @param verbose if \code{TRUE}, one message per pass with the number of
#'   units that changed cluster and the time so far.
#' @return A factor with one entry per unit (in unit order: the order of the
#'   replicate counts, or of first appearance of the unit ids), whose levels
#'   \code{"1"}, \code{"2"}, ... are the clusters in order of their first unit.
#' @seealso \code{\link{zelmoclust}} and its section on starting clusters.
#' @examples
#' if (requireNamespace("BiocParallel", quietly = TRUE)) {
#'   ex <- zelmo_example
#'   start <- zelmo_precluster(ex$x, ex$replicates, k = 8)
#'   table(start, ex$unit_block)
#'   fit <- zelmoclust(ex$x, ex$replicates, start = list(rows = start), progress = FALSE)
#'   fit$rows$labels
#' }
#' @export
zelmo_precluster <- function(x, replicates = NULL, units = NULL, k,
                             BPPARAM = BiocParallel::SerialParam(), chunk_units = NULL,
                             seed = 1L, iter_max = 10L, verbose = FALSE) {
  source <- check_chunk_matrix(x)
  unit_info <- check_chunk_units(replicates, units, source$nrow)
  nunits <- length(unit_info$repno)
  if (missing(k)) fail("k", "the largest number of clusters is missing")
  k <- check_whole(k, "k", 1, nunits, sprintf("the largest number of clusters, from 1 to the number of units (%.0f)",
                                             as.double(nunits)))
  seed <- check_whole(seed, "seed", -int_max, int_max, "one whole number (the random seed)")
  iter_max <- check_whole(iter_max, "iter_max", 1, 1e6, "a whole number of at least 1 (passes)")
  verbose <- check_flag(verbose, "verbose")
  size <- check_chunk_units_arg(chunk_units, unit_info, source$ncol)
  BPPARAM <- check_bpparam(BPPARAM, "zelmo_precluster()")
  chunks <- chunk_plan(unit_info, size)

  sample_size <- min(nunits, max(10000, 10 * k))
  tries <- 2L + floor(log(k))
  picks <- with_seed(seed, {
    sampled <- sort(sample.int(nunits, sample_size))
    list(sampled = sampled, draws = stats::runif(k * tries))
  })
  if (start_workers(BPPARAM)) on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)

  clock <- proc.time()[["elapsed"]]
  say <- function(fmt, ...) {
    if (verbose) {
      message(sprintf("zelmo_precluster: %s (%.1f s)", sprintf(fmt, ...),
                      proc.time()[["elapsed"]] - clock))
    }
  }
  survey <- chunk_pass(chunks, survey_chunk, add_survey, NULL, BPPARAM, source = source,
                       sampled = picks$sampled, ncol = source$ncol)
  say("first pass over %d chunk(s) of up to %.0f units", length(chunks), size)
  survey <- check_survey(survey)
  centre <- survey$col_sum / survey$col_n
  points <- survey$sample - rep(centre, each = nrow(survey$sample))
  seen <- !is.na(points)
  points[!seen] <- 0

  centres <- kmeanspp(points, seen, k, picks$draws, tries)
  on_sample <- lloyd(points, seen, centres, 20L)
  centres <- on_sample$centres
  # the labels are kept per chunk, the previous pass's beside the current's
  previous <- if (sample_size == nunits) {
    lapply(chunks, function(chunk) on_sample$labels[seq.int(chunk$units[1L], chunk$units[2L])])
  }
  rm(survey, points, seen, on_sample)
  say("%d starting centres from a sample of %.0f units", nrow(centres), as.double(sample_size))

  for (pass in seq_len(iter_max)) {
    init <- list(sum = 0 * centres, n = 0 * centres, labels = vector("list", length(chunks)),
                 previous = previous, changed = 0)
    rm(previous)
    moved <- chunk_pass(chunks, assign_chunk, add_assignment, init, BPPARAM, source = source,
                        centre = centre, centres = centres, ncol = source$ncol)
    rm(init)
    labels <- moved$labels
    changed <- moved$changed
    has <- moved$n > 0
    sums <- moved$sum
    n <- moved$n
    rm(moved)
    say("pass %d, %.0f unit(s) changed cluster", pass, as.double(changed))
    if (changed == 0) break
    centres[has] <- sums[has] / n[has]
    previous <- labels
  }
  previous <- NULL
  # clusters numbered by their first unit; the factor is built directly, as
  # factor() would first turn a million labels into strings
  rank <- first_appearance(nrow(centres), length(labels), function(i) labels[[i]])
  ids <- integer(nunits)
  for (i in seq_along(chunks)) {
    ids[seq.int(chunks[[i]]$units[1L], chunks[[i]]$units[2L])] <- rank[labels[[i]]]
    labels[i] <- list(NULL)
  }
  structure(ids, levels = as.character(seq_len(max(rank))), class = "factor")
}

# One whole number from lo to hi.
check_whole <- function(value, arg, lo, hi, what) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) ||
      value != round(value) || value < lo || value > hi) {
    shown <- if (is.atomic(value) && length(value) == 1L) paste0(" (got ", format(value), ")") else ""
    fail(arg, "must be %s%s", what, shown)
  }
  as.integer(value)
}

# Evaluates expr with R's default generators seeded by seed, and puts the
# caller's generators and random state back afterwards.
with_seed <- function(seed, expr) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  expr
}

# First pass: per column the number of units with an observed value and the
# sum of their means, the first unit without any observed value, the first
# row with an infinite value, and the unit means of the sampled units.
survey_chunk <- function(chunk, source, sampled) {
  block <- read_rows(source, chunk$rows[1L], chunk$rows[2L])
  infinite <- first_infinite_row(block)
  if (!is.null(infinite)) return(list(infinite_row = chunk$rows[1L] - 1 + infinite))
  cells <- chunk_means(block, chunk)
  rm(block)
  seen <- cells$seen
  empty <- if (!is.null(seen)) which(rowSums(seen) == 0)
  mine <- sampled[sampled >= chunk$units[1L] & sampled <= chunk$units[2L]] - chunk$units[1L] + 1
  list(infinite_row = NULL,
       empty_unit = if (length(empty)) chunk$units[1L] - 1 + empty[1L] else NULL,
       col_n = if (is.null(seen)) rep(as.double(nrow(cells$mean)), ncol(cells$mean)) else
         colSums(seen),
       col_sum = colSums(cells$mean, na.rm = TRUE),
       sample = cells$mean[mine, , drop = FALSE])
}

add_survey <- function(acc, result, chunk) {
  if (is.null(acc)) {
    acc <- list(infinite_row = NULL, empty_unit = NULL, col_n = 0, col_sum = 0,
                sample = list())
  }
  if (is.null(acc$infinite_row)) acc$infinite_row <- result$infinite_row
  if (!is.null(acc$infinite_row)) return(acc)
  if (is.null(acc$empty_unit)) acc$empty_unit <- result$empty_unit
  acc$col_n <- acc$col_n + result$col_n
  acc$col_sum <- acc$col_sum + result$col_sum
  acc$sample[[length(acc$sample) + 1L]] <- result$sample
  acc
}

check_survey <- function(survey) {
  if (!is.null(survey$infinite_row)) {
    fail("x", "has infinite values, the first in row %.0f; give missing values as NA",
         survey$infinite_row)
  }
  if (!is.null(survey$empty_unit)) {
    fail("x", "unit %.0f has no observed value (all its values are NA)", survey$empty_unit)
  }
  empty_col <- which(survey$col_n == 0)
  if (length(empty_col)) {
    fail("x", "column %d has no observed value (all its values are NA)", empty_col[1L])
  }
  survey$sample <- do.call(rbind, survey$sample)
  invisible(survey)
}

# Greedy k-means++ centres from the points (missing entries 0, seen the
# mask): the first a point drawn at random; for each next one, tries
# candidates drawn with probability proportional to the squared distance to
# the nearest centre so far (observed columns only, scaled to all columns) and
# keeps the one that lowers the sum of those distances most. draws: the
# uniform numbers, tries for each of the k centres. Stops early when every
# point sits on a centre.
kmeanspp <- function(points, seen, k, draws, tries) {
  m <- nrow(points)
  scale <- ncol(points) / rowSums(seen)
  sq <- rowSums(points^2)
  mask <- 1 * seen
  dist_to <- function(centres) {
    far <- sq - 2 * tcrossprod(points, centres) + tcrossprod(mask, centres^2)
    pmax(far, 0) * scale
  }
  draws <- matrix(draws, tries, k)
  pick <- min(m, 1L + floor(draws[1L, 1L] * m))
  chosen <- pick
  nearest <- drop(dist_to(points[pick, , drop = FALSE]))
  for (t in seq_len(k)[-1L]) {
    total <- sum(nearest)
    if (!(total > 0)) break
    picks <- pmin(m, findInterval(draws[, t] * total, cumsum(nearest)) + 1L)
    picks <- picks[nearest[picks] > 0]
    if (!length(picks)) picks <- which(nearest > 0)[1L]
    picks <- unique(picks)
    after <- pmin(dist_to(points[picks, , drop = FALSE]), nearest)
    best <- which.min(colSums(after))
    chosen <- c(chosen, picks[best])
    nearest <- after[, best]
  }
  points[chosen, , drop = FALSE]
}

# Index of the nearest centre of every point, over its observed columns
# (seen NULL: all of them); ties go to the first centre. The nearest centre
# c maximises u.c - |c|^2 / 2 over the observed columns, one matrix product
# of the points and their mask against the centres and their halved
# squares. In slices of rows so that a slice's table stays near 2^18
# entries.
nearest_centre <- function(points, seen, centres) {
  n <- nrow(points)
  out <- integer(n)
  step <- max(1L, floor(2^18 / nrow(centres)))
  full <- cbind(centres, -0.5 * rowSums(centres^2))
  masked <- cbind(centres, -0.5 * centres^2)
  for (first in seq.int(1L, n, by = step)) {
    rows <- seq.int(first, min(n, first + step - 1L))
    mask <- if (!is.null(seen)) seen[rows, , drop = FALSE]
    near <- if (is.null(mask) || all(mask)) {
      tcrossprod(cbind(points[rows, , drop = FALSE], 1), full)
    } else {
      tcrossprod(cbind(points[rows, , drop = FALSE], 1 * mask), masked)
    }
    out[rows] <- max.col(near, ties.method = "first")
  }
  out
}

# Per centre and column: the sum and the count of the observed values of its
# points (seen NULL: all are observed).
centre_sums <- function(points, seen, labels, k) {
  sum <- matrix(0, k, ncol(points))
  present <- sort(unique(labels))
  sum[present, ] <- rowsum(points, labels, reorder = TRUE)
  n <- if (is.null(seen)) {
    matrix(as.double(tabulate(labels, k)), k, ncol(points))
  } else {
    n <- matrix(0, k, ncol(points))
    n[present, ] <- rowsum(1 * seen, labels, reorder = TRUE)
    n
  }
  list(sum = sum, n = n)
}

# Lloyd's steps on points in memory, at most iterations of them.
lloyd <- function(points, seen, centres, iterations) {
  labels <- nearest_centre(points, seen, centres)
  for (i in seq_len(iterations)) {
    s <- centre_sums(points, seen, labels, nrow(centres))
    has <- s$n > 0
    centres[has] <- s$sum[has] / s$n[has]
    again <- nearest_centre(points, seen, centres)
    if (identical(again, labels)) break
    labels <- again
  }
  list(centres = centres, labels = labels)
}

# One pass over a chunk: the nearest centre of each of its units and the
# chunk's sums and counts per centre and column.
assign_chunk <- function(chunk, source, centre, centres) {
  cells <- chunk_means(read_rows(source, chunk$rows[1L], chunk$rows[2L]), chunk)
  points <- cells$mean
  seen <- cells$seen
  rm(cells)
  # centred column by column, in place
  for (j in seq_along(centre)) points[, j] <- points[, j] - centre[j]
  if (!is.null(seen)) points[!seen] <- 0
  labels <- nearest_centre(points, seen, centres)
  c(list(labels = labels), centre_sums(points, seen, labels, nrow(centres)))
}

# Adds a chunk's sums and counts, keeps its labels and counts those that
# differ from the previous pass's (all of them in the first pass).
add_assignment <- function(acc, result, chunk) {
  acc$sum <- acc$sum + result$sum
  acc$n <- acc$n + result$n
  acc$changed <- acc$changed + if (is.null(acc$previous)) length(result$labels) else
    sum(result$labels != acc$previous[[chunk$index]])
  acc$labels[[chunk$index]] <- result$labels
  acc
}
