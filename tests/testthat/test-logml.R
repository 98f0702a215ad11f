ex <- zelmo_example
h <- zelmo_hyper(ex$x, ex$replicates)

test_that("the score does not depend on the order of units, columns or labels", {
  base <- logml(ex$x, ex$replicates, ex$unit_block, ex$col_block, h)
  set.seed(3)
  unit_perm <- sample(15)
  col_perm <- sample(8)
  units <- unique(ex$units)[unit_perm]
  rows <- unlist(lapply(units, function(u) which(ex$units == u)))
  moved <- logml(ex$x[rows, col_perm], NULL, ex$unit_block[unit_perm],
                 ex$col_block[col_perm], h, units = ex$units[rows])
  expect_equal(moved, base, tolerance = 1e-12)
  # rows of a unit apart: units in order of first appearance, labels per row too
  shuffled <- sample(nrow(ex$x))
  first_seen <- unique(ex$units[shuffled])
  apart <- logml(ex$x[shuffled, ], NULL, ex$unit_block[first_seen], ex$col_block, h,
                 units = ex$units[shuffled])
  expect_equal(apart, base, tolerance = 1e-12)
  apart_per_row <- logml(ex$x[shuffled, ], NULL, ex$unit_block[ex$units[shuffled]],
                         ex$col_block, h, units = ex$units[shuffled])
  expect_identical(apart_per_row, apart)
  relabelled <- logml(ex$x, ex$replicates, c("c", "a", "b")[ex$unit_block],
                      factor(ex$col_block, levels = 2:1), h)
  expect_equal(relabelled, base, tolerance = 1e-12)
  per_row <- logml(ex$x, ex$replicates, ex$unit_block[match(ex$units, names(ex$unit_block))],
                   ex$col_block, h)
  expect_identical(per_row, relabelled)
  expect_identical(logml(ex$x, ex$replicates, ex$unit_block, ex$col_block), base)
})

test_that("contiguous clusters are passed to the library unchanged", {
  # a spread near 1, so that the data go to the library as they are
  x <- matrix(c(0.1, 0.3, -1, 2, 2.2, 1.9, 0, 0.4, 5, 4, -2, 1), 6, 2) / 2
  hyper <- c(-1, 0, 0.5, 0.2, 0.3)
  direct <- native("RsumlogmargdataG", x, 6L, 2L, c(2L, 1L, 3L), 3L, c(2L, 1L), 2L,
                   c(1L, 1L), 2L, hyper, double(1))[[11]]
  expect_identical(logml(x, c(2, 1, 3), c(1, 1, 2), 1:2, hyper, model = "shared"), direct)
})

test_that("the finest biclustering scores as the sum over single cells", {
  x <- ex$x
  unit <- factor(ex$units, levels = unique(ex$units))
  n <- as.vector(table(unit))
  means <- rowsum(x, unit, reorder = FALSE) / n
  css <- rowsum((x - means[as.integer(unit), ])^2, unit, reorder = FALSE)
  cells <- native("RlogmargtmG", as.double(h$values[1:5]), as.double(means), as.double(css),
                  length(means), n, length(n), double(1))[[7]]
  expect_equal(logml(x, ex$replicates, seq_len(15), seq_len(8), h, model = "shared"), cells,
               tolerance = 1e-10)
})

test_that("the planted blocks score higher than nearby partitions", {
  planted <- logml(ex$x, ex$replicates, ex$unit_block, ex$col_block, h)
  moved_unit <- ex$unit_block
  moved_unit[1] <- moved_unit[1] %% 3 + 1
  moved_col <- ex$col_block
  moved_col[1] <- 3 - moved_col[1]
  expect_gt(planted, logml(ex$x, ex$replicates, moved_unit, ex$col_block, h))
  expect_gt(planted, logml(ex$x, ex$replicates, ex$unit_block, moved_col, h))
  expect_gt(planted, logml(ex$x, ex$replicates, rep(1, 15), ex$col_block, h))
})
