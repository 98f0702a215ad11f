# zelmoclust() of a DelayedMatrix (an HDF5Matrix among them): the data stay
# on disk. Their per start cluster statistics are accumulated chunkwise over
# BiocParallel workers (cluster_stats()), the run from the start clusters
# takes one summed cell per start cluster and column (Rzelmo_cells_run), and
# the fit is built as the in-memory one is, its trees over the start
# clusters. Memory is bounded by the start clusters, not by the units (but
# for a few vectors of one entry per unit: the start labels and the units'
# replicate counts).

zelmoclust_disk <- function(x, replicates, units, hyper, verbose, progress, select, search,
                            start, threads, model, refine, BPPARAM, call) {
  source <- check_chunk_matrix(x)
  unit_info <- check_chunk_units(replicates, units, source$nrow)
  nunits <- length(unit_info$repno)
  if (is.null(start) || (is.list(start) && is.null(start[["rows"]]))) {
    fail("start", "a DelayedMatrix x needs starting clusters of its units, start = list(rows = ): for example start = list(rows = zelmo_precluster(x, k = 500)) (see ?zelmo_precluster)")
  }
  start <- check_disk_start(start, nunits, source$ncol)
  model <- check_choice(model, model_names, "model")
  verbose <- check_flag(verbose, "verbose")
  progress <- check_flag(progress, "progress")
  select <- check_choice(select, c("posterior", "logml"), "select")
  search <- check_choice(search, c("logml", "posterior"), "search")
  if (search == "posterior") {
    fail("search", "\"posterior\" is not available for a DelayedMatrix x (its run sees the start clusters, not their sizes); use search = \"logml\"")
  }
  threads <- check_threads(threads)
  if (!is.null(refine) && !identical(refine, FALSE)) {
    fail("refine", "is not available for a DelayedMatrix x (the moves of single units need the data in memory); leave it out or give FALSE")
  }
  BPPARAM <- check_bpparam(BPPARAM, "zelmoclust() of a DelayedMatrix")
  nleaves <- nlevels(start$rows)
  check_native_sizes(nleaves, source$ncol, nleaves)

  stats <- gather_stats(source, unit_info, start$rows, BPPARAM,
                        check_chunk_units_arg(NULL, unit_info, source$ncol))
  hyper <- check_stats_hyper(hyper, stats, model)
  scale <- stats_library_scale(stats)
  on_scale <- to_standard_scale(hyper, scale)
  inputs <- zelmo_stats_run_inputs(scale_stats(stats, scale$s), on_scale, model)
  shift <- sum(stats$columns$values) * scale$log_s

  col_labels <- if (is.null(colnames(x))) as.character(seq_len(source$ncol)) else colnames(x)
  col_leaf <- if (is.null(start$cols)) seq_len(source$ncol) else as.integer(start$cols)
  leaf_labels <- if (is.null(start$cols)) col_labels else levels(start$cols)
  col_order <- order(col_leaf)
  colsizes <- tabulate(col_leaf, length(leaf_labels))
  rowsizes <- stats$sizes
  cells <- inputs
  for (part in c("w_sum", "wz_sum", "D", "q_sum")) {
    cells[[part]] <- inputs[[part]][, col_order, drop = FALSE]
  }
  report <- if (verbose) 1L else if (progress) 2L else 0L
  run <- native_cells_run(cells, on_scale, report, colsizes, threads = threads, model = model,
                          shift = shift)
  start_logml <- stats_logml(inputs, seq_len(nleaves), col_leaf, on_scale) - shift
  start_prior <- native_ldirich(rowsizes) + native_ldirich(colsizes)

  labels <- disk_unit_labels(x, replicates, units, unit_info)
  structure(c(
    path_fit(run, start_logml, start_prior, rowsizes, colsizes, levels(start$rows), leaf_labels,
             select, search, hyper, model, call),
    list(units = data.frame(label = labels, replicates = unit_info$repno,
                            stringsAsFactors = FALSE),
         unit_of_row = unit_info$group, start = start, x = disk_data(x, col_labels),
         disk = disk_totals(stats, BPPARAM), call = call)
  ), class = c("zelmoclust_disk", "zelmoclust"))
}

# check_start() for many units: it groups the units by hashing all their
# ids and writes out every unit's label, tables far larger than the run
# needs. Start clusters given as a factor or as whole numbers from 1 to the
# number of units are grouped here slice by slice instead, to the same
# factor; other ids, and the columns, go through check_start().
check_disk_start <- function(start, nunits, ncol) {
  rows <- if (is.list(start) && !is.object(start)) start[["rows"]]
  if (!is_start_codes(rows, nunits)) return(check_start(start, nunits, ncol))
  start["rows"] <- list(NULL)
  out <- check_start(start, nunits, ncol)
  out$rows <- start_codes_factor(rows, nunits)
  out
}

# Whether start$rows is one code per unit: a factor without missing values,
# or whole numbers from 1 to the number of units.
is_start_codes <- function(rows, nunits) {
  if (!is.atomic(rows) || !is.null(dim(rows)) || length(rows) != nunits || !length(rows)) {
    return(FALSE)
  }
  slices <- unit_slices(nunits)
  piece <- function(i) rows[seq.int(slices[1L, i], slices[2L, i])]
  if (is.factor(rows)) {
    # anyNA() of a factor would form is.na() of every unit
    if (anyNA(levels(rows))) return(FALSE)
    for (i in seq_len(ncol(slices))) if (anyNA(as.integer(piece(i)))) return(FALSE)
    return(TRUE)
  }
  if (!is.numeric(rows) || is.object(rows) || anyNA(rows)) return(FALSE)
  span <- range(rows)
  if (span[1L] < 1 || span[2L] > nunits) return(FALSE)
  if (is.integer(rows)) return(TRUE)
  for (i in seq_len(ncol(slices))) {
    v <- piece(i)
    if (any(v != round(v))) return(FALSE)
  }
  TRUE
}

# The factor check_start() makes of codes that pass is_start_codes(): the
# units' clusters numbered by first appearance, labelled by their ids (a
# factor's levels, or the numbers). A factor already in that form is
# returned as it is.
start_codes_factor <- function(rows, nunits) {
  slices <- unit_slices(nunits)
  code <- function(i) as.integer(rows[seq.int(slices[1L, i], slices[2L, i])])
  k <- if (is.factor(rows)) nlevels(rows) else as.integer(max(rows))
  rank <- first_appearance(k, ncol(slices), code)
  used <- which(rank > 0L)
  ids <- integer(length(used))
  ids[rank[used]] <- used
  labels <- if (is.factor(rows)) levels(rows)[ids] else
    id_labels(if (is.double(rows)) as.double(ids) else ids)
  if (is.factor(rows) && identical(rank, seq_len(k)) && identical(class(rows), "factor") &&
      setequal(names(attributes(rows)), c("levels", "class"))) {
    return(rows)
  }
  out <- integer(nunits)
  for (i in seq_len(ncol(slices))) {
    out[seq.int(slices[1L, i], slices[2L, i])] <- rank[code(i)]
  }
  structure(out, levels = labels, class = "factor")
}

# Why a run from statistics could not score its merges (hyper on the
# library's scale).
cells_unscorable_message <- function(hyper) {
  sprintf("hyper: the merge scores are not numbers: the hyperparameters are too extreme for these data (on the scale the library works at, the noise, cell and block variances are %s); hyper = NULL gives defaults that fit them",
          paste(format(exp(hyper[1:3]), digits = 3), collapse = ", "))
}

# Unit labels as the in-memory fit makes them (unit ids, names of the
# replicate counts, the row names of a unit's first row), else the unit
# numbers as integers: a million labels as strings would cost more than the
# fit itself.
disk_unit_labels <- function(x, replicates, units, unit_info) {
  nunits <- length(unit_info$repno)
  if (!is.null(units)) {
    group <- if (is.null(unit_info$group)) rep.int(seq_len(nunits), unit_info$repno) else
      unit_info$group
    return(id_labels(units[!duplicated(group)]))
  }
  given <- names(replicates)
  if (length(replicates) == nunits && !is.null(given) && all(nzchar(given)) && !anyNA(given)) {
    return(as.character(given))
  }
  row_names <- rownames(x)
  if (!is.null(row_names)) {
    return(row_names[cumsum(c(1, unit_info$repno))[seq_len(nunits)]])
  }
  seq_len(nunits)
}

# What the methods of a disk-backed fit take from the statistics: per start
# cluster and column the sum and the count of the observed values, the
# units of every start cluster, and how the statistics were gathered.
disk_totals <- function(stats, BPPARAM) {
  shape <- dim(stats$cnt)
  n <- rep(seq_len(shape[3L]), each = shape[1L] * shape[2L])
  over_counts <- function(v) rowSums(array(v, shape), dims = 2L)
  list(value_sum = over_counts(n * stats$cnt * stats$mean), values = over_counts(n * stats$cnt),
       sizes = stats$sizes, nchunks = stats$nchunks, backend = class(BPPARAM)[1L])
}

# fit$x of a disk-backed fit: the DelayedMatrix (fit$x$matrix) and its
# shape and names, so that nrow(), ncol(), rownames() and colnames() work;
# anything that would read the values stops with a message saying what a
# disk-backed fit offers instead.
disk_data <- function(x, col_labels) {
  structure(list(matrix = x, dim = dim(x), dimnames = list(rownames(x), col_labels)),
            class = "zelmo_disk_data")
}

disk_data_unavailable <- function(...) {
  stop("fit$x: a disk-backed fit (zelmoclust() of a DelayedMatrix) keeps its data on disk, and this needs them in memory; zelmo_blocks(), zelmo_membership(), fitted(), coef(), predict() and plot(type = \"heatmap\" or \"blocks\") are not available for it, while zelmo_clusters(), zelmo_unit_clusters(), summary(), logLik() and plot(type = \"path\") are (fit$x$matrix is the DelayedMatrix)",
       call. = FALSE)
}

#' @export
dim.zelmo_disk_data <- function(x) unclass(x)$dim

#' @export
dimnames.zelmo_disk_data <- function(x) unclass(x)$dimnames

#' @export
print.zelmo_disk_data <- function(x, ...) {
  cat(sprintf("<data on disk: %s of %.0f x %.0f; fit$x$matrix>\n", class(unclass(x)$matrix)[1L],
              as.double(nrow(x)), as.double(ncol(x))))
  invisible(x)
}

#' @export
as.vector.zelmo_disk_data <- function(x, mode = "any") disk_data_unavailable()
#' @export
as.matrix.zelmo_disk_data <- function(x, ...) disk_data_unavailable()
#' @export
as.double.zelmo_disk_data <- function(x, ...) disk_data_unavailable()
#' @export
is.na.zelmo_disk_data <- function(x) disk_data_unavailable()
#' @export
anyNA.zelmo_disk_data <- function(x, recursive = FALSE) disk_data_unavailable()
#' @export
Ops.zelmo_disk_data <- function(e1, e2) disk_data_unavailable()
#' @export
Math.zelmo_disk_data <- function(x, ...) disk_data_unavailable()
#' @export
Summary.zelmo_disk_data <- function(..., na.rm = FALSE) disk_data_unavailable()
#' @export
`[.zelmo_disk_data` <- function(x, ...) disk_data_unavailable()
#' @export
rowsum.zelmo_disk_data <- function(x, group, reorder = TRUE, ...) disk_data_unavailable()
