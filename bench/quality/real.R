# Real-data quality benchmark: zelmo (one or more variants), mclust by BIC and
# Ward at the true number of classes on public data sets, in one run. The data
# are prepared as a new user would: rows = items (each its own unit), numeric
# columns only, scale(), nothing tuned. Row ARI against the known classes
# (mclust::adjustedRandIndex); an unlabelled set reports the clusters chosen
# only. A benchmark, never a test. Prints a markdown table.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/quality/real.R [options]
# (bench/quality/run-real.sh installs the package first and runs this.)
#   --variants=FILE   an R file whose value (or whose object `variants`) is a
#                     named list of argument lists for zelmoclust(), e.g.
#                       list(default = list(), logml = list(select = "logml"))
#                     each reported as its own columns; default list(default = list())
#   --sets=a,b        only these sets (names as in the table); default all
#   --cores=4         fits at the same time (parallel::mclapply); zelmo runs
#                     one thread per fit unless a variant gives `threads`
#   --cap=120         seconds per fit; a fit over it is stopped and reported
#                     (mclust over it is run again without EVE and VVE, see below)
#   --out=FILE        also write the markdown table to FILE
#   --raw=FILE        also write one CSV line per set and method
options(warn = 1)
defaults <- list(variants = "", sets = "all", cores = "4", cap = "120", out = "", raw = "")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
opts <- parse_options(defaults)
split <- function(s) strsplit(s, ",", fixed = TRUE)[[1L]]
cores <- as.integer(opts$cores)
cap <- as.numeric(opts$cap)
stopifnot(!is.na(cores), cores >= 1L, !is.na(cap), cap > 0)
for (p in c("zelmo", "mclust")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("package '", p, "' is not installed")
}
# Mclust() looks up mclustBIC() by name: the package must be attached.
suppressPackageStartupMessages(library(mclust))

variants <- list(default = list())
if (nzchar(opts$variants)) {
  env <- new.env()
  value <- source(opts$variants, local = env)$value
  variants <- if (exists("variants", envir = env, inherits = FALSE)) env$variants else value
}
if (!is.list(variants) || length(variants) == 0L || is.null(names(variants)) ||
    any(!nzchar(names(variants))) || anyDuplicated(names(variants)) ||
    !all(vapply(variants, is.list, logical(1)))) {
  stop("--variants must give a named list of argument lists for zelmoclust()")
}

# ---- data sets ---------------------------------------------------------------
source(file.path(here, "real_sets.R"))
source(file.path(here, "timed.R"))
if (opts$sets != "all") {
  chosen <- split(opts$sets)
  unknown <- setdiff(chosen, names(sets))
  if (length(unknown)) stop("unknown set(s): ", paste(unknown, collapse = ", "),
                            "; sets: ", paste(names(sets), collapse = ", "))
  sets <- sets[chosen]
}

# ---- methods -------------------------------------------------------------------
# Each returns the row clusters (and column clusters for zelmo) or an error,
# run by timed() (timed.R) under the cap.
run_zelmo <- function(x, args) {
  args <- utils::modifyList(list(progress = FALSE, threads = 1L), args)
  fit <- do.call(zelmo::zelmoclust, c(list(x), args))
  cl <- zelmo::zelmo_clusters(fit)
  list(rows = unname(cl$rows), col_k = length(unique(cl$cols)))
}
run_mclust <- function(x, models = NULL) {
  fit <- if (is.null(models)) mclust::Mclust(x, verbose = FALSE) else
    mclust::Mclust(x, modelNames = models, verbose = FALSE)
  if (is.null(fit)) stop("Mclust() fitted no model")
  list(rows = unname(fit$classification), col_k = NA_integer_)
}
run_ward <- function(x, k) {
  if (is.null(k)) stop("no true number of classes")
  list(rows = unname(stats::cutree(stats::hclust(stats::dist(x), "ward.D2"), k)),
       col_k = NA_integer_)
}

methods <- c(paste0("zelmo:", names(variants)), "mclust", "Ward")
tasks <- expand.grid(method = methods, set = names(sets), stringsAsFactors = FALSE)

run_task <- function(i) {
  set <- tasks$set[i]
  method <- tasks$method[i]
  d <- tryCatch(prepare(set), error = function(e) e)
  row <- data.frame(set = set, group = sets[[set]]$group, rows = NA_integer_, cols = NA_integer_,
                    true_k = NA_integer_, method = method, k = NA_integer_, col_k = NA_integer_,
                    ari = NA_real_, time = NA_real_, error = "", note = "",
                    stringsAsFactors = FALSE)
  if (inherits(d, "error")) {
    row$error <- paste("data:", conditionMessage(d))
    return(row)
  }
  true_k <- if (is.null(d$classes)) NULL else length(unique(d$classes))
  row$rows <- nrow(d$x)
  row$cols <- ncol(d$x)
  row$true_k <- if (is.null(true_k)) NA_integer_ else true_k
  if (method == "Ward" && is.null(true_k)) return(row)
  run <- timed(switch(method, mclust = run_mclust(d$x), Ward = run_ward(d$x, true_k),
                      run_zelmo(d$x, variants[[sub("^zelmo:", "", method)]])), cap)
  # Two of mclust's default models (EVE, VVE: iterative M-steps) can run for
  # many minutes on wide data; Mclust() over the cap runs again without them.
  if (method == "mclust" && inherits(run$value, "failed") && grepl("^over the", run$value$message)) {
    run <- timed(run_mclust(d$x, setdiff(mclust::mclust.options("emModelNames"), c("EVE", "VVE"))),
                 cap)
    row$note <- "without EVE, VVE"
  }
  row$time <- run$time
  if (inherits(run$value, "failed")) {
    row$error <- gsub("[\r\n|]+", " ", run$value$message)
    return(row)
  }
  row$k <- length(unique(run$value$rows))
  row$col_k <- run$value$col_k
  if (!is.null(d$classes)) row$ari <- mclust::adjustedRandIndex(run$value$rows, d$classes)
  message(sprintf("%-10s %-16s k %3d  ARI %6s  %6.2f s", set, method, row$k,
                  if (is.na(row$ari)) "-" else sprintf("%.3f", row$ari), row$time))
  row
}

done <- run_tasks(nrow(tasks), run_task, cores)
raw <- done$raw
total <- done$seconds
if (nzchar(opts$raw)) utils::write.csv(raw, opts$raw, row.names = FALSE)

# ---- table ---------------------------------------------------------------------
fmt <- function(v, digits) ifelse(is.na(v), "-", formatC(v, format = "f", digits = digits))
cell <- function(r) {
  if (nzchar(r$error)) {
    return(c(if (grepl("^over the", r$error)) "over cap" else "error", "-", fmt(r$time, 2)))
  }
  c(if (is.na(r$k)) "-" else paste0(r$k, if (nzchar(r$note)) "*"), fmt(r$ari, 3), fmt(r$time, 2))
}
get_row <- function(set, method) raw[raw$set == set & raw$method == method, ]

head_cells <- c("set", "group", "rows x cols", "true k",
                unlist(lapply(methods, function(m) {
                  if (m == "Ward") c("Ward k", "Ward ARI", "Ward s") else
                    paste(m, c("k", "ARI", "s"))
                })))
lines <- c(paste0("| ", paste(head_cells, collapse = " | "), " |"),
           paste0("|", paste(rep("---", length(head_cells)), collapse = "|"), "|"))
errors <- notes <- character()
for (set in names(sets)) {
  first <- raw[raw$set == set, ][1L, ]
  cells <- c(set, first$group,
             if (is.na(first$rows)) "-" else sprintf("%d x %d", first$rows, first$cols),
             if (is.na(first$true_k)) "-" else as.character(first$true_k))
  for (m in methods) {
    r <- get_row(set, m)
    cells <- c(cells, cell(r))
    if (nzchar(r$error)) errors <- c(errors, sprintf("- %s, %s: %s", set, m, r$error))
    if (nzchar(r$note)) notes <- c(notes, sprintf("- %s, %s: %s", set, m, r$note))
  }
  lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
}

# Means over the labelled sets (all, tune, holdout); a failed fit counts as ARI 0.
labelled <- raw[!is.na(raw$true_k), ]
mean_ari <- function(m, groups) {
  r <- labelled[labelled$method == m & labelled$group %in% groups, ]
  if (nrow(r) == 0L) return(NA_real_)
  mean(ifelse(is.na(r$ari), 0, r$ari))
}
mean_time <- function(m) mean(raw$time[raw$method == m], na.rm = TRUE)
for (g in list(list("mean ARI, labelled", c("tune", "holdout")), list("mean ARI, tune", "tune"),
               list("mean ARI, holdout", "holdout"))) {
  n <- length(unique(labelled$set[labelled$group %in% g[[2]]]))
  if (n == 0L) next
  cells <- c(sprintf("%s (%d sets)", g[[1]], n), "", "", "")
  for (m in methods) cells <- c(cells, "", fmt(mean_ari(m, g[[2]]), 3), fmt(mean_time(m), 2))
  lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
}

summary_lines <- character()
for (v in names(variants)) {
  m <- paste0("zelmo:", v)
  z <- labelled[labelled$method == m, ]
  mc <- labelled[labelled$method == "mclust", ]
  mc_ari <- mc$ari[match(z$set, mc$set)]
  over <- z$set[!is.na(z$k) & z$k > 3 * z$true_k]
  low <- z$set[!is.na(mc_ari) & (is.na(z$ari) | z$ari < mc_ari / 2)]
  summary_lines <- c(summary_lines, sprintf(
    "- %s: %d of %d labelled sets with clusters > 3 x true classes%s; %d with ARI < half of mclust's%s.",
    m, length(over), nrow(z), if (length(over)) paste0(" (", paste(over, collapse = ", "), ")") else "",
    length(low), if (length(low)) paste0(" (", paste(low, collapse = ", "), ")") else ""))
}

zelmo_path <- find.package("zelmo")
cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                error = function(e) NA_character_)
load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
                 error = function(e) NA_character_)
commit <- Sys.getenv("ZELMO_BENCH_COMMIT", "unknown")
variant_text <- vapply(names(variants), function(v) {
  sprintf("`%s` = `%s`", v, paste(deparse(variants[[v]], width.cutoff = 500L), collapse = " "))
}, character(1))
header <- c(
  "## Real-data quality benchmark",
  "",
  sprintf("%s; %s, %d cores (load %s), R %s; zelmo %s from %s, commit %s; %d fit(s) at a time, cap %g s per fit, %.0f s in all.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), cpu, parallel::detectCores(), load,
          getRversion(), utils::packageVersion("zelmo"), zelmo_path, commit, cores, cap, total),
  "",
  paste0("Rows = items, each its own unit; numeric columns only; `scale()`. zelmo: ",
         "`zelmoclust(x, threads = 1, ...)`, clusters at `zelmo_clusters(fit)`; variants: ",
         paste(variant_text, collapse = ", "), ". mclust: `Mclust(x)` (BIC, default models, ",
         "G = 1:9). Ward: `cutree(hclust(dist(x), \"ward.D2\"), k = true k)` (a reference ",
         "given the answer). k: row clusters chosen; ARI: `mclust::adjustedRandIndex` of the ",
         "row clusters against the classes; s: elapsed seconds of the fit. Means over labelled ",
         "sets count a failed fit as ARI 0; the time mean is over all sets."),
  "")
sources <- c("", "Data sets:", "",
             vapply(names(sets), function(s) sprintf("- %s (%s): %s", s, sets[[s]]$group,
                                                     sets[[s]]$about), character(1)))
text <- c(header, lines, "", summary_lines, sources,
          if (length(notes)) c("", sprintf(paste(
            "\\* `Mclust(x)` ran over the %g s cap and was run again without its models EVE and VVE",
            "(time of that second run):"), cap), "", notes),
          if (length(errors)) c("", "Errors:", "", errors))
cat(text, sep = "\n")
if (nzchar(opts$out)) writeLines(text, opts$out)
