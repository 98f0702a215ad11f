# Registration of the host entry points and the shared library's dynamic
# symbol table.

registered_routines <- function() {
  routines <- getDLLRegisteredRoutines("zelmo")$.C
  data.frame(name = vapply(routines, function(r) r$name, ""),
             nargs = vapply(routines, function(r) r$numParameters, 0L),
             stringsAsFactors = FALSE)
}

# Names of the defined symbols in the dynamic symbol table, or a skip where nm
# is missing.
dynamic_symbols <- function() {
  nm <- Sys.which("nm")
  if (!nzchar(nm)) skip("nm is not available")
  path <- getLoadedDLLs()[["zelmo"]][["path"]]
  lines <- system2(nm, c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  fields <- strsplit(trimws(lines), "[[:space:]]+")
  vapply(fields, function(f) sub("@.*", "", f[[length(f)]]), "")
}

test_that("every exported host entry point is registered with its argument count", {
  routines <- registered_routines()
  expect_gte(nrow(routines), 16L)
  expect_true(all(routines$nargs > 0L))
  host_entry_points <- grep("^R[a-z]", dynamic_symbols(), value = TRUE)
  expect_setequal(routines$name, host_entry_points)
})

test_that("the dynamic symbol table holds the C functions and R_init_zelmo, no C++ symbol", {
  symbols <- dynamic_symbols()
  expect_equal(grep("^_Z", symbols, value = TRUE), character(0))
  expect_true("R_init_zelmo" %in% symbols)
  expect_true(all(c("logmarg0tmG", "maxofvector", "zelmoclustG") %in% symbols))
})

test_that("a call with the wrong number of arguments is refused before it runs", {
  for (i in seq_len(nrow(registered_routines()))) {
    r <- registered_routines()[i, ]
    for (n in c(r$nargs - 1L, r$nargs + 1L)) {
      args <- c(list(r$name), rep(list(0L), n), PACKAGE = "zelmo")
      expect_error(do.call(.C, args), "ncorrect number of arguments", info = r$name)
    }
  }
})

test_that("entry points are still found by their exported names", {
  hyper <- c(0, 0, 0, 0, 0)
  by_name <- .C("RlogmargtmG", hyper, 1, 0, 1L, 1L, 1L, out = double(1), PACKAGE = "zelmo")$out
  symbol <- getNativeSymbolInfo("RlogmargtmG", "zelmo")
  by_symbol <- .C(symbol, hyper, 1, 0, 1L, 1L, 1L, out = double(1))$out
  expect_true(is.finite(by_name))
  expect_identical(by_name, by_symbol)
  # Dynamic lookup stays on: names that are not registered are found too.
  expect_true(is.loaded("logmarg0tmG", PACKAGE = "zelmo"))
})
