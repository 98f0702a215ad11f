# Membership probabilities of the chosen state against a brute-force
# normalisation of logml() over every move of one unit or column.

test_that("membership probabilities are the normalised log posteriors of single moves", {
  d <- planted_fixture(7, nunits = 10L, ncol = 6L, k = 3L, l = 2L, sd = 2)
  cases <- list(list(refine = TRUE, model = "shared", step = NULL),
                list(refine = FALSE, model = "shared", step = NULL),
                list(refine = TRUE, model = "shared", step = 3L),
                list(refine = TRUE, model = "block_variance", step = NULL))
  for (case in cases) {
    fit <- zelmoclust(d$x, d$replicates, progress = FALSE, refine = case$refine,
                      model = case$model)
    p <- zelmo_membership(fit, case$step)
    cl <- zelmo_clusters(fit, case$step)
    rows <- unname(cl$rows)
    cols <- unname(cl$cols)
    score <- function(r, c) brute_log_post(d$x, d$replicates, r, c, fit$hyper, model = case$model)
    normalise <- function(v) exp(v - max(v)) / sum(exp(v - max(v)))
    brute_rows <- t(vapply(seq_along(rows), function(i) {
      normalise(vapply(seq_len(max(rows)), function(k) score(replace(rows, i, k), cols), 0))
    }, double(max(rows))))
    brute_cols <- t(vapply(seq_along(cols), function(j) {
      normalise(vapply(seq_len(max(cols)), function(k) score(rows, replace(cols, j, k)), 0))
    }, double(max(cols))))
    expect_equal(unname(p$rows), brute_rows, tolerance = 1e-8)
    expect_equal(unname(p$cols), brute_cols, tolerance = 1e-8)
    expect_equal(rowSums(p$rows), rep(1, nrow(p$rows)), tolerance = 1e-14, ignore_attr = TRUE)
    expect_identical(dimnames(p$rows), list(fit$units$label, as.character(seq_len(max(rows)))))
    expect_identical(dimnames(p$cols), list(colnames(d$x), as.character(seq_len(max(cols)))))
    expect_equal(p$uncertainty$rows, 1 - apply(p$rows, 1L, max))
    expect_equal(p$uncertainty$cols, 1 - apply(p$cols, 1L, max))
  }
})

test_that("on a refined state every unit's most probable cluster is its own", {
  d <- planted_fixture(11, sd = 1.5)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE)
  p <- zelmo_membership(fit)
  expect_identical(unname(max.col(p$rows, ties.method = "first")), fit$refine$rows)
  expect_identical(unname(max.col(p$cols, ties.method = "first")), fit$refine$cols)
})

test_that("clear planted blocks give near-certain memberships, noise gives doubt", {
  sure <- planted_fixture(21, nunits = 30L, sd = 0.3)
  fit <- zelmoclust(sure$x, sure$replicates, progress = FALSE)
  expect_lt(max(zelmo_membership(fit)$uncertainty$rows), 0.01)
  vague <- planted_fixture(26, nunits = 30L, sd = 2.5)
  fit <- zelmoclust(vague$x, vague$replicates, progress = FALSE)
  p <- zelmo_membership(fit)
  expect_gt(ncol(p$rows), 1L)
  expect_gt(max(p$uncertainty$rows), 0.1)
})
