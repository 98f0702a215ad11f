ex <- zelmo_example
fit <- zelmoclust(ex$x, ex$replicates)
one_unit <- zelmoclust(ex$x[1:3, ], rep("a", 3))
one_col <- zelmoclust(ex$x[, 1, drop = FALSE], ex$replicates)
flat <- zelmoclust(matrix(1, 4, 3))
single <- zelmoclust(matrix(c(0.5, 0.7), 2, 1), 2)

# Draws into a fresh PNG file; returns its size, and checks that the graphical
# parameters are restored afterwards.
png_size <- function(draw) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 640, height = 480)
  before <- graphics::par("mfrow", "mar", "fig")
  returned <- eval(draw)
  after <- graphics::par("mfrow", "mar", "fig")
  grDevices::dev.off()
  expect_identical(after, before, label = deparse(draw))
  file.size(file)
}

test_that("the heatmap and the path plot draw to PNG files", {
  draws <- list(
    quote(plot(fit)), quote(plot(fit, type = "path")), quote(plot(fit, step = 0)),
    quote(plot(fit, step = 21)), quote(plot(fit, labels = FALSE, main = "example")),
    quote(plot(fit, type = "path", step = 3)), quote(plot(one_unit)), quote(plot(one_col)),
    quote(plot(one_col, type = "path")), quote(plot(flat)), quote(plot(flat, type = "path")),
    quote(plot(single)), quote(plot(single, type = "path"))
  )
  blank <- png_size(quote(plot.new()))
  for (draw in draws) {
    expect_gt(png_size(draw), blank)
  }
  expect_error(plot(fit, type = "bars"), "'arg' should be one of")
  expect_error(plot(fit, step = 99), "step: must be a whole number from 0 to 21", fixed = TRUE)
})

test_that("the trees draw with the standard tools", {
  blank <- png_size(quote(plot.new()))
  expect_gt(png_size(quote(plot(fit$rows))), blank)
  expect_gt(png_size(quote(plot(stats::as.dendrogram(fit$cols)))), blank)
  expect_gt(png_size(quote(stats::heatmap(fit$x[, ], Rowv = NA,
                                          Colv = stats::as.dendrogram(fit$cols)))), blank)
})

test_that("the worked example on the judge ratings runs to its plots", {
  script <- system.file("examples", "judges.R", package = "zelmo")
  expect_true(nzchar(script))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  env <- new.env()
  out <- capture.output(source(script, local = env))
  grDevices::dev.off()
  expect_s3_class(env$fit, "zelmoclust")
  expect_identical(nrow(env$fit$units), 43L)
  expect_match(out, "no replicates", all = FALSE, fixed = TRUE)
  expect_gt(file.size(file), 0)
})
