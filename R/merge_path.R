# The merge path of a run and the trees built from it.

# The parts of a fit that come from the native run: the merge path with its
# partition term, the state chosen by `select`, the states near it and the
# two trees over the leaves.
path_fit <- function(run, start_logml, start_prior, rowsizes, colsizes, row_labels, col_labels,
                     select, search, hyper, model, call) {
  nrowleaves <- length(rowsizes)
  ncolleaves <- length(colsizes)
  path <- merge_path(run, nrowleaves, ncolleaves)
  path$log_prior <- partition_path(run, path, rowsizes, colsizes)
  path$log_post <- path$logml + path$log_prior
  states <- c(start_logml, path$logml)
  criterion <- if (select == "posterior") c(start_logml + start_prior, path$log_post) else states
  best <- which.max(criterion)
  moved <- cumsum(abs(diff(states)))
  rows <- cols <- NULL
  if (nrowleaves > 1L) {
    rows <- make_hclust(run$rowmerge, moved[path$axis == "row"], row_labels, call)
  }
  if (ncolleaves > 1L) {
    cols <- make_hclust(run$colmerge, moved[path$axis == "col"], col_labels, call)
  }
  list(rows = rows, cols = cols,
       scores = list(rows = run$rowheight, cols = run$colheight),
       path = path, start_logml = start_logml, start_log_prior = start_prior,
       start_log_post = start_logml + start_prior, best_step = best - 1L,
       select = select, search = search,
       near_steps = which(criterion >= criterion[best] - log(20)) - 1L,
       hyper = hyper, model = model)
}

# The interleaved merge path, one row per merge in time order.
merge_path <- function(run, nunits, ncol) {
  is_row <- run$steprows == 1L
  n <- length(is_row)
  if (sum(is_row) != nunits - 1L || sum(!is_row) != ncol - 1L) {
    stop("the native run returned an inconsistent merge path", call. = FALSE)
  }
  index <- integer(n)
  index[is_row] <- seq_len(sum(is_row))
  index[!is_row] <- seq_len(sum(!is_row))
  rowmerge <- matrix(run$rowmerge, ncol = 2L, byrow = TRUE)
  colmerge <- matrix(run$colmerge, ncol = 2L, byrow = TRUE)
  first <- second <- score <- numeric(n)
  first[is_row] <- rowmerge[, 1L]; second[is_row] <- rowmerge[, 2L]
  first[!is_row] <- colmerge[, 1L]; second[!is_row] <- colmerge[, 2L]
  score[is_row] <- run$rowheight
  score[!is_row] <- run$colheight
  data.frame(step = seq_len(n), axis = ifelse(is_row, "row", "col"), index = index,
             first = as.integer(first), second = as.integer(second), score = score,
             logml = -score, nrowclust = as.integer(nunits - cumsum(is_row)),
             ncolclust = as.integer(ncol - cumsum(!is_row)), stringsAsFactors = FALSE)
}

# The partition term of the state after every step: ldirich of the row-unit
# cluster sizes plus ldirich of the column cluster sizes. Each merge changes
# the sum of ln n! of its dimension by ln (n1 + n2)! - ln n1! - ln n2!; the
# rest of ldirich depends on the cluster count alone. rowsizes, colsizes: the
# sizes of the leaves (all 1 unless the run started from clusters).
partition_path <- function(run, path, rowsizes, colsizes) {
  ldirich_along <- function(merge_vector, sizes, is_step, count) {
    n <- sum(sizes)
    gain <- merge_gains(merge_vector, sizes)
    sum_log_fact <- sum(lgamma(sizes + 1)) +
      cumsum(ifelse(is_step, c(0, gain)[cumsum(is_step) + 1L], 0))
    lgamma(count) + sum_log_fact - log(n) - lgamma(count + n)
  }
  is_row <- path$axis == "row"
  ldirich_along(run$rowmerge, rowsizes, is_row, path$nrowclust) +
    ldirich_along(run$colmerge, colsizes, !is_row, path$ncolclust)
}

# ln (n1 + n2)! - ln n1! - ln n2! of every merge of a tree over leaves of the
# given sizes.
merge_gains <- function(merge_vector, sizes) {
  merge <- matrix(as.integer(merge_vector), ncol = 2L, byrow = TRUE)
  n <- merge_sizes(merge, sizes)
  lgamma(n[, 1L] + n[, 2L] + 1) - lgamma(n[, 1L] + 1) - lgamma(n[, 2L] + 1)
}

# The sizes n1, n2 of the two clusters of every merge (a matrix of two
# columns) of an hclust merge matrix over leaves of the given sizes.
merge_sizes <- function(merge, sizes) {
  steps <- nrow(merge)
  first <- merge[, 1L]
  second <- merge[, 2L]
  size <- integer(steps)
  n1 <- n2 <- integer(steps)
  for (t in seq_len(steps)) {
    a <- first[t]
    b <- second[t]
    n1[t] <- if (a < 0L) sizes[-a] else size[a]
    n2[t] <- if (b < 0L) sizes[-b] else size[b]
    size[t] <- n1[t] + n2[t]
  }
  cbind(n1, n2, deparse.level = 0L)
}

make_hclust <- function(merge_vector, height, labels, call) {
  merge <- matrix(as.integer(merge_vector), ncol = 2L, byrow = TRUE)
  structure(list(merge = merge, height = height, order = leaf_order(merge),
                 labels = labels, method = "zelmo", call = call, dist.method = NULL),
            class = "hclust")
}

# Leaves from left to right, the first merged cluster of each merge on the
# left, as as.dendrogram() draws them. For one tree over all leaves (merge t
# taken in by exactly one later merge) each cluster's first leaf position
# comes down from the root: a cluster starts where its merge does, or after
# the first cluster of its merge. Otherwise the first cluster left standing.
leaf_order <- function(merge) {
  steps <- nrow(merge)
  inner <- merge[merge > 0L]
  if (steps == 0L || length(inner) != steps - 1L || anyDuplicated(inner) ||
      any(inner >= row(merge)[merge > 0L])) {
    return(merge_clusters(merge, steps)[[1L]])
  }
  n <- steps + 1L
  leaves <- -merge[merge < 0L]
  if (length(leaves) != n || anyDuplicated(leaves) || any(leaves > n)) {
    return(merge_clusters(merge, steps)[[1L]])
  }
  first <- merge[, 1L]
  second <- merge[, 2L]
  size <- merge_sizes(merge, rep(1L, n))[, 1L]
  start <- integer(steps)
  position <- integer(n)
  for (t in steps:1) {
    at <- start[t]
    a <- first[t]
    b <- second[t]
    if (a < 0L) position[-a] <- at + 1L else start[a] <- at
    after <- at + size[t]
    if (b < 0L) position[-b] <- after + 1L else start[b] <- after
  }
  out <- integer(n)
  out[position] <- seq_len(n)
  out
}

# The clusters standing after the first k merges of an hclust merge matrix,
# each as its members in leaf order; members on their own are left out.
merge_clusters <- function(merge, k) {
  members <- vector("list", k)
  for (t in seq_len(k)) {
    side <- merge[t, ]
    parts <- lapply(side, function(label) if (label < 0L) -label else members[[label]])
    members[[t]] <- c(parts[[1L]], parts[[2L]])
    for (label in side[side > 0L]) members[label] <- list(NULL)
  }
  Filter(Negate(is.null), members)
}

# Every state of the path, the start first: step, cluster counts and scores.
path_states <- function(fit) {
  p <- fit$path
  data.frame(step = c(0L, p$step),
             nrowclust = c(leaf_count(fit$start$rows, nrow(fit$units)), p$nrowclust),
             ncolclust = c(leaf_count(fit$start$cols, ncol(fit$x)), p$ncolclust),
             logml = c(fit$start_logml, p$logml),
             log_prior = c(fit$start_log_prior, p$log_prior),
             log_post = c(fit$start_log_post, p$log_post))
}
