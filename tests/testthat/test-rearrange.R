# Rearrangement entry points through .C(): merged-first column order,
# elimination and pick-up of columns, arrangement of row units by label.

test_that("Rycolreorder puts the merged column clusters first", {
  x <- matrix(as.double(1:8), nrow = 2)  # columns 1..4
  cases <- list(
    list(sizes = c(2L, 1L, 1L), k = 2L, r = 3L, cols = c(3, 4, 1, 2)),
    list(sizes = c(2L, 1L, 1L), k = 3L, r = 1L, cols = c(4, 1, 2, 3)),
    list(sizes = c(2L, 1L, 1L), k = 1L, r = 2L, cols = 1:4),
    list(sizes = c(1L, 3L), k = 2L, r = 1L, cols = c(2, 3, 4, 1))
  )
  for (cs in cases) {
    out <- native("Rycolreorder", as.double(x), 2L, 4L, cs$sizes, length(cs$sizes),
                  cs$k, cs$r, double(8))[[8]]
    expect_identical(out, as.double(x[, cs$cols]))
  }
})

test_that("the unused cluster count of Rycolreorder may hold garbage", {
  x <- as.double(c(5, -1, 2.5, 7, 0, 3))
  call <- function(ncolclust) {
    native("Rycolreorder", x, 2L, 3L, c(1L, 2L), ncolclust, 2L, 1L, double(6))[[8]]
  }
  expected <- x[c(3:6, 1:2)]
  expect_identical(call(2L), expected)
  expect_identical(call(-.Machine$integer.max), expected)
  expect_identical(call(123456789L), expected)
  expect_identical(call(3.75), expected)  # a double read as an int is garbage
})

test_that("Reliminatecolsofmat drops two runs of columns after the offset", {
  x <- as.double(1:8)  # 2 x 4
  cases <- list(
    list(runs = c(2L, 1L, 0L, 0L), offset = 0L, written = c(1, 2, 5, 6, 7, 8)),
    list(runs = c(4L, 1L, 2L, 1L), offset = 3L, written = c(1, 2, 5, 6)),
    list(runs = c(3L, 2L, 2L, 2L), offset = 1L, written = c(1, 2)),  # overlap
    list(runs = c(0L, 2L, 4L, .Machine$integer.max), offset = 2L, written = 3:6),
    list(runs = c(-5L, 2L, 9L, 1L), offset = 0L, written = 1:8)
  )
  for (cs in cases) {
    n <- cs$offset + length(cs$written) + 2L
    out <- native("Reliminatecolsofmat", x, 2L, 4L, cs$runs[1], cs$runs[2], cs$runs[3],
                  cs$runs[4], cs$offset, rep(-1, n))[[9]]
    expect_identical(out, c(rep(-1, cs$offset), as.double(cs$written), -1, -1))
  }
  # No rows or no columns: nothing written.
  for (dims in list(c(0L, 4L), c(2L, 0L), c(-3L, 4L))) {
    out <- native("Reliminatecolsofmat", x, dims[1], dims[2], 1L, 1L, 0L, 0L, 0L,
                  rep(-1, 4))[[9]]
    expect_identical(out, rep(-1, 4))
  }
})

test_that("Rpickupcolsofmat copies a run of columns and never touches ncol", {
  x <- as.double(1:6)  # 3 x 2
  cases <- list(
    list(start = 2L, count = 1L, offset = 0L, written = 4:6),
    list(start = 1L, count = 2L, offset = 2L, written = 1:6),
    list(start = 1L, count = 0L, offset = 1L, written = numeric(0))
  )
  for (cs in cases) {
    n <- cs$offset + length(cs$written) + 1L
    for (ncol in list(2L, integer(0))) {
      out <- native("Rpickupcolsofmat", x, 3L, ncol, cs$start, cs$count, cs$offset,
                    rep(-1, n))[[7]]
      expect_identical(out, c(rep(-1, cs$offset), as.double(cs$written), -1))
    }
  }
})

arrange <- function(data, nrow, ncol, repno, labels, nrepno = length(repno),
                    ncounts = max(labels, 1L)) {
  res <- native("Ryarrangebyrowlabel", as.double(data), nrow, ncol, repno, nrepno,
                labels, length(labels), double(nrow * ncol), rep(-9L, length(labels)),
                rep(-9L, ncounts), -9L)
  names(res) <- c("data", "nrow", "ncol", "repno", "nrepno", "labels", "nunits",
                  "outdata", "outrepno", "labelcounts", "maxlabel")
  res
}

test_that("Ryarrangebyrowlabel groups the row units by label", {
  res <- arrange(c(10, 20, 30, 40), 4L, 1L, c(1L, 2L, 1L), c(2L, 1L, 2L))
  expect_identical(res$outdata, c(20, 30, 10, 40))
  expect_identical(res$outrepno, c(2L, 1L, 1L))
  expect_identical(res$labelcounts, c(1L, 2L))
  expect_identical(res$maxlabel, 2L)

  x <- c(10, 20, 30, 40, 50, 60, 70, 80)
  res <- arrange(x, 4L, 2L, c(1L, 2L, 1L), c(3L, 1L, 3L))
  expect_identical(res$outdata, c(20, 30, 10, 40, 60, 70, 50, 80))
  expect_identical(res$labelcounts, c(1L, 0L, 2L))
  expect_identical(res$maxlabel, 3L)

  res <- arrange(x, 4L, 2L, c(1L, 2L, 1L), c(1L, 1L, 1L))
  expect_identical(res$outdata, x)
  expect_identical(res$outrepno, c(1L, 2L, 1L))
  expect_identical(res$labelcounts, 3L)
})

test_that("the unused unit count of Ryarrangebyrowlabel may hold garbage", {
  x <- c(10, 20, 30, 40, 50, 60, 70, 80)
  base <- arrange(x, 4L, 2L, c(1L, 2L, 1L), c(3L, 1L, 3L))
  for (garbage in list(0L, -77L, .Machine$integer.max, 2.5)) {
    res <- arrange(x, 4L, 2L, c(1L, 2L, 1L), c(3L, 1L, 3L), nrepno = garbage)
    expect_identical(res[8:11], base[8:11])
  }
})

test_that("units labelled below 1 are left out and the spare rows are NaN", {
  x <- c(10, 20, 30, 40, 50, 60, 70, 80)
  res <- arrange(x, 4L, 2L, c(1L, 2L, 1L), c(0L, 2L, -1L))
  expect_identical(res$outdata, c(20, 30, NaN, NaN, 60, 70, NaN, NaN))
  expect_identical(res$outrepno, c(2L, -9L, -9L))
  expect_identical(res$labelcounts, c(0L, 1L))
  expect_identical(res$maxlabel, 2L)

  res <- arrange(x, 4L, 2L, c(1L, 2L, 1L), c(0L, -3L, 0L))
  expect_identical(res$outdata, rep(NaN, 8))
  expect_identical(res$outrepno, rep(-9L, 3))
  expect_identical(res$labelcounts, -9L)
  expect_identical(res$maxlabel, 0L)

  # No units at all: the largest of no labels comes back as NA.
  res <- arrange(c(1, 2), 2L, 1L, integer(0), integer(0), nrepno = 0L)
  expect_identical(res$outdata, c(NaN, NaN))
  expect_identical(res$maxlabel, NA_integer_)
})
