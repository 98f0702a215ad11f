# A stronger search tried on the planted quality benchmark: refine from the
# path's best state and from its neighbours on the path (the --back states
# before it, with more clusters, and the one after) and keep the refined state
# of the highest log posterior. Every candidate is refined by the same exact
# moves, so the kept state is a local optimum at least as high as the default
# refined one. Prints row and column ARI of both per setting, the mean gain of
# the log posterior and the extra seconds per data set. A benchmark, never a
# test.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/refine/multistart.R [--back=10]
#          [--settings=1,...,10] [--seeds=10] [--cores=4]
options(warn = 1, zelmo.threads = 1L)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
opts <- parse_options(list(back = "10", settings = "1,2,3,4,5,6,7,8,9,10", seeds = "10",
                           cores = "4"))
suppressPackageStartupMessages(library(zelmo))
source(file.path(here, "..", "quality", "planted.R"))
z <- asNamespace("zelmo")
back <- as.integer(opts$back)

one <- function(task) {
  d <- planted_data(bench_settings()[task$setting, ], 1000L * task$setting + task$seed)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE)
  cells <- z$fit_cells(fit)
  r <- fit$refine
  best <- list(rows = r$rows, cols = r$cols, log_post = r$log_post)
  started <- proc.time()[["elapsed"]]
  b <- fit$best_step
  for (step in setdiff(max(0L, b - back):min(nrow(fit$path), b + 1L), b)) {
    cl <- z$clusters_at(fit, step)
    out <- z$refine_partition(cells, unname(cl$rows), unname(cl$cols))
    v <- z$state_logml(cells, out$rows, out$cols) + z$state_log_prior(out$rows, out$cols)
    if (v > best$log_post + out$tol) best <- list(rows = out$rows, cols = out$cols, log_post = v)
  }
  data.frame(setting = task$setting,
             row_ari = adjusted_rand(r$rows, d$unit_cluster),
             col_ari = adjusted_rand(r$cols, d$col_cluster),
             row_ari_multi = adjusted_rand(best$rows, d$unit_cluster),
             col_ari_multi = adjusted_rand(best$cols, d$col_cluster),
             gain = best$log_post - r$log_post, seconds = proc.time()[["elapsed"]] - started)
}

settings <- as.integer(strsplit(opts$settings, ",", fixed = TRUE)[[1L]])
tasks <- unlist(lapply(settings, function(s) {
  lapply(seq_len(as.integer(opts$seeds)), function(k) list(setting = s, seed = k))
}), recursive = FALSE)
res <- do.call(rbind, parallel::mclapply(tasks, one, mc.cores = as.integer(opts$cores),
                                         mc.preschedule = FALSE))
cat(sprintf("refined from the best state and %d path states before it and 1 after\n\n", back))
cat("| setting | row ARI refined -> multi-start | col ARI refined -> multi-start | mean gain | extra s per data set |\n")
cat("|---|---|---|---|---|\n")
for (s in settings) {
  p <- res[res$setting == s, ]
  cat(sprintf("| %d | %.3f -> %.3f | %.3f -> %.3f | %.2f | %.2f |\n", s, mean(p$row_ari),
              mean(p$row_ari_multi), mean(p$col_ari), mean(p$col_ari_multi), mean(p$gain),
              mean(p$seconds)))
}
cat(sprintf("| all | %.4f -> %.4f | %.4f -> %.4f | %.2f | %.2f |\n", mean(res$row_ari),
            mean(res$row_ari_multi), mean(res$col_ari), mean(res$col_ari_multi), mean(res$gain),
            mean(res$seconds)))
