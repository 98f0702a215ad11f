# Probe of a unit effect within blocks (unit_effect.cpp) on the real-data
# sets: row ARI of the chosen state and of the best state on the probe's path,
# per set and variant. tau is the unit-effect variance in units of the
# default noise + cell variance; cell scales that sum (0.5: half of it).
# Needs Rcpp. Usage:
#   R_LIBS=<library with zelmo> Rscript bench/quality/probes/unit_effect.R \
#     'list(t0 = list(tau = 0), t1c = list(tau = 1, cell = 0.5))' [set,set,...]
suppressMessages({library(Rcpp); library(zelmo)})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
sourceCpp(file.path(here, "unit_effect.cpp"))
source(file.path(here, "..", "real_sets.R"))
args <- commandArgs(TRUE)
variants <- eval(parse(text = args[1]))
chosen <- if (length(args) > 1) strsplit(args[2], ",")[[1]] else names(sets)
one <- function(s) {
  d <- prepare(s)
  if (is.null(d$classes)) return(NULL)
  x <- d$x
  hy <- zelmo_hyper(x)$values
  do.call(rbind, lapply(names(variants), function(vn) {
    v <- variants[[vn]]
    a <- exp(hy[["log_noise_var"]]); b <- exp(hy[["log_cell_var"]])
    cell <- if (is.null(v$cell)) 1 else v$cell
    r <- ue_search(x - hy[["prior_mean"]], 1 / ((a + b) * cell), exp(hy[["log_block_var"]]), 0.5,
                   hy[["var_shape"]], hy[["var_scale"]], v$tau * (a + b))
    path <- matrix(r$hist, nrow = nrow(x))
    data.frame(set = s, variant = vn, true_k = length(unique(d$classes)),
               k = length(unique(r$rows)), ari = mclust::adjustedRandIndex(r$rows, d$classes),
               best_on_path = max(apply(path, 2, mclust::adjustedRandIndex, d$classes)),
               # log posterior of the chosen state with the cells' constant, so
               # that variants (different cell variances) compare
               log_post = r$log_post - 0.5 * sum(!is.na(x)) * log(2 * pi * (a + b) * cell))
  }))
}
out <- do.call(rbind, parallel::mclapply(chosen, one, mc.cores = 6))
print(out, digits = 3)
print(aggregate(cbind(ari, best_on_path) ~ variant, out, mean), digits = 3)
# The variant of highest log posterior on each set (the evidence choosing tau).
picked <- do.call(rbind, lapply(split(out, out$set), function(d) d[which.max(d$log_post), ]))
print(picked[, c("set", "variant", "k", "ari")], digits = 3)
cat("mean ARI of the variant the evidence picks:", format(mean(picked$ari), digits = 3), "\n")
