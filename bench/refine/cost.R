# Cost of the refinement and of the membership probabilities against the fit
# itself, on the scale benchmark's planted data (bench/scale/fit_one.R: 8 x 5
# planted blocks, 50 columns, 1-3 replicates). A benchmark, never a test.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/refine/cost.R [UNITS...] [--threads=4]
# Prints one line per size: the fit without refinement, the refinement, the
# membership probabilities, and the ratio (fit with both) / (fit without).
args <- commandArgs(trailingOnly = TRUE)
threads <- 4L
sizes <- c(1000L, 5000L)
if (length(args)) {
  is_threads <- grepl("^--threads=", args)
  if (any(is_threads)) threads <- as.integer(sub("^--threads=", "", args[is_threads][1L]))
  if (any(!is_threads)) sizes <- as.integer(args[!is_threads])
}
suppressPackageStartupMessages(library(zelmo))

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "scale", "planted.R"))

best_of <- function(n, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(n), function(i) system.time(eval(expr, env))[["elapsed"]], double(1)))
}

for (n in sizes) {
  p <- planted(n, 50L, seed = 1000L + n)
  plain <- best_of(3L, fit <- zelmoclust(p$x, p$repno, progress = FALSE, threads = threads,
                                          refine = FALSE))
  refine <- best_of(3L, r <- zelmo:::refine_fit(fit))
  fit$refine <- r
  member <- best_of(3L, m <- zelmo_membership(fit))
  cat(sprintf("units=%d threads=%d fit=%.3f s refine=%.3f s membership=%.3f s ratio=%.3f moves=%s clusters=%d x %d\n",
              n, threads, plain, refine, member, (plain + refine + member) / plain,
              paste(r$moves, collapse = "/"), max(r$rows), max(r$cols)))
}
