# SummarizedExperiment input and zelmo_annotate().

ex <- zelmo_example
noisy <- ex$x + 0.3 * sin(seq_along(ex$x))
fit_of <- function(...) zelmoclust(..., progress = FALSE, threads = 1L)
same_run <- function(a, b) {
  expect_identical(a$rows$merge, b$rows$merge)
  expect_identical(a$cols$merge, b$cols$merge)
  expect_identical(a$path[c("step", "axis", "first", "second")],
                   b$path[c("step", "axis", "first", "second")])
  expect_equal(a$path$logml, b$path$logml)
  expect_identical(a$best_step, b$best_step)
}

# The example with the samples (replicate rows) as the columns of the assay,
# units in colData, and a second assay that is the first plus noise.
se_samples <- function() {
  SummarizedExperiment::SummarizedExperiment(
    assays = list(values = t(ex$x), other = t(noisy)),
    colData = data.frame(unit = ex$units, batch = rep(1:2, length.out = nrow(ex$x)),
                         row.names = rownames(ex$x)),
    rowData = data.frame(block = ex$col_block, row.names = colnames(ex$x)))
}

test_that("units from colData: the samples are grouped rows, as the matrix call", {
  skip_if_not_installed("SummarizedExperiment")
  se <- se_samples()
  by_matrix <- fit_of(ex$x, units = ex$units)
  by_se <- fit_of(se, units = "unit")
  same_run(by_se, by_matrix)
  expect_identical(by_se$units, by_matrix$units)
  expect_identical(dimnames(by_se$x), dimnames(ex$x))
  # the assay is chosen by name or number
  other <- fit_of(noisy, units = ex$units)
  same_run(fit_of(se, units = "unit", assay = "other"), other)
  same_run(fit_of(se, units = "unit", assay = 2), other)
  # zelmo_hyper() and logml() take the same input
  h <- zelmo_hyper(ex$x, units = ex$units)
  expect_identical(zelmo_hyper(se, units = "unit")$values, h$values)
  expect_identical(logml(se, rows = ex$unit_block, cols = ex$col_block, hyper = h, units = "unit"),
                   logml(ex$x, rows = ex$unit_block, cols = ex$col_block, hyper = h,
                         units = ex$units))
})

test_that("units from rowData, or none: the features are the rows", {
  skip_if_not_installed("SummarizedExperiment")
  # features (rows of the assay) grouped into units by a rowData column
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(values = ex$x), rowData = data.frame(gene = ex$units))
  same_run(fit_of(se, units = "gene"), fit_of(ex$x, units = ex$units))
  expect_identical(zelmo_hyper(se, units = "gene")$values,
                   zelmo_hyper(ex$x, units = ex$units)$values)
  # no units: every feature its own unit; replicates and per-row ids as for
  # the matrix
  same_run(fit_of(se), fit_of(ex$x))
  same_run(fit_of(se, ex$replicates), fit_of(ex$x, ex$replicates))
  same_run(fit_of(se, units = ex$units), fit_of(ex$x, units = ex$units))
})

test_that("zelmo_annotate() writes the clusters on the side of the units and of the columns", {
  skip_if_not_installed("SummarizedExperiment")
  se <- se_samples()
  fit <- fit_of(se, units = "unit")
  cl <- zelmo_clusters(fit)
  out <- zelmo_annotate(se, fit)
  expect_identical(SummarizedExperiment::colData(out)$zelmo_cluster, unname(cl$data_rows))
  expect_identical(SummarizedExperiment::rowData(out)$zelmo_cluster, unname(cl$cols))
  # the samples of one unit share its cluster
  per_sample <- SummarizedExperiment::colData(out)$zelmo_cluster
  expect_identical(as.vector(tapply(per_sample, ex$units, function(v) length(unique(v)))),
                   rep(1L, 15L))
  # another state and another name
  start <- zelmo_annotate(se, fit, step = 0, name = "k")
  expect_identical(SummarizedExperiment::rowData(start)$k, seq_len(8L))
  expect_null(SummarizedExperiment::rowData(start)$zelmo_cluster)

  # features as units: the other way round
  byrow <- SummarizedExperiment::SummarizedExperiment(
    assays = list(values = ex$x), rowData = data.frame(gene = ex$units))
  fit_rows <- fit_of(byrow, units = "gene")
  cl_rows <- zelmo_clusters(fit_rows)
  done <- zelmo_annotate(byrow, fit_rows)
  expect_identical(SummarizedExperiment::rowData(done)$zelmo_cluster, unname(cl_rows$data_rows))
  expect_identical(SummarizedExperiment::colData(done)$zelmo_cluster, unname(cl_rows$cols))

  # a square assay: the names tell the sides apart, or units_on says it
  square <- matrix(rnorm(36), 6, 6, dimnames = list(paste0("f", 1:6), paste0("s", 1:6)))
  sq <- SummarizedExperiment::SummarizedExperiment(
    assays = list(v = square), colData = data.frame(g = rep(1:3, 2), row.names = colnames(square)))
  sq_fit <- fit_of(sq, units = "g")
  sq_out <- zelmo_annotate(sq, sq_fit)
  expect_identical(SummarizedExperiment::colData(sq_out)$zelmo_cluster,
                   unname(zelmo_clusters(sq_fit)$data_rows))
  unnamed <- sq
  dimnames(unnamed) <- NULL
  expect_error(zelmo_annotate(unnamed, fit_of(unnamed, units = "g")),
               "units_on: se is square and its names do not tell", fixed = TRUE)
  forced <- zelmo_annotate(unnamed, fit_of(unnamed, units = "g"), units_on = "colData")
  expect_length(SummarizedExperiment::colData(forced)$zelmo_cluster, 6L)
})

test_that("bad SummarizedExperiment input and bad annotate arguments are refused", {
  skip_if_not_installed("SummarizedExperiment")
  se <- se_samples()
  fit <- fit_of(se, units = "unit")
  empty <- SummarizedExperiment::SummarizedExperiment(
    colData = data.frame(a = 1:3), rowData = data.frame(b = 1:2))
  words <- SummarizedExperiment::SummarizedExperiment(
    assays = list(w = matrix(letters[1:6], 2)))
  both <- SummarizedExperiment::SummarizedExperiment(
    assays = list(v = matrix(1, 2, 2)), colData = data.frame(g = 1:2), rowData = data.frame(g = 1:2))
  cases <- list(
    list(quote(zelmoclust(se, units = "unit", assay = "counts")),
         "assay: 'counts' is not an assay of x (its assays: values, other)"),
    list(quote(zelmoclust(se, units = "unit", assay = 3)),
         "assay: must be an assay name or a number from 1 to 2"),
    list(quote(zelmo_hyper(se, units = "unit", assay = NA)),
         "assay: must be an assay name or a number from 1 to 2"),
    list(quote(logml(se, rows = 1, cols = 1, units = "unit", assay = c(1, 2))),
         "assay: must be an assay name or a number from 1 to 2"),
    list(quote(zelmoclust(se, units = "donor")),
         "units: 'donor' is not a column of colData(x) (columns: unit, batch) or rowData(x) (columns: block)"),
    list(quote(zelmo_hyper(se, units = "donor")), "units: 'donor' is not a column of colData(x)"),
    list(quote(zelmoclust(both, units = "g")),
         "units: 'g' is a column of both colData(x) and rowData(x); rename one of them"),
    list(quote(zelmoclust(empty)), "assay: x has no assay"),
    list(quote(zelmoclust(words)), "assay: must hold numbers, not values of type character"),
    list(quote(zelmoclust(se, units = rep(1, 5))), "units: needs one unit id per row of x (8), got 5"),
    list(quote(zelmoclust(ex$x, assay = "values")), "assay: is only for a SummarizedExperiment x"),
    list(quote(zelmo_annotate(ex$x, fit)), "se: must be a SummarizedExperiment"),
    list(quote(zelmo_annotate(se, "fit")), "fit: must be a zelmoclust fit"),
    list(quote(zelmo_annotate(se, fit_of(ex$x[1:5, ]))),
         "fit: is not a fit of se: it has 5 data rows and 8 columns, se has 8 features and 32 samples"),
    list(quote(zelmo_annotate(se, fit, units_on = "rowData")),
         "units_on: with the units on rowData, the fit must have 8 data rows and 32 columns (it has 32 and 8)"),
    list(quote(zelmo_annotate(se, fit, units_on = "side")), "units_on: must be one of"),
    list(quote(zelmo_annotate(se, fit, name = "")), "name: must be one non-empty string"),
    list(quote(zelmo_annotate(se, fit, step = 99)), "step: must be a whole number from 0 to 21")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  }
})

test_that("a dist object is refused with a message that says why", {
  d <- stats::dist(ex$x)
  cases <- list(
    list(quote(zelmoclust(d)),
         "x is a dist object: zelmoclust() clusters a data matrix (rows = replicate rows, columns = conditions), not distances"),
    list(quote(zelmo_hyper(d)), "x is a dist object: zelmo_hyper() takes a data matrix"),
    list(quote(logml(d, rows = 1, cols = 1)), "x is a dist object: logml() takes a data matrix")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  }
})
