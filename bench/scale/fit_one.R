# One measurement of the scale benchmark, in a fresh R process so that its
# peak memory (VmHWM) belongs to this fit alone. Prints one line of
# key=value pairs. Run by bench/scale/scale.R; by hand:
#   R_LIBS=<library with zelmo> Rscript bench/scale/fit_one.R METHOD UNITS COLUMNS THREADS
# METHOD: zelmo, stats, fastcluster (average linkage) or fastcluster_ward
# (Ward's method, ward.D2); THREADS: a number or "all" (zelmo only).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 4L) stop("usage: fit_one.R METHOD UNITS COLUMNS THREADS")
method <- args[[1L]]
nunits <- as.integer(args[[2L]])
ncol <- as.integer(args[[3L]])
threads <- args[[4L]]

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "planted.R"))

# "all": the cores available to the process, as zelmoclust() counts them.
all_threads <- function() {
  if (exists("zelmo_threads", envir = asNamespace("zelmo"))) zelmo::zelmo_threads() else
    parallel::detectCores()
}

p <- planted(nunits, ncol, seed = 1000L + nunits)
before_kb <- status_kb("VmRSS")
checksum <- "-"
used_threads <- "-"
if (method == "zelmo") {
  suppressPackageStartupMessages(library(zelmo))
  call_args <- list(p$x, p$repno, progress = FALSE)
  if ("threads" %in% names(formals(zelmo::zelmoclust))) {
    used_threads <- if (threads == "all") all_threads() else as.integer(threads)
    call_args$threads <- used_threads
  }
  elapsed <- system.time(fit <- do.call(zelmo::zelmoclust, call_args))[["elapsed"]]
  # The run itself, bit for bit, to compare thread counts.
  file <- tempfile(fileext = ".rds")
  saveRDS(list(fit$rows$merge, fit$cols$merge, fit$scores, fit$path$axis), file,
          compress = FALSE)
  checksum <- unname(tools::md5sum(file))
  unlink(file)
} else {
  # Both margins of the unit means, dist() included.
  means <- rowsum(p$x, p$row_unit) / p$repno
  cluster <- switch(method,
    stats = stats::hclust,
    fastcluster = ,
    fastcluster_ward = fastcluster::hclust,
    stop("unknown method ", method))
  linkage <- if (method == "fastcluster_ward") "ward.D2" else "average"
  elapsed <- system.time({
    rows <- cluster(stats::dist(means), method = linkage)
    cols <- cluster(stats::dist(t(means)), method = linkage)
  })[["elapsed"]]
}
cat(sprintf("method=%s units=%d columns=%d rows=%d threads=%s seconds=%.3f peak_mb=%.1f base_mb=%.1f checksum=%s\n",
            method, nunits, ncol, nrow(p$x), used_threads, elapsed, status_kb("VmHWM") / 1024,
            before_kb / 1024, checksum))
