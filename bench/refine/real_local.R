# The refinement on the real-data sets of bench/quality/real.R: the refined
# state against the path's best state (log posterior, row clusters, row ARI
# against the classes), whether it is a local optimum (every unit's and
# column's most probable cluster in zelmo_membership() is its own), and an
# independent check by logml(): a sample of unit moves and of column moves
# (every column move when there are fewer) scored by logml() plus the
# partition terms, none of which may raise the
# refined state's log posterior. A benchmark, never a test.
#
# Usage: R_LIBS=<library with zelmo> Rscript bench/refine/real_local.R [--sets=a,b] [--moves=200] [--cores=4]
# (--moves: unit moves and column moves checked per set, each)
# The data sets are read from real.R's own table (its loaders), which is not run.
options(warn = 1)
defaults <- list(sets = "all", moves = "200", cores = "4")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "options.R"))
opts <- parse_options(defaults)
suppressPackageStartupMessages(library(zelmo))

# The definitions of real.R's data sets, without running it.
real <- new.env()
real$opts <- list(sets = "all")
wanted <- c("need", "from_data", "numeric_cols", "sets", "prepare", "split")
for (e in parse(file.path(here, "..", "quality", "real.R"))) {
  if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) &&
      as.character(e[[2L]]) %in% wanted) {
    eval(e, real)
  }
}
names_wanted <- if (opts$sets == "all") names(real$sets) else strsplit(opts$sets, ",")[[1L]]

ari <- function(a, b) {
  if (is.null(b)) return(NA_real_)
  tab <- table(a, b)
  pairs <- function(n) sum(n * (n - 1) / 2)
  expected <- pairs(rowSums(tab)) * pairs(colSums(tab)) / pairs(sum(tab))
  top <- (pairs(rowSums(tab)) + pairs(colSums(tab))) / 2
  if (top == expected) return(1)
  (pairs(tab) - expected) / (top - expected)
}
ldirich <- function(z) {
  n <- tabulate(match(z, unique(z)))
  lgamma(length(n)) + sum(lgamma(n + 1)) - log(sum(n)) - lgamma(length(n) + sum(n))
}

check_set <- function(name) {
  d <- real$prepare(name)
  started <- proc.time()[["elapsed"]]
  fit <- zelmoclust(d$x, progress = FALSE, threads = 1L)
  time <- proc.time()[["elapsed"]] - started
  path <- zelmo_clusters(fit, fit$best_step)
  cl <- zelmo_clusters(fit)
  p <- zelmo_membership(fit)
  own <- all(max.col(p$rows, ties.method = "first") == cl$rows) &&
    all(max.col(p$cols, ties.method = "first") == cl$cols)
  rows <- unname(cl$rows)
  cols <- unname(cl$cols)
  score <- function(r, c) logml(d$x, NULL, r, c, fit$hyper) + ldirich(r) + ldirich(c)
  base <- score(rows, cols)
  set.seed(1)
  gains <- numeric(0)
  if (max(rows) > 1L) {
    for (t in seq_len(as.integer(opts$moves))) {
      i <- sample.int(length(rows), 1L)
      others <- setdiff(seq_len(max(rows)), rows[i])
      to <- others[sample.int(length(others), 1L)]
      gains <- c(gains, score(replace(rows, i, to), cols) - base)
    }
  }
  if (max(cols) > 1L) {
    col_moves <- expand.grid(j = seq_along(cols), to = seq_len(max(cols)))
    col_moves <- col_moves[col_moves$to != cols[col_moves$j], ]
    if (nrow(col_moves) > as.integer(opts$moves)) {
      col_moves <- col_moves[sort(sample.int(nrow(col_moves), as.integer(opts$moves))), ]
    }
    for (t in seq_len(nrow(col_moves))) {
      gains <- c(gains, score(rows, replace(cols, col_moves$j[t], col_moves$to[t])) - base)
    }
  }
  data.frame(set = name, rows = nrow(d$x), cols = ncol(d$x),
             k_path = max(path$rows), k = max(rows), l_path = max(path$cols), l = max(cols),
             moves = paste(fit$refine$moves, collapse = "/"),
             log_post_path = fit$refine$log_post_before, log_post = fit$refine$log_post,
             ari_path = ari(path$rows, d$classes), ari = ari(rows, d$classes),
             local = own, checked = length(gains),
             max_gain = if (length(gains)) max(gains) else NA_real_, time = time,
             stringsAsFactors = FALSE)
}

out <- parallel::mclapply(names_wanted, function(n) tryCatch(check_set(n), error = function(e) {
  data.frame(set = n, error = conditionMessage(e), stringsAsFactors = FALSE)
}), mc.cores = as.integer(opts$cores), mc.preschedule = FALSE)
failed <- vapply(out, function(r) "error" %in% names(r), logical(1))
for (r in out[failed]) message(r$set, ": ", r$error)
res <- do.call(rbind, out[!failed])
fmt <- function(v, d = 3) formatC(v, format = "f", digits = d)
cat("| set | rows x cols | row k path -> refined | col k path -> refined | moves (unit/col/merge/split) | log posterior path -> refined | row ARI path -> refined | local optimum | logml() moves checked | largest gain | fit s |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cat(sprintf("| %s | %d x %d | %d -> %d | %d -> %d | %s | %s -> %s | %s -> %s | %s | %d | %.2g | %.2f |\n",
              r$set, r$rows, r$cols, r$k_path, r$k, r$l_path, r$l, r$moves,
              fmt(r$log_post_path, 2), fmt(r$log_post, 2),
              if (is.na(r$ari)) "-" else fmt(r$ari_path), if (is.na(r$ari)) "-" else fmt(r$ari),
              if (r$local) "yes" else "NO", r$checked, r$max_gain, r$time))
}
labelled <- !is.na(res$ari)
cat(sprintf("\nMean row ARI over %d labelled sets: path %.3f, refined %.3f. Local optimum on %d of %d sets; largest logml() gain of a checked move %.3g.\n",
            sum(labelled), mean(res$ari_path[labelled]), mean(res$ari[labelled]), sum(res$local),
            nrow(res), max(res$max_gain, na.rm = TRUE)))
