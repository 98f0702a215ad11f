# Small planted biclusterings and a brute-force log posterior for the tests
# of the refinement, the membership probabilities and predict().

# Units in k row clusters x l column clusters of columns, block levels drawn
# N(0, 2^2), 1-2 replicate rows per unit, noise sd.
planted_fixture <- function(seed, nunits = 24L, ncol = 8L, k = 3L, l = 2L, sd = 1) {
  set.seed(seed)
  unit_cluster <- rep_len(seq_len(k), nunits)[sample.int(nunits)]
  col_cluster <- rep_len(seq_len(l), ncol)[sample.int(ncol)]
  levels <- matrix(stats::rnorm(k * l, 0, 2), k, l)
  reps <- sample(1:2, nunits, replace = TRUE)
  x <- planted_rows(unit_cluster, reps, col_cluster, levels, sd)
  dimnames(x) <- list(paste0("r", seq_len(nrow(x))), paste0("c", seq_len(ncol)))
  list(x = x, replicates = reps, unit_cluster = unit_cluster, col_cluster = col_cluster,
       levels = levels, sd = sd)
}

# Replicate rows of units of the given clusters.
planted_rows <- function(unit_cluster, reps, col_cluster, levels, sd) {
  mean <- levels[rep(unit_cluster, reps), col_cluster, drop = FALSE]
  mean + matrix(stats::rnorm(length(mean), 0, sd), nrow(mean))
}

# Adjusted Rand index of two partitions (Hubert and Arabie).
adjusted_rand_def <- function(a, b) {
  tab <- table(a, b)
  pairs <- function(n) sum(n * (n - 1) / 2)
  expected <- pairs(rowSums(tab)) * pairs(colSums(tab)) / pairs(sum(tab))
  top <- (pairs(rowSums(tab)) + pairs(colSums(tab))) / 2
  if (top == expected) return(1)
  (pairs(tab) - expected) / (top - expected)
}

ldirich_def <- function(sizes) {
  k <- length(sizes)
  n <- sum(sizes)
  lgamma(k) + sum(lgamma(sizes + 1)) - log(n) - lgamma(k + n)
}

# Log posterior of a state through logml() and ldirich's definition (the
# clusters need not be numbered without gaps).
brute_log_post <- function(x, replicates, rows, cols, hyper, prior = TRUE, model = "shared") {
  sizes <- function(z) tabulate(match(z, unique(z)))
  logml(x, replicates, rows, cols, hyper, model = model) +
    if (prior) ldirich_def(sizes(rows)) + ldirich_def(sizes(cols)) else 0
}

# The best criterion over every single move of a unit or a column to another
# cluster of the state, and over every merge of two clusters.
best_neighbour <- function(score, rows, cols) {
  best <- -Inf
  for (i in seq_along(rows)) for (k in setdiff(unique(rows), rows[i])) {
    best <- max(best, score(replace(rows, i, k), cols))
  }
  for (j in seq_along(cols)) for (k in setdiff(unique(cols), cols[j])) {
    best <- max(best, score(rows, replace(cols, j, k)))
  }
  merged <- function(z) {
    ids <- unique(z)
    out <- list()
    for (a in seq_along(ids)) for (b in seq_along(ids)) {
      if (a < b) out[[length(out) + 1L]] <- replace(z, z == ids[b], ids[a])
    }
    out
  }
  for (r in merged(rows)) best <- max(best, score(r, cols))
  for (c in merged(cols)) best <- max(best, score(rows, c))
  best
}
