# Starting clusters and fits from disk: planted blocks (8 row x 4 column
# groups, one row per unit, noise sd 1) written chunkwise to an HDF5 file,
# then zelmo_precluster() on the HDF5Matrix with SerialParam() and with
# SnowParam(CORES), and zelmoclust() of the HDF5Matrix from the starting
# clusters of the largest k with both backends, each in a fresh Rscript
# process (the whole script is best run under taskset -c with CORES cores;
# the fit's native run takes CORES threads). Prints per run the wall time,
# the peak memory of the calling process (VmHWM; Snow workers are processes
# of their own) and its growth over the process before the call, whether the
# labels (the merges) of the two backends are identical, and the adjusted
# Rand index (mclust) of the labels against the planted row groups together
# with the share of units in a cluster whose planted group is theirs
# (purity); for the fits the clusters of the chosen state (units, written
# back with zelmo_unit_clusters(), and columns) against the planted ones.
# Usage: R_LIBS=<library with zelmo> Rscript bench/scale/disk.R [UNITS] [K,K,...] [CORES] [DIR]
#   defaults: 200000 units, k = 8 and 500, 4 cores, DIR = a temporary folder
#   (the HDF5 file, 8 bytes a value, the labels and the clusters go there; a
#   file of the same number of units written there before, with its planted
#   groups, is used again).
#   e.g. taskset -c 0-3 Rscript bench/scale/disk.R 2000000 8,500 4
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))

peak_mb <- function(field = "VmHWM") {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# A child run: write the file, or precluster it with one backend.
if (length(args) && args[[1L]] %in% c("--write", "--precluster", "--fit")) {
  suppressPackageStartupMessages({
    library(zelmo)
    library(HDF5Array)
  })
  if (args[[1L]] == "--write") {
    nunits <- as.integer(args[[2L]])
    path <- args[[3L]]
    ncol <- 20L
    set.seed(11)
    group <- sample.int(8L, nunits, replace = TRUE)
    col_group <- rep(1:4, each = 5L)
    level <- matrix(rnorm(32, sd = 1.5), 8L, 4L)
    start <- Sys.time()
    # written under another name and renamed when complete, so that a file
    # at path is always whole
    part <- paste0(path, ".part")
    unlink(part)
    sink <- HDF5RealizationSink(c(nunits, ncol), filepath = part, name = "x",
                                chunkdim = c(min(nunits, 10000L), ncol))
    step <- 100000L
    for (first in seq(1, nunits, by = step)) {
      rows <- seq(first, min(nunits, first + step - 1))
      block <- level[group[rows], col_group, drop = FALSE] + rnorm(length(rows) * ncol)
      viewport <- ArrayViewport(dim(sink), IRanges::IRanges(c(first, 1), c(max(rows), ncol)))
      write_block(sink, viewport, block)
    }
    close(sink)
    saveRDS(group, paste0(path, ".groups.rds"))
    file.rename(part, path)
    cat(sprintf("write seconds=%.1f peak_mb=%.0f\n",
                as.numeric(difftime(Sys.time(), start, units = "secs")), peak_mb()))
  } else if (args[[1L]] == "--fit") {
    path <- args[[2L]]
    labels <- readRDS(args[[3L]])
    cores <- as.integer(args[[4L]])
    out <- args[[5L]]
    model <- args[[6L]]
    x <- HDF5Array(path, "x")
    param <- if (cores == 1L) BiocParallel::SerialParam() else BiocParallel::SnowParam(cores)
    threads <- length(parallel::mcaffinity())
    before <- peak_mb("VmRSS")
    start <- Sys.time()
    fit <- zelmoclust(x, start = list(rows = labels), BPPARAM = param, threads = threads,
                      model = model, progress = FALSE)
    seconds <- as.numeric(difftime(Sys.time(), start, units = "secs"))
    unlink(paste0(out, ".h5"))
    written <- Sys.time()
    clusters <- zelmo_unit_clusters(fit, path = paste0(out, ".h5"))
    write_seconds <- as.numeric(difftime(Sys.time(), written, units = "secs"))
    best <- fit$path[fit$best_step, ]
    saveRDS(list(merge = fit$rows$merge, colmerge = fit$cols$merge, logml = fit$path$logml,
                 rows = as.vector(clusters), cols = stats::cutree(fit$cols, best$ncolclust)),
            out)
    cat(sprintf("fit model=%s workers=%s threads=%d seconds=%.1f write_seconds=%.1f peak_mb=%.0f growth_mb=%.0f start=%d rows=%d cols=%d\n",
                model, if (cores == 1L) "serial" else paste0("snow", cores), threads, seconds,
                write_seconds, peak_mb(), peak_mb() - before, nlevels(labels), best$nrowclust,
                best$ncolclust))
  } else {
    path <- args[[2L]]
    k <- as.integer(args[[3L]])
    cores <- as.integer(args[[4L]])
    out <- args[[5L]]
    x <- HDF5Array(path, "x")
    param <- if (cores == 1L) BiocParallel::SerialParam() else BiocParallel::SnowParam(cores)
    before <- peak_mb("VmRSS")
    start <- Sys.time()
    labels <- zelmo_precluster(x, k = k, BPPARAM = param)
    seconds <- as.numeric(difftime(Sys.time(), start, units = "secs"))
    saveRDS(labels, out)
    cat(sprintf("precluster k=%d workers=%s seconds=%.1f peak_mb=%.0f growth_mb=%.0f clusters=%d\n",
                k, if (cores == 1L) "serial" else paste0("snow", cores), seconds, peak_mb(),
                peak_mb() - before, nlevels(labels)))
  }
  quit(save = "no")
}

nunits <- if (length(args) >= 1L) as.numeric(args[[1L]]) else 200000
ks <- if (length(args) >= 2L) as.integer(strsplit(args[[2L]], ",")[[1L]]) else c(8L, 500L)
cores <- if (length(args) >= 3L) as.integer(args[[3L]]) else 4L
dir <- if (length(args) >= 4L) args[[4L]] else tempfile("zelmo-disk-")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
path <- file.path(dir, sprintf("planted-%.0f.h5", nunits))

child <- function(...) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), ...),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  line <- grep("^(write|precluster|fit) ", out, value = TRUE)
  cat(line, "\n", sep = "")
  line
}

cat(sprintf("%.0f units x 20 columns (%.0f MB of values) in %s\n", nunits, nunits * 20 * 8 / 2^20,
            path))
if (file.exists(path) && file.exists(paste0(path, ".groups.rds"))) {
  cat("using the file written before\n")
} else {
  invisible(child("--write", format(nunits, scientific = FALSE), shQuote(path)))
}
cat(sprintf("file size %.0f MB\n", file.size(path) / 2^20))
group <- readRDS(paste0(path, ".groups.rds"))
purity <- function(labels) {
  t <- table(labels, group)
  sum(apply(t, 1L, max)) / length(group)
}
for (k in ks) {
  runs <- list()
  for (n in unique(c(1L, cores))) {
    out <- file.path(dir, sprintf("labels-k%d-w%d.rds", k, n))
    child("--precluster", shQuote(path), k, n, shQuote(out))
    runs[[length(runs) + 1L]] <- readRDS(out)
  }
  same <- all(vapply(runs, identical, logical(1), runs[[1L]]))
  ari <- if (requireNamespace("mclust", quietly = TRUE)) {
    sprintf("%.4f", mclust::adjustedRandIndex(runs[[1L]], group))
  } else {
    "mclust not installed"
  }
  cat(sprintf("k=%d: labels identical across backends: %s; ARI against the planted groups %s; purity %.4f\n",
              k, if (same) "yes" else "NO", ari, purity(runs[[1L]])))
}

# The fit from disk, from the starting clusters of the largest k: the
# default model with both backends, the shared model serially (its run has
# no table of the block-variance norms, 8 bytes per observed value).
k <- max(ks)
labels <- file.path(dir, sprintf("labels-k%d-w1.rds", k))
fits <- list()
for (n in unique(c(1L, cores))) {
  out <- file.path(dir, sprintf("fit-k%d-w%d.rds", k, n))
  child("--fit", shQuote(path), shQuote(labels), n, shQuote(out), "block_variance")
  fits[[length(fits) + 1L]] <- readRDS(out)
}
invisible(child("--fit", shQuote(path), shQuote(labels), 1L,
                shQuote(file.path(dir, sprintf("fit-k%d-shared.rds", k))), "shared"))
same <- all(vapply(fits, function(f) identical(f[c("merge", "colmerge")],
                                               fits[[1L]][c("merge", "colmerge")]), logical(1)))
logml_diff <- max(vapply(fits, function(f) max(abs(f$logml - fits[[1L]]$logml)), numeric(1)))
found <- fits[[1L]]
planted_cols <- rep(1:4, each = 5L)
ari <- function(a, b) {
  if (requireNamespace("mclust", quietly = TRUE)) sprintf("%.4f", mclust::adjustedRandIndex(a, b)) else
    "mclust not installed"
}
cat(sprintf("fit from k=%d: merges identical across backends: %s (largest logml difference %.2g); %d row clusters (planted 8), ARI %s, purity %.4f; %d column clusters (planted 4), ARI %s\n",
            k, if (same) "yes" else "NO", logml_diff, max(found$rows), ari(found$rows, group),
            purity(found$rows), max(found$cols), ari(found$cols, planted_cols)))
