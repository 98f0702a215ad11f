# Cost of the refinement and of the membership probabilities against the fit
# itself. A benchmark, never a test. Two kinds of data:
#   scale   the scale benchmark's planted data (bench/scale/planted.R: 8 x 5
#           planted blocks, 50 columns, 1-3 replicates, noise sd 1), where the
#           path's best state is already a local optimum;
#   sd=S    the quality benchmark's dense planted blocks (bench/quality/planted.R:
#           levels N(0, 2^2), 8 x 5 blocks, 50 columns, 1-3 replicates) with
#           noise sd S, where the refinement makes moves.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/refine/cost.R [UNITS...]
#          [--threads=4] [--data=scale,sd=2,sd=3] [--runs=3]
# Prints one line per data kind and size: the fit without refinement, the
# refinement, the membership probabilities, the ratio (fit with both) / (fit
# without), the moves made (unit/column/merge/split) and the cluster counts
# before and after; times are the best of --runs runs.
args <- commandArgs(trailingOnly = TRUE)
opts <- list(threads = "4", data = "scale,sd=2,sd=3", runs = "3")
sizes <- c(1000L, 5000L)
is_opt <- grepl("^--[a-z]+=", args)
for (arg in args[is_opt]) {
  key <- sub("^--([a-z]+)=.*$", "\\1", arg)
  if (!key %in% names(opts)) stop("unknown option ", arg)
  opts[[key]] <- sub("^--[a-z]+=", "", arg)
}
if (any(!is_opt)) sizes <- as.integer(args[!is_opt])
threads <- as.integer(opts$threads)
runs <- as.integer(opts$runs)
kinds <- strsplit(opts$data, ",", fixed = TRUE)[[1L]]
stopifnot(!anyNA(sizes), !is.na(threads), !is.na(runs), runs >= 1L,
          all(kinds == "scale" | grepl("^sd=[0-9.]+$", kinds)))
suppressPackageStartupMessages(library(zelmo))

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "scale", "planted.R"))
source(file.path(here, "..", "quality", "planted.R"))

best_of <- function(n, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(n), function(i) system.time(eval(expr, env))[["elapsed"]], double(1)))
}

data_of <- function(kind, n) {
  if (kind == "scale") {
    p <- planted(n, 50L, seed = 1000L + n)
    return(list(x = p$x, replicates = p$repno))
  }
  setting <- data.frame(name = kind, kind = "dense", sd = as.numeric(sub("^sd=", "", kind)),
                        reps_min = 1L, reps_max = 3L, units = n, columns = 50L, K = 8L, L = 5L,
                        stringsAsFactors = FALSE)
  d <- planted_data(setting, 2000L + n)
  list(x = d$x, replicates = d$replicates)
}

for (kind in kinds) {
  for (n in sizes) {
    p <- data_of(kind, n)
    plain <- best_of(runs, fit <- zelmoclust(p$x, p$replicates, progress = FALSE,
                                             threads = threads, refine = FALSE))
    refine <- best_of(runs, r <- zelmo:::refine_fit(fit))
    start <- zelmo_clusters(fit)
    fit$refine <- r
    member <- best_of(runs, m <- zelmo_membership(fit))
    cat(sprintf("data=%s units=%d threads=%d fit=%.3f s refine=%.3f s membership=%.3f s ratio=%.3f moves=%s rounds=%d clusters=%d x %d -> %d x %d gain=%.2f\n",
                kind, n, threads, plain, refine, member, (plain + refine + member) / plain,
                paste(r$moves, collapse = "/"), r$rounds, max(start$rows), max(start$cols),
                max(r$rows), max(r$cols), r$log_post - r$log_post_before))
  }
}
