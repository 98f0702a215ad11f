# zelmo_precluster(): chunked k-means starting clusters over in-memory and
# disk-backed matrices, the same labels for every backend, and its errors.

skip_if_not_installed("BiocParallel")

# Planted data: 600 units of 1-3 replicate rows in 4 well separated groups
# over 6 columns, some values missing (one unit misses a whole column).
set.seed(21)
pc_units <- 600L
pc_group <- sample.int(4L, pc_units, replace = TRUE)
pc_repno <- sample.int(3L, pc_units, replace = TRUE)
pc_centres <- matrix(c(0, 8, 0, 8, 0, 0, 8, 8), 4L, 6L)
pc_x <- pc_centres[pc_group, ][rep.int(seq_len(pc_units), pc_repno), ] +
  rnorm(sum(pc_repno) * 6L)
pc_x[sample(length(pc_x), 0.1 * length(pc_x))] <- NA
pc_x[cumsum(pc_repno)[1L] - pc_repno[1L] + seq_len(pc_repno[1L]), 2L] <- NA

# each cluster lies within one group
pure <- function(labels, group) all(rowSums(table(labels, group) > 0) == 1L)

snow <- function() {
  p <- BiocParallel::SnowParam(2L)
  BiocParallel::bpstart(p)
  p
}

test_that("planted groups are found and the labels are a start for zelmoclust()", {
  labels <- zelmo_precluster(pc_x, pc_repno, k = 4, chunk_units = 150)
  expect_s3_class(labels, "factor")
  expect_length(labels, pc_units)
  expect_identical(levels(labels), c("1", "2", "3", "4"))
  expect_true(pure(labels, pc_group))
  # levels in order of their first unit
  expect_identical(unique(as.integer(labels)), 1:4)
  # more clusters than groups split groups but never mix them
  fine <- zelmo_precluster(pc_x, pc_repno, k = 25, chunk_units = 150)
  expect_true(nlevels(fine) > 4L && nlevels(fine) <= 25L)
  expect_true(pure(fine, pc_group))
  fit <- zelmoclust(pc_x, pc_repno, start = list(rows = fine), progress = FALSE)
  expect_identical(fit$rows$labels, levels(fine))
  expect_true(pure(zelmo_clusters(fit)$rows, pc_group))
})

test_that("the labels are the same for SerialParam and SnowParam(2), any matrix kind", {
  skip_if_not_installed("HDF5Array")
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path), add = TRUE)
  h5 <- HDF5Array::writeHDF5Array(pc_x, path, "x", chunkdim = c(100L, 6L))
  p <- snow()
  on.exit(BiocParallel::bpstop(p), add = TRUE)
  base <- zelmo_precluster(pc_x, pc_repno, k = 30, chunk_units = 70)
  expect_true(nlevels(base) > 20L)
  runs <- list(
    snow = zelmo_precluster(pc_x, pc_repno, k = 30, chunk_units = 70, BPPARAM = p),
    hdf5 = zelmo_precluster(h5, pc_repno, k = 30, chunk_units = 70),
    hdf5_snow = zelmo_precluster(h5, pc_repno, k = 30, chunk_units = 70, BPPARAM = p),
    delayed_snow = zelmo_precluster(h5 * 1, pc_repno, k = 30, chunk_units = 70, BPPARAM = p),
    data_frame = zelmo_precluster(as.data.frame(pc_x), pc_repno, k = 30, chunk_units = 70))
  for (name in names(runs)) expect_identical(runs[[name]], base, label = name)
  # the backend is left running when it was started before the call
  expect_true(BiocParallel::bpisup(p))
})

test_that("units given by id, rows of two units interleaved, give the same clusters", {
  ids <- rep.int(seq_len(pc_units), pc_repno)
  # rows of units 2i - 1 and 2i alternate; units keep their first-appearance order
  key <- ave(seq_along(ids), ids, FUN = seq_along) * 2 + (ids %% 2 == 0)
  pair <- (ids + 1L) %/% 2L
  order_rows <- order(pair, key)
  by_ids <- zelmo_precluster(pc_x[order_rows, ], units = ids[order_rows], k = 30,
                             chunk_units = 70)
  by_counts <- zelmo_precluster(pc_x, pc_repno, k = 30, chunk_units = 70)
  expect_identical(by_ids, by_counts)
})

test_that("chunks hold whole units and cover the rows once", {
  cases <- list(
    runs = list(replicates = c(2, 1, 3, 1, 1, 2), units = NULL, size = 2),
    runs_one_chunk = list(replicates = c(2, 1, 3), units = NULL, size = 10),
    scattered = list(replicates = NULL, units = c(1, 2, 1, 3, 4, 3, 5, 6, 5, 6, 7), size = 2),
    all_scattered = list(replicates = NULL, units = c(1, 2, 3, 1), size = 1),
    one_row_units = list(replicates = NULL, units = NULL, size = 3, nrow = 7))
  for (name in names(cases)) {
    case <- cases[[name]]
    nrow <- if (!is.null(case$nrow)) case$nrow else if (!is.null(case$units)) length(case$units) else
      sum(case$replicates)
    info <- check_chunk_units(case$replicates, case$units, nrow)
    chunks <- chunk_plan(info, case$size)
    rows <- unlist(lapply(chunks, function(ch) seq(ch$rows[1L], ch$rows[2L])))
    expect_identical(as.numeric(rows), as.numeric(seq_len(nrow)), label = name)
    unit_of_row <- if (is.null(info$group)) rep.int(seq_along(info$repno), info$repno) else
      info$group
    for (ch in chunks) {
      inside <- unit_of_row[seq(ch$rows[1L], ch$rows[2L])]
      # every row of the chunk's units is inside it, and its units are a range
      expect_setequal(which(unit_of_row %in% inside), seq(ch$rows[1L], ch$rows[2L]))
      expect_identical(as.numeric(sort(unique(inside))), as.numeric(seq(ch$units[1L], ch$units[2L])))
    }
  }
  scattered <- chunk_plan(check_chunk_units(NULL, c(1, 2, 1, 3, 4, 3, 5, 6, 5, 6, 7), 11), 2)
  expect_identical(lapply(scattered, `[[`, "rows"), list(c(1, 3), c(4, 6), c(7, 10), c(11, 11)))
})

test_that("with missing values the clusters are a fixed point of Lloyd's step", {
  # unit means over the observed replicates; a centre's column is the mean of
  # its units observed there; a unit goes to the nearest centre over its
  # observed columns
  unit_of_row <- rep.int(seq_len(pc_units), pc_repno)
  seen <- !is.na(pc_x)
  n <- rowsum(1 * seen, unit_of_row)
  means <- rowsum(replace(pc_x, !seen, 0), unit_of_row) / n
  labels <- zelmo_precluster(pc_x, pc_repno, k = 12, chunk_units = 100, iter_max = 100)
  observed <- n > 0
  centres <- rowsum(replace(means, !observed, 0), labels) / rowsum(1 * observed, labels)
  distance <- sapply(seq_len(nrow(centres)), function(c) {
    rowSums(ifelse(observed, (means - rep(centres[c, ], each = pc_units))^2, 0))
  })
  expect_true(any(!observed))
  expect_identical(max.col(-distance, ties.method = "first"), as.integer(labels))
})

test_that("the caller's random state is left alone and the seed fixes the labels", {
  set.seed(99)
  before <- .Random.seed
  a <- zelmo_precluster(pc_x, pc_repno, k = 30, seed = 5)
  expect_identical(.Random.seed, before)
  RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  b <- zelmo_precluster(pc_x, pc_repno, k = 30, seed = 5)
  expect_identical(RNGkind()[1L], "L'Ecuyer-CMRG")
  expect_identical(a, b)
})

test_that("k from 1 to every unit", {
  x <- matrix(c(1, 2, 4, 8, 16, 32), 6L, 2L)
  expect_identical(as.integer(zelmo_precluster(x, k = 6)), 1:6)
  expect_identical(as.integer(zelmo_precluster(x, k = 1)), rep(1L, 6L))
  # four distinct unit means: at most four clusters, whatever k
  dup <- x[c(1, 1, 2, 3, 3, 4), ]
  expect_identical(as.integer(zelmo_precluster(dup, k = 6)), c(1L, 1L, 2L, 3L, 3L, 4L))
})

test_that("bad inputs stop with clear errors", {
  small <- pc_x[1:20, ]
  na_unit <- small
  na_unit[3, ] <- NA
  na_col <- small
  na_col[, 2] <- NA
  inf <- small
  inf[7, 3] <- Inf
  cases <- list(
    list(quote(zelmo_precluster(small)), "k: the largest number of clusters is missing"),
    list(quote(zelmo_precluster(small, k = 0)), "k: must be the largest number of clusters, from 1 to the number of units \\(20\\)"),
    list(quote(zelmo_precluster(small, k = 21)), "number of units \\(20\\) \\(got 21\\)"),
    list(quote(zelmo_precluster(small, k = 2.5)), "k: must be .* \\(got 2.5\\)"),
    list(quote(zelmo_precluster(small, k = NA)), "k: must be"),
    list(quote(zelmo_precluster(small, k = c(2, 3))), "k: must be"),
    list(quote(zelmo_precluster(small, k = "3")), "k: must be"),
    list(quote(zelmo_precluster(small, 2, k = 11)), "number of units \\(10\\)"),
    list(quote(zelmo_precluster(small, k = 2, BPPARAM = 2)), "BPPARAM: must be a BiocParallel parameter object .* not numeric"),
    list(quote(zelmo_precluster(small, k = 2, BPPARAM = NULL)), "BPPARAM: .* not NULL"),
    list(quote(zelmo_precluster(list(1, 2), k = 1)), "x: must be a numeric matrix, data frame or DelayedMatrix .* class list"),
    list(quote(zelmo_precluster(letters, k = 1)), "x: .* not a vector of type character"),
    list(quote(zelmo_precluster(matrix("a", 2, 2), k = 1)), "x: must be a numeric matrix, .* not a character matrix"),
    list(quote(zelmo_precluster(small, k = 2, chunk_units = 0)), "chunk_units: must be NULL or one whole number"),
    list(quote(zelmo_precluster(small, k = 2, seed = 1.5)), "seed: must be one whole number"),
    list(quote(zelmo_precluster(small, k = 2, iter_max = 0)), "iter_max: must be"),
    list(quote(zelmo_precluster(small, c(3, 3), k = 2)), "replicates: replicate counts sum to 6, but x has 20 rows"),
    list(quote(zelmo_precluster(small, units = 1:3, k = 2)), "units: needs one unit id per row of x \\(20\\), got 3"),
    list(quote(zelmo_precluster(na_unit, k = 2)), "x: unit 3 has no observed value"),
    list(quote(zelmo_precluster(na_col, k = 2)), "x: column 2 has no observed value"),
    list(quote(zelmo_precluster(inf, k = 2, chunk_units = 4)), "x: has infinite values, the first in row 7"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
  expect_error(zelmo_precluster(structure(list(), class = "dgCMatrix"), k = 1),
               "not an object of class dgCMatrix; other matrix classes can be wrapped in DelayedArray::DelayedArray\\(\\)")
})

test_that("a failing chunk is named and nothing is returned", {
  skip_if_not_installed("DelayedArray")
  # A seed that cannot read its rows from 301 on.
  where <- new.env()
  methods::setClass("ZelmoFlakySeed", representation(m = "matrix"), where = where)
  methods::setMethod("dim", "ZelmoFlakySeed", function(x) dim(x@m), where = where)
  methods::setMethod("dimnames", "ZelmoFlakySeed", function(x) list(NULL, NULL), where = where)
  methods::setMethod(DelayedArray::extract_array, "ZelmoFlakySeed", function(x, index) {
    rows <- if (is.null(index[[1L]])) seq_len(nrow(x@m)) else index[[1L]]
    if (any(rows > 300L)) stop("disk read error at row ", min(rows[rows > 300L]))
    x@m[rows, if (is.null(index[[2L]])) TRUE else index[[2L]], drop = FALSE]
  }, where = where)
  on.exit(methods::removeClass("ZelmoFlakySeed", where = where), add = TRUE)
  flaky <- DelayedArray::DelayedArray(methods::new("ZelmoFlakySeed", m = pc_x[1:400, ]))
  res <- "untouched"
  expect_error(res <- zelmo_precluster(flaky, k = 3, chunk_units = 100),
               "x: a worker failed on chunk 4 of 4 \\(rows 301-400, units 301-400\\): disk read error at row 301; no result was formed")
  expect_identical(res, "untouched")
  # Snow workers cannot read that seed at all: the first chunk is named
  p <- snow()
  on.exit(BiocParallel::bpstop(p), add = TRUE)
  expect_error(zelmo_precluster(flaky, k = 3, chunk_units = 100, BPPARAM = p),
               "x: a worker failed on chunk 1 of 4 \\(rows 1-100, units 1-100\\)")
})

test_that("codes are renumbered by first appearance piece by piece", {
  set.seed(4)
  v <- sample(c(3L, 9L, 1L, 7L), 200, replace = TRUE)
  for (size in c(1, 7, 64, 200, 1000)) {
    slices <- unit_slices(length(v), size)
    expect_identical(as.numeric(unlist(apply(slices, 2L, function(s) seq(s[1L], s[2L])))),
                     as.numeric(seq_along(v)))
    rank <- first_appearance(9L, ncol(slices), function(i) v[seq(slices[1L, i], slices[2L, i])])
    expect_identical(rank[v], match(v, unique(v)), label = paste("size", size))
    expect_identical(which(rank == 0L), c(2L, 4L, 5L, 6L, 8L))
  }
})

test_that("without missing values the steps need no mask", {
  set.seed(6)
  points <- matrix(rnorm(3000), 500L, 6L)
  centres <- points[sample.int(500L, 40L), ] + 0.1
  labels <- nearest_centre(points, NULL, centres)
  squared <- as.matrix(stats::dist(rbind(centres, points)))[-(1:40), 1:40]
  expect_identical(labels, max.col(-squared, ties.method = "first"))
  expect_identical(labels, nearest_centre(points, matrix(TRUE, 500L, 6L), centres))
  # centres 41-45 have no points
  expect_identical(centre_sums(points, NULL, labels, 45L),
                   centre_sums(points, matrix(TRUE, 500L, 6L), labels, 45L))
  # one row per unit, no value missing: the clusters are the planted groups
  # and a fixed point of Lloyd's step
  group <- seq_len(900) %% 3
  plain <- matrix(rnorm(900 * 4), 900L, 4L) + 6 * group
  a <- zelmo_precluster(plain, k = 3, chunk_units = 100, iter_max = 100)
  expect_true(pure(a, group) && nlevels(a) == 3L)
  centres <- rowsum(plain, a) / as.vector(table(a))
  squared <- as.matrix(stats::dist(rbind(centres, plain)))[-(1:3), 1:3]
  expect_identical(as.integer(a), max.col(-squared, ties.method = "first"))
})
