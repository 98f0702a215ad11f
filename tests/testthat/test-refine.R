# Refinement of the chosen state: exact local moves after the merge path.

# Planted data on which the path's best state is not a local optimum: unit
# moves and a merge (first), a column move (second).
refine_cases <- list(list(seed = 11, sd = 1.5), list(seed = 4, sd = 2))

test_that("after refinement no single move or merge raises the log posterior", {
  for (case in refine_cases) {
    d <- planted_fixture(case$seed, sd = case$sd)
    fit <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "shared")
    r <- fit$refine
    expect_gt(sum(r$moves), 0)
    score <- function(rows, cols) brute_log_post(d$x, d$replicates, rows, cols, fit$hyper)
    refined <- score(r$rows, r$cols)
    # the recorded scores are the exact ones, and at least the path's best
    expect_equal(r$log_post, refined, tolerance = 1e-10)
    expect_equal(r$logml, logml(d$x, d$replicates, r$rows, r$cols, fit$hyper, model = "shared"),
                 tolerance = 1e-10)
    expect_equal(r$log_post_before, fit$path$log_post[fit$best_step], tolerance = 1e-12)
    expect_gt(r$log_post, r$log_post_before)
    expect_lte(best_neighbour(score, r$rows, r$cols), refined + 1e-9 * abs(refined))
  }
})

test_that("under the block-variance model the refined state is a local optimum of its posterior", {
  found <- FALSE
  for (seed in c(11, 4, 5, 8)) {
    d <- planted_fixture(seed, sd = 2)
    fit <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "block_variance")
    r <- fit$refine
    if (sum(r$moves) == 0L) next
    found <- TRUE
    score <- function(rows, cols) {
      brute_log_post(d$x, d$replicates, rows, cols, fit$hyper, model = "block_variance")
    }
    refined <- score(r$rows, r$cols)
    expect_equal(r$log_post, refined, tolerance = 1e-10)
    expect_gt(r$log_post, r$log_post_before)
    expect_lte(best_neighbour(score, r$rows, r$cols), refined + 1e-9 * abs(refined))
    break
  }
  expect_true(found)
})

test_that("with select = \"logml\" the refinement raises the log marginal likelihood", {
  d <- planted_fixture(5, sd = 2)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "shared", select = "logml")
  r <- fit$refine
  expect_identical(r$criterion, "logml")
  score <- function(rows, cols) logml(d$x, d$replicates, rows, cols, fit$hyper, model = "shared")
  refined <- score(r$rows, r$cols)
  expect_gte(r$logml, r$logml_before)
  expect_lte(best_neighbour(score, r$rows, r$cols), refined + 1e-9 * abs(refined))
})

test_that("refinement from a scrambled state under either block model reaches a local optimum", {
  d <- planted_fixture(3, nunits = 18L, ncol = 7L, sd = 1)
  units <- rep(seq_along(d$replicates), d$replicates)
  set.seed(2)
  rows <- replace(d$unit_cluster, 1:5, sample(3, 5, replace = TRUE))
  cols <- replace(d$col_cluster, 1:2, 3L - d$col_cluster[1:2])
  h <- c(log_noise_var = 0, log_cell_var = -1, log_block_var = 1.4, prior_mean = 0,
         logit_block_prob = 0, var_shape = 3, var_scale = 2)
  for (model in c("shared", "block_variance")) {
    cells <- zelmo:::cell_summaries(d$x, units, length(d$replicates), h, model)
    score <- function(rows, cols) {
      sizes <- function(z) tabulate(match(z, unique(z)))
      zelmo:::state_logml(cells, match(rows, unique(rows)), match(cols, unique(cols))) +
        ldirich_def(sizes(rows)) + ldirich_def(sizes(cols))
    }
    out <- zelmo:::refine_partition(cells, rows, cols)
    expect_gt(sum(out$moves), 0)
    refined <- score(out$rows, out$cols)
    expect_gt(refined, score(rows, cols))
    expect_lte(best_neighbour(score, out$rows, out$cols), refined + 1e-9 * abs(refined))
    # clusters numbered by first appearance, none empty
    for (z in list(out$rows, out$cols)) expect_identical(z, match(z, unique(z)))
  }
})

test_that("the library's screen of single moves gives the bits of the R screen", {
  d <- planted_fixture(3, nunits = 18L, ncol = 7L, sd = 1)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- c(log_noise_var = 0, log_cell_var = -1, log_block_var = 1.4, prior_mean = 0,
         logit_block_prob = 0.5, var_shape = 3, var_scale = 2)
  set.seed(4)
  # singletons, one cluster of everything, a scrambled state
  states <- list(
    list(rows = c(1L, 2L, rep(3L, 16L)), cols = c(1L, 1L, 2L, 2L, 2L, 3L, 4L)),
    list(rows = rep(1L, 18L), cols = d$col_cluster),
    list(rows = sample(4L, 18L, replace = TRUE), cols = rep(1L, 7L)))
  # a block probability so near 1 that ln(1 - p) is -Inf
  sure <- replace(h, "logit_block_prob", 800)
  for (model in c("shared", "block_variance")) for (st in states) for (hc in list(h, sure)) {
    cells <- zelmo:::cell_summaries(d$x, units, length(d$replicates), hc, model)
    for (side in c("rows", "cols")) {
      assign <- match(st[[side]], unique(st[[side]]))
      other <- if (side == "rows") st$cols else st$rows
      sums <- zelmo:::member_sums(cells, match(other, unique(other)), side)
      blocks <- zelmo:::cluster_sums(sums, assign)
      for (members in list(seq_along(assign), c(2L, 1L, length(assign)))) {
        for (with_prior in c(TRUE, FALSE)) {
          native <- zelmo:::move_gains(cells, sums, blocks, assign, members, with_prior)
          in_r <- zelmo:::move_gains(cells, sums, blocks, assign, members, with_prior,
                                     native = FALSE)
          expect_identical(native, in_r)
          expect_identical(dim(native), c(length(members), max(assign)))
        }
      }
    }
  }
  # Counts that are not whole numbers stay with the R screen.
  cells <- zelmo:::cell_summaries(d$x, units, length(d$replicates), h, "block_variance")
  sums <- zelmo:::member_sums(cells, d$col_cluster, "rows")
  sums[[1L]] <- sums[[1L]] + 0.5
  blocks <- zelmo:::cluster_sums(sums, d$unit_cluster)
  expect_null(zelmo:::native_move_gains(cells, sums, blocks, d$unit_cluster,
                                        tabulate(d$unit_cluster), TRUE, 0))
})

test_that("a trial split in the library gives the bits of the R trial", {
  d <- planted_fixture(7, nunits = 60L, ncol = 12L, k = 3L, l = 3L, sd = 2.5)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- zelmo_hyper(d$x, d$replicates)$values
  rounds <- 0L
  for (model in c("shared", "block_variance")) {
    cells <- zelmo:::cell_summaries(d$x, units, length(d$replicates), h, model)
    # two planted clusters merged, and all units in one cluster
    for (rows in list(pmin(d$unit_cluster, 2L), rep(1L, length(d$replicates)))) {
      for (side in c("rows", "cols")) {
        assign <- if (side == "rows") rows else d$col_cluster
        other <- if (side == "rows") d$col_cluster else rows
        sums <- zelmo:::member_sums(cells, match(other, unique(other)), side)
        for (k in unique(assign)) {
          members <- which(assign == k)
          half <- zelmo:::split_two(sums, members)
          if (is.null(half)) next
          sub <- lapply(sums, function(m) m[members, , drop = FALSE])
          for (with_prior in c(TRUE, FALSE)) {
            args <- list(cells, sub, 1L + half, max(assign), length(assign), with_prior, 1e-8)
            native <- do.call(zelmo:::split_trial, args)
            in_r <- do.call(zelmo:::split_trial, c(args, native = FALSE))
            expect_identical(native, in_r)
            rounds <- rounds + any(native$half != 1L + half)
          }
        }
      }
    }
  }
  # some trials moved members away from the seeded split
  expect_gt(rounds, 0L)
})

test_that("the library's best merge is the R search's, ties to the first pair", {
  d <- planted_fixture(8, nunits = 40L, ncol = 10L, k = 4L, l = 2L, sd = 1.5)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- zelmo_hyper(d$x, d$replicates)$values
  set.seed(5)
  for (model in c("shared", "block_variance")) {
    cells <- zelmo:::cell_summaries(d$x, units, length(d$replicates), h, model)
    for (side in c("rows", "cols")) {
      other <- if (side == "rows") d$col_cluster else d$unit_cluster
      sums <- zelmo:::member_sums(cells, other, side)
      n <- nrow(sums[[1L]])
      # singletons, a random state, and two clusters of the same sums (a tie)
      states <- list(seq_len(n), sample(5L, n, replace = TRUE))
      for (assign in states) {
        assign <- match(assign, unique(assign))
        blocks <- zelmo:::cluster_sums(sums, assign)
        cases <- list(list(blocks, tabulate(assign)))
        twin <- lapply(blocks, function(b) rbind(b, b[2L, , drop = FALSE]))
        cases[[2L]] <- list(twin, c(tabulate(assign), tabulate(assign)[2L]))
        # three equal clusters: every merge ties, the first pair wins
        triple <- lapply(blocks, function(b) b[c(1L, 1L, 1L), , drop = FALSE])
        cases[[3L]] <- list(triple, rep(tabulate(assign)[1L], 3L))
        for (case in cases) for (with_prior in c(TRUE, FALSE)) {
          native <- zelmo:::best_merge(cells, case[[1L]], case[[2L]], with_prior)
          in_r <- zelmo:::best_merge(cells, case[[1L]], case[[2L]], with_prior, native = FALSE)
          expect_identical(native, in_r)
        }
        expect_identical(zelmo:::best_merge(cells, triple, cases[[3L]][[2L]], TRUE)[2:3],
                         c(a = 1, b = 2))
      }
    }
  }
})

test_that("the screen of single moves gives the same bits on any number of threads", {
  # enough members x clusters x column clusters for several chunks of work
  d <- planted_fixture(5, nunits = 400L, ncol = 24L, k = 4L, l = 3L, sd = 1)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- zelmo_hyper(d$x, d$replicates)$values
  cells <- zelmo:::cell_summaries(d$x, units, length(d$replicates), h, "block_variance")
  set.seed(9)
  rows <- sample(12L, 400L, replace = TRUE)
  cols <- rep_len(seq_len(20L), 24L)
  sums <- zelmo:::member_sums(cells, cols, "rows")
  blocks <- zelmo:::cluster_sums(sums, rows)
  gains <- lapply(c(1L, 2L, 3L, 8L), function(threads) {
    zelmo:::native_move_gains(cells, sums, blocks, rows, tabulate(rows, 12L), TRUE,
                              zelmo:::drop_cluster_prior(12L, 400L), threads)
  })
  expect_identical(gains[[1L]], zelmo:::move_gains(cells, sums, blocks, rows, native = FALSE))
  for (g in gains[-1L]) expect_identical(g, gains[[1L]])
  # a fit refined on several threads makes the moves of one thread
  one <- zelmoclust(d$x, d$replicates, threads = 1, progress = FALSE, center = "none")
  four <- zelmoclust(d$x, d$replicates, threads = 4, progress = FALSE, center = "none")
  expect_identical(four$refine, one$refine)
})

test_that("a move that empties a cluster removes it and counts one cluster less", {
  # one unit alone in a cluster of its own, its data like cluster 1's
  d <- planted_fixture(8, nunits = 12L, ncol = 6L, k = 2L, l = 2L, sd = 0.5)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- zelmo_hyper(d$x, d$replicates, model = "shared")$values
  cells <- zelmo:::cell_summaries(d$x, units, 12L, h, "shared")
  alone <- which(d$unit_cluster == 1L)[1L]
  rows <- replace(d$unit_cluster, alone, 3L)
  out <- zelmo:::refine_partition(cells, rows, d$col_cluster)
  expect_identical(max(out$rows), 2L)
  expect_identical(out$rows, match(d$unit_cluster, unique(d$unit_cluster)))
  # the gain of that one move is exactly the change of the log posterior
  by_unit <- zelmo:::member_sums(cells, d$col_cluster, "rows")
  gains <- zelmo:::move_gains(cells, by_unit, zelmo:::cluster_sums(by_unit, rows), rows)
  expect_equal(gains[alone, 1L],
               brute_log_post(d$x, d$replicates, d$unit_cluster, d$col_cluster, h) -
                 brute_log_post(d$x, d$replicates, rows, d$col_cluster, h), tolerance = 1e-10)
})

test_that("a column cluster that holds two planted clusters is split, a unit cluster is not", {
  d <- planted_fixture(9, nunits = 30L, ncol = 10L, k = 3L, l = 2L, sd = 0.5)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- zelmo_hyper(d$x, d$replicates)$values
  cells <- zelmo:::cell_summaries(d$x, units, 30L, h, "shared")
  truth <- zelmo:::state_logml(cells, d$unit_cluster, d$col_cluster) +
    zelmo:::state_log_prior(d$unit_cluster, d$col_cluster)
  out <- zelmo:::refine_partition(cells, d$unit_cluster, rep(1L, 10L))
  expect_gte(out$moves[["splits"]], 1L)
  expect_equal(adjusted_rand_def(out$rows, d$unit_cluster), 1)
  expect_equal(adjusted_rand_def(out$cols, d$col_cluster), 1)
  expect_equal(zelmo:::state_logml(cells, out$rows, out$cols) +
                 zelmo:::state_log_prior(out$rows, out$cols), truth, tolerance = 1e-12)
  merged <- pmin(d$unit_cluster, 2L)
  out <- zelmo:::refine_partition(cells, merged, d$col_cluster)
  expect_identical(out$moves[["splits"]], 0L)
  expect_identical(max(out$rows), 2L)
  # the split would have paid
  expect_gt(truth, zelmo:::state_logml(cells, merged, d$col_cluster) +
              zelmo:::state_log_prior(merged, d$col_cluster))
})

test_that("a column split that failed on the same sums is not tried again, and nothing changes", {
  d <- planted_fixture(9, nunits = 30L, ncol = 12L, k = 3L, l = 3L, sd = 0.5)
  units <- rep(seq_along(d$replicates), d$replicates)
  h <- zelmo_hyper(d$x, d$replicates)$values
  cells <- zelmo:::cell_summaries(d$x, units, 30L, h, "shared")
  sums <- zelmo:::member_sums(cells, d$unit_cluster, "cols")
  tol <- 1e-10
  # two planted column clusters in one and the third's columns alone: the
  # first split pays, the planted halves it leaves do not split again
  start <- ifelse(d$col_cluster == 3L, 1L + seq_len(12L), 1L)
  start <- match(start, unique(start))
  tried <- new.env(parent = emptyenv())
  first <- zelmo:::improve_splits(cells, sums, start, TRUE, tol, tried = tried)
  expect_gte(first$splits, 1L)
  expect_gt(length(ls(tried)), 0L)
  again <- zelmo:::improve_splits(cells, sums, first$assign, TRUE, tol, tried = tried)
  fresh <- zelmo:::improve_splits(cells, sums, first$assign, TRUE, tol)
  expect_identical(again, fresh)
  expect_identical(fresh$splits, 0L)
})

test_that("zelmo_clusters() gives the refined state by default and the path's for a step", {
  d <- planted_fixture(11, sd = 1.5)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "shared")
  plain <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "shared", refine = FALSE)
  expect_null(plain$refine)
  # the trees and the path are the path's either way
  for (part in c("path", "best_step", "near_steps")) expect_identical(fit[[part]], plain[[part]])
  for (tree in c("rows", "cols")) {
    expect_identical(fit[[tree]][c("merge", "height", "order", "labels")],
                     plain[[tree]][c("merge", "height", "order", "labels")])
  }
  chosen <- zelmo_clusters(fit)
  expect_true(chosen$refined)
  expect_identical(unname(chosen$rows), fit$refine$rows)
  expect_identical(names(chosen$rows), fit$units$label)
  expect_identical(chosen$data_rows, fit$refine$rows[rep(seq_along(d$replicates), d$replicates)])
  expect_identical(chosen$log_post, fit$refine$log_post)
  expect_identical(zelmo_clusters(fit, fit$best_step), zelmo_clusters(plain))
  expect_false(zelmo_clusters(plain)$refined)
  expect_identical(logLik(fit)[[1L]], fit$refine$logml)
  expect_identical(summary(fit)$rowsizes, as.vector(table(fit$refine$rows)))
})

test_that("print() and summary() report the refinement in one line", {
  d <- planted_fixture(11, sd = 1.5)
  fit <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "shared")
  m <- fit$refine$moves
  line <- sprintf("refined by %d unit move(s), %d column move(s), %d merge(s), %d split(s): log posterior %.4f -> %.4f",
                  m[["rows"]], m[["cols"]], m[["merges"]], m[["splits"]], fit$refine$log_post_before,
                  fit$refine$log_post)
  expect_output(print(fit), line, fixed = TRUE)
  expect_output(print(summary(fit)), line, fixed = TRUE)
  expect_output(print(summary(fit)), "Uncertain units (largest membership probability below 0.9): ",
                fixed = TRUE)
  plain <- zelmoclust(d$x, d$replicates, progress = FALSE, model = "shared", refine = FALSE)
  expect_false(any(grepl("refined", capture.output(print(plain)))))
})

test_that("refine must be TRUE or FALSE", {
  ex <- zelmo_example
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1)) {
    expect_error(zelmoclust(ex$x, ex$replicates, progress = FALSE, refine = bad),
                 "refine: must be TRUE or FALSE", fixed = TRUE)
  }
})
