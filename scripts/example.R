# Main job: biclusters the bundled example data, writes the heatmap and the
# merge path plot, and prints the summary. Optional argument: output folder
# (default out/, which git and R CMD build both ignore).
library(zelmo)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE)
print(summary(fit))

best <- zelmo_clusters(fit)
cat("\nPlanted blocks recovered at the best state:\n")
print(table(found = best$rows, planted = ex$unit_block))
print(table(found = best$cols, planted = ex$col_block))

heatmap_file <- file.path(out, "zelmo_example_heatmap.png")
path_file <- file.path(out, "zelmo_example_path.png")
png(heatmap_file, width = 900, height = 800, res = 110)
plot(fit, main = "zelmo_example: best biclustering")
invisible(dev.off())
png(path_file, width = 900, height = 600, res = 110)
plot(fit, type = "path")
invisible(dev.off())
cat(sprintf("\nWrote to %s:\n", normalizePath(out)))
for (f in c(heatmap_file, path_file)) cat(sprintf("  %s (%d bytes)\n", f, file.size(f)))
