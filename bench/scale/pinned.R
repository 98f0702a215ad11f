# The pinned comparison of the scale benchmark, sourced by scale.R (which
# parses the options and defines run_fit(), machine_text() and the parts of
# the table): for every
# size and core count k, each method in turn runs pinned with taskset to the
# same first k cores, zelmoclust() with threads = k (the peers are serial),
# and the table gives the ratios of zelmo's time to each peer's.

if (!nzchar(Sys.which("taskset"))) stop("taskset is not installed (Debian package util-linux)")

# A taskset list ("0-3,8") as the cores it names, in order.
parse_cpus <- function(text) {
  parts <- strsplit(gsub("[[:space:]]", "", text), ",", fixed = TRUE)[[1L]]
  unlist(lapply(parts, function(p) {
    ends <- as.integer(strsplit(p, "-", fixed = TRUE)[[1L]])
    if (anyNA(ends) || !length(ends) %in% 1:2) stop("bad core list '", text, "'")
    seq(ends[1L], ends[length(ends)])
  }))
}
allowed <- if (nzchar(opts$cpus)) opts$cpus else
  sub("^Cpus_allowed_list:[[:space:]]*", "",
      grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE))
cpus <- parse_cpus(allowed)
counts <- vapply(split(opts$pin), function(k) {
  if (k == "all") length(cpus) else as.integer(k)
}, integer(1))
if (anyNA(counts) || any(counts < 1L) || any(counts > length(cpus))) {
  stop("--pin: core counts from 1 to ", length(cpus), " (the cores of --cpus) or all")
}
counts <- unique(counts)
repeats <- as.integer(opts$repeats)
if (is.na(repeats) || repeats < 1L) stop("--repeats: a whole number of at least 1")
if (!has_threads && "zelmo" %in% methods) {
  stop("zelmoclust() has no threads argument: run with --pin=none")
}
pin_list <- function(k) paste(cpus[seq_len(k)], collapse = ",")
header_text <- machine_text()

peers <- setdiff(methods, "zelmo")
results <- list()
last <- list()  # per method and core count: size and seconds of the last fit
raw <- character(0)
for (n in sizes) {
  for (k in counts) {
    row <- list(units = n, cores = k)
    # Every method once per round, the rounds in turn, so that load from
    # elsewhere falls on all of them alike; the fastest run of each is kept.
    for (round in seq_len(repeats)) {
      for (method in methods) {
        key <- paste(method, k)
        prev <- last[[key]]
        if (round == 1L && past_cap(prev, n)) {
          row[[method]] <- skipped_fit
          message(sprintf("%s, %d units, %d core(s): skipped (the last size projects past the %g s cap)",
                          method, n, k, cap))
          next
        }
        if (round > 1L && is.na(row[[method]]$seconds)) next
        fit <- run_fit(method, n, if (method == "zelmo") k else "-", pin_list(k))
        raw <- c(raw, paste(fit$raw, paste0("cores=", pin_list(k))))
        if (round == 1L || (!is.na(fit$seconds) && fit$seconds < row[[method]]$seconds)) {
          row[[method]] <- fit
        }
      }
    }
    for (method in methods) {
      last[[paste(method, k)]] <- list(n = n, seconds = row[[method]]$seconds)
    }
    results[[length(results) + 1L]] <- row
  }
}

peer_names <- c(stats = "stats::hclust", fastcluster = "fastcluster",
                fastcluster_ward = "fastcluster Ward")
has_zelmo <- "zelmo" %in% methods
header <- c("units", "data rows", "cores", if (has_zelmo) "zelmoclust", peer_names[peers],
            if (has_zelmo) paste("zelmo /", peer_names[peers]),
            if (has_zelmo && length(counts) > 1L) "runs identical")
lines <- table_head(header)
for (row in results) {
  n <- row$units
  same <- ""
  if (has_zelmo && length(counts) > 1L) {
    same <- same_runs(unlist(lapply(results, function(r) if (r$units == n) r$zelmo$checksum)))
  }
  cells <- c(n, data_rows_of(n, raw), row$cores, if (has_zelmo) cell(row$zelmo),
             vapply(peers, function(p) cell(row[[p]]), ""),
             if (has_zelmo) vapply(peers, function(p) ratio(row$zelmo, row[[p]]), ""),
             if (has_zelmo && length(counts) > 1L) same)
  lines <- c(lines, table_row(cells))
}
top <- c(sprintf("Scale benchmark, every method pinned to the same cores: %s; pinned to the first k of the cores %s, k = %s; the fastest of %d run(s) of each, in turn.",
                 header_text, allowed, paste(counts, collapse = ", "), repeats), "")
notes <- c("",
           sprintf("%d columns, 1-3 replicate rows per unit, planted blocks; zelmoclust() with threads = k, the peers serial; cap %g s per fit.",
                   columns, cap),
           "Times are wall-clock seconds of the call (zelmoclust() with default hyperparameters; for the peers dist() plus hclust() on both margins of the unit means, average linkage, and fastcluster's Ward: ward.D2).",
           "Peak memory is the process's VmHWM (R itself and the data included), each fit in a fresh Rscript.",
           "Ratio below 1: zelmoclust() is faster on the same cores. 'runs identical': the merge tables, scores and path of all core counts at that size are bit for bit the same.")
write_table(top, lines, notes, raw)
