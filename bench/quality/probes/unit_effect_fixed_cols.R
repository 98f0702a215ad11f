# Probe: a unit effect within each column cluster of the default fit's chosen
# state, its variance chosen by the evidence. With the column clusters held
# fixed, a unit effect shared by the columns of one cluster is the package's
# cell effect on reshaped data: one column per column cluster, each unit's
# values in that cluster as its replicate rows (NA where the cluster has fewer
# columns). The reshaped fit's log ML is that of the same observed values, so
# it compares with the default fit's; the partition term is counted over the
# original columns. Units with replicate rows are left out (their cell effects
# and the unit effect would share one variance). Usage:
#   R_LIBS=<library with zelmo> Rscript bench/quality/probes/unit_effect_fixed_cols.R [seeds]
suppressMessages(library(zelmo))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "real_sets.R"))
source(file.path(here, "..", "planted.R"))
args <- commandArgs(TRUE)
seeds <- if (length(args)) seq_len(as.integer(args[1])) else 1:10
taus <- c(0.5, 1, 2)  # unit-effect variance in units of the default noise + cell variance

# One column per column cluster; unit i's k-th value in cluster c on its row k.
reshape_by_cols <- function(x, cols) {
  members <- split(seq_len(ncol(x)), cols)
  depth <- max(lengths(members))
  n <- nrow(x)
  out <- matrix(NA_real_, n * depth, length(members))
  for (c in seq_along(members)) {
    for (k in seq_along(members[[c]])) out[(seq_len(n) - 1L) * depth + k, c] <- x[, members[[c]][k]]
  }
  list(x = out, replicates = rep(depth, n))
}

ldirich <- function(sizes) {
  k <- length(sizes)
  n <- sum(sizes)
  lgamma(k) + sum(lgamma(sizes + 1)) - log(n) - lgamma(k + n)
}

# Rows: tau 0 (the default fit) and each tau, with row clusters, ARI, log posterior.
probe <- function(x, truth, label) {
  fit <- zelmoclust(x, threads = 2, progress = FALSE)
  cl <- zelmo_clusters(fit)
  out <- data.frame(data = label, tau = 0, k = max(cl$rows),
                    ari = mclust::adjustedRandIndex(cl$rows, truth), log_post = fit$refine$log_post)
  r <- reshape_by_cols(fit$x, cl$cols)
  h <- fit$hyper
  total <- exp(h[["log_noise_var"]]) + exp(h[["log_cell_var"]])
  for (tau in taus) {
    h2 <- h
    h2[["log_noise_var"]] <- log(total)
    h2[["log_cell_var"]] <- log(tau * total)
    f2 <- zelmoclust(r$x, r$replicates, hyper = h2, threads = 2, progress = FALSE, center = "none")
    c2 <- zelmo_clusters(f2)
    lp <- f2$refine$logml + ldirich(tabulate(c2$rows)) + ldirich(tabulate(c2$cols[cl$cols]))
    out <- rbind(out, data.frame(data = label, tau = tau, k = max(c2$rows),
                                 ari = mclust::adjustedRandIndex(c2$rows, truth), log_post = lp))
  }
  out
}

jobs <- list()
for (s in names(sets)) if (sets[[s]]$group != "unlabelled") jobs[[length(jobs) + 1]] <- list(real = s)
st <- bench_settings()
single <- which(st$reps_max == 1L)
for (i in single) for (seed in seeds) jobs[[length(jobs) + 1]] <- list(setting = i, seed = seed)
run <- function(job) {
  if (!is.null(job$real)) {
    d <- prepare(job$real)
    return(probe(d$x, d$classes, job$real))
  }
  d <- planted_data(st[job$setting, ], job$seed)
  probe(d$x, d$unit_cluster, sprintf("planted %d seed %d", job$setting, job$seed))
}
res <- do.call(rbind, parallel::mclapply(jobs, run, mc.cores = 6))
picked <- do.call(rbind, lapply(split(res, res$data), function(d) d[which.max(d$log_post), ]))
real <- picked[picked$data %in% names(sets), ]
cat("Real sets, the tau of highest log posterior:\n")
print(real[order(real$data), ], digits = 3, row.names = FALSE)
cat("mean row ARI: default", format(mean(res$ari[res$tau == 0 & res$data %in% names(sets)]), digits = 3),
    " chosen tau", format(mean(real$ari), digits = 3), "\n")
plant <- picked[!picked$data %in% names(sets), ]
cat("Planted single-replicate sets where a unit effect wins:", sum(plant$tau > 0), "of", nrow(plant), "\n")
print(aggregate(cbind(k, ari) ~ substr(data, 1, 9), plant, mean), digits = 3)
