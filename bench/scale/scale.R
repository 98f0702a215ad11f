# Scale benchmark: zelmoclust() against stats::hclust and fastcluster::hclust
# (average linkage on both margins of the unit means, and fastcluster's Ward)
# on planted data of growing size, every fit in a fresh Rscript process
# (bench/scale/fit_one.R) for its wall time and peak memory (VmHWM). Prints a
# markdown table.
#
# By default every method runs pinned with taskset to the same cores, 1, 4
# and all of them in turn, zelmoclust() with threads = cores, and the table
# gives the ratios per size and core count (bench/scale/pinned.R). With
# --pin=none the fits are not pinned: zelmo runs at each of --threads and the
# peers once per size.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/scale/scale.R [options]
# (bench/scale/run.sh installs the package first and runs this.)
#   --sizes=1000,2000,5000,10000,20000  units per data set
#   --columns=50                        columns
#   --pin=1,4,all                       core counts to pin every method to, or none
#   --cpus=LIST                         the cores to pin to (taskset's list, e.g.
#                                       0-7); a count of k takes the first k;
#                                       default the cores this process may use
#   --threads=1,2,all                   thread counts of zelmoclust() with --pin=none
#   --methods=zelmo,stats,fastcluster,fastcluster_ward   what to measure
#   --cap=900                           seconds per fit; a fit over it is stopped
#   --repeats=1                         pinned runs: every method this many times in
#                                       turn, the fastest run of each kept (less noise
#                                       from other load on a shared machine)
#   --out=FILE                          also write the table (and raw lines) to FILE
#   --quick                             sizes 1000,2000 on 1 and 4 cores
# A method (thread or core count) whose previous size took so long that this
# size, scaled by (units ratio)^2, would pass the cap is skipped with a note.
options(warn = 1)
defaults <- list(sizes = "1000,2000,5000,10000,20000", columns = "50", pin = "1,4,all",
                 cpus = "", threads = "1,2,all",
                 methods = "zelmo,stats,fastcluster,fastcluster_ward", cap = "900", out = "",
                 repeats = "1")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
args <- commandArgs(trailingOnly = TRUE)
if ("--quick" %in% args) {
  defaults$sizes <- "1000,2000"
  defaults$pin <- "1,4"
  args <- setdiff(args, "--quick")
}
opts <- parse_options(defaults, args)
split <- function(s) strsplit(s, ",", fixed = TRUE)[[1L]]
sizes <- as.integer(split(opts$sizes))
columns <- as.integer(opts$columns)
threads <- split(opts$threads)
methods <- split(opts$methods)
cap <- as.numeric(opts$cap)
stopifnot(!anyNA(sizes), all(sizes >= 2L), !is.na(columns), columns >= 2L, !is.na(cap),
          all(methods %in% c("zelmo", "stats", "fastcluster", "fastcluster_ward")))
script <- file.path(here, "fit_one.R")
all_cores <- if (exists("zelmo_threads", envir = asNamespace("zelmo"))) zelmo::zelmo_threads() else
  parallel::detectCores()
has_threads <- "threads" %in% names(formals(zelmo::zelmoclust))
if (!has_threads) {
  message("zelmoclust() has no threads argument yet: one zelmo run per size at its default")
  threads <- "default"
}

# One fit in a child process, pinned to the cores `cpus` (a taskset list)
# unless NULL; NULL fields when it failed or hit the cap.
run_fit <- function(method, n, thread, cpus = NULL) {
  message(sprintf("%s  %s, %d units, threads %s%s ...", format(Sys.time(), "%H:%M:%S"), method,
                  n, thread, if (is.null(cpus)) "" else paste(", cores", cpus)))
  command <- c("Rscript", "--vanilla", script, method, n, columns, thread)
  if (!is.null(cpus)) command <- c("taskset", "-c", cpus, command)
  out <- suppressWarnings(system2("timeout", c("--signal=INT", "--kill-after=30", cap, command),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  line <- grep("^method=", out, value = TRUE)
  if (length(line) != 1L) {
    note <- if (!is.null(status) && status %in% c(124L, 137L)) sprintf("over the %g s cap", cap) else
      paste("failed:", paste(utils::tail(out, 2L), collapse = " / "))
    message("  ", note)
    return(list(seconds = NA_real_, peak_mb = NA_real_, checksum = NA_character_, note = note,
                raw = paste(method, n, thread, note)))
  }
  fields <- strsplit(strsplit(line, " ", fixed = TRUE)[[1L]], "=", fixed = TRUE)
  value <- stats::setNames(vapply(fields, `[`, "", 2L), vapply(fields, `[`, "", 1L))
  message(sprintf("  %s s, peak %s MB", value[["seconds"]], value[["peak_mb"]]))
  list(seconds = as.numeric(value[["seconds"]]), peak_mb = as.numeric(value[["peak_mb"]]),
       checksum = value[["checksum"]], note = "", raw = line)
}

# The machine, for the table's header.
machine_text <- function() {
  cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"),
                                        value = TRUE)[1L]), error = function(e) "unknown CPU")
  mem <- tryCatch(as.numeric(gsub("[^0-9]", "", grep("^MemTotal:", readLines("/proc/meminfo"),
                                                     value = TRUE))) / 1024^2,
                  error = function(e) NA_real_)
  load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
                   error = function(e) "unknown")
  sprintf("%s; %s, %d cores, %.0f GB; load %s at the start; R %s; zelmo %s, commit %s",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), cpu, parallel::detectCores(), mem, load,
          getRversion(), utils::packageVersion("zelmo"), Sys.getenv("ZELMO_BENCH_COMMIT", "unknown"))
}

# The parts of the table and of the run shared by both kinds of run.
cell <- function(fit) {
  if (is.null(fit)) return("")
  if (is.na(fit$seconds)) return(fit$note)
  sprintf("%.2f s, %.0f MB", fit$seconds, fit$peak_mb)
}
ratio <- function(a, b) {
  if (is.null(a) || is.null(b) || is.na(a$seconds) || is.na(b$seconds)) return("")
  sprintf("%.2f", a$seconds / b$seconds)
}
# A fit is skipped when the last size of the same method, scaled by (units
# ratio)^2, passes the cap (or failed).
past_cap <- function(prev, n) {
  !is.null(prev) && (is.na(prev$seconds) || prev$seconds * (n / prev$n)^2 > cap)
}
skipped_fit <- list(seconds = NA_real_, peak_mb = NA_real_, checksum = NA_character_,
                    note = "skipped (projected past the cap)")
# The data rows of the fits of n units, from their raw lines.
data_rows_of <- function(n, raw) {
  data_rows <- ""
  for (line in raw) {
    if (grepl(sprintf(" units=%d ", n), line)) data_rows <- sub(".* rows=([0-9]+) .*", "\\1", line)
  }
  data_rows
}
# "yes" when the runs' checksums agree, "NO" when not, "" with fewer than two.
same_runs <- function(sums) {
  sums <- sums[!is.na(sums)]
  if (length(sums) < 2L) "" else if (length(unique(sums)) == 1L) "yes" else "NO"
}
table_row <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")
table_head <- function(header) {
  c(table_row(header), paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"))
}
# Prints the table and writes it, with the raw lines, to --out.
write_table <- function(top, lines, notes, raw) {
  cat(top, lines, notes, sep = "\n")
  if (nzchar(opts$out)) {
    writeLines(c(top, lines, notes, "", "Raw lines:", "", paste0("    ", raw)), opts$out)
  }
}

if (opts$pin != "none") {
  source(file.path(here, "pinned.R"))
  quit(save = "no")
}

results <- list()
last <- list()  # per zelmo thread count: size and seconds of the last fit
raw <- character(0)
for (n in sizes) {
  row <- list(units = n)
  for (method in methods) {
    configs <- if (method == "zelmo") threads else "-"
    for (thread in configs) {
      key <- if (method == "zelmo") paste0("zelmo_", thread) else method
      prev <- last[[key]]
      if (past_cap(prev, n)) {
        row[[key]] <- skipped_fit
        message(sprintf("%s, %d units, threads %s: skipped (the last size projects past the %g s cap)",
                        method, n, thread, cap))
        next
      }
      fit <- run_fit(method, n, if (thread == "default") "all" else thread)
      row[[key]] <- fit
      raw <- c(raw, fit$raw)
      last[[key]] <- list(n = n, seconds = fit$seconds)
    }
  }
  results[[length(results) + 1L]] <- row
}

zelmo_keys <- if ("zelmo" %in% methods) paste0("zelmo_", threads) else character(0)
best_key <- if (length(zelmo_keys)) utils::tail(zelmo_keys, 1L) else NA
thread_label <- function(t) {
  if (t == "all") sprintf("all (%d)", all_cores) else if (t == "default") "default" else t
}
header <- c("units", "data rows",
            if (length(zelmo_keys)) sprintf("zelmoclust, %s thread(s)", vapply(threads, thread_label, "")),
            if ("stats" %in% methods) "stats::hclust", if ("fastcluster" %in% methods) "fastcluster",
            if ("fastcluster_ward" %in% methods) "fastcluster Ward",
            if (length(zelmo_keys) && "stats" %in% methods) sprintf("zelmo %s / stats", thread_label(utils::tail(threads, 1L))),
            if (length(zelmo_keys) && "fastcluster" %in% methods) sprintf("zelmo %s / fastcluster", thread_label(utils::tail(threads, 1L))),
            if (length(zelmo_keys) > 1L) "runs identical")
lines <- table_head(header)
for (row in results) {
  n <- row$units
  same <- same_runs(unlist(lapply(zelmo_keys, function(k) row[[k]]$checksum)))
  cells <- c(n, data_rows_of(n, raw), vapply(zelmo_keys, function(k) cell(row[[k]]), ""),
             if ("stats" %in% methods) cell(row$stats),
             if ("fastcluster" %in% methods) cell(row$fastcluster),
             if ("fastcluster_ward" %in% methods) cell(row$fastcluster_ward),
             if (length(zelmo_keys) && "stats" %in% methods) ratio(row[[best_key]], row$stats),
             if (length(zelmo_keys) && "fastcluster" %in% methods) ratio(row[[best_key]], row$fastcluster),
             if (length(zelmo_keys) > 1L) same)
  lines <- c(lines, table_row(cells))
}
top <- c(paste0("Scale benchmark, unpinned: ", machine_text(), "."), "")
notes <- c("",
           sprintf("%d columns, 1-3 replicate rows per unit, planted blocks; %d cores; cap %g s per fit.",
                   columns, all_cores, cap),
           "Times are wall-clock seconds of the call (zelmoclust() with default hyperparameters; for the hclust columns dist() plus hclust() on both margins of the unit means, average linkage; fastcluster Ward: ward.D2).",
           "Peak memory is the process's VmHWM (R itself and the data included), each fit in a fresh Rscript.",
           "Ratio below 1: zelmoclust() is faster. 'runs identical': the merge tables, scores and path of all thread counts are bit for bit the same.")
write_table(top, lines, notes, raw)
