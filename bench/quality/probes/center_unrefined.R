# Probe: would the choice of the units' levels (center = "auto") come out the
# same if the two fits were compared at their unrefined path states, and the
# refinement run on the chosen one only? On 500 units or fewer the package
# compares the refined states; beyond, it compares unrefined states of a
# 500-unit subset. For every real set of up to 500 units and every planted
# data set of bench/quality (11 settings x 10 seeds) this prints the choice
# and the margin (centred score less kept score) both ways, and for the
# larger real sets the same on the package's 500-unit subset. Usage:
#   R_LIBS=<library with zelmo> Rscript bench/quality/probes/center_unrefined.R [--cores=4]
suppressPackageStartupMessages(library(zelmo))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "real_sets.R"))
source(file.path(here, "..", "planted.R"))
source(file.path(here, "..", "..", "options.R"))
opts <- parse_options(list(cores = "4"))
ns <- asNamespace("zelmo")

# Margins of the centred data over the kept data, unrefined and refined, as
# the package scores them (the centred score with the levels' density).
margins <- function(x, replicates) {
  fit <- function(center, refine) {
    zelmoclust(x, replicates = replicates, center = center, refine = refine, progress = FALSE,
               threads = 1)
  }
  kept <- fit("none", FALSE)
  centred <- fit("units", FALSE)
  level <- ns$centre_units(kept$x, kept$unit_of_row, nrow(kept$units))$level
  density <- ns$level_log_density(kept$x, kept$unit_of_row, level, centred$hyper,
                                  "block_variance")
  unrefined <- ns$reported_log_post(centred) + density - ns$reported_log_post(kept)
  refined <- ns$reported_log_post(fit("units", TRUE)) + density -
    ns$reported_log_post(fit("none", TRUE))
  c(unrefined = unrefined, refined = refined)
}

tasks <- c(
  lapply(setdiff(names(sets), "metabolite"), function(s) list(name = s)),
  unlist(lapply(seq_len(nrow(bench_settings())), function(st) {
    lapply(1:10, function(k) list(name = sprintf("planted %d, seed %d", st, k), setting = st,
                                  seed = k))
  }), recursive = FALSE))
rows <- parallel::mclapply(tasks, function(task) {
  if (is.null(task$setting)) {
    x <- prepare(task$name)$x
    if (nrow(x) > 500L) x <- x[unique(round(seq(1, nrow(x), length.out = 500L))), , drop = FALSE]
    m <- margins(x, NULL)
  } else {
    setting <- bench_settings()[task$setting, ]
    d <- planted_data(setting, 1000L * task$setting + task$seed)
    m <- margins(d$x, d$replicates)
  }
  pick <- function(margin) if (is.finite(margin) && margin > 0) "centred" else "kept"
  data.frame(data = task$name, unrefined = pick(m[["unrefined"]]), refined = pick(m[["refined"]]),
             margin_unrefined = round(m[["unrefined"]], 1), margin_refined = round(m[["refined"]], 1))
}, mc.cores = as.integer(opts$cores))
tab <- do.call(rbind, rows)
shown <- tab[!grepl("^planted", tab$data) | tab$unrefined != tab$refined, ]
cat("| data (real sets over 500 units: their 500-unit subset) | unrefined states | refined states | margin, unrefined | margin, refined |\n|---|---|---|---|---|\n")
cat(sprintf("| %s | %s | %s | %.1f | %.1f |\n", shown$data, shown$unrefined, shown$refined,
            shown$margin_unrefined, shown$margin_refined), sep = "")
cat(sprintf("\nChoices that differ: %d of %d data sets (planted: %d of %d).\n",
            sum(tab$unrefined != tab$refined), nrow(tab),
            sum(tab$unrefined != tab$refined & grepl("^planted", tab$data)),
            sum(grepl("^planted", tab$data))))
