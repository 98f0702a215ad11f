# Time to draw the heatmap and the path plot of a 2000-unit x 40-column fit
# (planted 6 x 4 blocks, 1 to 3 replicates per unit) to a PNG and a PDF file.
# The fit is saved next to the pictures, so reruns only draw.
# Usage: R_LIBS=<library with zelmo> Rscript bench/bench_plot.R [units] [columns] [out folder]
library(zelmo)
args <- commandArgs(trailingOnly = TRUE)
nunits <- if (length(args) >= 1L) as.integer(args[[1L]]) else 2000L
ncol <- if (length(args) >= 2L) as.integer(args[[2L]]) else 40L
out <- if (length(args) >= 3L) args[[3L]] else tempdir()
dir.create(out, showWarnings = FALSE, recursive = TRUE)

fit_file <- file.path(out, sprintf("fit_%dx%d.rds", nunits, ncol))
if (file.exists(fit_file)) {
  fit <- readRDS(fit_file)
} else {
  set.seed(1)
  row_block <- sample(6L, nunits, replace = TRUE)
  col_block <- sample(4L, ncol, replace = TRUE)
  effect <- matrix(rnorm(24L, 0, 2), 6L, 4L)
  reps <- sample(3L, nunits, replace = TRUE)
  unit_of_row <- rep(seq_len(nunits), reps)
  x <- effect[row_block[unit_of_row], col_block] + rnorm(length(unit_of_row) * ncol)
  fit_time <- system.time(fit <- zelmoclust(x, replicates = reps, progress = FALSE,
                                          threads = getOption("zelmo.threads", 4L)))
  cat(sprintf("fit: %.1f s\n", fit_time[["elapsed"]]))
  saveRDS(fit, fit_file)
}
cat(sprintf("data: %d units, %d rows x %d columns; best state %d x %d clusters\n",
            nrow(fit$units), nrow(fit$x), ncol(fit$x),
            length(unique(zelmo_clusters(fit)$rows)), length(unique(zelmo_clusters(fit)$cols))))

# From opening the device to the file written.
draw <- function(device, file, what) {
  system.time({
    device(file)
    suppressMessages(what())
    grDevices::dev.off()
  })[["elapsed"]]
}
png_dev <- function(file) grDevices::png(file, width = 1000, height = 1000)
pdf_dev <- function(file) grDevices::pdf(file, width = 10, height = 10)
cases <- list(
  "heatmap, png" = list(png_dev, "heatmap.png", function() plot(fit)),
  "heatmap step heights, png" = list(png_dev, "heatmap_step.png",
                                     function() plot(fit, heights = "step")),
  "heatmap, pdf" = list(pdf_dev, "heatmap.pdf", function() plot(fit)),
  "heatmap at step 0 (every unit its own cluster), png" =
    list(png_dev, "heatmap_step0.png", function() plot(fit, step = 0)),
  "path, png" = list(png_dev, "path.png", function() plot(fit, type = "path"))
)
cat(sprintf("%-55s %8s\n", "draw", "seconds"))
for (name in names(cases)) {
  case <- cases[[name]]
  t <- draw(case[[1L]], file.path(out, case[[2L]]), case[[3L]])
  cat(sprintf("%-55s %8.2f\n", name, t))
}
cat(sprintf("pictures in %s\n", out))
