# zelmo_data(): a long table (one row per measurement) to a matrix and unit ids.

long <- data.frame(
  plant = c("p2", "p1", "p2", "p1", "p1", "p2", "p1", "p3"),
  time = c("t0", "t0", "t1", "t1", "t0", "t0", "t1", "t1"),
  level = c(0.4, 1.2, 0.5, 3.1, 1.0, 0.6, 2.9, 7.0),
  rep = c("b", "a", "b", "a", "c", "a", "c", "a"),
  stringsAsFactors = FALSE
)

test_that("without a replicate column every unit is one row named by its id", {
  once <- long[long$rep != "c" & !(long$plant == "p2" & long$rep == "a"), ]
  d <- zelmo_data(once, "plant", "time", "level")
  want <- matrix(c(0.4, 1.2, NA, 0.5, 3.1, 7.0), 3, 2,
                 dimnames = list(c("p2", "p1", "p3"), c("t0", "t1")))
  expect_identical(d$x, want)
  expect_identical(d$units, c("p2", "p1", "p3"))
  # columns by number give the same
  expect_identical(zelmo_data(once, 1, 2, 3), d)
  # repeated measurements numbered in table order: the idiom of the help page
  numbered <- long
  numbered$k <- stats::ave(seq_len(nrow(long)), long$plant, long$time, FUN = seq_along)
  d <- zelmo_data(numbered, "plant", "time", "level", replicate = "k")
  want <- matrix(c(0.4, 0.6, 1.2, 1.0, NA,
                   0.5, NA, 3.1, 2.9, 7.0), 5, 2,
                 dimnames = list(c("p2.1", "p2.2", "p1.1", "p1.2", "p3"), c("t0", "t1")))
  expect_identical(d$x, want)
  expect_identical(d$units, c("p2", "p2", "p1", "p1", "p3"))
})

test_that("a replicate column places every value in its replicate's row", {
  d <- zelmo_data(long, "plant", "time", "level", replicate = "rep")
  want <- matrix(c(0.4, 0.6, 1.2, 1.0, NA,
                   0.5, NA, 3.1, 2.9, 7.0), 5, 2,
                 dimnames = list(c("p2.b", "p2.a", "p1.a", "p1.c", "p3"), c("t0", "t1")))
  expect_identical(d$x, want)
  # the order of the table does not matter beyond first appearance
  shuffled <- long[c(8, 3, 1, 6, 2, 5, 4, 7), ]
  again <- zelmo_data(shuffled, "plant", "time", "level", replicate = "rep")
  expect_identical(again$x[rownames(d$x), colnames(d$x)], d$x)
})

test_that("factors keep their level order, ids are compared exactly", {
  f <- long
  f$plant <- factor(f$plant, levels = c("p3", "p1", "p2", "unused"))
  f$time <- factor(f$time, levels = c("t1", "t0"))
  d <- zelmo_data(f, "plant", "time", "level", replicate = "rep")
  expect_identical(d$units, factor(c("p3", "p1", "p1", "p2", "p2"), levels = levels(f$plant)))
  expect_identical(colnames(d$x), c("t1", "t0"))
  expect_identical(d$x["p3", ], c(t1 = 7, t0 = NA))
  num <- data.frame(u = c(0.1 + 0.2, 0.3, 0.3), j = 1, v = c(1, 2, 3), r = c(1, 1, 2))
  dn <- zelmo_data(num, "u", "j", "v", replicate = "r")
  expect_identical(dn$units, c(0.1 + 0.2, 0.3, 0.3))
  expect_identical(unname(dn$x[, 1]), c(1, 2, 3))
})

test_that("the result goes straight into zelmoclust() and matches the wide layout", {
  ex <- zelmo_example
  rows <- rep(seq_len(nrow(ex$x)), ncol(ex$x))
  table_long <- data.frame(unit = ex$units[rows], col = colnames(ex$x)[col(ex$x)],
                           value = as.vector(ex$x), rep = sub(".*_", "", rownames(ex$x))[rows],
                           stringsAsFactors = FALSE)
  set.seed(5)
  table_long <- table_long[sample(nrow(table_long)), ]
  d <- zelmo_data(table_long, "unit", "col", "value", replicate = "rep")
  # units of one row keep their id, the others unit.replicate
  single <- names(ex$replicates)[ex$replicates == 1L]
  expect_true(all(single %in% rownames(d$x)))
  expect_setequal(rownames(d$x), ifelse(ex$units %in% single, ex$units,
                                        sub("_", ".", rownames(ex$x))))
  expect_identical(sort(unique(d$units)), sort(unique(ex$units)))
  fit <- zelmoclust(d$x, units = d$units, progress = FALSE)
  direct <- zelmoclust(ex$x, ex$replicates, progress = FALSE)
  expect_equal(fit$start_logml, direct$start_logml, tolerance = 1e-12)
  expect_equal(max(c(fit$start_logml, fit$path$logml)),
               max(c(direct$start_logml, direct$path$logml)), tolerance = 1e-9)
})

test_that("bad tables are refused naming the argument", {
  dup <- long
  dup$rep[5] <- "a"
  na_unit <- long
  na_unit$plant[3] <- NA
  infinite <- long
  infinite$level[c(2, 6)] <- c(Inf, -Inf)
  # two single-row units whose ids clash with a unit.replicate name
  clash <- data.frame(u = c("a", "a", "a.1"), j = "t", v = 1:3, r = c(1, 2, 1))
  expect_identical(rownames(zelmo_data(clash, "u", "j", "v", "r")$x), c("a.1", "a.2", "a.1.1"))
  cases <- list(
    list(quote(zelmo_data(as.matrix(long), "plant", "time", "level")), "data: must be a data frame"),
    list(quote(zelmo_data(long[0, ], "plant", "time", "level")), "data: has no rows"),
    list(quote(zelmo_data(long, "plants", "time", "level")), "unit: must name one column of data (plant, time, level, rep)"),
    list(quote(zelmo_data(long, "plant", 9, "level")), "column: must name one column of data"),
    list(quote(zelmo_data(long, "plant", "time", c("level", "rep"))), "value: must name one column of data"),
    list(quote(zelmo_data(long, "plant", "time", "rep")), "value: column 'rep' must be numeric, not character"),
    list(quote(zelmo_data(na_unit, "plant", "time", "level")), "unit: column 'plant' has a missing id (first at row 3 of data)"),
    list(quote(zelmo_data(dup, "plant", "time", "level", "rep")),
         "data: unit 'p1', column 't0', replicate 'a' occurs more than once (again at row 5)"),
    list(quote(zelmo_data(long, "plant", "time", "level")),
         "data: unit 'p1', column 't0' occurs more than once (rows 2 and 5 of data); give a replicate column (replicate =) that tells the measurements apart"),
    list(quote(zelmo_data(long, "plant", "plant", "level")),
         "column: names the same column of data as unit ('plant'); they must be different columns"),
    list(quote(zelmo_data(long, "plant", 1, "level")), "column: names the same column of data as unit ('plant')"),
    list(quote(zelmo_data(long, "plant", "time", "level", replicate = "time")),
         "replicate: names the same column of data as column ('time')"),
    list(quote(zelmo_data(infinite, "plant", "time", "level", "rep")),
         "value: column 'level' has 2 infinite values (rows 2 and 6 of data); give missing values as NA"),
    list(quote(zelmo_data(infinite[-6, ], "plant", "time", "level", "rep")),
         "value: column 'level' has 1 infinite value (row 2 of data)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})
