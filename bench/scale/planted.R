# Planted blocks of the scale benchmark: 8 unit groups x 5 column groups with
# their own means, a small offset per cell, 1-3 replicate rows per unit, unit
# noise. Sourced by bench/scale/fit_one.R, bench/bench_hyper.R and
# bench/refine/cost.R, so that all measure the same data.
planted <- function(nunits, ncol, seed) {
  set.seed(seed)
  unit_group <- sample.int(8L, nunits, replace = TRUE)
  col_group <- sample.int(5L, ncol, replace = TRUE)
  block_mean <- matrix(rnorm(8L * 5L, sd = 2), 8L, 5L)
  cell_mean <- block_mean[unit_group, col_group] + rnorm(nunits * ncol, sd = 0.3)
  repno <- sample.int(3L, nunits, replace = TRUE)
  row_unit <- rep.int(seq_len(nunits), repno)
  x <- cell_mean[row_unit, , drop = FALSE] + rnorm(length(row_unit) * ncol)
  list(x = x, repno = repno, row_unit = row_unit)
}
