# predict(): new units into the row clusters of the chosen state.

test_that("predict() probabilities are the normalised log posteriors of the unit added", {
  d <- planted_fixture(7, nunits = 12L, ncol = 6L, sd = 1.5)
  for (model in c("shared", "block_variance")) {
    fit <- zelmoclust(d$x, d$replicates, progress = FALSE, model = model)
    cl <- zelmo_clusters(fit)
    rows <- unname(cl$rows)
    set.seed(5)
    new <- planted_rows(c(1L, 2L, 2L), c(2L, 1L, 2L), d$col_cluster, d$levels, d$sd)
    new[2L, 3L] <- NA
    new[5L, c(1L, 6L)] <- NA
    colnames(new) <- colnames(d$x)
    p <- predict(fit, new, replicates = c(2L, 1L, 2L), type = "prob")
    first <- c(0L, cumsum(c(2L, 1L, 2L)))
    for (u in 1:3) {
      both <- rbind(d$x, new[(first[u] + 1L):first[u + 1L], , drop = FALSE])
      reps <- c(d$replicates, c(2L, 1L, 2L)[u])
      scores <- vapply(seq_len(max(rows)), function(k) {
        brute_log_post(both, reps, c(rows, k), unname(cl$cols), fit$hyper, model = model)
      }, double(1))
      expect_equal(unname(p[u, ]), exp(scores - max(scores)) / sum(exp(scores - max(scores))),
                   tolerance = 1e-8)
    }
    expect_equal(rowSums(p), rep(1, 3), ignore_attr = TRUE)
    expect_identical(predict(fit, new, replicates = c(2L, 1L, 2L)),
                     stats::setNames(max.col(p, ties.method = "first"), rownames(p)))
  }
})

test_that("predict() puts new units from the planted blocks into their clusters", {
  d <- planted_fixture(31, nunits = 60L, ncol = 12L, k = 3L, l = 3L, sd = 1)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE)
  # the fit's cluster that holds most units of each planted cluster
  majority <- apply(table(d$unit_cluster, zelmo_clusters(fit)$rows), 1L, which.max)
  set.seed(32)
  truth <- sample.int(3L, 100L, replace = TRUE)
  reps <- sample(1:2, 100L, replace = TRUE)
  new <- planted_rows(truth, reps, d$col_cluster, d$levels, d$sd)
  got <- predict(fit, new, replicates = reps)
  expect_length(got, 100L)
  expect_gte(mean(got == majority[truth]), 0.9)
  # unit ids instead of counts, rows in any order
  ids <- rep(sprintf("n%03d", 1:100), reps)
  shuffle <- sample.int(nrow(new))
  by_id <- predict(fit, new[shuffle, ], units = ids[shuffle])
  expect_identical(unname(by_id[sprintf("n%03d", 1:100)]), unname(got))
})

test_that("predict() matches columns by name or by position", {
  d <- planted_fixture(7, nunits = 12L, ncol = 6L, sd = 1.5)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE)
  new <- d$x[1:4, ]
  ref <- predict(fit, new, type = "prob")
  expect_identical(predict(fit, new[, 6:1], type = "prob"), ref)
  expect_identical(unname(predict(fit, unname(new), type = "prob")), unname(ref))
  expect_identical(predict(fit, as.data.frame(new), type = "prob"), ref)
  expect_equal(unname(predict(fit, new[1L, ], type = "prob")), unname(ref[1L, , drop = FALSE]))
  # without newdata: the chosen state's clusters and the membership matrix
  expect_identical(predict(fit), zelmo_clusters(fit)$rows)
  expect_identical(predict(fit, type = "prob"), zelmo_membership(fit)$rows)
})

test_that("predict() rejects wrong input with a clear error", {
  d <- planted_fixture(7, nunits = 12L, ncol = 6L, sd = 1.5)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE)
  new <- d$x[1:4, ]
  stateless <- fit
  stateless$best_step <- NULL
  stateless$refine <- NULL
  cases <- list(
    list(quote(predict(fit, new[, 1:5])), "newdata: needs the fit's columns by name (missing: 'c6')"),
    list(quote(predict(fit, cbind(new, extra = 1))), "not in the fit: 'extra'"),
    list(quote(predict(fit, unname(new[, 1:5]))), "newdata: has 5 columns, the fit has 6"),
    list(quote(predict(fit, new[, c(1:6, 1)])), "newdata: has column 'c1' twice"),
    list(quote(predict(fit, new, replicates = 3)),
         "replicates: one count for every unit: newdata has 4 rows, not a multiple of 3"),
    list(quote(predict(fit, new, replicates = c(1, 2))),
         "replicates: replicate counts sum to 3, but newdata has 4 rows"),
    list(quote(predict(fit, new, replicates = 2, units = 1:4)), "not both"),
    list(quote(predict(fit, "a")), "newdata: must be a numeric matrix or data frame"),
    list(quote(predict(fit, replace(new, 1, Inf))), "newdata: has 1 infinite value"),
    list(quote(predict(fit, local({new[1:2, ] <- NA; new}), replicates = 2)),
         "newdata: new unit 'r1' has no observed value"),
    list(quote(predict(fit, new, type = "response")), "type: must be one of \"class\", \"prob\""),
    list(quote(predict(fit, replicates = 2)), "replicates: given without newdata"),
    list(quote(predict(stateless, new)), "fit: has no chosen state")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE)
})
