# Share of the default hyperparameter fit in a zelmoclust() call: the time
# of zelmo_hyper() (and of its nearest-unit step alone) against a fit with
# those hyperparameters given, on the planted data of bench/scale/fit_one.R
# (8 x 5 blocks, 1-3 replicates per unit), with and without missing values.
# Each figure is the fastest of REPS batches (see fastest()); estimate_s is
# the estimate as zelmoclust() makes it (estimate_hyper() on the checked
# data), share its part of a default call.
# Usage: R_LIBS=<library with zelmo> Rscript bench/bench_hyper.R [THREADS] [REPS] [UNITS...]
#   e.g. taskset -c 0-3 Rscript bench/bench_hyper.R 4 3 200 1000 5000
# BENCH_COLUMNS sets the number of columns (default 50).
suppressPackageStartupMessages(library(zelmo))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1L) as.integer(args[[1L]]) else 4L
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 3L
sizes <- if (length(args) >= 3L) as.integer(args[-(1:2)]) else c(200L, 1000L, 5000L)
ncol <- as.integer(Sys.getenv("BENCH_COLUMNS", "50"))

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "scale", "planted.R"))

# Seconds per evaluation: the fastest of reps batches, each repeating expr
# for at least 0.2 s.
fastest <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  batch <- function() {
    runs <- 0L
    start <- proc.time()[["elapsed"]]
    repeat {
      eval(expr, env)
      runs <- runs + 1L
      spent <- proc.time()[["elapsed"]] - start
      if (spent >= 0.2) return(spent / runs)
    }
  }
  min(vapply(seq_len(reps), function(i) batch(), 0))
}

# The nearest-unit step alone, on the cell means the estimate uses.
near_seconds <- function(x, repno) {
  ns <- asNamespace("zelmo")
  unit_of_row <- rep.int(seq_along(repno), repno)
  counts <- rowsum(1 * !is.na(x), unit_of_row, reorder = FALSE)
  means <- rowsum(replace(x, is.na(x), 0), unit_of_row, reorder = FALSE) / counts
  means[counts == 0] <- NA_real_
  fastest(ns$nearest_unit_differences(means, counts))
}

cat(sprintf("threads=%d reps=%d columns=%d zelmo from %s\n", threads, reps, ncol,
            dirname(find.package("zelmo"))))
cat(sprintf("%6s %8s %10s %10s %10s %10s %10s %8s\n", "units", "missing", "hyper_s", "estimate_s",
            "nearest_s", "fit_s", "default_s", "share"))
for (nunits in sizes) {
  for (missing in c(0, 0.1)) {
    p <- planted(nunits, ncol, seed = 1000L + nunits)
    if (missing > 0) p$x[sample.int(length(p$x), round(missing * length(p$x)))] <- NA
    h <- zelmo_hyper(p$x, p$repno)
    hyper_s <- fastest(zelmo_hyper(p$x, p$repno))
    estimate_s <- fastest(asNamespace("zelmo")$estimate_hyper(p$x, p$repno, p$row_unit,
                                                              "block_variance"))
    nearest_s <- near_seconds(p$x, p$repno)
    fit_s <- fastest(zelmoclust(p$x, p$repno, hyper = h, progress = FALSE, threads = threads))
    default_s <- fastest(zelmoclust(p$x, p$repno, progress = FALSE, threads = threads))
    cat(sprintf("%6d %8.2f %10.4f %10.4f %10.4f %10.3f %10.3f %7.1f%%\n", nunits, missing, hyper_s,
                estimate_s, nearest_s, fit_s, default_s, 100 * estimate_s / (estimate_s + fit_s)))
  }
}
