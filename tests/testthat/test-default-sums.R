# The native sums behind the default hyperparameters and the data's scale
# against the same quantities formed by R's own functions: they must have the
# same bits, so that the defaults do not depend on which side forms them.

# The sums as R forms them (rows in runs of repno per unit).
r_default_sums <- function(m, repno) {
  units <- rep(seq_along(repno), repno)
  gaps <- anyNA(m)
  if (gaps) {
    counts <- rowsum(1 * !is.na(m), units, reorder = FALSE)
    means <- rowsum(replace(m, is.na(m), 0), units, reorder = FALSE) / counts
    means[counts == 0] <- NA_real_
    df <- sum(pmax(counts - 1, 0))
    css <- sum((m - means[units, , drop = FALSE])^2, na.rm = TRUE)
    inv_n <- mean(1 / counts[counts > 0])
  } else {
    counts <- matrix(as.double(repno), length(repno), ncol(m))
    means <- rowsum(m, units, reorder = FALSE) / repno
    df <- sum(repno - 1) * ncol(m)
    css <- sum(zelmo:::native_cell_css(m, repno))
    inv_n <- mean(1 / repno)
  }
  seen <- m[!is.na(m)]
  seen_means <- means[!is.na(means)]
  list(counts = unname(counts), means = unname(means), css = css, df = df,
       var_all = if (length(seen) > 1L) var(seen) else 0,
       spread = if (length(seen_means) > 1L) var(seen_means) else 0,
       mean_means = mean(seen_means), inv_n = inv_n, values = as.double(length(seen)),
       cells = as.double(length(seen_means)))
}

# The exponent of data_scale() as R forms it.
r_scale_exponent <- function(m) {
  v <- as.vector(m)
  v <- v[is.finite(v)]
  size <- if (length(v)) max(abs(v)) else 0
  if (!(size > 0)) return(0)
  k <- floor(log2(size))
  spread <- if (length(v) > 1L) sd(v / 2^k) * 2^k else 0
  if (spread > 0) round(log2(spread)) else k
}

sums_case <- function(nunits, ncol, seed, missing = 0, offset = 0, scale = 1, reps = 1:3) {
  set.seed(seed)
  repno <- sample(reps, nunits, replace = TRUE)
  m <- matrix(offset + scale * rnorm(sum(repno) * ncol), sum(repno), ncol)
  if (missing > 0) m[sample(length(m), round(missing * length(m)))] <- NA
  list(m = m, repno = repno)
}

test_that("the native default sums have the bits of R's own functions", {
  cases <- list(
    plain = sums_case(40, 7, 1),
    single_rows = sums_case(30, 5, 2, reps = 1L),
    far_from_zero = sums_case(25, 6, 3, offset = 1e8, scale = 1e-3),
    tiny = sums_case(20, 4, 4, scale = 1e-200),
    gaps = sums_case(40, 7, 5, missing = 0.3),
    mostly_missing = sums_case(15, 3, 6, missing = 0.8),
    one_unit = sums_case(1, 4, 7, reps = 3L),
    one_column_gaps = sums_case(12, 1, 8, missing = 0.2)
  )
  # a cell with no observed value
  cases$empty_cells <- sums_case(10, 3, 9)
  cases$empty_cells$m[seq_len(cases$empty_cells$repno[1]), 1] <- NA
  cases$equal <- list(m = matrix(2.5, 6, 3), repno = c(2L, 1L, 3L))
  # values of very different sizes: the second pass of mean() matters
  set.seed(11)
  cases$wide_range <- list(m = matrix(c(rnorm(200) * 1e16, 1:200), ncol = 1),
                           repno = rep(1L, 400))
  for (name in names(cases)) {
    m <- cases[[name]]$m
    repno <- cases[[name]]$repno
    got <- zelmo:::native_default_sums(m, repno)
    want <- r_default_sums(m, repno)
    for (field in names(want)) {
      expect_identical(unname(got[[field]]), unname(want[[field]]),
                       info = paste(name, field))
    }
  }
})

test_that("the data's scale has the exponent R's sd() gives", {
  set.seed(11)
  x <- matrix(rnorm(200), 40)
  cases <- list(
    plain = x, large = x * 1e250, small = x * 1e-250, shifted = x + 1e6,
    with_gaps = replace(x, c(3, 50, 77), NA), infinite = replace(x, 9, Inf),
    one_value = matrix(c(NA, 3, NA), 3), equal = matrix(-4, 5, 2),
    zeros = matrix(0, 3, 3), all_missing = matrix(NA_real_, 2, 2),
    integers = matrix(1:12, 4), subnormal = matrix(c(5e-324, 1e-320, 0), 3)
  )
  for (name in names(cases)) {
    expect_identical(zelmo:::native_scale_exponent(cases[[name]]),
                     as.integer(r_scale_exponent(cases[[name]])), info = name)
  }
  expect_identical(zelmo:::data_scale(x * 1e250)$s, 2^r_scale_exponent(x * 1e250))
})

# The cell summaries of the R-side scores as R forms them (rows in any order).
r_cell_summaries <- function(x, unit_of_row, nunits, hyper, model, scale) {
  h <- zelmo:::standard_hyper(hyper, scale)
  a <- exp(h[["log_noise_var"]])
  b <- exp(h[["log_cell_var"]])
  y <- x - hyper[["prior_mean"]]
  if (scale$s != 1) y <- y / scale$s
  seen <- !is.na(y)
  n <- rowsum(seen * 1, unit_of_row, reorder = TRUE)
  z <- rowsum(replace(y, !seen, 0), unit_of_row, reorder = TRUE) / pmax(n, 1)
  dev <- replace(y - z[unit_of_row, , drop = FALSE], !seen, 0)
  css <- rowsum(dev^2, unit_of_row, reorder = TRUE)
  w <- n / (a + n * b)
  wz <- w * z
  empty <- n == 0
  q <- css / a + wz * z
  q[empty] <- 0
  k <- -0.5 * (n * log(2 * pi) + (n - 1) * log(a) + log(a + n * b))
  k[empty] <- 0
  base <- if (model == "shared") sum(k) - 0.5 * sum(q) else sum(k)
  list(n = unname(n), w = unname(w), wz = unname(wz), q = unname(q),
       base = base - sum(n) * scale$log_s)
}

test_that("the native cell summaries have the bits of the same formulas in R", {
  hyper <- c(log_noise_var = log(0.7), log_cell_var = log(0.2), log_block_var = 0,
             prior_mean = 0.3, logit_block_prob = 0, var_shape = 6, var_scale = 5)
  set.seed(12)
  cases <- list(
    sorted = sums_case(30, 6, 21),
    gaps = sums_case(30, 6, 22, missing = 0.3),
    far = sums_case(20, 4, 23, offset = 1e8, scale = 1e-3),
    large = sums_case(15, 5, 24, scale = 1e200),
    one_column = sums_case(12, 1, 25, missing = 0.2)
  )
  # a cell with no observed value, and rows not in runs of their units
  cases$empty_cells <- sums_case(8, 3, 26)
  cases$empty_cells$m[seq_len(cases$empty_cells$repno[1]), 2] <- NA
  for (name in names(cases)) {
    case <- cases[[name]]
    units <- rep(seq_along(case$repno), case$repno)
    if (name %in% c("gaps", "empty_cells")) {
      shuffle <- sample(nrow(case$m))
      case$m <- case$m[shuffle, , drop = FALSE]
      units <- units[shuffle]
    }
    scale <- zelmo:::data_scale(case$m)
    h <- hyper
    h[1:3] <- h[1:3] + 2 * scale$log_s
    h[["prior_mean"]] <- h[["prior_mean"]] * scale$s
    for (model in c("shared", "block_variance")) {
      got <- zelmo:::cell_summaries(case$m, units, length(case$repno), h, model, scale)
      want <- r_cell_summaries(case$m, units, length(case$repno), h, model, scale)
      for (field in names(want)) {
        expect_identical(unname(got[[field]]), want[[field]], info = paste(name, model, field))
      }
    }
  }
  # integer data are read as doubles
  m <- matrix(1:24, 8)
  got <- zelmo:::cell_summaries(m, rep(1:4, 2), 4L, hyper, "shared", zelmo:::data_scale(m))
  want <- r_cell_summaries(m, rep(1:4, 2), 4L, hyper, "shared", zelmo:::data_scale(m))
  expect_identical(got$q, want$q)
})

test_that("the native member sums are rowsum()'s over the clusters that occur", {
  set.seed(13)
  case <- sums_case(25, 9, 27, missing = 0.2)
  units <- rep(seq_along(case$repno), case$repno)
  hyper <- c(log_noise_var = 0, log_cell_var = -1, log_block_var = 0, prior_mean = 0,
             logit_block_prob = 0)
  cells <- zelmo:::cell_summaries(case$m, units, 25L, hyper, "shared", zelmo:::data_scale(case$m))
  by_rowsum <- function(m, group) unname(t(rowsum(m, group, reorder = TRUE)))
  groups <- list(
    rows = list(scrambled = sample(4L, 9L, replace = TRUE), one = rep(1L, 9L),
                gap = c(1L, 3L, 3L, 1L, 5L, 5L, 1L, 3L, 5L)),  # clusters 2 and 4 empty
    cols = list(scrambled = sample(6L, 25L, replace = TRUE), alone = 25:1))
  for (side in names(groups)) for (name in names(groups[[side]])) {
    group <- groups[[side]][[name]]
    got <- zelmo:::member_sums(cells, group, side)
    for (field in c("n", "q", "w", "wz")) {
      m <- cells[[field]]
      want <- if (side == "rows") by_rowsum(t(m), group) else by_rowsum(m, group)
      expect_identical(got[[field]], want, info = paste(side, name, field))
    }
  }
})

test_that("the cell and member sums refuse an index outside the units or clusters", {
  m <- matrix(1, 3, 2)
  out <- double(4)
  # a row of no unit (0), and a column of cluster 5 of 2
  expect_error(.C("Rzelmo_cell_summaries", m, 3L, 2L, c(1L, 0L, 2L), 2L, c(1, 1, 0, 1),
                  n = out, w = out, wz = out, q = out, totals = double(3), PACKAGE = "zelmo"),
               "row's unit is outside 1 .. 2")
  out <- double(6)
  expect_error(.C("Rzelmo_member_sums", 3L, 2L, c(1L, 5L), 2L, 1L, m, m, m, m,
                  n = out, q = out, w = out, wz = out, PACKAGE = "zelmo"),
               "cluster is outside 1 .. 2")
})
