# Input checks of the R interface. Everything that reaches .C() has passed
# through here: finite doubles or NA (missing values, which go to the library
# as a mask), positive counts that add up, sizes that fit the native int type.

fail <- function(arg, fmt, ...) {
  stop(paste0(arg, ": ", sprintf(fmt, ...)), call. = FALSE)
}

int_max <- .Machine$integer.max

# "1 row", "2 rows": a count with its noun in the right number.
count_text <- function(n, noun, plural = paste0(noun, "s")) {
  sprintf("%s %s", format(n, scientific = FALSE), if (n == 1) noun else plural)
}

# A value as given, for a message: its first entries, quoted if text.
given_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (!is.atomic(value)) return(paste("an object of class", class(value)[1L]))
  if (length(value) != 1L) return(sprintf("%s of length %d", typeof(value), length(value)))
  if (is.character(value)) return(sprintf('"%s" (text)', value))
  format(value)
}

# Numeric matrix with finite values or NA (NaN is read as NA) and row/column
# names (possibly NULL).
check_data <- function(x, arg = "x") {
  if (is.data.frame(x)) {
    numeric_col <- vapply(x, function(col) is.numeric(col) && is.null(dim(col)), logical(1))
    if (!all(numeric_col)) {
      bad <- names(x)[!numeric_col]
      fail(arg, "every column of the data frame must be numeric; not numeric: %s",
           paste(bad, collapse = ", "))
    }
    keep_rownames <- .row_names_info(x) > 0L
    m <- as.matrix(x)
    if (!keep_rownames) rownames(m) <- NULL
  } else if (is.matrix(x)) {
    if (!is.numeric(x)) {
      fail(arg, "must be a numeric matrix or data frame, not a %s matrix", typeof(x))
    }
    m <- x
  } else {
    what <- if (is.factor(x)) {
      "a factor"
    } else if (is.atomic(x) && is.null(dim(x))) {
      paste("a vector of type", typeof(x))
    } else {
      paste("an object of class", class(x)[1L])
    }
    fail(arg, "must be a numeric matrix or data frame, not %s", what)
  }
  if (nrow(m) < 1L || ncol(m) < 1L) {
    fail(arg, "needs at least one row and one column (has %d x %d)", nrow(m), ncol(m))
  }
  if (as.double(nrow(m)) * ncol(m) > int_max) {
    fail(arg, "has %.0f values; the native library takes at most %d", as.double(nrow(m)) * ncol(m),
         int_max)
  }
  storage.mode(m) <- "double"
  infinite <- is.infinite(m)
  if (any(infinite)) {
    first <- which(infinite, arr.ind = TRUE)[1L, ]
    fail(arg, "has %s, the first in row %d, column %d; give missing values as NA",
         count_text(sum(infinite), "infinite value"), first[[1L]], first[[2L]])
  }
  m[is.nan(m)] <- NA_real_
  m
}

# With missing values, every unit and every column needs an observed value.
check_observed <- function(m, units, arg = "x") {
  if (!anyNA(m)) return(invisible(TRUE))
  seen <- !is.na(m)
  empty_unit <- which(rowsum(rowSums(seen), units$unit_of_row, reorder = FALSE) == 0)
  if (length(empty_unit)) fail(arg, "%s", no_observed("unit", units$labels[empty_unit]))
  empty_col <- which(colSums(seen) == 0)
  if (length(empty_col)) {
    names <- if (is.null(colnames(m))) as.character(empty_col) else colnames(m)[empty_col]
    fail(arg, "%s", no_observed("column", names))
  }
  invisible(TRUE)
}

# "unit 'a' has no observed value ...", naming at most three.
no_observed <- function(what, names) {
  shown <- paste0("'", utils::head(names, 3L), "'", collapse = ", ")
  if (length(names) == 1L) {
    return(sprintf("%s %s has no observed value (all its values are NA)", what, shown))
  }
  sprintf("%d %ss have no observed value (all their values are NA), the first %s", length(names),
          what, shown)
}

# Number of missing values of a checked data matrix.
count_missing <- function(m) sum(is.na(m))

# Replicate structure from replicate counts (replicates) or one unit id per
# row (units); at most one of them. Returns the counts per unit (repno), the
# unit labels, the unit of every data row (unit_of_row, units numbered in
# order of first appearance) and row_order, the permutation of the data rows
# that puts the rows of each unit next to each other (units in order, rows in
# data order), as the native library needs them.
check_units <- function(replicates, units, nrow, row_names = NULL) {
  if (!is.null(replicates) && !is.null(units)) {
    fail("replicates", "give either replicates (replicate counts) or units (one unit id per row), not both")
  }
  out <- if (is.null(units)) check_replicates(replicates, nrow, row_names) else
    units_from_ids(units, nrow, "units")
  out$row_order <- order(out$unit_of_row)
  out
}

# The data rows in the order the native library needs (each unit's rows next
# to each other) and the units to go with them.
arrange_units <- function(m, units) {
  if (!is.unsorted(units$unit_of_row)) return(list(x = m, units = units))
  units$unit_of_row <- units$unit_of_row[units$row_order]
  list(x = m[units$row_order, , drop = FALSE], units = units)
}

# NULL: every row is its own unit. Otherwise positive whole counts: one per
# unit (summing to the rows), or one count for every unit (dividing the rows).
# Names of the counts label the units, else the name of a unit's first row.
check_replicates <- function(replicates, nrow, row_names = NULL, arg = "replicates") {
  if (is.null(replicates)) {
    return(make_units(rep(1L, nrow), NULL, row_names))
  }
  if (!is.null(dim(replicates)) && length(dim(replicates)) > 1L) {
    fail(arg, "must be a vector of replicate counts, not a matrix or array")
  }
  if (!is.numeric(replicates) || is.factor(replicates)) {
    fail(arg, "must be replicate counts (a numeric vector), not %s; for one unit id per row use units =",
         if (is.factor(replicates)) "a factor" else if (is.atomic(replicates))
           paste("a", typeof(replicates), "vector") else paste("a", class(replicates)[1L]))
  }
  counts <- as.vector(replicates)
  if (length(counts) < 1L) fail(arg, "has no entries")
  if (anyNA(counts)) fail(arg, "replicate counts contain missing values")
  if (any(!is.finite(counts)) || any(counts != round(counts))) {
    fail(arg, "replicate counts must be whole numbers")
  }
  if (any(counts < 1)) {
    i <- which(counts < 1)[1L]
    fail(arg, "every replicate count must be at least 1 (entry %d is %s)", i, format(counts[i]))
  }
  if (length(counts) == 1L) {
    if (nrow %% counts != 0) {
      fail(arg, "one count for every unit: x has %s, not a multiple of %s", count_text(nrow, "row"),
           format(counts))
    }
    return(make_units(rep(as.integer(counts), nrow %/% counts), NULL, row_names))
  }
  total <- sum(as.double(counts))
  if (total != nrow) {
    fail(arg, "replicate counts sum to %.0f, but x has %s; for one unit id per row use units =",
         total, count_text(nrow, "row"))
  }
  nm <- names(replicates)
  if (!is.null(nm) && anyDuplicated(nm)) {
    fail(arg, "the names of the counts label the units and must be distinct ('%s' is given twice)",
         nm[anyDuplicated(nm)])
  }
  make_units(as.integer(counts), nm, row_names)
}

# Unit ids, one per row, compared exactly; units in order of first appearance.
units_from_ids <- function(ids, nrow, arg) {
  if (!is.null(dim(ids)) && length(dim(ids)) > 1L || !is.atomic(ids) ||
      !(is.numeric(ids) || is.character(ids) || is.logical(ids) || is.factor(ids))) {
    fail(arg, "must be a vector or factor of unit ids, one per row of x")
  }
  if (length(ids) != nrow) {
    fail(arg, "needs one unit id per row of x (%d), got %d", nrow, length(ids))
  }
  if (anyNA(ids)) fail(arg, "unit ids contain missing values (first at row %d)", which(is.na(ids))[1L])
  group <- exact_groups(ids)
  first <- !duplicated(group)
  list(repno = tabulate(group), labels = id_labels(ids[first]), unit_of_row = group)
}

# Group number of every entry (1, 2, ... in order of first appearance), values
# compared exactly: 0.1 + 0.2 and 0.3 are two groups.
exact_groups <- function(v) {
  if (is.factor(v)) v <- as.integer(v)
  v <- as.vector(v)
  match(v, unique(v))
}

# Labels of distinct ids, distinct themselves: numbers that print alike are
# written with all their digits.
id_labels <- function(ids) {
  labels <- as.character(ids)
  if (is.numeric(ids) && anyDuplicated(labels)) labels <- sprintf("%.17g", as.vector(ids))
  labels
}

make_units <- function(repno, names, row_names) {
  nunits <- length(repno)
  first_row <- cumsum(c(1L, repno))[seq_len(nunits)]
  labels <- if (!is.null(names) && all(nzchar(names)) && !anyNA(names)) as.character(names) else
    if (is.null(row_names)) as.character(seq_len(nunits)) else row_names[first_row]
  list(repno = repno, labels = labels, unit_of_row = rep.int(seq_len(nunits), repno))
}

# A thread count: one whole number from 1 to 1024.
check_threads <- function(threads, arg = "threads") {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      !is.finite(threads) || threads != round(threads) || threads < 1 || threads > 1024) {
    fail(arg, "must be one whole number from 1 to 1024 (the threads of the run), not %s",
         given_value(threads))
  }
  as.integer(threads)
}

# Sizes of the native run's outputs must fit an int.
check_native_sizes <- function(nrow, ncol, nunits) {
  if (nrow > int_max || ncol > int_max || nunits > int_max) {
    fail("x", "has more rows or columns than the native int type holds (%d)", int_max)
  }
  merges <- as.double(nunits - 1) + as.double(ncol - 1)
  if (2 * (as.double(nunits) - 1) > int_max || 2 * (as.double(ncol) - 1) > int_max ||
      merges > int_max) {
    fail("x", "is too large for the native merge tables (%.0f units, %.0f columns)",
         as.double(nunits), as.double(ncol))
  }
  invisible(TRUE)
}

# Cluster labels, one per member, as consecutive integer ids (first appearance).
check_labels <- function(labels, n, what, arg) {
  if (is.null(labels) || !is.null(dim(labels)) && length(dim(labels)) > 1L ||
      !is.atomic(labels)) {
    fail(arg, "must be a vector of cluster labels, one per %s", what)
  }
  if (length(labels) != n) {
    fail(arg, "needs one cluster label per %s (%d), got %d", what, n, length(labels))
  }
  if (anyNA(labels)) fail(arg, "cluster labels contain missing values")
  exact_groups(labels)
}

# Starting clusters of zelmoclust(): NULL, or a list with an entry rows (one
# cluster id per row unit) and/or cols (one per column); an entry left out or
# NULL starts every member alone. Returns per dimension NULL or a factor over
# the members whose levels are the starting clusters in order of first
# appearance (the leaves of the tree).
check_start <- function(start, nunits, ncol) {
  if (is.null(start)) return(list(rows = NULL, cols = NULL))
  if (!is.list(start) || is.data.frame(start) || is.object(start)) {
    fail("start", "must be NULL or a list with entries rows and/or cols, not %s",
         class(start)[1L])
  }
  entries <- names(start)
  if (length(start) > 0L && (is.null(entries) || any(!nzchar(entries)))) {
    fail("start", "every entry must be named, rows or cols")
  }
  unknown <- setdiff(entries, c("rows", "cols"))
  if (length(unknown) > 0L) {
    fail("start", "has unknown entries %s; it takes rows and cols",
         paste0("'", unknown, "'", collapse = ", "))
  }
  if (anyDuplicated(entries)) fail("start", "names an entry twice")
  leaves <- function(ids, n, what, arg) {
    if (is.null(ids)) return(NULL)
    if (is.factor(ids)) ids <- as.character(ids)
    if (is.atomic(ids) && !is.numeric(ids) && !is.character(ids)) {
      fail(arg, "cluster ids must be numbers, strings or a factor, not %s", typeof(ids))
    }
    group <- check_labels(ids, n, what, arg)
    # ids compared exactly: 0.1 + 0.2 and 0.3 start two clusters
    labels <- id_labels(ids[!duplicated(group)])
    factor(labels[group], levels = labels)
  }
  list(rows = leaves(start[["rows"]], nunits, "row unit", "start$rows"),
       cols = leaves(start[["cols"]], ncol, "column", "start$cols"))
}
