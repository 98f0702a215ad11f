# Refinement, membership probabilities and predict() on the quality
# benchmark: what the zelmo methods' "refined" results carry in extra (see
# method_zelmo in methods.R), per data set and per unit, and the markdown
# section and reliability plot made from them.
#
# A unit is "right" when it sits in its true cluster's majority: in the
# fitted cluster that holds the most units of its true cluster. Calibration
# compares the mean largest membership probability with the fraction of
# units that are right; predict() is right on a new unit when it names the
# majority cluster of the unit's true cluster.

# The fitted cluster holding most units of each true cluster (1..K).
majority_cluster <- function(fitted, truth, K) {
  tab <- table(factor(truth, seq_len(K)), fitted)
  as.integer(colnames(tab))[apply(tab, 1L, which.max)]
}

# One data set's figures and its units' (probability, right) pairs.
calibration_of <- function(task, r, d, setting) {
  majority <- majority_cluster(r$rows, d$unit_cluster, setting$K)
  right <- r$rows == majority[d$unit_cluster]
  e <- r$extra
  list(
    dataset = data.frame(setting = task$setting, seed = task$seed, method = r$name,
                         mean_max_prob = mean(e$max_prob), frac_majority = mean(right),
                         predict_acc = mean(e$predicted == majority[e$new_cluster]),
                         own_best = e$own_best, moves = e$moves,
                         gain = e$log_post - e$log_post_before, stringsAsFactors = FALSE),
    units = data.frame(setting = task$setting, method = r$name, max_prob = e$max_prob,
                       right = right, stringsAsFactors = FALSE))
}

reliability_breaks <- c(0, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99, 1)

# Units binned by their largest membership probability: count, mean
# probability and fraction right per bin.
reliability_bins <- function(units) {
  bin <- cut(units$max_prob, reliability_breaks, include.lowest = TRUE, right = FALSE)
  levels(bin)[length(levels(bin))] <- "[0.99,1]"
  n <- tabulate(bin, nlevels(bin))
  data.frame(bin = levels(bin), units = n,
             mean_prob = as.vector(tapply(units$max_prob, bin, mean)),
             frac_right = as.vector(tapply(units$right, bin, mean)), stringsAsFactors = FALSE)
}

reliability_plot <- function(units, methods, file) {
  grDevices::png(file, width = 900, height = 800, res = 130)
  on.exit(grDevices::dev.off())
  graphics::plot(c(0, 1), c(0, 1), type = "n", xlab = "largest membership probability (bin mean)",
                 ylab = "fraction of units in their true cluster's majority",
                 main = "Reliability of zelmo_membership(), planted settings")
  graphics::abline(0, 1, lty = 2, col = "grey50")
  colours <- c("#2166AC", "#B2182B", "#1B7837", "#762A83")
  for (i in seq_along(methods)) {
    b <- reliability_bins(units[units$method == methods[i], ])
    b <- b[b$units > 0L, ]
    graphics::lines(b$mean_prob, b$frac_right, col = colours[i], lwd = 2, lty = i)
    graphics::points(b$mean_prob, b$frac_right, col = colours[i], pch = c(16, 1, 17, 2)[i],
                     cex = 0.6 + 2 * sqrt(b$units / max(b$units)))
  }
  graphics::legend("topleft", legend = methods, col = colours[seq_along(methods)], lwd = 2,
                   lty = seq_along(methods), pch = c(16, 1, 17, 2)[seq_along(methods)],
                   bty = "n", cex = 0.8)
  graphics::mtext("point area ~ units in the bin", side = 3, line = 0.2, cex = 0.7)
}

# The markdown section. summary: the per-setting means of the main table
# (for the ARIs of the path's state); settings, chosen: the benchmark's.
calibration_section <- function(datasets, units, summary, settings, chosen, png_file) {
  fmt <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))
  methods <- unique(datasets$method)
  planted <- chosen[settings$kind[chosen] != "noise"]
  dense <- chosen[settings$kind[chosen] == "dense"]
  lines <- c("## Refinement, membership probabilities and predict()", "",
             "Refined: the state after the exact local moves (`zelmoclust(refine = TRUE)`, the default); path: the path's best state by the log posterior. Local optimum: data sets on which every unit's and every column's most probable cluster in `zelmo_membership()` is its own, i.e. no single move raises the log posterior. Gain: log posterior after the refinement minus before (mean, smallest). Largest p: mean over units of the largest membership probability; in majority: fraction of units in their true cluster's majority cluster; predict(): fraction of 200 new units per data set, drawn from the same planted blocks, put into their true cluster's majority cluster.",
             "")
  for (m in methods) {
    path_name <- sub(" refined$", "", m)
    lines <- c(lines, sprintf("### %s", m), "",
               "| setting | row ARI path -> refined | col ARI path -> refined | moves | gain | local optimum | largest p | in majority | difference | predict() |",
               "|---|---|---|---|---|---|---|---|---|---|")
    for (s in chosen) {
      part <- datasets[datasets$setting == s & datasets$method == m, ]
      if (nrow(part) == 0L) next
      before <- summary[summary$setting == s & summary$method == path_name, ]
      after <- summary[summary$setting == s & summary$method == m, ]
      lines <- c(lines, sprintf("| %d. %s | %s -> %s | %s -> %s | %.1f | %.2f (%.2f) | %d of %d | %s | %s | %+.3f | %s |",
        s, settings$name[s], fmt(before$row_ari), fmt(after$row_ari), fmt(before$col_ari),
        fmt(after$col_ari), mean(part$moves), mean(part$gain), min(part$gain),
        sum(part$own_best), nrow(part), fmt(mean(part$mean_max_prob)),
        fmt(mean(part$frac_majority)), mean(part$mean_max_prob) - mean(part$frac_majority),
        fmt(mean(part$predict_acc))))
    }
    per_setting <- vapply(planted, function(s) {
      part <- datasets[datasets$setting == s & datasets$method == m, ]
      mean(part$mean_max_prob) - mean(part$frac_majority)
    }, double(1))
    dense_acc <- vapply(dense, function(s) {
      mean(datasets$predict_acc[datasets$setting == s & datasets$method == m])
    }, double(1))
    row_gain <- vapply(planted, function(s) {
      summary$row_ari[summary$setting == s & summary$method == m] -
        summary$row_ari[summary$setting == s & summary$method == path_name]
    }, double(1))
    col_ari <- vapply(planted, function(s) {
      summary$col_ari[summary$setting == s & summary$method == m]
    }, double(1))
    lines <- c(lines, "",
      sprintf("Planted settings: largest p minus in majority between %+.3f and %+.3f (largest absolute %.3f; within 0.05 on %d of %d settings). predict() on the dense settings: %s (smallest %s). Mean row ARI refined minus path %+.4f; column ARI %s to %s. Local optimum on %d of %d data sets; smallest gain %.3g.",
              min(per_setting), max(per_setting), max(abs(per_setting)),
              sum(abs(per_setting) <= 0.05), length(per_setting),
              fmt(mean(dense_acc)), fmt(min(dense_acc)), mean(row_gain), fmt(min(col_ari)),
              fmt(max(col_ari)), sum(datasets$own_best[datasets$method == m]),
              sum(datasets$method == m), min(datasets$gain[datasets$method == m])), "")
  }
  planted_units <- units[units$setting %in% planted, ]
  lines <- c(lines, "### Reliability (units of every planted setting, probability bins)", "",
             sprintf("![reliability](%s)", basename(png_file)), "",
             paste0("| bin | ", paste(sprintf("%s: units, mean p, in majority", methods),
                                      collapse = " | "), " |"),
             paste0("|---|", strrep("---|", length(methods))))
  bins <- lapply(methods, function(m) reliability_bins(planted_units[planted_units$method == m, ]))
  for (i in seq_len(nrow(bins[[1L]]))) {
    cells <- vapply(bins, function(b) sprintf("%d, %s, %s", b$units[i], fmt(b$mean_prob[i]),
                                              fmt(b$frac_right[i])), character(1))
    lines <- c(lines, sprintf("| %s | %s |", bins[[1L]]$bin[i], paste(cells, collapse = " | ")))
  }
  reliability_plot(planted_units, methods, png_file)
  c(lines, "")
}
