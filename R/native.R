# Every .C() call of the package. Each wrapper takes checked R values,
# allocates every output with its exact length and returns the outputs it
# needs; callers never call .C() themselves.
#
# Scale: the library takes variances through exp() of their logs, which
# underflow and overflow for data far below or above 1 (values near 1e-300
# have variances near 1e-600). For data whose spread lies outside 2^-32 to
# 2^32 the wrappers therefore hand it m / s and the hyperparameters on that
# scale, s a power of two near the spread of m (data_scale), and shift the log
# marginal likelihoods back by -D log(s), D the number of observed values: the
# density of m at scale s is that of m / s divided by s^D. The merges do not
# depend on s. Data inside that range go to the library as they are.
# scale: data_scale(m), where the caller has it.
library_scale <- function(m, scale = data_scale(m)) {
  if (abs(scale$log_s) <= 32 * log(2)) list(s = 1, log_s = 0) else scale
}

# One full native run from starting clusters: consecutive runs of rowsizes
# units and of colsizes columns (all 1: every member alone). Every output is
# allocated here with its exact length; the merge tables are over the
# starting clusters. Unwritten merge entries stay 0, which no valid label is.
# ranking: 0 log marginal likelihood, 1 plus the partition term.
# Missing values (NA in m) are scored on the observed values: they go to the
# library as a mask, and 0 in their place.
# threads: the engine's threads (every count gives the same run).
# model: "shared" or "block_variance" (hyper then holds seven values).
# start_logml: the log ML of the starting clusters as the run scored them.
# scale: library_scale(m), where the caller has it.
native_run <- function(m, repno, hyper, report, rowsizes, colsizes, ranking = 0L,
                       threads = 1L, model = "shared", scale = library_scale(m)) {
  nunits <- length(repno)
  nrowmerge <- length(rowsizes) - 1L
  ncolmerge <- length(colsizes) - 1L
  gaps <- observed_mask(if (scale$s == 1) m else m / scale$s)
  run <- tryCatch(
    .C("Rzelmo_model_run",
       gaps$values, as.integer(nrow(m)), as.integer(ncol(m)),
       as.integer(repno), as.integer(nunits), as.double(to_standard_scale(hyper, scale)),
       rowmerge = integer(2L * nrowmerge), colmerge = integer(2L * ncolmerge),
       rowheight = double(nrowmerge), colheight = double(ncolmerge),
       steprows = rep(-1L, nrowmerge + ncolmerge), as.integer(report),
       as.integer(length(rowsizes)), as.integer(rowsizes),
       as.integer(length(colsizes)), as.integer(colsizes), as.integer(ranking),
       gaps$masked, gaps$observed, as.integer(threads), model_code(model),
       kernel_code(), start_logml = double(1L), PACKAGE = "zelmo"),
    error = function(e) out_of_memory(e, length(rowsizes), length(colsizes), nrow(m) * ncol(m)))
  done <- sum(run$steprows >= 0L)
  if (any(run$rowmerge == 0L) || any(run$colmerge == 0L) ||
      done < nrowmerge + ncolmerge || anyNA(run$rowheight) || anyNA(run$colheight)) {
    stop(unscorable_message(m, repno, hyper), call. = FALSE)
  }
  shift <- sum(!is.na(m)) * scale$log_s
  run$rowheight <- run$rowheight + shift
  run$colheight <- run$colheight + shift
  run$start_logml <- run$start_logml - shift
  run[c("rowmerge", "colmerge", "rowheight", "colheight", "steprows", "start_logml")]
}

# The same run from cells given by their sums (Rzelmo_cells_run): cells
# holds matrices w_sum, wz_sum, D and q_sum (cell x column, columns in leaf
# order) and the constant K of zelmo_stats_run_inputs(), already on the
# library's scale with hyper; each cell starts alone (a start cluster) and the
# columns start in consecutive runs of colsizes. shift (D log s, see
# library_scale) is added back to the heights. Outputs, error handling and
# the check of the run as in native_run().
native_cells_run <- function(cells, hyper, report, colsizes, ranking = 0L, threads = 1L,
                             model = "shared", shift = 0) {
  ncell <- nrow(cells$w_sum)
  ncol <- ncol(cells$w_sum)
  nrowmerge <- ncell - 1L
  ncolmerge <- length(colsizes) - 1L
  run <- tryCatch(
    .C("Rzelmo_cells_run",
       as.integer(ncell), as.integer(ncol), as.double(cells$w_sum), as.double(cells$wz_sum),
       as.double(cells$D), as.double(cells$q_sum), as.double(cells$K), as.double(hyper),
       rowmerge = integer(2L * nrowmerge), colmerge = integer(2L * ncolmerge),
       rowheight = double(nrowmerge), colheight = double(ncolmerge),
       steprows = rep(-1L, nrowmerge + ncolmerge), as.integer(report),
       as.integer(ncell), rep.int(1L, ncell), as.integer(length(colsizes)),
       as.integer(colsizes), as.integer(ranking), as.integer(threads), model_code(model),
       kernel_code(), PACKAGE = "zelmo"),
    error = function(e) out_of_memory(e, ncell, length(colsizes), 4 * ncell * ncol))
  done <- sum(run$steprows >= 0L)
  if (any(run$rowmerge == 0L) || any(run$colmerge == 0L) ||
      done < nrowmerge + ncolmerge || anyNA(run$rowheight) || anyNA(run$colheight)) {
    stop(cells_unscorable_message(hyper), call. = FALSE)
  }
  run$rowheight <- run$rowheight + shift
  run$colheight <- run$colheight + shift
  run[c("rowmerge", "colmerge", "rowheight", "colheight", "steprows")]
}

# An error of the library that says it could not allocate its working
# storage becomes one that names x and about how much memory the search
# needs: per candidate pair of clusters one 8-byte value, per block eight,
# and a copy of the data; other errors pass unchanged.
out_of_memory <- function(e, nrowclust, ncolclust, nvalues) {
  if (!grepl("could not allocate", conditionMessage(e), fixed = TRUE)) stop(e)
  pairs <- (as.double(nrowclust) * (nrowclust - 1) + as.double(ncolclust) * (ncolclust - 1)) / 2
  bytes <- 8 * pairs + 64 * as.double(nrowclust) * ncolclust + 8 * as.double(nvalues)
  stop(sprintf("x: not enough memory for the search over %.0f row x %.0f column clusters: it needs about %s; start from fewer clusters (start = ) or use a subset of the units",
               as.double(nrowclust), as.double(ncolclust), format_bytes(bytes)), call. = FALSE)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log10(max(bytes, 1)) / 3)))
  sprintf("%.3g %s", bytes / 1000^power, units[power + 1])
}

# Why a run could not score its merges: the data's scale (defaults that do
# not fit it) or the given hyperparameters, with the values that matter.
unscorable_message <- function(m, repno, hyper) {
  scale <- data_scale(m)
  model <- if (length(hyper) > length(hyper_names)) "block_variance" else "shared"
  defaults <- estimate_hyper(m, repno, rep.int(seq_along(repno), repno), model)$values
  std <- to_standard_scale(hyper, scale)
  mid <- mean(m, na.rm = TRUE) / scale$s
  detail <- sprintf("relative to the data's spread (about %s) the noise, cell and block variances are %s and the prior mean lies %s spreads from the data's mean",
                    format(scale$s, digits = 3),
                    paste(format(exp(std[1:3]), digits = 3), collapse = ", "),
                    format(abs(std[[4L]] - mid), digits = 3))
  if (isTRUE(all.equal(unname(hyper), unname(defaults), tolerance = 1e-12))) {
    sprintf("x: the merge scores are not numbers: the default hyperparameters do not fit the data's scale (%s)",
            detail)
  } else {
    sprintf("hyper: the merge scores are not numbers: the given hyperparameters are too extreme for these data (%s); zelmo_hyper(x) gives defaults that fit them",
            detail)
  }
}

# The data values with 0 for NA, and the mask of observed values (masked 0
# and no mask when nothing is missing).
observed_mask <- function(m) {
  # .C() copies its arguments: complete data go as they are.
  if (is.double(m) && !anyNA(m)) return(list(values = m, masked = 0L, observed = integer(0)))
  values <- as.double(m)
  missing <- is.na(values)
  if (!any(missing)) return(list(values = values, masked = 0L, observed = integer(0)))
  values[missing] <- 0
  list(values = values, masked = 1L, observed = as.integer(!missing))
}

# Centred sum of squares of every cell (unit x column), two passes in long
# double.
native_cell_css <- function(m, repno) {
  .C("Rcssofmatrix_oneside", as.double(m), as.integer(length(m)), as.integer(repno),
     as.integer(length(repno)), means = double(length(repno) * ncol(m)),
     css = double(length(repno) * ncol(m)), PACKAGE = "zelmo")$css
}

# The exponent k of the power of two 2^k near the spread of the finite values
# of m that the package scales data by (see data_scale).
native_scale_exponent <- function(m) {
  # .C() copies its arguments: a double matrix goes as it is, without a
  # second copy from as.double()
  .C("Rzelmo_scale_exponent", if (is.double(m)) m else as.double(m), as.double(length(m)),
     exponent = integer(1L), NAOK = TRUE, PACKAGE = "zelmo")$exponent
}

# The sums behind the default hyperparameters of m (rows in consecutive runs
# of repno per unit, NA where missing), with R's arithmetic: per cell the
# observed count and mean (NA without a value), and the totals css (squared
# deviations from the cell means), df, var_all and spread (var() of the
# observed values and of the cell means, 0 with fewer than two), mean_means,
# inv_n (mean of 1 / n: over repno without missing values, else over the
# cells with a value), values and cells (how many are observed).
native_default_sums <- function(m, repno) {
  nunits <- length(repno)
  masked <- anyNA(m)
  size <- nunits * ncol(m)
  out <- .C("Rzelmo_default_sums", if (is.double(m)) m else as.double(m), as.integer(nrow(m)),
            as.integer(ncol(m)), as.integer(repno), as.integer(nunits), as.integer(masked),
            if (masked) as.integer(!is.na(m)) else integer(0), counts = double(size),
            means = double(size), totals = double(8L), NAOK = TRUE, PACKAGE = "zelmo")
  means <- matrix(out$means, nunits, ncol(m))
  if (masked) means[out$counts == 0] <- NA_real_
  totals <- stats::setNames(as.list(out$totals),
                            c("css", "df", "var_all", "spread", "mean_means", "inv_n", "values",
                              "cells"))
  c(list(counts = matrix(out$counts, nunits, ncol(m)), means = means), totals)
}

# The per-cell sums of cell_summaries() (Rzelmo_cell_summaries), with R's
# arithmetic: n, w, wz and q as nunits x ncol matrices and the sums of the
# cells' constants, of q and of n. settings: the noise and cell variances on
# the divided scale, the prior mean and the power of two the data are
# divided by.
native_cell_summaries <- function(x, unit_of_row, nunits, settings) {
  # The outputs go in as matrices, so that they come back as such.
  cells <- matrix(0, nunits, ncol(x))
  out <- .C("Rzelmo_cell_summaries", if (is.double(x)) x else as.double(x),
            as.integer(nrow(x)), as.integer(ncol(x)), as.integer(unit_of_row),
            as.integer(nunits), as.double(settings), n = cells, w = cells, wz = cells,
            q = cells, totals = double(3L), NAOK = TRUE, PACKAGE = "zelmo")
  list(n = out$n, w = out$w, wz = out$wz, q = out$q,
       k_sum = out$totals[[1L]], q_sum = out$totals[[2L]], n_sum = out$totals[[3L]])
}

# The sums of the cell matrices n, q, w and wz of cells over the members of
# each cluster 1 .. max(group) (Rzelmo_member_sums, rowsum()'s arithmetic):
# by_columns, the columns grouped (units x clusters); else the units
# (columns x clusters).
native_member_sums <- function(cells, group, by_columns) {
  nunits <- nrow(cells$n)
  ncol <- ncol(cells$n)
  k <- max(group)
  out <- matrix(0, if (by_columns) nunits else ncol, k)
  as_double <- function(m) if (is.double(m)) m else as.double(m)
  sums <- .C("Rzelmo_member_sums", as.integer(nunits), as.integer(ncol), as.integer(group),
             as.integer(k), as.integer(by_columns), as_double(cells$n), as_double(cells$q),
             as_double(cells$w), as_double(cells$wz), n = out, q = out, w = out, wz = out,
             NAOK = TRUE, PACKAGE = "zelmo")
  sums[c("n", "q", "w", "wz")]
}

# Squared differences of the cell means (units x columns, NA where a cell has
# no mean) of every unit to those of its nearest unit, column by column, and
# 1/n_u + 1/n_v for each (n: the cells' replicate counts); NULL when there
# is none. See nearest_unit_differences().
native_nearest_differences <- function(means, n, threads = 1L) {
  seen <- !is.na(means)
  masked <- !all(seen)
  size <- length(means)
  out <- .C("Rzelmo_nearest_differences", as.double(replace(means, !seen, 0)),
            as.integer(nrow(means)), as.integer(ncol(means)), as.double(n),
            as.integer(masked), if (masked) as.integer(seen) else integer(0),
            sq_diff = double(size), inv_n = double(size), ndiff = integer(1L),
            as.integer(threads), kernel_code(), PACKAGE = "zelmo")
  if (out$ndiff == 0L) return(NULL)
  keep <- seq_len(out$ndiff)
  list(sq_diff = out$sq_diff[keep], inv_n = out$inv_n[keep])
}

model_code <- function(model) if (identical(model, "block_variance")) 1L else 0L

# options(zelmo.kernel = "portable") runs the portable block-term kernel and
# nearest-unit loops on any CPU (to check the vector ones against them);
# "auto" (the default) those of this CPU.
kernel_code <- function() {
  kernel <- getOption("zelmo.kernel", "auto")
  if (!is.character(kernel) || length(kernel) != 1L || !kernel %in% c("auto", "portable")) {
    stop("option zelmo.kernel: must be \"auto\" or \"portable\"", call. = FALSE)
  }
  if (kernel == "portable") 1L else 0L
}

# Log marginal likelihood of contiguous clusters of the given sizes; with
# missing values, of the observed values.
native_logml <- function(m, repno, rowsizes, colsizes, hyper, model = "shared") {
  scale <- library_scale(m)
  shift <- sum(!is.na(m)) * scale$log_s
  hyper <- to_standard_scale(hyper, scale)
  m <- m / scale$s
  if (model == "block_variance") {
    gaps <- observed_mask(m)
    return(-shift + .C("Rzelmo_model_logml",
              gaps$values, as.integer(nrow(m)), as.integer(ncol(m)),
              as.integer(repno), as.integer(length(repno)),
              as.integer(rowsizes), as.integer(length(rowsizes)),
              as.integer(colsizes), as.integer(length(colsizes)),
              as.double(hyper), gaps$masked, gaps$observed, 1L, out = double(1L),
              PACKAGE = "zelmo")$out)
  }
  if (anyNA(m)) {
    gaps <- observed_mask(m)
    return(-shift + .C("Rzelmo_observed_logml",
              gaps$values, as.integer(nrow(m)), as.integer(ncol(m)),
              as.integer(repno), as.integer(length(repno)),
              as.integer(rowsizes), as.integer(length(rowsizes)),
              as.integer(colsizes), as.integer(length(colsizes)),
              as.double(hyper), gaps$observed, out = double(1L), PACKAGE = "zelmo")$out)
  }
  -shift + .C("RsumlogmargdataG",
     as.double(m), as.integer(nrow(m)), as.integer(ncol(m)),
     as.integer(repno), as.integer(length(repno)),
     as.integer(rowsizes), as.integer(length(rowsizes)),
     as.integer(colsizes), as.integer(length(colsizes)),
     as.double(hyper), out = double(1L), PACKAGE = "zelmo")$out
}

# The library's partition term of one vector of cluster sizes.
native_ldirich <- function(sizes) {
  .C("Rldirich_zelmo", as.integer(sizes), as.integer(length(sizes)), out = double(1L),
     PACKAGE = "zelmo")$out
}

# The cores this process may run on (its CPU affinity where the system tells).
native_cores <- function() {
  .C("Rzelmo_cores", cores = integer(1), PACKAGE = "zelmo")$cores
}

# The constants of the library's refinement terms (block_term() of
# R/model_terms.R): the model's code, c, ln p, ln(1 - p), and for the
# block-variance model shape, scale, lgamma(shape), shape ln(scale) and the
# table lgamma(shape + D / 2) for D = 0 .. top. NULL where the library does
# not take the counts: not whole numbers, or a table beyond 2^20 or `most`
# entries (it would cost more than the terms).
refine_constants <- function(cells, counts, top, most) {
  h <- cells$hyper
  logit <- h[["logit_block_prob"]]
  variance <- cells$model == "block_variance"
  log_gamma <- 0
  constants <- c(exp(h[["log_block_var"]]), -log1p(exp(-logit)), -log1p(exp(logit)), 0, 0, 0, 0)
  if (variance) {
    alpha <- h[["var_shape"]]
    beta <- h[["var_scale"]]
    if (anyNA(counts) || min(counts) < 0 || any(counts != floor(counts))) return(NULL)
    if (top > 2^20 || top > most) return(NULL)
    log_gamma <- lgamma(alpha + seq.int(0, top) / 2)
    constants[4:7] <- c(alpha, beta, lgamma(alpha), alpha * log(beta))
  }
  list(model = as.integer(variance), constants = as.double(constants),
       log_gamma = as.double(log_gamma))
}

# One trial split in the library (split_trial() in R/refine.R, the same
# arithmetic): the best split seen from the seeded halves `half` (1 or 2 per
# member of sub_sums) of a cluster among k clusters of n members, and its
# gain, as list(half, gain); NULL where the library does not take the sums.
native_split_trial <- function(cells, sub_sums, half, k, n, with_prior, tol) {
  members <- nrow(sub_sums[[1L]])
  m <- ncol(sub_sums[[1L]])
  counts <- sub_sums[[1L]]
  if (!length(counts)) return(NULL)
  # no block of the trial counts more than the whole cluster's
  terms <- refine_constants(cells, counts, max(colSums(counts)), 4 * members * m + 4096)
  if (is.null(terms)) return(NULL)
  drops <- if (with_prior) c(drop_cluster_prior(2L, members), drop_cluster_prior(k + 1L, n)) else
    c(0, 0)
  out <- .C("Rzelmo_split_trial", terms$model, terms$constants, terms$log_gamma,
            length(terms$log_gamma), as.integer(members), as.integer(m),
            as.double(unlist(sub_sums, use.names = FALSE)), half = as.integer(half),
            as.integer(with_prior), as.double(drops), lgamma(seq.int(0, members) + 1),
            as.double(tol), as.integer(if (is.null(cells$threads)) 1L else cells$threads),
            gain = double(1L), NAOK = TRUE, PACKAGE = "zelmo")
  list(half = out$half, gain = out$gain)
}

# The best merge of two clusters in the library (best_merge() in
# R/refine.R, the same arithmetic): blocks (a list D, Q, A, B of k x m
# matrices), sizes (k); c(gain, a, b), or NULL where the library does not
# take the sums.
native_best_merge <- function(cells, blocks, sizes, with_prior) {
  k <- nrow(blocks[[1L]])
  m <- ncol(blocks[[1L]])
  counts <- blocks[[1L]]
  if (!length(counts)) return(NULL)
  # a merged block counts at most twice the largest block
  terms <- refine_constants(cells, counts, 2 * max(counts), 4 * k * k * m + 4096)
  if (is.null(terms)) return(NULL)
  n <- sum(sizes)
  out <- .C("Rzelmo_best_merge", terms$model, terms$constants, terms$log_gamma,
            length(terms$log_gamma), as.integer(k), as.integer(m),
            as.double(unlist(blocks, use.names = FALSE)), as.integer(sizes),
            as.integer(with_prior), lgamma(seq.int(0, n) + 1),
            as.double(if (with_prior && k > 1L) drop_cluster_prior(k, n) else 0),
            pair = integer(2L), gain = double(1L), NAOK = TRUE, PACKAGE = "zelmo")
  if (out$pair[1L] < 0L) return(c(gain = -Inf, a = 0, b = 0))
  c(gain = out$gain, a = out$pair[1L] + 1, b = out$pair[2L] + 1)
}

# The refinement's screen of single moves in the library (move_gains() in
# R/refine.R, the same arithmetic): the n x k gains of moving each member
# (its sums `members`, a list D, Q, A, B of n x m matrices, own cluster
# `own`) to each of the k clusters (block sums `blocks`, k x m). NULL where
# the library does not take the blocks: counts that are not whole numbers, or
# so large that the table of lgamma(shape + D / 2) would cost more than the
# terms. threads share the members (the same bits for any count).
# screen_tol: NA for every gain exact; a number lets members none of whose
# moves can gain more than it keep the library's fast estimates (each at most
# screen_tol), the others' gains being exact.
native_move_gains <- function(cells, members, blocks, own, sizes, with_prior, drop,
                              threads = 1L, screen_tol = NA_real_) {
  n <- nrow(members[[1L]])
  k <- nrow(blocks[[1L]])
  m <- ncol(blocks[[1L]])
  terms <- refine_constants(cells, c(members[[1L]], blocks[[1L]]),
                            max(members[[1L]]) + max(blocks[[1L]]), 4 * n * k * m + 4096)
  if (is.null(terms)) return(NULL)
  gain <- .C("Rzelmo_move_gains", terms$model, terms$constants,
              terms$log_gamma, length(terms$log_gamma), as.integer(n), as.integer(k),
              as.integer(m), as.double(unlist(members, use.names = FALSE)),
              as.double(unlist(blocks, use.names = FALSE)), as.integer(own - 1L),
              as.integer(sizes), as.integer(with_prior), as.double(drop),
              gain = double(n * k), as.integer(threads), as.double(screen_tol), NAOK = TRUE,
              PACKAGE = "zelmo")$gain
  matrix(gain, n, k)
}
