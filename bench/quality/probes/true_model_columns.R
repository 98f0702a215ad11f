# Probe: on the planted settings with noise sd 3 (4: dense, 8: sparse), is
# the column clustering short of the planted one because the search misses
# a better state, or because the criterion prefers the coarser one? Each
# seed is fitted under the model the data were drawn from: the shared model
# with the generating values as hyperparameters (noise variance sd^2, no
# cell variance to speak of, block variance 4, block probability 0.5 dense
# or 0.3 sparse, prior mean 0), the levels kept. Printed per seed: the
# column ARI of that fit and of the default fit, the log ML and the
# partition prior of the planted state less those of the fit's state, and
# the column ARI of columns put by their likelihood given the planted rows
# and levels (what the data tell about the columns once the rows are known).
# Usage: R_LIBS=<library with zelmo> Rscript bench/quality/probes/true_model_columns.R
suppressPackageStartupMessages({
  library(zelmo)
  library(mclust)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "planted.R"))
ns <- asNamespace("zelmo")
settings <- bench_settings()

rows_out <- list()
for (si in c(4L, 8L)) {
  s <- settings[si, ]
  for (seed in 1:10) {
    d <- planted_data(s, 1000L * si + seed)
    truth <- c(log_noise_var = log(s$sd^2), log_cell_var = log(1e-3), log_block_var = log(4),
               prior_mean = 0, logit_block_prob = if (s$kind == "sparse") qlogis(0.3) else 0)
    fit <- zelmoclust(d$x, d$replicates, progress = FALSE, center = "none", model = "shared",
                      hyper = truth, threads = 1)
    default <- zelmo_clusters(zelmoclust(d$x, d$replicates, progress = FALSE, threads = 1))
    cl <- zelmo_clusters(fit)
    score <- function(rows, cols) {
      logml(d$x, d$replicates, rows = rows, cols = cols, hyper = truth, model = "shared")
    }
    prior <- function(rows, cols) {
      ns$native_ldirich(tabulate(rows)) + ns$native_ldirich(tabulate(cols))
    }
    unit_of_row <- rep(seq_len(s$units), d$replicates)
    z <- d$unit_cluster[unit_of_row]
    by_column <- sapply(seq_len(s$L), function(l) {
      colSums(stats::dnorm(d$x, d$levels[z, l], s$sd, log = TRUE))
    })
    rows_out[[length(rows_out) + 1L]] <- data.frame(
      setting = si, seed = seed,
      state = sprintf("%d x %d", max(cl$rows), max(cl$cols)),
      col_ari = adjustedRandIndex(cl$cols, d$col_cluster),
      default_col_ari = adjustedRandIndex(default$cols, d$col_cluster),
      planted_logml_gain = score(d$unit_cluster, d$col_cluster) - score(cl$rows, cl$cols),
      planted_prior_gain = prior(d$unit_cluster, d$col_cluster) - prior(cl$rows, cl$cols),
      cols_given_rows_ari = adjustedRandIndex(max.col(by_column), d$col_cluster))
  }
}
out <- do.call(rbind, rows_out)
out$planted_post_gain <- out$planted_logml_gain + out$planted_prior_gain
options(width = 200)
print(out, digits = 3, row.names = FALSE)
cat("\nMeans per setting:\n")
print(aggregate(cbind(col_ari, default_col_ari, cols_given_rows_ari) ~ setting, out, mean),
      digits = 3, row.names = FALSE)
