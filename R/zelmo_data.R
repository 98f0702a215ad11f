#' A data matrix from a long table
#'
#' Turns a table with one row per measurement into the data matrix and unit
#' ids that \code{\link{zelmoclust}} takes:
#' \code{d <- zelmo_data(...); zelmoclust(d$x, units = d$units)}.
#'
#' Without a \code{replicate} column every unit is one row of \code{x} and
#' a unit and column may occur only once in the table: a second line for the
#' same unit and column is refused, not read as a replicate. With a
#' \code{replicate} column every unit gets one row per distinct replicate id
#' it has, and a unit, column and replicate may occur only once. To number
#' repeated measurements in the order of the table, give them a replicate
#' column first:
#' \code{data$rep <- ave(seq_len(nrow(data)), data$unit, data$column, FUN = seq_along)}.
#' Cells without a value are \code{NA}. Units, columns and replicates are
#' taken in order of first appearance, except that factors keep the order of
#' their levels (unused levels are dropped). Ids are compared exactly.
#' \code{unit}, \code{column}, \code{value} and \code{replicate} must be
#' four different columns. Values may be \code{NA} (missing) but not
#' infinite.
#'
#' @param data a data frame, one row per measurement.
#' @param unit,column,value names (or numbers) of the columns of \code{data}
#'   that hold the unit id, the column (condition) id and the numeric
#'   measured value.
#' @param replicate \code{NULL}, or the name (or number) of the column that
#'   holds the replicate id within a unit.
#' @return A list with \code{x}, a numeric matrix with one row per replicate
#'   of every unit and one column per column id, and \code{units}, the unit
#'   id of every row of \code{x} (of the type of \code{data[[unit]]}). The
#'   row names of \code{x} are the unit ids for units of a single row, and
#'   \code{unit.replicate} (the replicate id) for units of several; if that
#'   would give two rows the same name, every row is named
#'   \code{unit.replicate} (the replicate id, or 1 without a replicate
#'   column).
#' @examples
#' long <- data.frame(plant = rep(c("p1", "p2"), each = 4),
#'                    time = rep(c("t0", "t1"), 4),
#'                    rep = rep(c("a", "a", "b", "b"), 2),
#'                    level = c(1.2, 3.1, 1.0, 2.9, 0.4, 0.5, 0.6, 0.3))
#' d <- zelmo_data(long, unit = "plant", column = "time", value = "level",
#'                 replicate = "rep")
#' d
#' # one measurement per plant and time: one row per plant
#' zelmo_data(long[long$rep == "a", ], unit = "plant", column = "time", value = "level")
#' @export
zelmo_data <- function(data, unit, column, value, replicate = NULL) {
  if (!is.data.frame(data)) {
    fail("data", "must be a data frame with one row per measurement, not %s",
         paste("an object of class", class(data)[1L]))
  }
  if (nrow(data) < 1L) fail("data", "has no rows")
  unit_ids <- table_column(data, unit, "unit")
  column_ids <- table_column(data, column, "column")
  values <- table_column(data, value, "value")
  rep_ids <- if (is.null(replicate)) NULL else table_column(data, replicate, "replicate")
  check_distinct_roles(data, list(unit = unit, column = column, value = value,
                                  replicate = replicate))
  if (!is.numeric(values) || is.factor(values)) {
    fail("value", "column '%s' must be numeric, not %s", value, class(values)[1L])
  }
  infinite <- which(is.infinite(values))
  if (length(infinite)) {
    fail("value", "column '%s' has %s (%s of data); give missing values as NA", value,
         count_text(length(infinite), "infinite value"), row_list(infinite))
  }
  for (ids in list(list(unit_ids, "unit", unit), list(column_ids, "column", column),
                   list(rep_ids, "replicate", replicate))) {
    if (!is.null(ids[[1L]]) && anyNA(ids[[1L]])) {
      fail(ids[[2L]], "column '%s' has a missing id (first at row %d of data)", ids[[3L]],
           which(is.na(ids[[1L]]))[1L])
    }
  }

  u <- ordered_groups(unit_ids)
  j <- ordered_groups(column_ids)
  nunits <- length(u$first)
  if (is.null(rep_ids)) {
    # one row per unit: a unit and column occur once
    twice <- which(duplicated(cell_key(u$group, j$group, length(j$first))))
    if (length(twice)) {
      i <- twice[1L]
      first <- which(u$group == u$group[i] & j$group == j$group[i])[1L]
      fail("data", "unit '%s', column '%s' occurs more than once (rows %d and %d of data); give a replicate column (replicate =) that tells the measurements apart",
           id_labels(unit_ids[i]), id_labels(column_ids[i]), first, i)
    }
    k <- rep(1L, length(values))
    repno <- rep(1L, nunits)
    rep_names <- as.list(repno)
  } else {
    # replicates within a unit: factor levels in order, other ids in order of
    # first appearance within the unit
    rg <- if (is.factor(rep_ids)) as.integer(rep_ids) else exact_groups(rep_ids)
    key <- (u$group - 1) * max(rg) + rg
    first_of_pair <- which(!duplicated(key))
    pair_unit <- u$group[first_of_pair]
    pair_rank <- if (is.factor(rep_ids)) rg[first_of_pair] else first_of_pair
    o <- order(pair_unit, pair_rank)
    pair_k <- integer(length(o))
    pair_k[o] <- rank_within(pair_unit[o])
    k <- pair_k[match(key, key[first_of_pair])]
    repno <- tabulate(pair_unit, nunits)
    rep_names <- unname(split(id_labels(rep_ids[first_of_pair][o]), pair_unit[o]))
    twice <- duplicated((cell_key(u$group, j$group, length(j$first)) - 1) * max(k) + k)
    if (any(twice)) {
      i <- which(twice)[1L]
      fail("data", "unit '%s', column '%s', replicate '%s' occurs more than once (again at row %d)",
           id_labels(unit_ids[i]), id_labels(column_ids[i]), id_labels(rep_ids[i]), i)
    }
  }
  offset <- cumsum(c(0L, repno))[seq_len(nunits)]
  x <- matrix(NA_real_, sum(repno), length(j$first))
  x[cbind(offset[u$group] + k, j$group)] <- as.double(values)
  unit_labels <- id_labels(unit_ids[u$first])
  full_names <- unlist(Map(function(label, r) paste(label, r, sep = "."), unit_labels, rep_names),
                       use.names = FALSE)
  # a unit of one row keeps its id as the row name, unless names then clash
  short_names <- ifelse(rep(repno, repno) == 1L, rep(unit_labels, repno), full_names)
  rownames(x) <- if (anyDuplicated(short_names)) full_names else short_names
  colnames(x) <- id_labels(column_ids[j$first])
  list(x = x, units = rep(unit_ids[u$first], repno))
}

# One column of the table by name or number.
table_column <- function(data, name, arg) {
  ok <- (is.character(name) && length(name) == 1L && !is.na(name) && name %in% names(data)) ||
    (is.numeric(name) && length(name) == 1L && !is.na(name) && name >= 1 &&
       name <= ncol(data) && name == round(name))
  if (!ok) {
    fail(arg, "must name one column of data (%s)", paste(names(data), collapse = ", "))
  }
  col <- data[[name]]
  if (!is.atomic(col) || !is.null(dim(col))) fail(arg, "column '%s' must be a plain vector", name)
  col
}

# unit, column, value and replicate (if given) must be different columns.
check_distinct_roles <- function(data, roles) {
  roles <- Filter(Negate(is.null), roles)
  index <- vapply(roles, function(name) {
    if (is.numeric(name)) as.integer(name) else match(name, names(data))
  }, integer(1))
  again <- which(duplicated(index))
  if (length(again)) {
    role <- names(roles)[again[1L]]
    other <- names(roles)[match(index[again[1L]], index)]
    fail(role, "names the same column of data as %s ('%s'); they must be different columns",
         other, names(data)[index[again[1L]]])
  }
  invisible(TRUE)
}

# "rows 3, 7 and 9", naming at most five.
row_list <- function(rows) {
  if (length(rows) == 1L) return(paste("row", rows))
  if (length(rows) > 5L) return(paste0("rows ", paste(rows[1:5], collapse = ", "), ", ..."))
  paste("rows", paste(rows[-length(rows)], collapse = ", "), "and", rows[length(rows)])
}

# Groups of ids, exactly compared: factors in the order of their levels (used
# ones only), other values in order of first appearance. Returns the group of
# every entry and the first entry of every group.
ordered_groups <- function(ids) {
  if (is.factor(ids)) {
    codes <- as.integer(ids)
    used <- sort(unique(codes))
    group <- match(codes, used)
  } else {
    group <- exact_groups(ids)
  }
  list(group = group, first = match(seq_len(max(group)), group))
}

# One number per (unit, column) cell.
cell_key <- function(unit_group, col_group, ncol) (unit_group - 1) * ncol + col_group

# 1, 2, ... within each group, in the order of the entries.
rank_within <- function(group) {
  o <- order(group, method = "radix")
  sorted <- group[o]
  first <- c(TRUE, sorted[-1L] != sorted[-length(sorted)])
  start <- cummax(ifelse(first, seq_along(o), 0L))
  rank <- integer(length(o))
  rank[o] <- seq_along(o) - start + 1L
  rank
}
