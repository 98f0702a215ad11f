# Probe: how much of mclust's lead on the real-data sets comes from modelling
# covariance. On the sets of real.R (same loaders, same scale()), three mclust
# fits by BIC in one run:
#   diag9   Mclust(x, G = 1:9,  modelNames = the six diagonal models)
#   diag30  the same with G = 1:30 (the count not capped at 9)
#   default Mclust(x), as in real.R (over the cap: again without EVE, VVE)
# Per set: true k, clusters chosen, row ARI, model chosen, time; means over the
# labelled sets; sets with clusters > 3 x true classes. zelmo is not needed.
# Usage:
#   Rscript bench/quality/probes/diagonal_mclust.R [--cores=4] [--cap=300] [--sets=a,b]
options(warn = 1)
defaults <- list(cores = "4", cap = "300", sets = "all")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "..", "options.R"))
opts <- parse_options(defaults)
cores <- as.integer(opts$cores)
cap <- as.numeric(opts$cap)
stopifnot(!is.na(cores), cores >= 1L, !is.na(cap), cap > 0)
if (!requireNamespace("mclust", quietly = TRUE)) stop("package 'mclust' is not installed")
# Mclust() looks up mclustBIC() by name: the package must be attached.
suppressPackageStartupMessages(library(mclust))

source(file.path(here, "..", "real_sets.R"))
source(file.path(here, "..", "timed.R"))
if (opts$sets != "all") {
  chosen <- strsplit(opts$sets, ",", fixed = TRUE)[[1L]]
  unknown <- setdiff(chosen, names(sets))
  if (length(unknown)) stop("unknown set(s): ", paste(unknown, collapse = ", "))
  sets <- sets[chosen]
}


diagonal <- c("EII", "VII", "EEI", "VEI", "EVI", "VVI")
fit_mclust <- function(x, ...) {
  fit <- mclust::Mclust(x, verbose = FALSE, ...)
  if (is.null(fit)) stop("Mclust() fitted no model")
  list(rows = unname(fit$classification), model = fit$modelName)
}
methods <- list(
  diag9 = function(x) fit_mclust(x, G = 1:9, modelNames = diagonal),
  diag30 = function(x) fit_mclust(x, G = 1:30, modelNames = diagonal),
  default = function(x) fit_mclust(x))
tasks <- expand.grid(method = names(methods), set = names(sets), stringsAsFactors = FALSE)

run_task <- function(i) {
  set <- tasks$set[i]
  method <- tasks$method[i]
  row <- data.frame(set = set, rows = NA_integer_, cols = NA_integer_, true_k = NA_integer_,
                    method = method, k = NA_integer_, ari = NA_real_, model = "",
                    time = NA_real_, error = "", stringsAsFactors = FALSE)
  d <- tryCatch(prepare(set), error = function(e) e)
  if (inherits(d, "error")) {
    row$error <- paste("data:", conditionMessage(d))
    return(row)
  }
  row$rows <- nrow(d$x)
  row$cols <- ncol(d$x)
  if (!is.null(d$classes)) row$true_k <- length(unique(d$classes))
  run <- timed(methods[[method]](d$x), cap)
  if (method == "default" && inherits(run$value, "failed") &&
      grepl("^over the", run$value$message)) {
    run <- timed(fit_mclust(d$x, modelNames = setdiff(mclust::mclust.options("emModelNames"),
                                                      c("EVE", "VVE"))), cap)
    row$model <- "*"
  }
  row$time <- run$time
  if (inherits(run$value, "failed")) {
    row$error <- gsub("[\r\n|]+", " ", run$value$message)
    return(row)
  }
  row$k <- length(unique(run$value$rows))
  row$model <- paste0(run$value$model, row$model)
  if (!is.null(d$classes)) row$ari <- mclust::adjustedRandIndex(run$value$rows, d$classes)
  message(sprintf("%-10s %-8s k %3d  ARI %6s  %-5s %7.2f s", set, method, row$k,
                  if (is.na(row$ari)) "-" else sprintf("%.3f", row$ari), row$model, row$time))
  row
}

done <- run_tasks(nrow(tasks), run_task, cores)
raw <- done$raw
total <- done$seconds

fmt <- function(v, digits) ifelse(is.na(v), "-", formatC(v, format = "f", digits = digits))
head_cells <- c("set", "rows x cols", "true k",
                unlist(lapply(names(methods), function(m) paste(m, c("k", "ARI", "model", "s")))))
lines <- c(paste0("| ", paste(head_cells, collapse = " | "), " |"),
           paste0("|", paste(rep("---", length(head_cells)), collapse = "|"), "|"))
errors <- character()
for (set in names(sets)) {
  first <- raw[raw$set == set, ][1L, ]
  cells <- c(set, if (is.na(first$rows)) "-" else sprintf("%d x %d", first$rows, first$cols),
             if (is.na(first$true_k)) "-" else as.character(first$true_k))
  for (m in names(methods)) {
    r <- raw[raw$set == set & raw$method == m, ]
    if (nzchar(r$error)) {
      errors <- c(errors, sprintf("- %s, %s: %s", set, m, r$error))
      cells <- c(cells, if (grepl("^over the", r$error)) "over cap" else "failed", "-", "-",
                 fmt(r$time, 1))
    } else {
      cells <- c(cells, r$k, fmt(r$ari, 3), r$model, fmt(r$time, 1))
    }
  }
  lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
}
# Means over the labelled sets; a failed fit counts as ARI 0.
labelled <- raw[!is.na(raw$true_k), ]
cells <- c(sprintf("mean, labelled (%d sets)", length(unique(labelled$set))), "", "")
for (m in names(methods)) {
  r <- labelled[labelled$method == m, ]
  cells <- c(cells, "", fmt(mean(ifelse(is.na(r$ari), 0, r$ari)), 3), "",
             fmt(mean(r$time, na.rm = TRUE), 1))
}
lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
over <- vapply(names(methods), function(m) {
  r <- labelled[labelled$method == m & !is.na(labelled$k) & labelled$k > 3 * labelled$true_k, ]
  sprintf("- %s: %d set(s) with clusters > 3 x true classes%s", m, nrow(r),
          if (nrow(r)) paste0(" (", paste(r$set, collapse = ", "), ")") else "")
}, character(1))

cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                error = function(e) NA_character_)
load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
                 error = function(e) NA_character_)
text <- c(sprintf("%s; %s (load %s), R %s, mclust %s; %d fit(s) at a time, cap %g s per fit, %.0f s in all.",
                  format(Sys.time(), "%Y-%m-%d %H:%M %Z"), cpu, load, getRversion(),
                  utils::packageVersion("mclust"), cores, cap, total),
          "", lines, "", over,
          if (any(raw$model == "*" | grepl("\\*$", raw$model)))
            c("", "\\* `Mclust(x)` ran over the cap and was run again without EVE and VVE."),
          if (length(errors)) c("", "Failed fits:", "", errors))
cat(text, sep = "\n")
