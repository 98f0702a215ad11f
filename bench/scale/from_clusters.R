# Starting clusters at a size beyond one run's pair table: planted data of
# many units (50 columns, 1-3 replicate rows, 8 x 5 planted blocks), k-means
# micro-clusters of the unit means, and zelmoclust(start = ) from them. Prints
# the times, the best state, the adjusted Rand index of both margins against
# the planted groups and the process's peak memory.
# Usage: R_LIBS=<library with zelmo> Rscript bench/scale/from_clusters.R [UNITS] [CLUSTERS]
args <- commandArgs(trailingOnly = TRUE)
nunits <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100000L
centers <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1000L
ncol <- 50L
suppressPackageStartupMessages(library(zelmo))
set.seed(5)
unit_group <- sample.int(8L, nunits, replace = TRUE)
col_group <- sample.int(5L, ncol, replace = TRUE)
block_mean <- matrix(rnorm(40, sd = 2), 8L, 5L)
repno <- sample.int(3L, nunits, replace = TRUE)
cell_mean <- block_mean[unit_group, col_group] + rnorm(nunits * ncol, sd = 0.3)
row_unit <- rep.int(seq_len(nunits), repno)
x <- cell_mean[row_unit, ] + rnorm(length(row_unit) * ncol)

adjusted_rand <- function(a, b) {
  t <- table(a, b)
  pairs <- sum(choose(t, 2))
  pa <- sum(choose(rowSums(t), 2))
  pb <- sum(choose(colSums(t), 2))
  expected <- pa * pb / choose(sum(t), 2)
  (pairs - expected) / ((pa + pb) / 2 - expected)
}

means <- rowsum(x, row_unit) / repno
kmeans_s <- system.time(
  micro <- suppressWarnings(stats::kmeans(means, centers = centers, iter.max = 10L))$cluster
)[["elapsed"]]
fit_s <- system.time(
  fit <- zelmoclust(x, repno, start = list(rows = micro), progress = FALSE)
)[["elapsed"]]
best <- zelmo_clusters(fit)
peak <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
cat(sprintf("%d units (%d rows) x %d columns; k-means into %d clusters %.1f s; zelmoclust() from them %.1f s\n",
            nunits, nrow(x), ncol, centers, kmeans_s, fit_s))
cat(sprintf("best state: %d row x %d column clusters; adjusted Rand index rows %.3f, columns %.3f\n",
            max(best$rows), max(best$cols), adjusted_rand(best$rows, unit_group),
            adjusted_rand(best$cols, col_group)))
cat(sprintf("peak memory of the process: %.0f MB\n", as.numeric(gsub("[^0-9]", "", peak)) / 1024))
