# Probe: the package's model (unit_effect.cpp with no unit effect) with and
# without column merges: with none, every column is its own cluster and the
# search merges rows only, like a mixture with a mean and a variance per
# cluster and column. Row clusters and ARI of the path's best state per set.
# Needs Rcpp. Usage:
#   R_LIBS=<library with zelmo> Rscript bench/quality/probes/no_column_merges.R [set,set,...]
suppressMessages({library(Rcpp); library(zelmo)})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
sourceCpp(file.path(here, "unit_effect.cpp"))
source(file.path(here, "..", "real_sets.R"))
args <- commandArgs(TRUE)
chosen <- if (length(args)) strsplit(args[1], ",")[[1]] else names(sets)
one <- function(s) {
  d <- prepare(s)
  if (is.null(d$classes)) return(NULL)
  hy <- zelmo_hyper(d$x)$values
  a <- exp(hy[["log_noise_var"]])
  b <- exp(hy[["log_cell_var"]])
  do.call(rbind, lapply(c(TRUE, FALSE), function(merge_cols) {
    r <- ue_search(d$x - hy[["prior_mean"]], 1 / (a + b), exp(hy[["log_block_var"]]), 0.5,
                   hy[["var_shape"]], hy[["var_scale"]], 0, merge_cols)
    data.frame(set = s, merge_cols = merge_cols, true_k = length(unique(d$classes)),
               k = length(unique(r$rows)), col_k = length(unique(r$cols)),
               ari = mclust::adjustedRandIndex(r$rows, d$classes))
  }))
}
out <- do.call(rbind, parallel::mclapply(chosen, one, mc.cores = 6, mc.preschedule = FALSE))
print(out, digits = 3)
print(aggregate(ari ~ merge_cols, out, mean), digits = 3)
