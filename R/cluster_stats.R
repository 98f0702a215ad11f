# Sufficient statistics of the data per start cluster, accumulated chunkwise.
#
# A run from start clusters needs the data only through sums over the cells
# (unit x column) of each start cluster and column. A cell's terms depend on
# its observed count n, its mean and its within-cell centred sum of squares
# S, so per start cluster g, column j and observed count n it is enough to
# hold
#   cnt   the number of cells,
#   mean  the mean of their cell means,
#   css   the centred sum of squares of their cell means (around that mean),
#   S     the sum of their within-cell centred sums of squares.
# Each chunk of units forms these for its own cells (two passes within the
# chunk); the chunks' statistics are combined in chunk order by the pairwise
# update of counts, means and centred squares, which stays exact for data far
# from zero. Memory is bounded by start clusters x columns x counts.

# Statistics of x (a matrix or DelayedMatrix, rows in units as for
# zelmo_precluster()) per start cluster: start holds one cluster id per unit.
# Returns a list:
#   cnt, mean, css, S  arrays [cluster, column, n] as above (n = 1, 2, ...,
#                      the largest observed count; empty entries 0),
#   groups             the start clusters (in order of first appearance),
#   sizes              units per start cluster,
#   columns            per column: values (observed), cells (with a value),
#                      mean and css of the cell means, S (within cells),
#   nunits, nrow, ncol, nchunks.
cluster_stats <- function(x, start, replicates = NULL, units = NULL,
                          BPPARAM = BiocParallel::SerialParam(), chunk_units = NULL) {
  source <- check_chunk_matrix(x)
  unit_info <- check_chunk_units(replicates, units, source$nrow)
  nunits <- length(unit_info$repno)
  start <- check_start(list(rows = start), nunits, source$ncol)$rows
  if (is.null(start)) fail("start", "needs one start cluster id per unit")
  size <- check_chunk_units_arg(chunk_units, unit_info, source$ncol)
  BPPARAM <- check_bpparam(BPPARAM, "cluster_stats()")
  gather_stats(source, unit_info, start, BPPARAM, size)
}

# The statistics from checked inputs: the source (check_chunk_matrix()), the
# units (check_chunk_units()), start the start cluster of every unit as
# check_start() makes it, and the chunk size in units.
gather_stats <- function(source, unit_info, start, BPPARAM, size) {
  nunits <- length(unit_info$repno)
  chunks <- lapply(chunk_plan(unit_info, size), function(chunk) {
    chunk$start <- as.integer(start[seq.int(chunk$units[1L], chunk$units[2L])])
    chunk
  })
  shape <- c(nlevels(start), source$ncol, max(unit_info$repno))
  if (start_workers(BPPARAM)) on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
  zero <- array(0, shape)
  acc <- chunk_pass(chunks, stats_chunk, add_stats,
                    list(cnt = zero, mean = zero, css = zero, S = zero), BPPARAM,
                    source = source, shape = shape, ncol = source$ncol)
  if (!is.null(acc$infinite_row)) {
    fail("x", "has infinite values, the first in row %.0f; give missing values as NA",
         acc$infinite_row)
  }
  if (!is.null(acc$empty_unit)) {
    fail("x", "unit %.0f has no observed value (all its values are NA)", acc$empty_unit)
  }
  keep <- seq_len(max(which(apply(acc$cnt > 0, 3L, any))))
  stats <- lapply(acc[c("cnt", "mean", "css", "S")], function(a) a[, , keep, drop = FALSE])
  stats$columns <- column_totals(stats)
  empty_col <- which(stats$columns$cells == 0)
  if (length(empty_col)) {
    fail("x", "column %d has no observed value (all its values are NA)", empty_col[1L])
  }
  c(stats, list(groups = levels(start), sizes = tabulate(start, nlevels(start)),
                nunits = nunits, nrow = source$nrow, ncol = source$ncol,
                nchunks = length(chunks)))
}

# One chunk: its cells grouped by (start cluster, column, n), as the
# positions of those groups in the full arrays (key) and their statistics.
stats_chunk <- function(chunk, source, shape) {
  block <- read_rows(source, chunk$rows[1L], chunk$rows[2L])
  infinite <- first_infinite_row(block)
  if (!is.null(infinite)) return(list(infinite_row = chunk$rows[1L] - 1 + infinite))
  if (is.null(chunk_unit_of_row(chunk))) return(single_row_stats(block, chunk, shape))
  cells <- chunk_cells(block, chunk, css = TRUE)
  empty <- which(rowSums(cells$n) == 0)
  seen <- which(cells$n > 0)
  nu <- nrow(cells$n)
  unit <- (seen - 1L) %% nu + 1L
  column <- (seen - 1L) %/% nu + 1L
  n <- cells$n[seen]
  key <- chunk$start[unit] + shape[1L] * (column - 1) + shape[1L] * shape[2L] * (n - 1)
  keys <- sort(unique(key))
  at <- match(key, keys)
  cnt <- tabulate(at, length(keys))
  mean <- drop(rowsum(cells$mean[seen], at, reorder = TRUE)) / cnt
  css <- drop(rowsum((cells$mean[seen] - mean[at])^2, at, reorder = TRUE))
  S <- drop(rowsum(cells$css[seen], at, reorder = TRUE))
  list(infinite_row = NULL,
       empty_unit = if (length(empty)) chunk$units[1L] - 1 + empty[1L] else NULL,
       key = keys, cnt = cnt, mean = unname(mean), css = unname(css), S = unname(S))
}

# stats_chunk() when every unit is one row (n = 1, S = 0): the sums per
# start cluster and column straight from the block, in the same order of
# additions, with fewer tables of the block's size.
single_row_stats <- function(block, chunk, shape) {
  group <- chunk$start
  seen <- if (anyNA(block)) !is.na(block)
  empty <- if (!is.null(seen)) which(rowSums(seen) == 0)
  if (!is.null(seen)) block[!seen] <- 0
  present <- sort(unique(group))
  at <- match(group, present)
  cnt <- if (is.null(seen)) {
    matrix(tabulate(at, length(present)), length(present), ncol(block))
  } else {
    rowsum(1 * seen, at, reorder = TRUE)
  }
  mean <- rowsum(block, at, reorder = TRUE) / cnt
  css <- matrix(0, length(present), ncol(block))
  for (j in seq_len(ncol(block))) {
    dev <- (block[, j] - mean[at, j])^2
    if (!is.null(seen)) dev[!seen[, j]] <- 0
    css[, j] <- rowsum(dev, at, reorder = TRUE)
  }
  keep <- which(cnt > 0)
  key <- rep(present, ncol(block)) + shape[1L] * rep(seq_len(ncol(block)) - 1, each = length(present))
  list(infinite_row = NULL,
       empty_unit = if (length(empty)) chunk$units[1L] - 1 + empty[1L] else NULL,
       key = key[keep], cnt = as.integer(cnt[keep]), mean = as.vector(mean[keep]),
       css = css[keep], S = double(length(keep)))
}

# Adds one chunk's statistics to the totals: counts and S add; means and
# centred squares by the pairwise update (a group seen for the first time is
# copied, so that one chunk alone gives its own values exactly).
add_stats <- function(acc, result, chunk) {
  if (is.null(acc$infinite_row)) acc$infinite_row <- result$infinite_row
  if (!is.null(acc$infinite_row)) return(acc)
  if (is.null(acc$empty_unit)) acc$empty_unit <- result$empty_unit
  key <- result$key
  na <- acc$cnt[key]
  nb <- result$cnt
  total <- na + nb
  delta <- result$mean - acc$mean[key]
  mean <- ifelse(na == 0, result$mean, acc$mean[key] + delta * (nb / total))
  css <- ifelse(na == 0, result$css, acc$css[key] + result$css + delta^2 * (na * nb / total))
  acc$cnt[key] <- total
  acc$mean[key] <- mean
  acc$css[key] <- css
  acc$S[key] <- acc$S[key] + result$S
  acc
}

# Per column over all start clusters and counts: observed values, cells,
# mean and centred sum of squares of the cell means (within groups plus
# between groups, around the column's mean) and S.
column_totals <- function(stats) {
  counts <- seq_len(dim(stats$cnt)[3L])
  per_column <- function(a) apply(a, 2L, sum)
  cells <- per_column(stats$cnt)
  values <- per_column(stats$cnt * rep(counts, each = prod(dim(stats$cnt)[1:2])))
  mean <- per_column(stats$cnt * stats$mean) / cells
  between <- stats$cnt * (stats$mean - rep(mean, each = dim(stats$cnt)[1L]))^2
  data.frame(values = values, cells = cells, mean = mean,
             css = per_column(stats$css) + per_column(between), S = per_column(stats$S))
}

# The inputs of a run from the start clusters under a block model, per
# "super-cell" (start cluster x column: every cell of that cluster in that
# column). With a = exp(log_noise_var), b = exp(log_cell_var),
# mu0 = prior_mean, w_n = n / (a + n b), sums over the counts n:
#   w_sum   A = sum cnt_n w_n
#   wz_sum  B = sum w_n cnt_n (mean_n - mu0)
#   D       sum n cnt_n
#   q_sum   Q = sum S_n / a + sum w_n (css_n + cnt_n (mean_n - mu0)^2)
#   K       the constant part of the log marginal likelihood: the sum of the
#           cell scores L0 under "shared", of the cells' K under
#           "block_variance".
# A block of a state is a union of super-cells; its A, B, D, Q are the sums
# of theirs, and logml = K + sum over blocks of h (shared) or T
# (block_variance). w_sum, wz_sum, D and q_sum are matrices [start cluster,
# column]. The statistics are on the data's scale; for data whose spread lies
# far from 1 the run takes them divided by a power of two (scale_stats()).
zelmo_stats_run_inputs <- function(stats, hyper, model = c("block_variance", "shared")) {
  model <- check_choice(model, c("block_variance", "shared"), "model")
  hyper <- stats_hyper(hyper, model)
  a <- exp(hyper[["log_noise_var"]])
  b <- exp(hyper[["log_cell_var"]])
  mu0 <- hyper[["prior_mean"]]
  shape <- dim(stats$cnt)
  n <- rep(seq_len(shape[3L]), each = shape[1L] * shape[2L])
  w <- n / (a + n * b)
  dev <- stats$mean - mu0
  over_counts <- function(v) rowSums(array(v, shape), dims = 2L)
  w_sum <- over_counts(stats$cnt * w)
  wz_sum <- over_counts(w * stats$cnt * dev)
  q_sum <- over_counts(stats$S) / a + over_counts(w * (stats$css + stats$cnt * dev^2))
  cell_k <- -0.5 * sum(stats$cnt * (n * log(2 * pi) + (n - 1) * log(a) + log(a + n * b)))
  D <- over_counts(stats$cnt * n)
  # The run takes D and Q under the shared model too (Q bounds the sizes of
  # its terms); only the constant differs.
  K <- if (model == "shared") cell_k - 0.5 * sum(q_sum) else cell_k
  list(model = model, w_sum = w_sum, wz_sum = wz_sum, D = D, q_sum = q_sum, K = K)
}

# The named hyperparameters a model needs (a zelmo_hyper object or a named
# numeric vector holding them).
stats_hyper <- function(hyper, model) {
  if (inherits(hyper, "zelmo_hyper")) hyper <- hyper$values
  need <- c(hyper_names, if (model == "block_variance") c("var_shape", "var_scale"))
  if (!is.numeric(hyper) || is.null(names(hyper)) || !all(need %in% names(hyper))) {
    fail("hyper", "must be a named numeric vector holding %s", paste(need, collapse = ", "))
  }
  hyper <- hyper[need]
  if (any(!is.finite(hyper))) fail("hyper", "values must be finite numbers")
  if (model == "block_variance" && any(hyper[c("var_shape", "var_scale")] <= 0)) {
    fail("hyper", "var_shape and var_scale must be positive")
  }
  hyper
}

# The statistics of x / s: means divided by s, centred squares by s^2.
scale_stats <- function(stats, s) {
  stats$mean <- stats$mean / s
  stats$css <- stats$css / s^2
  stats$S <- stats$S / s^2
  stats$columns$mean <- stats$columns$mean / s
  stats$columns$css <- stats$columns$css / s^2
  stats$columns$S <- stats$columns$S / s^2
  stats
}

# The log marginal likelihood of a state from the run inputs: rows gives the
# cluster of every start cluster, cols the cluster of every column; each
# block's sums are those of its super-cells. The same formulas the run
# scores its merges by.
stats_logml <- function(inputs, rows, cols, hyper) {
  hyper <- stats_hyper(hyper, inputs$model)
  block_var <- exp(hyper[["log_block_var"]])
  log_p <- stats::plogis(hyper[["logit_block_prob"]], log.p = TRUE)
  log_q <- stats::plogis(-hyper[["logit_block_prob"]], log.p = TRUE)
  block <- function(m) t(rowsum(t(rowsum(m, rows, reorder = TRUE)), cols, reorder = TRUE))
  A <- block(inputs$w_sum)
  B <- block(inputs$wz_sum)
  mix <- function(g) {
    hi <- pmax(log_q, log_p + g)
    hi + log1p(exp(pmin(log_q, log_p + g) - hi))
  }
  if (inputs$model == "shared") {
    g <- -0.5 * log1p(block_var * A) + 0.5 * block_var * B^2 / (1 + block_var * A)
    return(inputs$K + sum(mix(g)))
  }
  alpha <- hyper[["var_shape"]]
  beta <- hyper[["var_scale"]]
  D <- block(inputs$D)
  Q <- block(inputs$q_sum)
  shape <- alpha + D / 2
  x <- block_var * B^2 / ((1 + block_var * A) * (2 * beta + Q))
  g <- -0.5 * log1p(block_var * A) - shape * log1p(-x)
  score <- lgamma(shape) - lgamma(alpha) + alpha * log(beta) - shape * log(beta + Q / 2) + mix(g)
  score[D == 0] <- 0
  inputs$K + sum(score)
}
