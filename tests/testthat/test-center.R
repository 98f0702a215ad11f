# Units' overall levels: kept, taken off, or chosen by the evidence.

ex <- zelmo_example

# Three clusters of profiles over 12 columns; every unit also has a level of
# its own, large against the profiles.
profiles_with_levels <- function(n = 60, seed = 3) {
  set.seed(seed)
  truth <- rep(1:3, length.out = n)
  shape <- rbind(rep(c(2, -2), each = 6), rep(c(-2, 2), each = 6), rep(c(2, -2), 6))
  x <- shape[truth, ] + stats::rnorm(n, 0, 6) + matrix(stats::rnorm(n * 12, 0, 0.5), n)
  dimnames(x) <- list(paste0("u", seq_len(n)), paste0("c", 1:12))
  list(x = x, truth = truth)
}

# Two clusters told apart by their level alone.
levels_only <- function(n = 60, seed = 4) {
  set.seed(seed)
  truth <- rep(1:2, length.out = n)
  x <- c(-3, 3)[truth] + matrix(stats::rnorm(n * 8, 0, 0.7), n)
  list(x = x, truth = truth)
}

test_that("center = \"units\" fits each unit's values less the unit's mean", {
  x <- ex$x
  x[c(2, 7, 11), 3] <- NA
  fit <- zelmoclust(x, ex$replicates, center = "units", progress = FALSE)
  unit_of_row <- rep(seq_along(ex$replicates), ex$replicates)
  level <- tapply(x, unit_of_row[row(x)], mean, na.rm = TRUE)
  expect_equal(unname(fit$center$level), as.vector(level), tolerance = 1e-14)
  expect_equal(unname(fit$x), unname(x - as.vector(level)[unit_of_row]), tolerance = 1e-14)
  by_hand <- zelmoclust(x - as.vector(level)[unit_of_row], ex$replicates, center = "none",
                        progress = FALSE)
  expect_identical(fit$rows$merge, by_hand$rows$merge)
  expect_identical(fit$cols$merge, by_hand$cols$merge)
  expect_identical(zelmo_clusters(fit)$rows, zelmo_clusters(by_hand)$rows)
  expect_equal(fit$center$chosen_by, "given")
  expect_output(print(fit), "unit levels: taken off (each unit's mean), clusters of profiles, as asked",
                fixed = TRUE)
})

test_that("hyperparameters not given come from the data fitted, centred or not", {
  d <- profiles_with_levels()
  given <- c(logit_block_prob = -1)
  for (center in c("units", "none")) {
    fit <- zelmoclust(d$x, hyper = given, center = center, progress = FALSE)
    # fit$x: the values fitted (centred under "units")
    want <- zelmo_hyper(fit$x)$values
    want[names(given)] <- given
    expect_identical(fit$hyper, want, label = center)
  }
  # under "auto" each treatment's fit estimates its own (here the centred one wins)
  auto <- zelmoclust(d$x, hyper = given, progress = FALSE)
  expect_identical(auto$center$method, "units")
  expect_identical(auto$hyper, zelmoclust(d$x, hyper = given, center = "units",
                                          progress = FALSE)$hyper)
})

test_that("center = \"auto\" keeps whichever the evidence prefers", {
  cases <- list(profiles = list(d = profiles_with_levels(), want = "units"),
                levels = list(d = levels_only(), want = "none"))
  for (name in names(cases)) {
    d <- cases[[name]]$d
    fit <- zelmoclust(d$x, progress = FALSE)
    expect_identical(fit$center$method, cases[[name]]$want, label = name)
    expect_identical(fit$center$method, names(which.max(fit$center$scores)), label = name)
    # the returned fit is the fit under the chosen treatment
    given <- zelmoclust(d$x, center = cases[[name]]$want, progress = FALSE)
    expect_identical(fit$rows$merge, given$rows$merge, label = name)
    expect_identical(zelmo_clusters(fit)$rows, zelmo_clusters(given)$rows, label = name)
    expect_equal(adjusted_rand_def(zelmo_clusters(fit)$rows, d$truth), 1, label = name)
    expect_output(print(fit), "preferred by the evidence", fixed = TRUE)
    expect_output(print(summary(fit)), "Unit levels: ", fixed = TRUE)
  }
  # the other treatment would lose the clusters
  wrong <- zelmoclust(levels_only()$x, center = "units", progress = FALSE)
  expect_lt(adjusted_rand_def(zelmo_clusters(wrong)$rows, levels_only()$truth), 0.5)
})

test_that("without a profile over the columns the levels are kept", {
  set.seed(1)
  one_column <- matrix(c(stats::rnorm(20), stats::rnorm(20, 5)), ncol = 1)
  constant_profiles <- matrix(1:10, 10, 3)
  # levels whose means round: what is left once centred is rounding alone
  rounded_levels <- matrix(rep(stats::rnorm(12) * 10^(0:11), 5), 12)
  rounded_levels[3, 2] <- NA
  for (x in list(one_column, constant_profiles, rounded_levels)) {
    fit <- zelmoclust(x, progress = FALSE)
    expect_identical(fit$center$method, "none")
    expect_identical(fit$rows$merge, zelmoclust(x, center = "none", progress = FALSE)$rows$merge)
    expect_output(print(fit), "kept (no profile over the columns to cluster)", fixed = TRUE)
  }
  expect_error(zelmoclust(one_column, center = "units"),
               "center: \"units\" needs at least two columns (x has one)", fixed = TRUE)
})

test_that("with one unit or levels all equal the levels are kept, not compared", {
  set.seed(2)
  one_unit <- matrix(stats::rnorm(3 * 10), 3, 10)
  centred <- matrix(stats::rnorm(40 * 6, sd = 3), 40)
  centred <- centred - rowMeans(centred)
  cases <- list(
    list(x = one_unit, replicates = 3, by = "one unit", note = "kept (one unit: no levels to compare)"),
    list(x = centred, replicates = NULL, by = "equal levels",
         note = "kept (the units' levels are all equal: nothing to take off)"))
  for (case in cases) {
    fit <- zelmoclust(case$x, case$replicates, progress = FALSE)
    expect_identical(fit$center$method, "none")
    expect_identical(fit$center$chosen_by, case$by)
    expect_null(fit$center$scores)
    kept <- zelmoclust(case$x, case$replicates, center = "none", progress = FALSE)
    expect_identical(fit$rows$merge, kept$rows$merge)
    expect_identical(fit$cols$merge, kept$cols$merge)
    expect_output(print(fit), case$note, fixed = TRUE)
  }
  # Levels that differ by more than rounding are still compared.
  shifted <- centred + seq_len(40) * 1e-6
  expect_identical(zelmoclust(shifted, progress = FALSE)$center$chosen_by, "evidence")
})

test_that("on many units the choice is made on an evenly spaced subset", {
  d <- profiles_with_levels(n = 620, seed = 5)
  fit <- zelmoclust(d$x, progress = FALSE, threads = 2)
  expect_identical(fit$center$compared_units, 500L)
  expect_identical(fit$center$method, "units")
  given <- zelmoclust(d$x, center = "units", progress = FALSE, threads = 2)
  expect_identical(fit$rows$merge, given$rows$merge)
  expect_identical(zelmo_clusters(fit)$rows, zelmo_clusters(given)$rows)
})

test_that("predict() centres new units as the fit did", {
  d <- profiles_with_levels()
  fit <- zelmoclust(d$x, center = "units", progress = FALSE)
  new <- d$x[c(1, 2, 3, 10), ]
  shifted <- new + c(50, -80, 7, 1000)
  expect_identical(unname(predict(fit, shifted)), unname(zelmo_clusters(fit)$rows[c(1, 2, 3, 10)]))
  expect_equal(predict(fit, shifted, type = "prob"), predict(fit, new, type = "prob"),
               tolerance = 1e-10)
})

test_that("center is checked", {
  expect_error(zelmoclust(ex$x, ex$replicates, center = "rows"),
               "center: must be one of \"auto\", \"none\", \"units\"", fixed = TRUE)
  expect_error(zelmoclust(ex$x, ex$replicates, center = NA), "center: must be one of")
  skip_if_not_installed("DelayedArray")
  expect_error(zelmoclust(DelayedArray::DelayedArray(ex$x), ex$replicates, center = "units"),
               "center: \"units\" is not available for data on disk", fixed = TRUE)
})
