# summary() fits a screen; logLik() and nobs().

ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates, progress = FALSE)
judges <- zelmoclust(scale(datasets::USJudgeRatings), progress = FALSE)

block_lines <- function(printed) {
  from <- grep("^Block means", printed) + 1L
  to <- grep("^Hyperparameters", printed) - 1L
  printed[from:to]
}

test_that("summary() prints at most a 10 x 10 corner of the block means, with a note", {
  s <- summary(judges, step = 0)
  expect_identical(dim(s$block_means), c(43L, 12L))
  printed <- capture.output(print(s))
  blocks <- block_lines(printed)
  # a header and ten rows, then the note
  expect_length(blocks, 12L)
  expect_identical(strsplit(trimws(blocks[1]), " +")[[1]], paste0("C", 1:10))
  expect_match(blocks[11], "^R10 ")
  expect_match(blocks[12], "(first 10 of 43 row and 10 of 12 column clusters; all in $block_means)",
               fixed = TRUE)
  expect_true(all(nchar(blocks) <= 80L))
  expect_identical(strsplit(trimws(blocks[2]), " +")[[1]],
                   c("R1", unname(formatC(s$block_means[1, 1:10], format = "f", digits = 2))))
  # a state that fits is printed whole, without the note
  small <- block_lines(capture.output(print(summary(fit))))
  expect_length(small, 4L)
  expect_false(any(grepl("first", small)))
})

test_that("cluster sizes are a compact table", {
  s <- summary(judges, step = 0)
  printed <- capture.output(print(s))
  rows_line <- grep("^rows ", printed, value = TRUE)
  expect_length(rows_line, 1L)
  expect_match(rows_line, "^rows +43 +1 +1 +1 +1 1 1 1 1 1 1 1 1 1 \\.\\.\\.$")
  s <- summary(fit)
  tab <- zelmo:::size_table(list(rows = s$rowsizes, columns = s$colsizes))
  expect_identical(tab$clusters, c(3L, 2L))
  expect_identical(tab$sizes, c("5 5 5", "4 4"))
  uneven <- zelmo:::size_table(list(rows = c(7L, 1L, 2L, 2L)))
  expect_identical(unlist(uneven[1, 1:4], use.names = FALSE), c(4, 1, 2, 7))
})

test_that("logLik() is the log marginal likelihood of the chosen state; nobs() counts observed values", {
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), fit$path$logml[fit$best_step])
  expect_identical(attr(ll, "step"), fit$best_step)
  expect_identical(attr(ll, "df"), NA_real_)
  expect_identical(attr(ll, "nobs"), length(ex$x))
  expect_identical(as.numeric(logLik(fit, step = 0)), fit$start_logml)
  expect_equal(as.numeric(logLik(fit, step = 5)),
               logml(ex$x, ex$replicates, zelmo_clusters(fit, 5)$rows, zelmo_clusters(fit, 5)$cols,
                     fit$hyper), tolerance = 1e-9)
  expect_true(is.na(AIC(fit)))
  expect_identical(nobs(fit), length(ex$x))
  gaps <- ex$x
  gaps[c(3, 40, 41)] <- NA
  with_gaps <- zelmoclust(gaps, ex$replicates, progress = FALSE)
  expect_identical(nobs(with_gaps), length(ex$x) - 3L)
  expect_identical(attr(logLik(with_gaps), "nobs"), length(ex$x) - 3L)
  expect_error(logLik(fit, step = 1:2), "step: must be a single step here", fixed = TRUE)
})

test_that("print() and summary() count in the right number", {
  one <- zelmoclust(matrix(c(1, 2, 4, 3), 2, 2), replicates = 2, hyper = rep(0, 5),
                    progress = FALSE)
  printed <- capture.output(print(one))
  expect_match(printed[2], "data: 1 unit (2 rows) x 2 columns; 1 merge ranked by", fixed = TRUE)
  s <- capture.output(print(summary(one)))
  expect_true("Data: 2 rows in 1 unit x 2 columns" %in% s)
  expect_true("Replicates per unit: 2 (1 unit)" %in% s)
  printed <- capture.output(print(fit))
  expect_match(printed[2], sprintf("data: 15 units (32 rows) x 8 columns; %d merges ranked",
                                   nrow(fit$path)), fixed = TRUE)
})
