# Probe: a tempered choice of the state (the likelihood raised to a power
# zeta < 1, as coarsened posteriors do against a model that is slightly
# wrong): the path state of highest zeta * log ML + partition term, for a few
# zeta, on the real sets and on 5 seeds of every planted setting; the path's
# states unrefined, the levels chosen as by default. Prints the row ARI and
# clusters per set and zeta, and the planted summaries (row ARI and column ARI
# on the settings with sd <= 2, row ARI on all, pure noise at 1 x 1).
# Usage: R_LIBS=<library with zelmo> Rscript bench/quality/probes/tempered_choice.R [--cores=4]
suppressPackageStartupMessages({
  library(zelmo)
  library(mclust)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "real_sets.R"))
source(file.path(here, "..", "planted.R"))
source(file.path(here, "..", "..", "options.R"))
opts <- parse_options(list(cores = "4"))
cores <- as.integer(opts$cores)
zetas <- c(1, 0.7, 0.5, 0.35, 0.25, 0.15)

# The step of the path state with the highest tempered score.
tempered_step <- function(fit, zeta) {
  logml <- c(fit$start_logml, fit$path$logml)
  prior <- c(fit$start_log_prior, fit$path$log_prior)
  which.max(zeta * (logml - max(logml)) + prior) - 1L
}

# Row ARI, row clusters and column ARI of the tempered choice, one column per zeta.
per_zeta <- function(x, replicates, rows, cols = NULL) {
  fit <- zelmoclust(x, replicates, progress = FALSE, threads = 1, refine = FALSE)
  sapply(zetas, function(zeta) {
    cl <- zelmo_clusters(fit, tempered_step(fit, zeta))
    c(ari = adjustedRandIndex(cl$rows, rows), k = max(cl$rows),
      col = if (is.null(cols)) NA else adjustedRandIndex(cl$cols, cols))
  })
}

labelled <- names(Filter(function(s) s$group != "unlabelled", sets))
real <- mclapply(labelled, function(s) {
  d <- prepare(s)
  per_zeta(d$x, NULL, d$classes)
}, mc.cores = cores)
names(real) <- labelled
ari <- sapply(real, function(m) m["ari", ])
k <- sapply(real, function(m) m["k", ])
rownames(ari) <- rownames(k) <- paste0("zeta=", zetas)
cat("Real sets, mean row ARI per zeta:\n")
print(round(rowMeans(ari), 3))
cat("\nRow ARI:\n")
print(round(ari, 2))
cat("\nRow clusters:\n")
print(k)

settings <- bench_settings()
tasks <- expand.grid(setting = seq_len(nrow(settings)), seed = 1:5)
planted <- mclapply(seq_len(nrow(tasks)), function(i) {
  si <- tasks$setting[i]
  d <- planted_data(settings[si, ], 1000L * si + tasks$seed[i])
  per_zeta(d$x, d$replicates, d$unit_cluster, d$col_cluster)
}, mc.cores = cores)
row_ari <- sapply(planted, function(m) m["ari", ])
col_ari <- sapply(planted, function(m) m["col", ])
row_k <- sapply(planted, function(m) m["k", ])
kind <- settings$kind[tasks$setting]
clear <- settings$sd[tasks$setting] <= 2 & kind != "noise"
cat("\nPlanted (5 seeds a setting):\n")
print(data.frame(zeta = zetas, row_ari_sd2 = rowMeans(row_ari[, clear]),
                 col_ari_sd2 = rowMeans(col_ari[, clear]), row_ari_all = rowMeans(row_ari),
                 noise_1x1 = rowSums(row_k[, kind == "noise", drop = FALSE] == 1)),
      digits = 3, row.names = FALSE)
