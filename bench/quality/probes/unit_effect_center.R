# Probe: the unit effect of unit_effect.cpp, with the units' levels kept or
# taken off and the effect's variance tau on a grid, each path state refined
# by exact local moves (unit_effect_refine.cpp); the evidence (highest log
# posterior, with the levels' density as in the package's choice of the
# levels) picks the levels and tau per set. tau is in units of the default
# noise + cell variance; tau = 0 is the package's model. Needs Rcpp. Usage:
#   R_LIBS=<library with zelmo> Rscript bench/quality/probes/unit_effect_center.R [set,set,...]
suppressMessages({library(Rcpp); library(zelmo)})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
sourceCpp(file.path(here, "unit_effect.cpp"))
sourceCpp(file.path(here, "unit_effect_refine.cpp"))
source(file.path(here, "..", "real_sets.R"))
ns <- asNamespace("zelmo")
taus <- c(t0 = 0, t0.25 = 0.25, t0.5 = 0.5, t1 = 1, t2 = 2, t4 = 4)
args <- commandArgs(TRUE)
chosen <- if (length(args)) strsplit(args[1], ",")[[1]] else names(sets)

one <- function(s) {
  d <- prepare(s)
  if (is.null(d$classes)) return(NULL)
  res <- list()
  for (center in c("none", "units")) {
    x <- d$x
    level_term <- 0
    if (center == "units") {
      level <- rowMeans(x, na.rm = TRUE)
      x <- x - level
    }
    hy <- zelmo_hyper(x)$values
    if (center == "units") {
      level_term <- ns$level_log_density(d$x, seq_len(nrow(x)), level, hy, "block_variance")
    }
    a <- exp(hy[["log_noise_var"]])
    b <- exp(hy[["log_cell_var"]])
    for (tn in names(taus)) {
      model <- list(x - hy[["prior_mean"]], 1 / (a + b), exp(hy[["log_block_var"]]), 0.5,
                    hy[["var_shape"]], hy[["var_scale"]], taus[[tn]] * (a + b))
      path <- do.call(ue_search, model)
      refined <- do.call(ue_refine, c(model, list(path$rows, path$cols)))
      # the cells' constant (tau changes no cell variance) and the levels' density
      constant <- -0.5 * sum(!is.na(x)) * log(2 * pi * (a + b)) + level_term
      res[[length(res) + 1L]] <- data.frame(
        set = s, center = center, tau = tn, true_k = length(unique(d$classes)),
        k_path = length(unique(path$rows)),
        ari_path = mclust::adjustedRandIndex(path$rows, d$classes),
        log_post_path = path$log_post + constant,
        k = length(unique(refined$rows)), col_k = length(unique(refined$cols)),
        ari = mclust::adjustedRandIndex(refined$rows, d$classes),
        log_post = refined$log_post + constant)
    }
  }
  fit <- zelmoclust(d$x, progress = FALSE, threads = 1)
  out <- do.call(rbind, res)
  out$default_k <- length(unique(zelmo_clusters(fit)$rows))
  out$default_ari <- mclust::adjustedRandIndex(zelmo_clusters(fit)$rows, d$classes)
  out
}

out <- do.call(rbind, parallel::mclapply(chosen, one, mc.cores = 6, mc.preschedule = FALSE))
print(out, digits = 3)
best <- function(d) d[which.max(d$log_post), ]
plain <- do.call(rbind, lapply(split(out[out$tau == "t0", ], out$set[out$tau == "t0"]), best))
cat("\nNo unit effect, levels by the evidence (this probe's refinement):\n")
print(plain[, c("set", "center", "true_k", "k", "ari", "default_k", "default_ari")], digits = 3)
cat("mean ARI", round(mean(plain$ari), 3), "; the package's default", round(mean(plain$default_ari), 3), "\n")
picked <- do.call(rbind, lapply(split(out, out$set), best))
cat("\nLevels and tau by the evidence:\n")
print(picked[, c("set", "center", "tau", "true_k", "k", "col_k", "ari", "ari_path")], digits = 3)
cat("mean ARI", round(mean(picked$ari), 3), "; path states", round(mean(picked$ari_path), 3), "\n")
unrefined <- do.call(rbind, lapply(split(out, out$set), function(d) d[which.max(d$log_post_path), ]))
cat("\nLevels and tau by the evidence of the path states (unrefined):\n")
print(unrefined[, c("set", "center", "tau", "true_k", "k_path", "ari_path")], digits = 3)
cat("mean ARI", round(mean(unrefined$ari_path), 3), "\n")
