# Probe: the default path's states (unrefined) chosen by the evidence of
# their row partition on the data's principal-component scores instead of
# the package's own log posterior: a normal-inverse-gamma marginal per row
# cluster and component (all components), its prior scaled by the
# component's variance as the package's defaults scale theirs (within-cluster
# variance half of it, shape 6; the cluster mean's spread the whole), plus
# the path's partition term. Components are uncorrelated, so columns that
# move together count once. Usage:
#   R_LIBS=<library with zelmo> Rscript bench/quality/probes/pc_choice.R [--cores=4]
suppressPackageStartupMessages(library(zelmo))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "real_sets.R"))
source(file.path(here, "..", "..", "options.R"))
opts <- parse_options(list(cores = "4"))

# log marginal of values y: mean and variance unknown, NIG prior around 0
nig <- function(y, lambda, a0 = 6, kappa0 = 0.5) {
  n <- length(y)
  b0 <- (a0 - 1) * lambda / 2
  ybar <- mean(y)
  kn <- kappa0 + n
  an <- a0 + n / 2
  bn <- b0 + sum((y - ybar)^2) / 2 + kappa0 * n * ybar^2 / (2 * kn)
  lgamma(an) - lgamma(a0) + a0 * log(b0) - an * log(bn) + 0.5 * log(kappa0 / kn) -
    n / 2 * log(2 * pi)
}
partition_evidence <- function(S, lambda, rows) {
  sum(vapply(unique(rows), function(c) {
    sum(vapply(seq_len(ncol(S)), function(j) nig(S[rows == c, j], lambda[j]), double(1)))
  }, double(1)))
}
one <- function(name) {
  d <- prepare(name)
  if (is.null(d$classes)) return(NULL)
  fit <- zelmoclust(d$x, progress = FALSE, threads = 1L, refine = FALSE)
  pc <- prcomp(fit$x, center = TRUE, scale. = FALSE)
  keep <- pc$sdev > 1e-8 * pc$sdev[1]
  S <- pc$x[, keep, drop = FALSE]
  lambda <- pc$sdev[keep]^2
  prior <- c(fit$start_log_prior, fit$path$log_prior)
  rows <- lapply(0:nrow(fit$path), function(s) zelmo_clusters(fit, step = s)$rows)
  score <- double(length(rows))
  for (i in seq_along(rows)) {
    same <- i > 1L && identical(rows[[i]], rows[[i - 1L]])
    score[i] <- if (same) score[i - 1L] - prior[i - 1L] + prior[i] else
      partition_evidence(S, lambda, rows[[i]]) + prior[i]
  }
  best <- which.max(score)
  chosen <- zelmo_clusters(fit)$rows
  data.frame(set = name, true_k = length(unique(d$classes)), components = sum(keep),
             path_k = length(unique(chosen)),
             path_ari = mclust::adjustedRandIndex(chosen, d$classes),
             pc_k = length(unique(rows[[best]])),
             pc_ari = mclust::adjustedRandIndex(rows[[best]], d$classes))
}
out <- do.call(rbind, parallel::mclapply(names(sets), one, mc.cores = as.integer(opts$cores),
                                         mc.preschedule = FALSE))
print(out, digits = 3, row.names = FALSE)
cat(sprintf("mean row ARI: the package's choice %.3f, by the components' evidence %.3f\n",
            mean(out$path_ari), mean(out$pc_ari)))
