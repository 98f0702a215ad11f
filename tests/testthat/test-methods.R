# fitted(), coef() and as.data.frame() of a fit, against sums taken cell by
# cell from zelmo_clusters() and zelmo_blocks().

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE)
# the rows of a unit scattered over the data, a few values missing
set.seed(3)
shuffle <- sample(nrow(ex$x))
holey <- ex$x[shuffle, ]
holey[c(2, 9, 40, 77, 130)] <- NA
lone <- which(ex$units[shuffle] == "u04")  # a unit of one row
holey[lone, 1] <- NA
scattered <- zelmoclust(holey, units = ex$units[shuffle], progress = FALSE)

fits <- list(
  list(name = "best state", fit = fit, step = NULL),
  list(name = "start", fit = fit, step = 0),
  list(name = "end", fit = fit, step = nrow(fit$path)),
  list(name = "scattered units with missing values, best", fit = scattered, step = NULL),
  list(name = "scattered units with missing values, start", fit = scattered, step = 0)
)

test_that("fitted() puts in every cell the mean of the observed values of its block", {
  for (case in fits) {
    f <- case$fit
    cl <- zelmo_clusters(f, case$step)
    got <- fitted(f, step = case$step)
    expect_identical(dim(got), dim(f$x), info = case$name)
    expect_identical(dimnames(got), dimnames(f$x), info = case$name)
    want <- matrix(NA_real_, nrow(f$x), ncol(f$x))
    for (i in seq_len(nrow(f$x))) {
      for (j in seq_len(ncol(f$x))) {
        block <- f$x[cl$data_rows == cl$data_rows[i], cl$cols == cl$cols[j]]
        if (any(!is.na(block))) want[i, j] <- mean(block, na.rm = TRUE)
      }
    }
    expect_equal(unname(got), want, tolerance = 1e-12, info = case$name)
  }
  # a block without an observed value (one cell at the start) is NA
  expect_true(is.na(fitted(scattered, step = 0)[lone, 1]))
  expect_equal(fitted(fit, step = nrow(fit$path)), fit$x * 0 + mean(fit$x))
})

test_that("coef() is the matrix of the block levels of zelmo_blocks()", {
  for (case in fits) {
    f <- case$fit
    cl <- zelmo_clusters(f, case$step)
    blocks <- zelmo_blocks(f, cl$step)
    got <- coef(f, step = case$step)
    expect_identical(dim(got), c(max(cl$rows), max(cl$cols)), info = case$name)
    expect_identical(dimnames(got), list(paste0("R", seq_len(max(cl$rows))),
                                         paste0("C", seq_len(max(cl$cols)))), info = case$name)
    for (b in seq_len(nrow(blocks))) {
      expect_identical(got[blocks$row_cluster[b], blocks$col_cluster[b]], blocks$effect_mean[b],
                       info = case$name)
    }
  }
})

test_that("as.data.frame() gives one row per unit with its cluster and uncertainty", {
  for (case in fits) {
    f <- case$fit
    cl <- zelmo_clusters(f, case$step)
    got <- as.data.frame(f, step = case$step)
    expect_identical(names(got), c("unit", "cluster", "uncertainty"), info = case$name)
    expect_identical(got$unit, f$units$label, info = case$name)
    expect_identical(got$cluster, unname(cl$rows), info = case$name)
    expect_identical(got$uncertainty,
                     unname(zelmo_membership(f, case$step)$uncertainty$rows), info = case$name)
  }
  named <- as.data.frame(fit, row.names = fit$units$label)
  expect_identical(rownames(named), fit$units$label)
  expect_error(as.data.frame(fit, step = 1:2), "step: must be a single step")
})
