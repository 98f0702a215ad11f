# Quality with missing values: every planted setting of the quality benchmark
# (bench/quality/planted.R), fitted by zelmo with all values, then again with
# 10% and 30% of the values missing at random and with a block-wise pattern
# (every column of one planted column cluster missing for a random third of
# the units). Reported: the adjusted Rand index (ARI) of the row units and of
# the columns at the chosen state against the complete-data run of the same
# data, and against the planted clusters; the numbers of clusters chosen. A
# benchmark, never a test. Prints a markdown table (means over the seeds).
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/quality/missing.R [options]
# (bash bench/quality/run.sh --missing [options] installs the package first
# and runs this.)
#   --seeds=5          data sets per setting
#   --settings=all     or the numbers of the settings, e.g. 1,2,11
#   --cores=4          data sets fitted at the same time (parallel::mclapply)
#   --out=FILE         also write the markdown table to FILE
options(warn = 1)
defaults <- list(seeds = "5", settings = "all", cores = "4", out = "")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
opts <- parse_options(defaults)
source(file.path(here, "planted.R"))

settings <- bench_settings()
chosen <- if (opts$settings == "all") seq_len(nrow(settings)) else
  as.integer(strsplit(opts$settings, ",", fixed = TRUE)[[1L]])
seeds <- seq_len(as.integer(opts$seeds))
cores <- as.integer(opts$cores)
stopifnot(!anyNA(chosen), all(chosen %in% seq_len(nrow(settings))), length(seeds) >= 1L,
          !is.na(cores))

patterns <- c("complete", "10% at random", "30% at random", "block-wise")

# The data with the pattern's values set to NA.
with_gaps <- function(d, pattern) {
  x <- d$x
  if (pattern == "complete") return(x)
  if (pattern == "block-wise") {
    units <- sample.int(length(d$replicates), round(length(d$replicates) / 3))
    # with a single column cluster (pure noise), a random half of the columns
    columns <- if (length(unique(d$col_cluster)) > 1L) {
      d$col_cluster == sample(unique(d$col_cluster), 1L)
    } else {
      seq_len(ncol(x)) %in% sample.int(ncol(x), ncol(x) %/% 2L)
    }
    unit_of_row <- rep.int(seq_along(d$replicates), d$replicates)
    x[unit_of_row %in% units, columns] <- NA
    return(x)
  }
  share <- if (pattern == "10% at random") 0.1 else 0.3
  repeat {
    y <- x
    y[sample.int(length(y), round(share * length(y)))] <- NA
    # every unit and every column keeps an observed value
    unit_seen <- rowsum(rowSums(!is.na(y)), rep.int(seq_along(d$replicates), d$replicates))
    if (all(unit_seen > 0) && all(colSums(!is.na(y)) > 0)) return(y)
  }
}

run_one <- function(task) {
  setting <- settings[task$setting, ]
  d <- planted_data(setting, 1000L * task$setting + task$seed)
  set.seed(7L * task$seed + task$setting)
  fits <- lapply(patterns, function(p) {
    x <- with_gaps(d, p)
    start <- proc.time()[["elapsed"]]
    fit <- zelmo::zelmoclust(x, d$replicates, progress = FALSE, threads = 1L)
    cl <- zelmo::zelmo_clusters(fit)
    list(pattern = p, missing = mean(is.na(x)), rows = unname(cl$rows), cols = unname(cl$cols),
         time = proc.time()[["elapsed"]] - start)
  })
  complete <- fits[[1L]]
  do.call(rbind, lapply(fits, function(f) data.frame(
    setting = setting$name, seed = task$seed, pattern = f$pattern, missing = f$missing,
    row_vs_complete = adjusted_rand(f$rows, complete$rows),
    col_vs_complete = adjusted_rand(f$cols, complete$cols),
    row_vs_planted = adjusted_rand(f$rows, d$unit_cluster),
    col_vs_planted = adjusted_rand(f$cols, d$col_cluster),
    row_k = length(unique(f$rows)), col_k = length(unique(f$cols)), time = f$time,
    stringsAsFactors = FALSE)))
}

tasks <- unlist(lapply(chosen, function(s) lapply(seeds, function(k) list(setting = s, seed = k))),
                recursive = FALSE)
runs <- parallel::mclapply(tasks, run_one, mc.cores = cores)
failed <- vapply(runs, inherits, logical(1), "try-error")
if (any(failed)) stop("a run failed: ", runs[[which(failed)[1L]]])
results <- do.call(rbind, runs)

fmt <- function(v) sprintf("%.3f", v)
lines <- c(sprintf("Quality with missing values: %d seed(s) per setting; zelmoclust() defaults (hyperparameters estimated from the observed values), one thread per fit. ARI of the chosen state against the complete-data run of the same data and against the planted clusters; means over the seeds.", length(seeds)),
           "",
           "| setting | pattern | missing | row ARI vs complete | col ARI vs complete | row ARI vs planted | col ARI vs planted | row k | col k | time (s) |",
           "|---|---|---|---|---|---|---|---|---|---|")
for (s in unique(results$setting)) for (p in patterns) {
  r <- results[results$setting == s & results$pattern == p, ]
  lines <- c(lines, sprintf("| %s | %s | %.1f%% | %s | %s | %s | %s | %.1f | %.1f | %.2f |", s, p,
                            100 * mean(r$missing), fmt(mean(r$row_vs_complete)),
                            fmt(mean(r$col_vs_complete)), fmt(mean(r$row_vs_planted)),
                            fmt(mean(r$col_vs_planted)), mean(r$row_k), mean(r$col_k),
                            mean(r$time)))
}
planted <- !grepl("noise", results$setting)
lines <- c(lines, "", "| pattern (planted settings) | row ARI vs complete | col ARI vs complete | row ARI vs planted | col ARI vs planted |",
           "|---|---|---|---|---|")
for (p in patterns) {
  r <- results[planted & results$pattern == p, ]
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", p, fmt(mean(r$row_vs_complete)),
                            fmt(mean(r$col_vs_complete)), fmt(mean(r$row_vs_planted)),
                            fmt(mean(r$col_vs_planted))))
}
writeLines(lines)
if (nzchar(opts$out)) writeLines(lines, opts$out)
