# Planted biclusterings for the quality benchmark.
#
# A setting gives the units (row units), columns, the true numbers of row and
# column clusters K and L, the noise sd, the replicate counts per unit (drawn
# uniformly from reps_min..reps_max) and the kind of effects:
#   dense  every block has its own level, N(0, 2^2)
#   sparse a block has its own level N(0, 2^2) with probability 0.3, else 0;
#          every row cluster and every column cluster has at least one block
#          with a level, so that no two clusters are the same by design
#   noise  no blocks at all (K = L = 1): every value is N(0, sd^2)
# Units and columns are assigned to clusters uniformly, each cluster at least
# one member. Every replicate value is its block's level plus noise.

bench_settings <- function() {
  s <- function(name, kind, sd, reps_min, reps_max, units = 250L, columns = 40L, K = 4L,
                L = 3L) {
    data.frame(name = name, kind = kind, sd = sd, reps_min = reps_min, reps_max = reps_max,
               units = units, columns = columns, K = K, L = L, stringsAsFactors = FALSE)
  }
  rbind(
    s("dense sd 0.5", "dense", 0.5, 1L, 3L),
    s("dense sd 1", "dense", 1, 1L, 3L),
    s("dense sd 2", "dense", 2, 1L, 3L),
    s("dense sd 3", "dense", 3, 1L, 3L),
    s("sparse sd 0.5", "sparse", 0.5, 1L, 4L),
    s("sparse sd 1", "sparse", 1, 1L, 4L),
    s("sparse sd 2", "sparse", 2, 1L, 4L),
    s("sparse sd 3", "sparse", 3, 1L, 4L),
    s("dense sd 1, 1 rep, 400 x 50, 5 x 4", "dense", 1, 1L, 1L, units = 400L, columns = 50L,
      K = 5L, L = 4L),
    s("sparse sd 2, 4 reps, 500 x 30", "sparse", 2, 4L, 4L, units = 500L, columns = 30L),
    s("pure noise 200 x 30", "noise", 1, 1L, 1L, units = 200L, columns = 30L, K = 1L, L = 1L)
  )
}

# Cluster labels 1..k for n members, every label used.
assign_clusters <- function(n, k) {
  repeat {
    z <- sample.int(k, n, replace = TRUE)
    if (length(unique(z)) == k) return(z)
  }
}

block_levels <- function(kind, K, L) {
  if (kind == "noise") return(matrix(0, K, L))
  levels <- matrix(stats::rnorm(K * L, 0, 2), K, L)
  if (kind == "dense") return(levels)
  repeat {
    on <- matrix(stats::runif(K * L) < 0.3, K, L)
    if (all(rowSums(on) > 0) && all(colSums(on) > 0)) return(levels * on)
  }
}

# One data set: x (replicate rows x columns), replicates (counts per unit),
# unit_means (units x columns), and the true unit and column clusters.
planted_data <- function(setting, seed) {
  set.seed(seed)
  K <- setting$K
  L <- setting$L
  unit_cluster <- assign_clusters(setting$units, K)
  col_cluster <- assign_clusters(setting$columns, L)
  levels <- block_levels(setting$kind, K, L)
  reps <- if (setting$reps_min == setting$reps_max) rep(setting$reps_min, setting$units) else
    sample(setting$reps_min:setting$reps_max, setting$units, replace = TRUE)
  unit_of_row <- rep(seq_len(setting$units), reps)
  mean_of_row <- levels[unit_cluster[unit_of_row], col_cluster, drop = FALSE]
  x <- mean_of_row + matrix(stats::rnorm(length(mean_of_row), 0, setting$sd), nrow(mean_of_row))
  dimnames(x) <- list(paste0("r", seq_len(nrow(x))), paste0("c", seq_len(ncol(x))))
  unit_means <- rowsum(x, unit_of_row) / reps
  list(x = x, replicates = reps, unit_means = unit_means, unit_cluster = unit_cluster,
       col_cluster = col_cluster, levels = levels, seed = seed)
}

# New units from the same planted blocks as d (for predict()): n units with
# clusters drawn uniformly, replicate counts as in the setting, the same
# columns. Its own seed, so that the data set d does not change.
planted_new_units <- function(setting, d, n, seed) {
  set.seed(seed)
  cluster <- sample.int(setting$K, n, replace = TRUE)
  reps <- if (setting$reps_min == setting$reps_max) rep(setting$reps_min, n) else
    sample(setting$reps_min:setting$reps_max, n, replace = TRUE)
  mean_of_row <- d$levels[cluster[rep(seq_len(n), reps)], d$col_cluster, drop = FALSE]
  x <- mean_of_row + matrix(stats::rnorm(length(mean_of_row), 0, setting$sd), nrow(mean_of_row))
  colnames(x) <- colnames(d$x)
  list(x = x, replicates = reps, cluster = cluster)
}

# Adjusted Rand index of two partitions (Hubert and Arabie).
adjusted_rand <- function(a, b) {
  tab <- table(a, b)
  pairs <- function(n) sum(n * (n - 1) / 2)
  total <- pairs(sum(tab))
  both <- pairs(tab)
  rows <- pairs(rowSums(tab))
  cols <- pairs(colSums(tab))
  expected <- rows * cols / total
  top <- (rows + cols) / 2
  if (top == expected) return(if (both == expected) 1 else 0)
  (both - expected) / (top - expected)
}
