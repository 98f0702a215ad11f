# Per start cluster statistics accumulated chunkwise, and the run inputs
# formed from them: every block sum and the log marginal likelihood of any
# state over the start clusters under both block models, against logml() and
# a cell-by-cell reference.

skip_if_not_installed("BiocParallel")

# 90 units of 1-4 replicate rows x 7 columns, values missing at random, one
# cell with every replicate missing, 12 start clusters.
set.seed(8)
cs_units <- 90L
cs_repno <- sample.int(4L, cs_units, replace = TRUE)
cs_group <- sample.int(3L, cs_units, replace = TRUE)
cs_x <- matrix(rnorm(21, sd = 2), 3L, 7L)[cs_group, ][rep.int(seq_len(cs_units), cs_repno), ] +
  rnorm(sum(cs_repno) * 7L)
cs_x[sample(length(cs_x), 0.15 * length(cs_x))] <- NA
four <- which(cs_repno == 4L)[1L]
cs_x[sum(cs_repno[seq_len(four - 1L)]) + 1:4, 3L] <- NA
cs_start <- sample(c(LETTERS[1:12], sample(LETTERS[1:12], cs_units - 12L, replace = TRUE)))
cs_hyper <- zelmo_hyper(cs_x, cs_repno, model = "shared")$values
cs_bv_hyper <- c(cs_hyper, var_shape = 2.5, var_scale = 0.7)

# Cell-by-cell reference: n, mean and centred sum of squares of every cell,
# each cell's terms, their block sums and the two models' scores.
reference_logml <- function(x, repno, unit_cluster, col_cluster, hyper, model) {
  a <- exp(hyper[["log_noise_var"]]); b <- exp(hyper[["log_cell_var"]])
  bv <- exp(hyper[["log_block_var"]]); mu0 <- hyper[["prior_mean"]]
  p <- stats::plogis(hyper[["logit_block_prob"]])
  unit_of_row <- rep.int(seq_along(repno), repno)
  total <- 0
  sums <- list()
  for (u in seq_along(repno)) for (j in seq_len(ncol(x))) {
    v <- x[unit_of_row == u, j]
    v <- v[!is.na(v)]
    n <- length(v)
    if (n == 0L) next
    m <- mean(v); S <- sum((v - m)^2); w <- n / (a + n * b); z <- m - mu0
    k <- -0.5 * (n * log(2 * pi) + (n - 1) * log(a) + log(a + n * b))
    q <- S / a + w * z^2
    total <- total + if (model == "shared") k - 0.5 * q else k
    key <- paste(unit_cluster[u], col_cluster[j])
    s <- if (is.null(sums[[key]])) c(A = 0, B = 0, D = 0, Q = 0) else sums[[key]]
    sums[[key]] <- s + c(w, w * z, n, q)
  }
  for (s in sums) {
    if (model == "shared") {
      g <- -0.5 * log(1 + bv * s[["A"]]) + 0.5 * bv * s[["B"]]^2 / (1 + bv * s[["A"]])
      total <- total + log((1 - p) + p * exp(g))
    } else {
      al <- hyper[["var_shape"]]; be <- hyper[["var_scale"]]; sh <- al + s[["D"]] / 2
      xx <- bv * s[["B"]]^2 / ((1 + bv * s[["A"]]) * (2 * be + s[["Q"]]))
      g <- -0.5 * log(1 + bv * s[["A"]]) - sh * log(1 - xx)
      total <- total + lgamma(sh) - lgamma(al) + al * log(be) - sh * log(be + s[["Q"]] / 2) +
        log((1 - p) + p * exp(g))
    }
  }
  total
}

# States over the start clusters: a cluster for every start cluster and for
# every column.
cs_states <- list(
  alone = list(rows = 1:12, cols = 1:7),
  merged = list(rows = c(1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6), cols = c(1, 2, 1, 3, 2, 3, 1)),
  few = list(rows = c(1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2), cols = rep(1, 7)),
  one = list(rows = rep(1, 12), cols = rep(1, 7)))

test_that("the run inputs give logml() of every state over the start clusters", {
  stats <- cluster_stats(cs_x, cs_start, cs_repno, chunk_units = 20)
  expect_gt(stats$nchunks, 3L)
  inputs <- zelmo_stats_run_inputs(stats, cs_hyper, "shared")
  expect_identical(dim(inputs$w_sum), c(12L, 7L))
  bv_inputs <- zelmo_stats_run_inputs(stats, cs_bv_hyper, "block_variance")
  start_id <- match(cs_start, stats$groups)
  for (name in names(cs_states)) {
    state <- cs_states[[name]]
    unit_cluster <- state$rows[start_id]
    direct <- logml(cs_x, cs_repno, unit_cluster, state$cols, cs_hyper, model = "shared")
    expect_equal(stats_logml(inputs, state$rows, state$cols, cs_hyper), direct,
                 tolerance = 1e-10, label = name)
    expect_equal(reference_logml(cs_x, cs_repno, unit_cluster, state$cols, cs_hyper, "shared"),
                 direct, tolerance = 1e-10)
    bv_direct <- logml(cs_x, cs_repno, unit_cluster, state$cols, cs_bv_hyper,
                       model = "block_variance")
    expect_equal(stats_logml(bv_inputs, state$rows, state$cols, cs_bv_hyper), bv_direct,
                 tolerance = 1e-10, label = paste(name, "block_variance"))
    expect_equal(reference_logml(cs_x, cs_repno, unit_cluster, state$cols, cs_bv_hyper,
                                 "block_variance"), bv_direct, tolerance = 1e-10)
  }
  # the cell scores are the same under both models but for the q terms
  expect_equal(inputs$K, bv_inputs$K - 0.5 * sum(bv_inputs$q_sum), tolerance = 1e-12)
  expect_identical(bv_inputs$w_sum, inputs$w_sum)
})

test_that("counts and column totals match the data", {
  stats <- cluster_stats(cs_x, cs_start, cs_repno, chunk_units = 20)
  unit_of_row <- rep.int(seq_len(cs_units), cs_repno)
  seen <- !is.na(cs_x)
  n <- rowsum(1 * seen, unit_of_row)
  means <- rowsum(replace(cs_x, !seen, 0), unit_of_row) / n
  means0 <- replace(means, n == 0, 0)
  within <- rowsum((replace(cs_x, !seen, 0) - means0[unit_of_row, ] * seen)^2, unit_of_row)
  expect_identical(dim(stats$cnt)[3L], 4L)
  expect_identical(sum(stats$cnt), as.double(sum(n > 0)))
  expect_identical(stats$sizes, as.vector(table(factor(cs_start, stats$groups))))
  # per count n: cells of cluster g, column j with n observed replicates
  g <- match(cs_start, stats$groups)
  for (count in 1:4) {
    expect_equal(stats$cnt[, , count],
                 unname(rowsum(1 * (n == count), g)), label = paste("cnt, n =", count))
    one <- n == count
    means_n <- rowsum(ifelse(one, means, 0), g) / rowsum(1 * one, g)
    expect_equal(ifelse(stats$cnt[, , count] > 0, stats$mean[, , count], NA),
                 unname(ifelse(is.nan(means_n), NA, means_n)), tolerance = 1e-13)
  }
  cols <- stats$columns
  expect_identical(cols$values, unname(colSums(seen) + 0))
  expect_identical(cols$cells, unname(colSums(n > 0) + 0))
  cell_means <- lapply(seq_len(7), function(j) means[n[, j] > 0, j])
  expect_equal(cols$mean, vapply(cell_means, mean, 0), tolerance = 1e-13)
  expect_equal(cols$css, vapply(cell_means, function(m) sum((m - mean(m))^2), 0),
               tolerance = 1e-12)
  expect_equal(cols$S, unname(colSums(within)), tolerance = 1e-12)
})

test_that("data far from zero keep every digit the model needs", {
  offset <- 1e7
  far <- cs_x + offset
  hyper <- cs_hyper
  hyper[["prior_mean"]] <- hyper[["prior_mean"]] + offset
  stats <- cluster_stats(far, cs_start, cs_repno, chunk_units = 7)
  near <- cluster_stats(cs_x, cs_start, cs_repno, chunk_units = 7)
  expect_equal(stats$css, near$css, tolerance = 1e-7)
  inputs <- zelmo_stats_run_inputs(stats, hyper, "shared")
  start_id <- match(cs_start, stats$groups)
  for (state in cs_states[c("alone", "merged")]) {
    expect_equal(stats_logml(inputs, state$rows, state$cols, hyper),
                 logml(cs_x, cs_repno, state$rows[start_id], state$cols, cs_hyper, model = "shared"),
                 tolerance = 1e-10)
  }
})

test_that("statistics do not depend on the backend, the matrix kind or the chunks", {
  skip_if_not_installed("HDF5Array")
  fields <- c("cnt", "mean", "css", "S", "columns")
  p <- BiocParallel::SnowParam(2L)
  BiocParallel::bpstart(p)
  on.exit(BiocParallel::bpstop(p), add = TRUE)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path), add = TRUE)
  h5 <- HDF5Array::writeHDF5Array(cs_x, path, "x", chunkdim = c(50L, 7L))
  serial <- cluster_stats(cs_x, cs_start, cs_repno, chunk_units = 13)
  same <- list(snow = cluster_stats(cs_x, cs_start, cs_repno, chunk_units = 13, BPPARAM = p),
               hdf5_snow = cluster_stats(h5, cs_start, cs_repno, chunk_units = 13, BPPARAM = p))
  for (name in names(same)) expect_identical(same[[name]][fields], serial[fields], label = name)
  for (size in list(1, 40, NULL)) {
    other <- cluster_stats(h5, cs_start, cs_repno, chunk_units = size)
    expect_identical(other$cnt, serial$cnt)
    for (f in c("mean", "css", "S")) {
      expect_equal(other[[f]], serial[[f]], tolerance = 1e-12, label = paste(f, format(size)))
    }
  }
  # units by id, rows of a unit apart from each other
  ids <- rep.int(seq_len(cs_units), cs_repno)
  rows <- order((ids + 1L) %/% 2L, ave(ids, ids, FUN = seq_along), ids)
  by_id <- cluster_stats(cs_x[rows, ], cs_start, units = ids[rows], chunk_units = 13)
  expect_identical(by_id$cnt, serial$cnt)
  for (f in c("mean", "css", "S")) expect_equal(by_id[[f]], serial[[f]], tolerance = 1e-12)
})

test_that("statistics of x / s give the log marginal likelihood of x shifted by D log s", {
  s <- 2^40
  stats <- cluster_stats(cs_x, cs_start, cs_repno)
  scaled <- scale_stats(cluster_stats(cs_x * s, cs_start, cs_repno), s)
  for (f in c("mean", "css", "S")) expect_equal(scaled[[f]], stats[[f]], tolerance = 1e-13)
  inputs <- zelmo_stats_run_inputs(scaled, cs_hyper, "shared")
  on_scale <- cs_hyper
  on_scale[1:3] <- on_scale[1:3] + 2 * log(s)
  on_scale[[4L]] <- on_scale[[4L]] * s
  expect_equal(stats_logml(inputs, 1:12, 1:7, cs_hyper) - sum(!is.na(cs_x)) * log(s),
               logml(cs_x * s, cs_repno, match(cs_start, stats$groups), 1:7, on_scale,
                     model = "shared"),
               tolerance = 1e-10)
})

test_that("bad inputs stop with clear errors", {
  na_unit <- cs_x
  na_unit[seq_len(cs_repno[1L]), ] <- NA
  inf <- cs_x
  inf[5, 2] <- -Inf
  stats <- cluster_stats(cs_x, cs_start, cs_repno)
  cases <- list(
    list(quote(cluster_stats(cs_x, cs_start[-1], cs_repno)), "start\\$rows: needs one cluster label per row unit \\(90\\), got 89"),
    list(quote(cluster_stats(cs_x, replace(cs_start, 4, NA), cs_repno)), "start\\$rows: cluster labels contain missing values"),
    list(quote(cluster_stats(cs_x, NULL, cs_repno)), "start: needs one start cluster id per unit"),
    list(quote(cluster_stats(na_unit, cs_start, cs_repno)), "x: unit 1 has no observed value"),
    list(quote(cluster_stats(inf, cs_start, cs_repno, chunk_units = 10)), "x: has infinite values, the first in row 5"),
    list(quote(cluster_stats(cs_x, cs_start, cs_repno, BPPARAM = "snow")), "BPPARAM: must be a BiocParallel parameter object"),
    list(quote(cluster_stats(list(), cs_start)), "x: must be a numeric matrix"),
    list(quote(zelmo_stats_run_inputs(stats, cs_hyper, "other")), "model: must be one of \"block_variance\", \"shared\""),
    list(quote(zelmo_stats_run_inputs(stats, cs_hyper, "block_variance")), "hyper: must be a named numeric vector holding .*var_shape, var_scale"),
    list(quote(zelmo_stats_run_inputs(stats, unname(cs_hyper))), "hyper: must be a named numeric vector"),
    list(quote(zelmo_stats_run_inputs(stats, replace(cs_bv_hyper, "var_scale", 0), "block_variance")), "var_shape and var_scale must be positive"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]])[1L])
})

test_that("one row per unit: the statistics of a chunk are those of the general path", {
  set.seed(12)
  x <- matrix(rnorm(400 * 5, mean = 3), 400L, 5L)
  gaps <- replace(x, sample(length(x), 300), NA)
  gaps[1:64, 2L] <- NA
  gaps[70, ] <- NA
  # the first chunks see start clusters 1-3 only
  start <- c(rep(1:3, length.out = 200), sample(4:9, 200, replace = TRUE))
  shape <- c(9L, 5L, 1L)
  for (name in c("full", "gaps")) {
    source <- check_chunk_matrix(if (name == "full") x else gaps)
    for (chunk in chunk_plan(check_chunk_units(NULL, NULL, 400L), 64)) {
      chunk$start <- start[seq.int(chunk$units[1L], chunk$units[2L])]
      fast <- stats_chunk(chunk, source, shape)
      # the general path, where every unit is a group of its own row
      chunk$group <- seq_len(chunk$units[2L] - chunk$units[1L] + 1)
      expect_identical(fast, stats_chunk(chunk, source, shape),
                       label = paste(name, chunk_where(chunk)))
    }
  }
  expect_identical(stats_chunk(list(rows = c(65, 128), units = c(65, 128),
                                    start = start[65:128]), check_chunk_matrix(gaps),
                               shape)$empty_unit, 70)
})

test_that("infinite values are found by row, and only they", {
  big <- matrix(1e308, 4L, 3L)
  cases <- list(
    list(matrix(c(1, NA, 3, NaN), 2L), NULL),
    list(big, NULL),
    list(replace(big, c(2, 8), c(-Inf, Inf)), 2L),
    list(replace(matrix(0, 5L, 2L), c(9, 4), c(-Inf, Inf)), 4L),
    list(replace(matrix(0, 5L, 2L), 8, Inf), 3L))
  for (case in cases) expect_identical(first_infinite_row(case[[1L]]), case[[2L]])
})
