# Chunkwise passes over a data matrix that need not fit in memory: a base
# matrix or a DelayedMatrix (HDF5Matrix among them) is read one row range at
# a time, a chunk never splits a unit, and the chunks' work is spread over
# BiocParallel workers. Every pass hands each chunk the same inputs whatever
# the backend, and its results are combined in chunk order, so the outcome
# does not depend on the number or kind of workers.

# The data source: the matrix and what a worker needs to read it. A data
# frame is turned into a matrix here (it is in memory anyway).
check_chunk_matrix <- function(x, arg = "x") {
  if (is.data.frame(x)) x <- check_data(x, arg)
  if (is.matrix(x)) {
    if (!is.numeric(x)) {
      fail(arg, "must be a numeric matrix, data frame or DelayedMatrix, not a %s matrix",
           typeof(x))
    }
    kind <- "matrix"
    packages <- character(0)
  } else if (inherits(x, "DelayedMatrix")) {
    if (!requireNamespace("DelayedArray", quietly = TRUE)) {
      fail(arg, "is a DelayedMatrix, but the DelayedArray package is not installed")
    }
    # A worker loads the packages of the matrix's class and of its seeds
    # before it reads (a SnowParam worker starts with none).
    seeds <- tryCatch(list(type = DelayedArray::type(x),
                           packages = unlist(DelayedArray::seedApply(x, function(s)
                             attr(class(s), "package")))),
                      error = function(e) fail(arg, "cannot be read: %s", conditionMessage(e)))
    if (!(seeds$type %in% c("double", "integer"))) {
      fail(arg, "must hold numbers; this DelayedMatrix is of type %s", seeds$type)
    }
    kind <- "delayed"
    packages <- unique(c("DelayedArray", attr(class(x), "package"), seeds$packages))
    packages <- packages[!is.na(packages) & !(packages %in% c("methods", "base"))]
    installed <- vapply(packages, function(p) nzchar(system.file(package = p)), logical(1))
    packages <- packages[installed]
  } else {
    what <- if (is.atomic(x) && is.null(dim(x))) paste("a vector of type", typeof(x)) else
      paste("an object of class", class(x)[1L])
    fail(arg, "must be a numeric matrix, data frame or DelayedMatrix (for example an HDF5Matrix), not %s; other matrix classes can be wrapped in DelayedArray::DelayedArray()",
         what)
  }
  if (nrow(x) < 1L || ncol(x) < 1L) {
    fail(arg, "needs at least one row and one column (has %d x %d)", nrow(x), ncol(x))
  }
  list(x = x, kind = kind, packages = packages, nrow = nrow(x), ncol = ncol(x))
}

# Rows first..last of the source as a double matrix (NaN read as NA).
read_rows <- function(source, first, last) {
  rows <- seq.int(first, last)
  block <- if (identical(source$kind, "matrix")) {
    source$x[rows, , drop = FALSE]
  } else {
    for (pkg in source$packages) loadNamespace(pkg)
    DelayedArray::extract_array(source$x, list(rows, NULL))
  }
  block <- as.matrix(block)
  storage.mode(block) <- "double"
  if (!is.null(dimnames(block))) dimnames(block) <- NULL
  if (anyNA(block)) block[is.nan(block)] <- NA_real_
  block
}

# The first row of a block with an infinite value, or NULL. A finite sum
# rules them out without a table of the block's size.
first_infinite_row <- function(block) {
  if (is.finite(sum(block, na.rm = TRUE))) return(NULL)
  infinite <- which(rowSums(is.infinite(block)) > 0)
  if (length(infinite)) infinite[1L] else NULL
}

# How rows form units, without unit labels (a million labels cost more than
# the run needs): repno, the rows of every unit, and group, the unit of every
# row (units numbered by first appearance), or NULL when the units are runs
# of consecutive rows.
check_chunk_units <- function(replicates, units, nrow) {
  if (!is.null(replicates) && !is.null(units)) {
    fail("replicates", "give either replicates (replicate counts) or units (one unit id per row), not both")
  }
  if (!is.null(units)) {
    if (!is.null(dim(units)) && length(dim(units)) > 1L || !is.atomic(units) ||
        !(is.numeric(units) || is.character(units) || is.logical(units) || is.factor(units))) {
      fail("units", "must be a vector or factor of unit ids, one per row of x")
    }
    if (length(units) != nrow) {
      fail("units", "needs one unit id per row of x (%d), got %d", nrow, length(units))
    }
    if (anyNA(units)) {
      fail("units", "unit ids contain missing values (first at row %d)", which(is.na(units))[1L])
    }
    group <- exact_groups(units)
    if (!is.unsorted(group)) {
      return(list(repno = tabulate(group), group = NULL))
    }
    return(list(repno = tabulate(group), group = group))
  }
  if (is.null(replicates)) return(list(repno = rep.int(1L, nrow), group = NULL))
  if (!is.null(dim(replicates)) && length(dim(replicates)) > 1L || !is.numeric(replicates) ||
      is.factor(replicates)) {
    fail("replicates", "must be replicate counts (a numeric vector); for one unit id per row use units =")
  }
  counts <- as.vector(replicates)
  if (length(counts) < 1L) fail("replicates", "has no entries")
  if (anyNA(counts) || any(!is.finite(counts)) || any(counts != round(counts)) ||
      any(counts < 1)) {
    fail("replicates", "replicate counts must be whole numbers of at least 1")
  }
  if (length(counts) == 1L) {
    if (nrow %% counts != 0) {
      fail("replicates", "one count for every unit: x has %d rows, not a multiple of %s", nrow,
           format(counts))
    }
    return(list(repno = rep.int(as.integer(counts), nrow %/% counts), group = NULL))
  }
  if (sum(as.double(counts)) != nrow) {
    fail("replicates", "replicate counts sum to %.0f, but x has %d rows", sum(as.double(counts)),
         nrow)
  }
  list(repno = as.integer(counts), group = NULL)
}

# A chunk size in units: NULL for about 2^18 values a chunk, else one whole
# number of at least 1. It depends on the data's shape only, never on the
# workers.
check_chunk_units_arg <- function(chunk_units, units, ncol) {
  if (is.null(chunk_units)) {
    # the rows number at most .Machine$integer.max: their integer sum is exact
    rows_per_unit <- sum(units$repno) / length(units$repno)
    return(max(1, floor(2^18 / (ncol * rows_per_unit))))
  }
  if (!is.numeric(chunk_units) || length(chunk_units) != 1L || is.na(chunk_units) ||
      !is.finite(chunk_units) || chunk_units < 1 || chunk_units != round(chunk_units)) {
    fail("chunk_units", "must be NULL or one whole number of at least 1 (units per chunk)")
  }
  as.double(chunk_units)
}

# The chunks: consecutive row ranges, each of whole units, of about size
# units. Rows of one unit need not be consecutive, so a chunk may only end
# where every unit begun in it has ended; with units scattered over the whole
# matrix there is one chunk. Because units are numbered by first appearance,
# the units of a chunk are a consecutive range too. Each chunk: index, rows
# (first, last), units (first, last) and, unless every unit is one row,
# repno of its units or, with scattered rows, group (the unit of each of its
# rows, counted from its first unit).
chunk_plan <- function(units, size) {
  nunits <- length(units$repno)
  single <- is.null(units$group) && max(units$repno) == 1L
  if (single) {
    unit_start <- seq.int(1, nunits, by = size)
    unit_end <- c(unit_start[-1L] - 1, nunits)
    row_first <- unit_start
    row_last <- unit_end
  } else if (is.null(units$group)) {
    unit_start <- seq.int(1, nunits, by = size)
    unit_end <- c(unit_start[-1L] - 1, nunits)
    # at most .Machine$integer.max rows: the integer sums are exact
    row_end <- cumsum(units$repno)
    row_last <- as.double(row_end[unit_end])
    row_first <- c(1, row_last[-length(row_last)] + 1)
    rm(row_end)
  } else {
    group <- units$group
    last_row <- integer(nunits)
    last_row[group] <- seq_along(group)
    # a chunk may end after row r when every unit seen up to r ends there
    ends <- which(cummax(last_row[group]) == seq_along(group))
    # units in rows 1..end (units are numbered by first appearance)
    upto <- cummax(group)[ends]
    row_last <- double(0)
    done <- 0
    while (done < nunits) {
      j <- min(findInterval(done + size - 1, upto) + 1L, length(ends))
      row_last <- c(row_last, ends[j])
      done <- upto[j]
    }
    row_first <- c(1, row_last[-length(row_last)] + 1)
    unit_start <- group[row_first]
    unit_end <- c(unit_start[-1L] - 1, nunits)
  }
  lapply(seq_along(row_first), function(i) {
    chunk <- list(index = i, count = length(row_first),
                  rows = as.double(c(row_first[i], row_last[i])),
                  units = as.double(c(unit_start[i], unit_end[i])))
    if (single) {
      chunk$repno <- NULL
    } else if (is.null(units$group)) {
      chunk$repno <- units$repno[seq.int(unit_start[i], unit_end[i])]
    } else {
      chunk$group <- units$group[seq.int(row_first[i], row_last[i])] - as.integer(unit_start[i]) +
        1L
    }
    chunk
  })
}

# Per unit and column of one chunk: n, the observed count of the cell, mean,
# the mean of its observed values (NA when n = 0), and, when wanted, css,
# their centred sum of squares (two passes).
chunk_cells <- function(block, chunk, css = FALSE) {
  unit_of_row <- chunk_unit_of_row(chunk)
  seen <- !is.na(block)
  if (is.null(unit_of_row)) {
    out <- list(n = 1 * seen, mean = block)
    if (css) out$css <- matrix(0, nrow(block), ncol(block))
    return(out)
  }
  values <- block
  values[!seen] <- 0
  n <- rowsum(1 * seen, unit_of_row, reorder = TRUE)
  mean <- rowsum(values, unit_of_row, reorder = TRUE) / n
  dimnames(n) <- dimnames(mean) <- NULL
  mean[n == 0] <- NA_real_
  out <- list(n = n, mean = mean)
  if (css) {
    dev <- (values - mean[unit_of_row, , drop = FALSE])^2
    dev[!seen] <- 0
    out$css <- unname(rowsum(dev, unit_of_row, reorder = TRUE))
  }
  out
}

# The unit means of one chunk (NA where a unit has no observed value) and
# seen, whether it has one, or NULL when every cell has one; fewer copies
# than chunk_cells().
chunk_means <- function(block, chunk) {
  unit_of_row <- chunk_unit_of_row(chunk)
  if (is.null(unit_of_row)) return(list(mean = block, seen = if (anyNA(block)) !is.na(block)))
  seen <- !is.na(block)
  block[!seen] <- 0
  n <- rowsum(1 * seen, unit_of_row, reorder = TRUE)
  mean <- rowsum(block, unit_of_row, reorder = TRUE) / n
  dimnames(mean) <- NULL
  seen <- n > 0
  dimnames(seen) <- NULL
  mean[!seen] <- NA_real_
  list(mean = mean, seen = seen)
}

# The unit (counted from the chunk's first) of every row of a chunk, or NULL
# when every unit is one row.
chunk_unit_of_row <- function(chunk) {
  if (!is.null(chunk$group)) return(chunk$group)
  if (is.null(chunk$repno) || max(chunk$repno) == 1L) return(NULL)
  rep.int(seq_along(chunk$repno), chunk$repno)
}

# "rows 1-20000, units 1-10000"
chunk_where <- function(chunk) {
  sprintf("rows %.0f-%.0f, units %.0f-%.0f", chunk$rows[1L], chunk$rows[2L], chunk$units[1L],
          chunk$units[2L])
}

# A BiocParallel parameter object.
check_bpparam <- function(BPPARAM, caller) {
  if (!requireNamespace("BiocParallel", quietly = TRUE)) {
    stop(sprintf("%s needs the BiocParallel package (install it from Bioconductor or the r-bioc-biocparallel Debian package)",
                 caller), call. = FALSE)
  }
  if (!inherits(BPPARAM, "BiocParallelParam")) {
    what <- if (is.null(BPPARAM)) "NULL" else class(BPPARAM)[1L]
    fail("BPPARAM", "must be a BiocParallel parameter object such as BiocParallel::SerialParam() or BiocParallel::SnowParam(4), not %s",
         what)
  }
  BPPARAM
}

# One pass: work(chunk, ...) on every chunk through BPPARAM, and reduce(acc,
# result, chunk) over the results in chunk order. The chunks go out in groups
# (so only a group's results are held at once) and each group is reduced in
# order before the next; the grouping changes neither the inputs nor the
# order of the reduction. A failure anywhere stops the pass with an error
# that names the first failed chunk; nothing of the pass is returned. ncol:
# the data's columns, for the size of a group's blocks.
chunk_pass <- function(chunks, work, reduce, init, BPPARAM, ..., ncol = 1,
                       group_size = chunk_group_size(BPPARAM)) {
  acc <- init
  starts <- seq.int(1L, length(chunks), by = group_size)
  for (start in starts) {
    batch <- chunks[seq.int(start, min(start + group_size - 1L, length(chunks)))]
    results <- run_batch(batch, work, BPPARAM, ...)
    for (i in seq_along(batch)) acc <- reduce(acc, results[[i]], batch[[i]])
    rm(results)
    # R collects its garbage only when its trigger is reached, by then many
    # chunks' worth of blocks; after a group of large blocks a collection of
    # the young generation keeps the calling process near what it holds
    rows <- batch[[length(batch)]]$rows[2L] - batch[[1L]]$rows[1L] + 1
    if (rows * ncol >= 2^19) gc(full = FALSE)
  }
  acc
}

# Chunks per group of a pass: a few per worker, as a group's results and the
# garbage of its work are held until the group is reduced; a scheduler's
# backend, where every group is a submission of jobs, gets larger groups.
chunk_group_size <- function(BPPARAM) {
  per_group <- 4L * max(1L, BiocParallel::bpnworkers(BPPARAM))
  if (inherits(BPPARAM, c("BatchtoolsParam", "BatchJobsParam"))) per_group <- max(64L, per_group)
  per_group
}

# Runs on a worker: the work of one chunk, an error naming the chunk.
chunk_task <- function(chunk, work, ...) {
  tryCatch(work(chunk, ...), error = function(e) {
    stop(sprintf("chunk %d of %d (%s): %s", chunk$index, chunk$count, chunk_where(chunk),
                 conditionMessage(e)), call. = FALSE)
  })
}

run_batch <- function(batch, work, BPPARAM, ...) {
  tryCatch(
    BiocParallel::bplapply(batch, chunk_task, work = work, ..., BPPARAM = BPPARAM),
    error = function(e) {
      results <- attr(e, "result")
      remote <- if (is.list(results)) which(vapply(results, inherits, logical(1), "remote_error")) else
        integer(0)
      if (length(remote)) {
        stop(sprintf("x: a worker failed on %s; no result was formed",
                     conditionMessage(results[[remote[1L]]])), call. = FALSE)
      }
      stop(sprintf("x: the workers failed on chunks %d-%d of %d (%s); no result was formed",
                   batch[[1L]]$index, batch[[length(batch)]]$index, batch[[1L]]$count,
                   conditionMessage(e)), call. = FALSE)
    })
}

# Starts BPPARAM for the passes of one call unless it already runs; returns
# whether it was started here (then the caller stops it).
start_workers <- function(BPPARAM) {
  if (BiocParallel::bpisup(BPPARAM)) return(FALSE)
  BiocParallel::bpstart(BPPARAM)
  TRUE
}

# Codes 1..k of many units renumbered by first appearance, read in pieces
# (piece(i) for i in 1..count, in unit order) so that no table over all the
# units is hashed: rank[code] is the place of the code among the codes in
# the order of their first unit, 0 for a code that never appears.
first_appearance <- function(k, count, piece) {
  rank <- integer(k)
  found <- 0L
  for (i in seq_len(count)) {
    codes <- piece(i)
    new <- unique(codes[rank[codes] == 0L])
    if (length(new)) {
      rank[new] <- found + seq_along(new)
      found <- found + length(new)
      if (found == k) break
    }
  }
  rank
}

# Units first..last of every slice of about size units, as a two-row matrix.
unit_slices <- function(n, size = 65536) {
  first <- seq.int(1, n, by = size)
  rbind(first, pmin(n, first + size - 1))
}
