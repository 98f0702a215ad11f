# Every .C() call of the package. Each wrapper takes checked R values,
# allocates every output with its exact length and returns the outputs it
# needs; callers never call .C() themselves.

# One full native run from starting clusters: consecutive runs of rowsizes
# units and of colsizes columns (all 1: every member alone). Every output is
# allocated here with its exact length; the merge tables are over the
# starting clusters. Unwritten merge entries stay 0, which no valid label is.
# ranking: 0 log marginal likelihood, 1 plus the partition term.
# Missing values (NA in m) are scored on the observed values: they go to the
# library as a mask, and 0 in their place.
native_run <- function(m, repno, hyper, report, rowsizes, colsizes, ranking = 0L) {
  nunits <- length(repno)
  nrowmerge <- length(rowsizes) - 1L
  ncolmerge <- length(colsizes) - 1L
  gaps <- observed_mask(m)
  run <- .C("RzelmoclustG_report",
            gaps$values, as.integer(nrow(m)), as.integer(ncol(m)),
            as.integer(repno), as.integer(nunits), as.double(hyper),
            rowmerge = integer(2L * nrowmerge), colmerge = integer(2L * ncolmerge),
            rowheight = double(nrowmerge), colheight = double(ncolmerge),
            steprows = rep(-1L, nrowmerge + ncolmerge), as.integer(report),
            as.integer(length(rowsizes)), as.integer(rowsizes),
            as.integer(length(colsizes)), as.integer(colsizes), as.integer(ranking),
            gaps$masked, gaps$observed, PACKAGE = "zelmo")
  done <- sum(run$steprows >= 0L)
  if (any(run$rowmerge == 0L) || any(run$colmerge == 0L) ||
      done < nrowmerge + ncolmerge || anyNA(run$rowheight) || anyNA(run$colheight)) {
    stop(sprintf("the biclustering stopped after %d of %d merges because a merge score was not a number; the hyperparameters may be too extreme for these data",
                 done, nrowmerge + ncolmerge), call. = FALSE)
  }
  run[c("rowmerge", "colmerge", "rowheight", "colheight", "steprows")]
}

# The data values with 0 for NA, and the mask of observed values (masked 0
# and no mask when nothing is missing).
observed_mask <- function(m) {
  values <- as.double(m)
  missing <- is.na(values)
  if (!any(missing)) return(list(values = values, masked = 0L, observed = integer(0)))
  values[missing] <- 0
  list(values = values, masked = 1L, observed = as.integer(!missing))
}

# Log marginal likelihood of contiguous clusters of the given sizes; with
# missing values, of the observed values.
native_logml <- function(m, repno, rowsizes, colsizes, hyper) {
  if (anyNA(m)) {
    gaps <- observed_mask(m)
    return(.C("Rzelmo_observed_logml",
              gaps$values, as.integer(nrow(m)), as.integer(ncol(m)),
              as.integer(repno), as.integer(length(repno)),
              as.integer(rowsizes), as.integer(length(rowsizes)),
              as.integer(colsizes), as.integer(length(colsizes)),
              as.double(hyper), gaps$observed, out = double(1L), PACKAGE = "zelmo")$out)
  }
  .C("RsumlogmargdataG",
     as.double(m), as.integer(nrow(m)), as.integer(ncol(m)),
     as.integer(repno), as.integer(length(repno)),
     as.integer(rowsizes), as.integer(length(rowsizes)),
     as.integer(colsizes), as.integer(length(colsizes)),
     as.double(hyper), out = double(1L), PACKAGE = "zelmo")$out
}

# The library's partition term of one vector of cluster sizes.
native_ldirich <- function(sizes) {
  .C("Rldirich_zelmo", as.integer(sizes), as.integer(length(sizes)), out = double(1L),
     PACKAGE = "zelmo")$out
}
