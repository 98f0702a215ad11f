test_that("block sums and block means reproduce the 4 x 3 example", {
  data <- as.double(1:12)
  sums <- native("Rmatsum_twoside", data, 4L, 3L, c(1L, 3L), 2L, c(2L, 1L), 2L,
                 double(4))[[8]]
  expect_equal(sums, c(6, 30, 9, 33))
  res <- native("Rcssofmatrix_twoside", data, 4L, 3L, c(1L, 3L), 2L, c(2L, 1L), 2L,
                double(4), double(4))
  expect_equal(res[[8]], c(3, 9, 5, 11))
  # Block (1, 0) holds 2, 3, 4, 6, 7, 8 around mean 5.
  expect_equal(res[[9]][3], sum((c(2, 3, 4, 6, 7, 8) - 5)^2))
})

test_that("the unused column count has no effect", {
  data <- as.double((1:12)^2)
  a <- native("Rmatsum_twoside", data, 4L, 3L, c(1L, 3L), 2L, c(2L, 1L), 2L, double(4))[[8]]
  b <- native("Rmatsum_twoside", data, 4L, -999999L, c(1L, 3L), 2L, c(2L, 1L), 2L,
              double(4))[[8]]
  expect_identical(a, b)
  m1 <- native("Rcssofmatrix_twoside", data, 4L, 3L, c(1L, 3L), 2L, c(2L, 1L), 2L,
               double(4), double(4))
  m2 <- native("Rcssofmatrix_twoside", data, 4L, .Machine$integer.max, c(1L, 3L), 2L,
               c(2L, 1L), 2L, double(4), double(4))
  expect_identical(m1[8:9], m2[8:9])
})

test_that("cell means and centred sums of squares follow the replicate runs", {
  x <- matrix(c(1, 2, 3, 10, 4, 6, 8, -1), nrow = 4)
  res <- native("Rcssofmatrix_oneside", as.double(x), 8L, c(3L, 1L), 2L, double(4), double(4))
  expect_equal(res[[5]], c(2, 10, 6, -1))
  expect_equal(res[[6]], c(2, 0, 8, 0))
})
