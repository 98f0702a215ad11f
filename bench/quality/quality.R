# Quality benchmark: adjusted Rand index (ARI) of the row units and of the
# columns at the chosen state, and the chosen numbers of clusters, for zelmo
# (each search, each selection) and for peers, on planted data
# (bench/quality/planted.R): dense and sparse block effects, noise sd 0.5 to
# 3, 1 to 4 replicates per unit, and pure noise; 10 seeds per setting.
# A benchmark, never a test. Prints a markdown table (means over the seeds).
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/quality/quality.R [options]
# (bench/quality/run.sh installs the package first and runs this.)
#   --seeds=10            data sets per setting
#   --settings=all        or the numbers of the settings to run, e.g. 1,2,11
#   --methods=zelmo,mclust,sbm,greed,ward
#   --cores=4             data sets fitted at the same time (parallel::mclapply)
#   --cap=120             seconds per method and data set; a method over it
#                         is stopped and counted as failed
#   --out=FILE            also write the markdown table to FILE
#   --raw=FILE            also write one CSV line per data set and method
#   --png=FILE            the reliability plot of the membership probabilities
#                         (default bench/quality/reliability.png for a run of
#                         every setting with 10 or more seeds, else a
#                         temporary file, so that a quick run leaves the
#                         committed plot alone)
options(warn = 1)
# One thread per zelmo fit: the data sets run in parallel already.
options(zelmo.threads = 1L)
defaults <- list(seeds = "10", settings = "all", methods = "zelmo,mclust,sbm,greed,ward",
                 cores = "4", cap = "120", out = "", raw = "", png = "")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
opts <- parse_options(defaults)
source(file.path(here, "planted.R"))
source(file.path(here, "methods.R"))
source(file.path(here, "calibration.R"))
if (!nzchar(opts$png)) {
  full_run <- opts$settings == "all" && as.integer(opts$seeds) >= 10L
  opts$png <- if (full_run) file.path(here, "reliability.png") else
    tempfile("reliability-", fileext = ".png")
}

split <- function(s) strsplit(s, ",", fixed = TRUE)[[1L]]
settings <- bench_settings()
chosen <- if (opts$settings == "all") seq_len(nrow(settings)) else as.integer(split(opts$settings))
methods <- split(opts$methods)
seeds <- seq_len(as.integer(opts$seeds))
cores <- as.integer(opts$cores)
cap <- as.numeric(opts$cap)
stopifnot(!anyNA(chosen), all(chosen %in% seq_len(nrow(settings))),
          all(methods %in% names(all_methods)), length(seeds) >= 1L, !is.na(cores))

run_one <- function(task) {
  setting <- settings[task$setting, ]
  d <- planted_data(setting, 1000L * task$setting + task$seed)
  rows <- list()
  calibration <- list()
  started <- proc.time()[["elapsed"]]
  for (m in methods) {
    for (r in capped_method(m, d, setting, cap)) {
      ok <- !is.null(r$rows) && !is.null(r$cols)
      if (ok && !is.null(r$extra)) {
        calibration[[length(calibration) + 1L]] <- calibration_of(task, r, d, setting)
      }
      rows[[length(rows) + 1L]] <- data.frame(
        setting = task$setting, seed = task$seed, method = r$name,
        row_ari = if (ok) adjusted_rand(r$rows, d$unit_cluster) else NA_real_,
        col_ari = if (ok) adjusted_rand(r$cols, d$col_cluster) else NA_real_,
        row_k = if (ok) length(unique(r$rows)) else NA_integer_,
        col_k = if (ok) length(unique(r$cols)) else NA_integer_,
        time = r$time, note = r$note, stringsAsFactors = FALSE)
    }
  }
  message(sprintf("setting %d seed %d: %.0f s", task$setting, task$seed,
                  proc.time()[["elapsed"]] - started))
  structure(do.call(rbind, rows),
            datasets = do.call(rbind, lapply(calibration, `[[`, "dataset")),
            units = do.call(rbind, lapply(calibration, `[[`, "units")))
}

tasks <- unlist(lapply(chosen, function(s) lapply(seeds, function(k) list(setting = s, seed = k))),
                recursive = FALSE)
started <- proc.time()[["elapsed"]]
parts <- parallel::mclapply(tasks, run_one, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(parts, function(p) !is.data.frame(p), logical(1))
if (any(bad)) stop("a data set failed: ", paste(unique(unlist(parts[bad])), collapse = "; "))
raw <- do.call(rbind, parts)
calibration_datasets <- do.call(rbind, lapply(parts, attr, "datasets"))
calibration_units <- do.call(rbind, lapply(parts, attr, "units"))
if (nzchar(opts$raw)) utils::write.csv(raw, opts$raw, row.names = FALSE)

# Means over the seeds per setting and method; k as mean and range.
summarise <- function(part) {
  k_text <- function(k) {
    if (all(is.na(k))) return("-")
    k <- k[!is.na(k)]
    sprintf("%.1f (%d-%d)", mean(k), min(k), max(k))
  }
  # means over the data sets where the method gave a result
  failures <- sum(is.na(part$row_ari))
  notes <- unique(part$note[nzchar(part$note)])
  if (failures > 0L) notes <- c(sprintf("no result on %d of %d", failures, nrow(part)), notes)
  data.frame(method = part$method[1L], row_ari = mean(part$row_ari, na.rm = TRUE),
             col_ari = mean(part$col_ari, na.rm = TRUE),
             row_k = k_text(part$row_k), col_k = k_text(part$col_k),
             one_by_one = sum(part$row_k == 1L & part$col_k == 1L, na.rm = TRUE),
             time = mean(part$time), note = paste(notes, collapse = "; "),
             stringsAsFactors = FALSE)
}
fmt <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))
lines <- c(sprintf("Quality benchmark: %d seed(s) per setting, %.0f s in all on %d core(s); time per method and data set capped at %g s.",
                   length(seeds), proc.time()[["elapsed"]] - started, cores, cap), "")
method_order <- unique(raw$method)
summary_rows <- list()
for (s in chosen) {
  st <- settings[s, ]
  lines <- c(lines, sprintf("### %d. %s (%d units x %d columns, K = %d, L = %d, noise sd %g, %d-%d replicates)",
                            s, st$name, st$units, st$columns, st$K, st$L, st$sd, st$reps_min,
                            st$reps_max), "",
             "| method | row ARI | col ARI | row k | col k | 1 x 1 | time (s) | note |",
             "|---|---|---|---|---|---|---|---|")
  for (m in method_order) {
    part <- raw[raw$setting == s & raw$method == m, ]
    if (nrow(part) == 0L) next
    r <- summarise(part)
    summary_rows[[length(summary_rows) + 1L]] <- cbind(setting = s, r)
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %d | %.2f | %s |", m, fmt(r$row_ari),
                              fmt(r$col_ari), r$row_k, r$col_k, r$one_by_one, r$time, r$note))
  }
  lines <- c(lines, "")
}
summary <- do.call(rbind, summary_rows)

# The figures the issue asks for.
planted <- chosen[settings$kind[chosen] != "noise" & settings$sd[chosen] <= 2]
noise <- chosen[settings$kind[chosen] == "noise"]
lines <- c(lines, "### Summary", "",
           "| method | mean row ARI, planted settings with sd <= 2 | mean col ARI, same | mean row ARI, all planted settings | pure noise 1 x 1 |",
           "|---|---|---|---|---|")
for (m in method_order) {
  sm <- summary[summary$method == m, ]
  low <- sm[sm$setting %in% planted, ]
  every <- sm[sm$setting %in% setdiff(chosen, noise), ]
  one <- sm$one_by_one[sm$setting %in% noise]
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", m, fmt(mean(low$row_ari)),
                            fmt(mean(low$col_ari)), fmt(mean(every$row_ari)),
                            if (length(one)) sprintf("%d of %d", one[1L], length(seeds)) else "-"))
}
# Per setting: each zelmo variant against the best peer that chooses k itself.
peers <- summary[summary$method %in% self_choosing_peers, ]
if (nrow(peers) > 0L) {
  lines <- c(lines, "", "Row ARI against the best self-choosing peer per setting (zelmo minus peer):",
             "", paste0("| setting | best peer | ", paste(grep("^zelmo", method_order, value = TRUE),
                                                      collapse = " | "), " |"),
             paste0("|---|---|", strrep("---|", length(grep("^zelmo", method_order)))))
  for (s in chosen) {
    p <- peers[peers$setting == s & !is.na(peers$row_ari), ]
    if (nrow(p) == 0L) next
    best <- p[which.max(p$row_ari), ]
    z <- summary[summary$setting == s & grepl("^zelmo", summary$method), ]
    lines <- c(lines, sprintf("| %d | %s %.3f | %s |", s, best$method, best$row_ari,
                              paste(sprintf("%+.3f", z$row_ari - best$row_ari), collapse = " | ")))
  }
}
if (!is.null(calibration_datasets)) {
  lines <- c(lines, "", calibration_section(calibration_datasets, calibration_units, summary,
                                            settings, chosen, opts$png))
}
cat(lines, sep = "\n")
if (nzchar(opts$out)) writeLines(lines, opts$out)
