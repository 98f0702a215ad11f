# zelmoclust() of a DelayedMatrix: the run from per start cluster statistics
# against the in-memory run from the same start clusters, its default
# hyperparameters, the methods of a disk-backed fit, zelmo_unit_clusters()
# and the errors.

skip_if_not_installed("BiocParallel")
skip_if_not_installed("DelayedArray")
skip_if_not_installed("HDF5Array")

# 120 units of 1-3 replicate rows x 7 columns in 4 planted groups, 4% of the
# values missing, 15 start clusters with string ids in random order.
set.seed(41)
dk_units <- 120L
dk_repno <- sample.int(3L, dk_units, replace = TRUE)
dk_group <- sample.int(4L, dk_units, replace = TRUE)
dk_x <- matrix(rnorm(28, sd = 2), 4L, 7L)[dk_group, ][rep.int(seq_len(dk_units), dk_repno), ] +
  rnorm(sum(dk_repno) * 7L)
dk_x[sample(length(dk_x), 0.04 * length(dk_x))] <- NA
dk_start <- sample(c(sprintf("s%02d", 1:15), sample(sprintf("s%02d", 1:15), dk_units - 15L,
                                                    replace = TRUE)))

dk_h5 <- function(x) {
  path <- tempfile(fileext = ".h5")
  HDF5Array::writeHDF5Array(x, path, "x", chunkdim = c(min(nrow(x), 40L), ncol(x)))
}

# The disk-backed fit is the in-memory one: merges, path and states, scores
# to 1e-9, every unit's cluster.
expect_same_fit <- function(disk, mem, label) {
  expect_s3_class(disk, "zelmoclust_disk")
  expect_identical(disk$rows$merge, mem$rows$merge, label = label)
  expect_identical(disk$cols$merge, mem$cols$merge, label = label)
  exact <- c("step", "axis", "index", "first", "second", "nrowclust", "ncolclust")
  expect_identical(disk$path[exact], mem$path[exact], label = label)
  rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1))
  expect_lt(rel(disk$path$logml, mem$path$logml), 1e-9, label = label)
  expect_lt(rel(disk$start_logml, mem$start_logml), 1e-9, label = label)
  expect_lt(rel(disk$rows$height, mem$rows$height), 1e-9, label = label)
  expect_equal(disk$path$log_prior, mem$path$log_prior, tolerance = 1e-12, label = label)
  expect_identical(disk$best_step, mem$best_step, label = label)
  expect_identical(disk$near_steps, mem$near_steps, label = label)
  expect_identical(disk$rows$labels, mem$rows$labels, label = label)
  expect_identical(disk$cols$labels, mem$cols$labels, label = label)
  expect_identical(disk$start, mem$start, label = label)
  expect_identical(disk$units$replicates, mem$units$replicates, label = label)
  expect_identical(zelmo_clusters(disk)[c("rows", "cols", "data_rows")],
                   zelmo_clusters(mem)[c("rows", "cols", "data_rows")], label = label)
  expect_identical(zelmo_unit_clusters(disk, chunk_units = 17), unname(zelmo_clusters(mem)$rows),
                   label = label)
}

test_that("from the same start clusters the disk-backed run is the in-memory run", {
  snow <- BiocParallel::SnowParam(2L)
  BiocParallel::bpstart(snow)
  on.exit(BiocParallel::bpstop(snow), add = TRUE)
  ids <- rep.int(seq_len(dk_units), dk_repno)
  # rows of a unit apart from each other (a single chunk then)
  scattered <- order((ids + 1L) %/% 2L, ave(ids, ids, FUN = seq_along), ids)
  one_row <- dk_x[cumsum(dk_repno), ]
  cases <- list(
    replicates = list(x = dk_x, args = list(replicates = dk_repno),
                      start = list(rows = dk_start)),
    units = list(x = dk_x[scattered, ], args = list(units = paste0("u", ids[scattered])),
                 start = list(rows = factor(dk_start[unique(ids[scattered])]))),
    one_row = list(x = one_row, args = list(),
                   start = list(rows = dk_start, cols = c(1, 2, 1, 3, 3, 2, 1))))
  for (model in c("shared", "block_variance")) {
    for (name in names(cases)) {
      case <- cases[[name]]
      hyper <- do.call(zelmo_hyper, c(list(case$x, model = model), case$args))
      fit_with <- function(x, ...) {
        do.call(zelmoclust, c(list(x, hyper = hyper, model = model, start = case$start,
                                   progress = FALSE, threads = 2), case$args, list(...)))
      }
      mem <- fit_with(case$x, refine = FALSE, center = "none")
      expect_same_fit(fit_with(DelayedArray::DelayedArray(case$x)), mem,
                      paste(model, name, "DelayedMatrix, serial"))
      expect_same_fit(fit_with(dk_h5(case$x), BPPARAM = snow), mem,
                      paste(model, name, "HDF5Matrix, snow"))
    }
  }
})

# The variance of the cell means within the start clusters: per start
# cluster and column around their mean, pooled.
within_start_variance <- function(x, repno, start) {
  unit_of_row <- rep.int(seq_along(repno), repno)
  n <- rowsum(1 * !is.na(x), unit_of_row)
  means <- rowsum(replace(x, is.na(x), 0), unit_of_row) / n
  means[n == 0] <- NA
  squares <- 0
  df <- 0
  for (g in unique(start)) for (j in seq_len(ncol(x))) {
    m <- means[start == g, j]
    m <- m[!is.na(m)]
    if (length(m) > 1L) {
      squares <- squares + sum((m - mean(m))^2)
      df <- df + length(m) - 1
    }
  }
  list(within = squares / df, inv_n = mean(1 / n[n > 0]))
}

test_that("the default hyperparameters come from the statistics", {
  stats <- cluster_stats(dk_x, dk_start, dk_repno, chunk_units = 25)
  ref <- within_start_variance(dk_x, dk_repno, dk_start)
  bv <- estimate_stats_hyper(stats, "block_variance")
  mem_bv <- zelmo_hyper(dk_x, dk_repno, model = "block_variance")
  same <- c("log_noise_var", "log_block_var", "prior_mean", "logit_block_prob", "var_shape",
            "var_scale")
  expect_equal(bv$values[same], mem_bv$values[same], tolerance = 1e-12)
  noise <- exp(bv$values[["log_noise_var"]])
  expect_equal(exp(bv$values[["log_cell_var"]]), ref$within - noise * ref$inv_n,
               tolerance = 1e-12)
  expect_match(bv$how[["log_cell_var"]], "within-start-cluster variance of the cell means, less noise")
  shared <- estimate_stats_hyper(stats, "shared")
  expect_equal(shared$values[["log_noise_var"]], mem_bv$values[["log_noise_var"]],
               tolerance = 1e-12)
  cell <- exp(shared$values[["log_cell_var"]])
  expect_equal(cell, ref$within - noise * ref$inv_n, tolerance = 1e-12)
  spread <- exp(mem_bv$values[["log_block_var"]])
  expect_equal(exp(shared$values[["log_block_var"]]), max(spread - cell - noise * ref$inv_n, cell),
               tolerance = 1e-12)

  # without replicates the block-variance defaults need no units at all: the
  # in-memory values; the shared model's cell variance is half the within
  # variance
  one_row <- dk_x[cumsum(dk_repno), ]
  one_stats <- cluster_stats(one_row, dk_start)
  expect_equal(estimate_stats_hyper(one_stats, "block_variance")$values,
               zelmo_hyper(one_row, model = "block_variance")$values, tolerance = 1e-12)
  one_ref <- within_start_variance(one_row, rep(1L, dk_units), dk_start)
  one_shared <- estimate_stats_hyper(one_stats, "shared")
  expect_equal(exp(one_shared$values[c("log_noise_var", "log_cell_var")]),
               rep(one_ref$within / 2, 2), tolerance = 1e-12, ignore_attr = TRUE)
  expect_match(one_shared$how[["log_cell_var"]], "half the within-start-cluster variance")

  # a fit without hyper takes them; named values replace single defaults
  disk <- zelmoclust(DelayedArray::DelayedArray(dk_x), dk_repno, start = list(rows = dk_start),
                     progress = FALSE)
  expect_equal(disk$hyper, bv$values, tolerance = 1e-12)
  named <- zelmoclust(DelayedArray::DelayedArray(dk_x), dk_repno, start = list(rows = dk_start),
                      hyper = c(logit_block_prob = -1), model = "shared", progress = FALSE)
  expect_equal(named$hyper, replace(shared$values, "logit_block_prob", -1), tolerance = 1e-12)
})

test_that("data far from 1 run on a power of two and keep their scores", {
  one_row <- dk_x[cumsum(dk_repno), ]
  for (s in c(2^-45, 2^45)) {
    x <- one_row * s
    mem <- zelmoclust(x, start = list(rows = dk_start), refine = FALSE, center = "none",
                      progress = FALSE)
    disk <- zelmoclust(DelayedArray::DelayedArray(x), start = list(rows = dk_start),
                       progress = FALSE)
    expect_equal(disk$hyper, mem$hyper, tolerance = 1e-12)
    expect_same_fit(disk, mem, paste("scale", s))
  }
})

test_that("the methods of a disk-backed fit work from the statistics or say why not", {
  hyper <- zelmo_hyper(dk_x, dk_repno)
  mem <- zelmoclust(dk_x, dk_repno, hyper = hyper, start = list(rows = dk_start), center = "none",
                    refine = FALSE, progress = FALSE)
  h5 <- dk_h5(dk_x)
  disk <- zelmoclust(h5, dk_repno, hyper = hyper, start = list(rows = dk_start), progress = FALSE)
  expect_identical(dim(disk$x), dim(dk_x))
  expect_identical(disk$x$matrix, h5)
  expect_equal(nobs(disk), nobs(mem))
  for (step in list(NULL, 0L, 9L)) {
    expect_equal(as.numeric(logLik(disk, step = step)), as.numeric(logLik(mem, step = step)),
                 tolerance = 1e-10)
    s <- summary(disk, step = step)
    m <- summary(mem, step = step)
    for (f in c("nrow", "ncol", "nunits", "nmissing", "nrowclust", "ncolclust", "rowsizes",
                "colsizes", "step")) {
      expect_equal(s[[f]], m[[f]], label = f)
    }
    expect_equal(s$block_means, m$block_means, tolerance = 1e-12)
  }
  expect_output(print(disk), "data on disk \\(HDF5Matrix\\)")
  expect_output(print(summary(disk)), "Uncertain units: not computed")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(disk, type = "path"))
  for (call in list(quote(zelmo_blocks(disk)), quote(zelmo_membership(disk)),
                    quote(fitted(disk)), quote(coef(disk)), quote(predict(disk, dk_x[1:2, ])))) {
    expect_error(eval(call), "a disk-backed fit .* keeps its data on disk", label = deparse(call))
  }
  expect_error(plot(disk), "type: \"heatmap\" draws the data")
})

test_that("zelmo_unit_clusters() writes every unit's cluster chunk by chunk", {
  hyper <- zelmo_hyper(dk_x, dk_repno)
  disk <- zelmoclust(DelayedArray::DelayedArray(dk_x), dk_repno, hyper = hyper,
                     start = list(rows = dk_start), progress = FALSE)
  steps <- c(0L, 5L, nrow(disk$path))
  expect_identical(vapply(steps, function(s) zelmo_unit_clusters(disk, s), integer(dk_units)),
                   unname(zelmo_clusters(disk, steps)$rows))
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path), add = TRUE)
  written <- zelmo_unit_clusters(disk, path = path, name = "best", chunk_units = 50)
  expect_s4_class(written, "HDF5Array")
  expect_identical(as.vector(written), zelmo_unit_clusters(disk))
  expect_identical(as.vector(HDF5Array::HDF5Array(path, "best")), zelmo_unit_clusters(disk))
  expect_error(zelmo_unit_clusters(disk, path = path), "path: '.*' exists already")
  # one chunk of all units
  whole <- tempfile(fileext = ".h5")
  on.exit(unlink(whole), add = TRUE)
  expect_identical(as.vector(zelmo_unit_clusters(disk, 5L, path = whole)),
                   zelmo_unit_clusters(disk, 5L))
  # an in-memory fit: its refined state, or any step
  mem <- zelmoclust(dk_x, dk_repno, hyper = hyper, center = "none", progress = FALSE)
  expect_identical(zelmo_unit_clusters(mem), unname(zelmo_clusters(mem)$rows))
  expect_identical(zelmo_unit_clusters(mem, 100L), unname(zelmo_clusters(mem, 100L)$rows))
  expect_error(zelmo_unit_clusters(disk, step = -1), "step: must be a single whole number")
  expect_error(zelmo_unit_clusters(disk, chunk_units = 0), "chunk_units: must be")
})

test_that("bad inputs of a disk-backed fit stop with clear errors", {
  d <- DelayedArray::DelayedArray(dk_x)
  text <- DelayedArray::DelayedArray(matrix("a", 4, 2))
  start <- list(rows = dk_start)
  cases <- list(
    list(quote(zelmoclust(d, dk_repno)), "start: a DelayedMatrix x needs starting clusters of its units, .*zelmo_precluster\\(x, k = 500\\)"),
    list(quote(zelmoclust(d, dk_repno, start = list(cols = 1:7))), "start: a DelayedMatrix x needs starting clusters"),
    list(quote(zelmoclust(d, dk_repno, start = list(rows = dk_start[-1]))), "start\\$rows: needs one cluster label per row unit \\(120\\), got 119"),
    list(quote(zelmoclust(d, dk_repno, start = list(rows = replace(dk_start, 3, NA)))), "start\\$rows: cluster labels contain missing values"),
    list(quote(zelmoclust(d, dk_repno, start = list(rows = dk_start, cols = 1:3))), "start\\$cols: needs one cluster label per column \\(7\\), got 3"),
    list(quote(zelmoclust(d, dk_repno[-1], start = start)), "replicates: replicate counts sum to"),
    list(quote(zelmoclust(text, start = list(rows = 1:4))), "x: must hold numbers; this DelayedMatrix is of type character"),
    list(quote(zelmoclust(d, dk_repno, start = start, search = "posterior")), "search: \"posterior\" is not available for a DelayedMatrix x"),
    list(quote(zelmoclust(d, dk_repno, start = start, refine = TRUE)), "refine: is not available for a DelayedMatrix x"),
    list(quote(zelmoclust(d, dk_repno, start = start, BPPARAM = 2)), "BPPARAM: must be a BiocParallel parameter object"),
    list(quote(zelmoclust(d, dk_repno, start = start, model = "other")), "model: must be one of"),
    list(quote(zelmoclust(d, dk_repno, start = start, hyper = c(log_noise_var = NA))), "hyper: log_noise_var is missing"),
    list(quote(zelmoclust(d, dk_repno, start = start, hyper = c(log_cell_var = 1e4))), "hyper: log_cell_var = 10000 gives a variance of Inf"),
    list(quote(zelmoclust(d, dk_repno, start = start, threads = 0)), "threads: must be one whole number"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]])[1L])
  expect_error(zelmoclust(list(1, 2)), "x: must be a numeric matrix or data frame, not an object of class list")
})

test_that("a failing chunk is named and no fit is formed", {
  where <- new.env()
  methods::setClass("ZelmoBrokenSeed", representation(m = "matrix"), where = where)
  methods::setMethod("dim", "ZelmoBrokenSeed", function(x) dim(x@m), where = where)
  methods::setMethod("dimnames", "ZelmoBrokenSeed", function(x) list(NULL, NULL), where = where)
  methods::setMethod(DelayedArray::extract_array, "ZelmoBrokenSeed", function(x, index) {
    rows <- if (is.null(index[[1L]])) seq_len(nrow(x@m)) else index[[1L]]
    if (any(rows > 60L)) stop("disk read error at row ", min(rows[rows > 60L]))
    x@m[rows, if (is.null(index[[2L]])) TRUE else index[[2L]], drop = FALSE]
  }, where = where)
  on.exit(methods::removeClass("ZelmoBrokenSeed", where = where), add = TRUE)
  one_row <- dk_x[cumsum(dk_repno), ]
  broken <- DelayedArray::DelayedArray(methods::new("ZelmoBrokenSeed", m = one_row))
  # the statistics of 120 units x 7 columns come in one chunk of 120 units
  fit <- "untouched"
  expect_error(fit <- zelmoclust(broken, start = list(rows = dk_start), progress = FALSE),
               "x: a worker failed on chunk 1 of 1 \\(rows 1-120, units 1-120\\): disk read error at row 61; no result was formed")
  expect_identical(fit, "untouched")
})

test_that("start clusters given as codes are grouped as check_start() groups them", {
  set.seed(3)
  n <- 50L
  codes <- sample(c(1:6, sample.int(6L, n - 6L, replace = TRUE)))
  named <- factor(codes)
  names(named) <- paste0("u", seq_len(n))
  cases <- list(
    in_order = factor(match(codes, unique(codes))),
    unused_levels = factor(letters[codes], levels = rev(letters[1:9])),
    ordered = factor(codes, ordered = TRUE),
    named = named,
    integer = codes,
    double = as.double(codes) + 40,
    not_whole = codes + 0.5,
    strings = letters[codes],
    beyond = codes * 1000L,
    missing_level = replace(factor(codes), 4L, NA),
    missing_number = replace(codes, 2L, NA),
    short = factor(codes)[-1L])
  outcome <- function(f) tryCatch(f(), error = conditionMessage)
  for (name in names(cases)) {
    start <- list(rows = cases[[name]], cols = c(1, 1, 2))
    expect_identical(outcome(function() check_disk_start(start, n, 3L)),
                     outcome(function() check_start(start, n, 3L)), label = name)
  }
  expect_identical(check_disk_start(list(rows = cases$in_order), n, 3L)$rows, cases$in_order)
  expect_match(outcome(function() check_disk_start(list(rows = codes, cols = 1:2), n, 3L)),
               "start\\$cols: needs one cluster label per column")
  # the fit from codes is the fit from the same clusters as strings
  d <- DelayedArray::DelayedArray(dk_x)
  ids <- match(dk_start, unique(dk_start))
  by_code <- zelmoclust(d, dk_repno, start = list(rows = ids + 3L), progress = FALSE)
  by_string <- zelmoclust(d, dk_repno, start = list(rows = as.character(ids + 3L)),
                          progress = FALSE)
  expect_identical(by_code$rows$merge, by_string$rows$merge)
  expect_identical(by_code$start, by_string$start)
  expect_identical(zelmo_unit_clusters(by_code), zelmo_unit_clusters(by_string))
})
