# How good the path of zelmoclust() is, apart from the choice of its state:
# on each labelled set of the real-data benchmark (real_sets.R, prepared the
# same way), the row ARI of the chosen state, of the best state anywhere on
# the path (an oracle that knows the classes) and of the best state with the
# true number of row clusters. A large gap between the chosen and the best
# state says the trees are good and the choice of the number of clusters is
# what fails. A diagnostic, never a test.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/quality/path_oracle.R [--cores=4] [ARGS]
#   ARGS: zelmoclust() arguments as name=value R expressions, e.g. refine=FALSE
args <- commandArgs(trailingOnly = TRUE)
cores <- 4L
fit_args <- list(progress = FALSE, threads = 1L, refine = FALSE)
for (a in args) {
  if (grepl("^--cores=", a)) {
    cores <- as.integer(sub("^--cores=", "", a))
  } else {
    key <- sub("=.*$", "", a)
    fit_args[[key]] <- eval(parse(text = sub("^[^=]*=", "", a)))
  }
}
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "real_sets.R"))
suppressPackageStartupMessages(library(zelmo))

one <- function(name) {
  d <- prepare(name)
  if (is.null(d$classes)) return(NULL)
  fit <- do.call(zelmoclust, c(list(d$x), fit_args))
  steps <- 0:nrow(fit$path)
  rows <- lapply(steps, function(s) zelmo_clusters(fit, step = s)$rows)
  k <- vapply(rows, function(r) length(unique(r)), integer(1))
  ari <- vapply(rows, mclust::adjustedRandIndex, double(1), d$classes)
  chosen <- zelmo_clusters(fit)$rows
  true_k <- length(unique(d$classes))
  best <- which.max(ari)
  at_true <- if (any(k == true_k)) max(ari[k == true_k]) else NA_real_
  data.frame(set = name, true_k = true_k, chosen_k = length(unique(chosen)),
             chosen_ari = mclust::adjustedRandIndex(chosen, d$classes),
             best_k = k[best], best_ari = ari[best], true_k_ari = at_true)
}
out <- do.call(rbind, parallel::mclapply(names(sets), one, mc.cores = cores))
fmt <- function(v) formatC(v, format = "f", digits = 3)
cat("| set | true k | chosen k | chosen ARI | best k on the path | its ARI | best ARI at the true k |\n")
cat("|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(out))) {
  r <- out[i, ]
  cat(sprintf("| %s | %d | %d | %s | %d | %s | %s |\n", r$set, r$true_k, r$chosen_k,
              fmt(r$chosen_ari), r$best_k, fmt(r$best_ari), fmt(r$true_k_ari)))
}
cat(sprintf("| mean | | | %s | | %s | %s |\n", fmt(mean(out$chosen_ari)), fmt(mean(out$best_ari)),
            fmt(mean(out$true_k_ari, na.rm = TRUE))))
