# Where the refined column clusters miss the planted ones: is it the search or
# the model? On the quality benchmark's planted data sets (bench/quality/
# planted.R, the same seeds as quality.R) whose refined column ARI is below 1,
# the log posterior (logml + partition terms, as the refinement scores it) of
#   true cols, refined rows   the planted column partition with the refined row state
#   true cols, true rows      the planted partition itself
#   true cols, best rows      the planted columns with the best row state found for
#                             them (unit moves, merges and splits from the refined and
#                             from the planted rows, the columns fixed)
#   best found                the best state over many refinements: from the path's
#                             states, from the planted partition with a fifth of
#                             units and columns reassigned at random, from random
#                             states (refine_partition() from each)
# each minus the refined state's. When the planted columns score below the
# refined state (and the best found state has column ARI below 1), only the
# model could bring them back. A benchmark, never a test.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/refine/columns.R [options]
#   --settings=4,8    settings of bench/quality/planted.R
#   --seeds=10        seeds per setting (data sets 1000 * setting + seed)
#   --starts=100      random and perturbed starts for "best found"
#   --search=logml    the fit's search (its default)
#   --model=block_variance
#   --cores=4
options(warn = 1, zelmo.threads = 1L)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
opts <- parse_options(list(settings = "4,8", seeds = "10", starts = "100", search = "logml",
                           model = "block_variance", cores = "4"))
suppressPackageStartupMessages(library(zelmo))
source(file.path(here, "..", "quality", "planted.R"))
z <- asNamespace("zelmo")

log_post <- function(cells, rows, cols) {
  z$state_logml(cells, rows, cols) + z$state_log_prior(rows, cols)
}

# The best row state for fixed columns: unit moves, merges and splits of the
# unit clusters until none raises the log posterior.
best_rows <- function(cells, rows, cols) {
  sums <- z$member_sums(cells, cols, "rows")
  tol <- 1e-8
  repeat {
    before <- rows
    rows <- z$improve_members(cells, sums, rows, TRUE, tol)$assign
    rows <- z$improve_merges(cells, sums, rows, TRUE, tol)$assign
    rows <- z$improve_splits(cells, sums, rows, TRUE, tol)$assign
    if (identical(rows, before)) break
  }
  rows
}

starts_of <- function(fit, d, n) {
  set.seed(d$seed + 7L)
  K <- max(d$unit_cluster)
  L <- max(d$col_cluster)
  perturb <- function(z, k) {
    flip <- stats::runif(length(z)) < 0.2
    z[flip] <- sample.int(k, sum(flip), replace = TRUE)
    z
  }
  out <- lapply(seq_len(n %/% 2L), function(i) {
    list(perturb(d$unit_cluster, K), perturb(d$col_cluster, L))
  })
  out <- c(out, lapply(seq_len(n - n %/% 2L), function(i) {
    list(sample.int(sample(2:(2L * K), 1L), length(d$unit_cluster), replace = TRUE),
         sample.int(sample(2:(L + 2L), 1L), length(d$col_cluster), replace = TRUE))
  }))
  steps <- nrow(fit$path)
  c(out, lapply(unique(c(seq(0L, steps, by = 5L), max(0L, steps - 20L):steps)), function(s) {
    cl <- z$clusters_at(fit, s)
    list(unname(cl$rows), unname(cl$cols))
  }))
}

diagnose <- function(task) {
  setting <- bench_settings()[task$setting, ]
  d <- planted_data(setting, 1000L * task$setting + task$seed)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE, search = opts$search,
                    model = opts$model)
  r <- fit$refine
  tr <- d$unit_cluster
  tc <- d$col_cluster
  col_ari <- adjusted_rand(r$cols, tc)
  row <- data.frame(setting = task$setting, seed = task$seed, state = sprintf("%d x %d", max(r$rows), max(r$cols)),
                    row_ari = adjusted_rand(r$rows, tr), col_ari = col_ari,
                    refined_rows = NA_real_, true_rows = NA_real_, best_rows = NA_real_,
                    best_found = NA_real_, best_state = "", best_col_ari = NA_real_,
                    stringsAsFactors = FALSE)
  if (col_ari == 1) return(row)
  cells <- z$fit_cells(fit)
  ref <- r$log_post
  row$refined_rows <- log_post(cells, r$rows, tc) - ref
  row$true_rows <- log_post(cells, tr, tc) - ref
  row$best_rows <- max(vapply(list(r$rows, tr), function(rows) {
    log_post(cells, best_rows(cells, rows, tc), tc) - ref
  }, double(1)))
  found <- lapply(starts_of(fit, d, as.integer(opts$starts)), function(s) {
    out <- z$refine_partition(cells, s[[1L]], s[[2L]])
    list(gain = log_post(cells, out$rows, out$cols) - ref, rows = out$rows, cols = out$cols)
  })
  top <- found[[which.max(vapply(found, `[[`, double(1), "gain"))]]
  row$best_found <- top$gain
  row$best_state <- sprintf("%d x %d", max(top$rows), max(top$cols))
  row$best_col_ari <- adjusted_rand(top$cols, tc)
  row
}

settings <- as.integer(strsplit(opts$settings, ",", fixed = TRUE)[[1L]])
tasks <- unlist(lapply(settings, function(s) {
  lapply(seq_len(as.integer(opts$seeds)), function(k) list(setting = s, seed = k))
}), recursive = FALSE)
res <- do.call(rbind, parallel::mclapply(tasks, diagnose, mc.cores = as.integer(opts$cores),
                                         mc.preschedule = FALSE))
cat(sprintf("search=%s model=%s, %s starts for best found\n\n", opts$search, opts$model,
            opts$starts))
fmt <- function(x) ifelse(is.na(x), "-", sprintf("%+.2f", x))
cat("| setting | seed | refined state | row ARI | col ARI | true cols, refined rows | true cols, true rows | true cols, best rows | best found | its state | its col ARI |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(res))) {
  x <- res[i, ]
  if (x$col_ari == 1) next
  cat(sprintf("| %d | %d | %s | %.3f | %.3f | %s | %s | %s | %s | %s | %.3f |\n", x$setting,
              x$seed, x$state, x$row_ari, x$col_ari, fmt(x$refined_rows), fmt(x$true_rows),
              fmt(x$best_rows), fmt(x$best_found), x$best_state, x$best_col_ari))
}
for (s in settings) {
  part <- res[res$setting == s, ]
  cat(sprintf("\nsetting %d: column ARI %.3f (%d of %d seeds at 1), row ARI %.3f\n", s,
              mean(part$col_ari), sum(part$col_ari == 1), nrow(part), mean(part$row_ari)))
}
