# Refinement of the chosen state: exact local moves after the merge path.
#
# A greedy path never undoes a merge, so its best state need not be a local
# optimum of its own criterion. Here single units move between row clusters,
# single columns between column clusters, two clusters of one dimension
# merge and one column cluster splits in two, while that raises the
# criterion (the log posterior, or the log marginal likelihood for a fit
# that selected by it). Every change is exact:
# a move changes only the blocks of two clusters, scored from their sums
# (D, Q, A, B: see block_sums()); the sums of every member by cluster of the
# other dimension are kept, so that a member's move costs one block term per
# cluster pair it touches. A move that empties a cluster removes it, and the
# partition term counts one cluster less.

# Sums of every member (unit or column) by cluster of the other dimension:
# four member x cluster matrices D, Q, A, B. side "rows": units by column
# cluster (other = the column clusters); "cols": columns by row cluster.
member_sums <- function(cells, other, side) {
  # Plain cluster numbers group as a factor of them would (the clusters
  # that occur, in order).
  group <- as.integer(other)
  sums <- native_member_sums(cells, group, side == "rows")
  present <- tabulate(group, ncol(sums[[1L]])) > 0L
  if (all(present)) return(sums)
  lapply(sums, function(m) m[, present, drop = FALSE])
}

# rowsum() of each matrix in `four` (the same shape each) by group. Small
# ones go side by side through one call: rowsum() sums every column on its
# own, so that gives the bits of separate calls at the call cost of one
# (large ones go one by one, which needs no copy of all four).
grouped_sums <- function(four, group) {
  if (length(four[[1L]]) > 65536L) {
    return(lapply(four, function(m) rowsum(m, group, reorder = TRUE)))
  }
  joined <- rowsum(do.call(cbind, unname(four)), group, reorder = TRUE)
  width <- ncol(four[[1L]])
  lapply(seq_along(four), function(p) joined[, (p - 1L) * width + seq_len(width), drop = FALSE])
}

# Block sums (cluster x other cluster) of members assigned to clusters
# 1..k (a factor only when some cluster is empty: plain integers are much
# faster in rowsum()).
cluster_sums <- function(sums, assign, k = max(assign)) {
  group <- if (all(tabulate(assign, k) > 0L)) assign else factor(assign, seq_len(k))
  lapply(grouped_sums(sums, group), unname)
}

block_terms_of <- function(cells, s) {
  block_term(cells$model, cells$hyper, s[[1L]], s[[2L]], s[[3L]], s[[4L]])
}

# Change of the partition term when one member leaves a cluster of size
# n_from for one of size n_to: ln(n_to + 1) - ln(n_from), and the count of
# clusters drops by one when the member was alone.
drop_cluster_prior <- function(k, n) lgamma(k - 1) - lgamma(k) - lgamma(k - 1 + n) + lgamma(k + n)

# The exact change of the criterion when each of the given members moves to
# each cluster (a members x clusters matrix, 0 in the member's own cluster).
# sums: member x other-cluster sums; blocks: cluster x other-cluster sums;
# with_prior: whether the partition term is part of the criterion.
# native: the library's screen (native_move_gains(), the same bits) where it
# takes the blocks. screen: NULL, or tol when only the members with a gain
# above tol need their exact gains: the others may get estimates at most tol.
move_gains <- function(cells, sums, blocks, assign, members = seq_along(assign),
                       with_prior = TRUE, native = TRUE, screen = NULL) {
  k <- nrow(blocks[[1L]])
  n <- length(members)
  sizes <- tabulate(assign, k)
  own <- assign[members]
  if (native) {
    drop <- if (with_prior && k > 1L) drop_cluster_prior(k, sum(sizes)) else 0
    gain <- native_move_gains(cells, lapply(sums, function(s) s[members, , drop = FALSE]),
                              blocks, own, sizes, with_prior, drop,
                              if (is.null(cells$threads)) 1L else cells$threads,
                              if (is.null(screen)) NA_real_ else screen)
    if (!is.null(gain)) return(gain)
  }
  current <- rowSums(block_terms_of(cells, blocks))
  join <- join_gains(cells, lapply(sums, function(s) s[members, , drop = FALSE]), blocks,
                     current)
  # leaving the own cluster: its blocks without the member (none if alone)
  left <- lapply(seq_along(sums), function(p) {
    blocks[[p]][own, , drop = FALSE] - sums[[p]][members, , drop = FALSE]
  })
  alone <- sizes[own] == 1L
  leave <- rowSums(block_terms_of(cells, left))
  leave[alone] <- 0
  gain <- join + (leave - current[own])
  if (with_prior) {
    prior <- outer(-log(sizes[own]), log(sizes + 1), "+")
    if (k > 1L) prior[alone, ] <- prior[alone, ] + drop_cluster_prior(k, sum(sizes))
    gain <- gain + prior
  }
  gain[cbind(seq_len(n), own)] <- 0
  gain
}

# The change of the block terms when each member (rows of sums) joins each
# cluster (rows of blocks): a members x clusters matrix. current: the row
# sums of the clusters' block terms.
join_gains <- function(cells, sums, blocks,
                       current = rowSums(block_terms_of(cells, blocks))) {
  n <- nrow(sums[[1L]])
  k <- nrow(blocks[[1L]])
  m <- ncol(blocks[[1L]])
  # The joined blocks of every member, cluster and other cluster at once:
  # entry (i, c, j) is member i's sums plus block (c, j)'s.
  spread <- rep(seq_len(m), each = k)
  added <- lapply(seq_along(sums), function(p) {
    as.vector(sums[[p]][, spread, drop = FALSE]) + rep(as.vector(blocks[[p]]), each = n)
  })
  terms <- matrix(block_terms_of(cells, added), n * k, m)
  # summed over the other clusters in their order
  join <- matrix(0, n, k)
  for (j in seq_len(m)) join <- join + terms[, j]
  join - rep(current, each = n)
}

# Moves single members of one dimension while one raises the criterion by
# more than tol. Each screen scores every member's moves at once; the members
# with a gain are then moved one at a time, each move rescored exactly on the
# current sums. Ends when a screen finds no gain (or after max_screens, a
# guard that exact scores never reach). Returns the assignment (clusters
# renumbered 1..k without gaps) and the number of moves.
improve_members <- function(cells, sums, assign, with_prior, tol, max_screens = 200L) {
  moves <- 0L
  for (screen in seq_len(max_screens)) {
    blocks <- cluster_sums(sums, assign)
    gains <- move_gains(cells, sums, blocks, assign, with_prior = with_prior, screen = tol)
    best <- gains[cbind(seq_along(assign), max.col(gains, ties.method = "first"))]
    todo <- which(best > tol)
    if (!length(todo)) break
    for (i in todo[order(-best[todo])]) {
      g <- move_gains(cells, sums, blocks, assign, i, with_prior)
      to <- which.max(g)
      if (!(g[to] > tol)) next
      from <- assign[i]
      for (p in seq_along(sums)) {
        blocks[[p]][from, ] <- blocks[[p]][from, ] - sums[[p]][i, ]
        blocks[[p]][to, ] <- blocks[[p]][to, ] + sums[[p]][i, ]
      }
      assign[i] <- to
      moves <- moves + 1L
      if (!any(assign == from)) {
        blocks <- lapply(blocks, function(b) b[-from, , drop = FALSE])
        assign[assign > from] <- assign[assign > from] - 1L
      }
    }
  }
  list(assign = assign, moves = moves)
}

# The merge of two of the clusters (block sums `blocks`, sizes) with the
# largest gain, the first pair (a < b, by a then b) on a tie: c(gain, a, b),
# gain -Inf with none. native: in the library (native_best_merge(), the same
# bits) where it takes the sums.
best_merge <- function(cells, blocks, sizes, with_prior, native = TRUE) {
  if (native) {
    best <- native_best_merge(cells, blocks, sizes, with_prior)
    if (!is.null(best)) return(best)
  }
  k <- length(sizes)
  terms <- rowSums(block_terms_of(cells, blocks))
  best <- c(gain = -Inf, a = 0, b = 0)
  for (a in seq_len(k - 1L)) {
    b <- (a + 1L):k
    joined <- lapply(blocks, function(s) {
      s[b, , drop = FALSE] + matrix(s[a, ], length(b), ncol(s), byrow = TRUE)
    })
    gain <- rowSums(block_terms_of(cells, joined)) - terms[a] - terms[b]
    if (with_prior) {
      gain <- gain + lgamma(sizes[a] + sizes[b] + 1) - lgamma(sizes[a] + 1) -
        lgamma(sizes[b] + 1) + drop_cluster_prior(k, sum(sizes))
    }
    top <- which.max(gain)
    if (length(top) && gain[top] > best[["gain"]]) best <- c(gain = gain[top], a = a, b = b[top])
  }
  best
}

# Merges two clusters of one dimension while the best merge raises the
# criterion by more than tol.
improve_merges <- function(cells, sums, assign, with_prior, tol) {
  merges <- 0L
  repeat {
    k <- max(assign)
    if (k < 2L) break
    best <- best_merge(cells, cluster_sums(sums, assign), tabulate(assign, k), with_prior)
    if (!(best[["gain"]] > tol)) break
    assign[assign == best[["b"]]] <- best[["a"]]
    assign <- match(assign, sort(unique(assign)))
    merges <- merges + 1L
  }
  list(assign = assign, merges = merges)
}

# A split of the members of one cluster in two, without random numbers: the
# member farthest from the cluster's level profile and the member farthest
# from that one seed two halves, then a few rounds of nearest-centre
# assignment. Profiles are the members' mean offsets by cluster of the other
# dimension (B / A), distances weighted by A. TRUE marks the second half;
# NULL when the members cannot be told apart.
split_two <- function(sums, members) {
  A <- sums[[3L]][members, , drop = FALSE]
  B <- sums[[4L]][members, , drop = FALSE]
  tiny <- .Machine$double.xmin
  profile <- ifelse(A > 0, B / pmax(A, tiny), 0)
  centre_of <- function(part) {
    colSums(B[part, , drop = FALSE]) / pmax(colSums(A[part, , drop = FALSE]), tiny)
  }
  dist_to <- function(centre) rowSums(A * (profile - rep(centre, each = nrow(profile)))^2)
  first <- which.max(dist_to(centre_of(rep(TRUE, length(members)))))
  far <- dist_to(profile[first, ])
  second <- which.max(far)
  if (!(far[second] > 0)) return(NULL)
  side <- far > dist_to(profile[second, ])
  for (iter in seq_len(10L)) {
    if (all(side) || !any(side)) return(NULL)
    new <- dist_to(centre_of(!side)) > dist_to(centre_of(side))
    if (identical(new, side)) break
    side <- new
  }
  if (all(side) || !any(side)) NULL else side
}

# The exact change of the criterion when the members of one cluster split
# into two halves (half: 1 or 2 per member) among k clusters of n members in
# all: minus the gain of merging the two halves back.
split_gain <- function(cells, sub_sums, half, k, n, with_prior) {
  blocks <- cluster_sums(sub_sums, half, 2L)
  whole <- lapply(blocks, colSums)
  gain <- sum(block_terms_of(cells, blocks)) -
    sum(block_terms_of(cells, lapply(whole, function(v) matrix(v, 1L))))
  if (with_prior) {
    sizes <- tabulate(half, 2L)
    gain <- gain + sum(lgamma(sizes + 1)) - lgamma(sum(sizes) + 1) -
      drop_cluster_prior(k + 1L, n)
  }
  gain
}

# One trial split of a cluster's members (their sums sub_sums) among k
# clusters of n members: from the seeded halves (half: 1 or 2 per member), up
# to 10 rounds of moving every member whose move to the other half gains more
# than tol; the best split seen and its gain, as list(half, gain). native: in
# the library (native_split_trial(), the same bits) where it takes the sums.
split_trial <- function(cells, sub_sums, half, k, n, with_prior, tol, native = TRUE) {
  if (native) {
    trial <- native_split_trial(cells, sub_sums, half, k, n, with_prior, tol)
    if (!is.null(trial)) return(trial)
  }
  best <- list(half = half, gain = split_gain(cells, sub_sums, half, k, n, with_prior))
  for (iter in seq_len(10L)) {
    g <- move_gains(cells, sub_sums, cluster_sums(sub_sums, half, 2L), half,
                    with_prior = with_prior, native = native, screen = tol)
    flip <- g[cbind(seq_along(half), 3L - half)] > tol
    if (!any(flip)) break
    half[flip] <- 3L - half[flip]
    if (length(unique(half)) < 2L) break
    gain <- split_gain(cells, sub_sums, half, k, n, with_prior)
    if (gain > best$gain) best <- list(half = half, gain = gain)
  }
  best
}

# Splits clusters of one dimension in two while a split raises the
# criterion by more than tol; each cluster is tried in turn (at most
# max_splits splits). A trial split (split_two) is improved by rounds of
# moving every member whose move to the other half has a gain (exact single
# move gains, the other clusters fixed); the best split seen is scored
# exactly. The rounds that follow move members anywhere. tried: NULL, or an
# environment of the trials that failed on these same sums; a trial depends
# only on the cluster's members and the number of clusters, so one that
# failed fails again and is not repeated.
improve_splits <- function(cells, sums, assign, with_prior, tol, max_splits = 20L,
                           tried = NULL) {
  splits <- 0L
  k <- 1L
  while (k <= max(assign) && splits < max_splits) {
    members <- which(assign == k)
    key <- paste(max(assign), paste(members, collapse = ","))
    if (!is.null(tried) && exists(key, envir = tried, inherits = FALSE)) {
      k <- k + 1L
      next
    }
    half <- if (length(members) >= 2L) split_two(sums, members)
    if (is.null(half)) {
      k <- k + 1L
      next
    }
    sub_sums <- lapply(sums, function(m) m[members, , drop = FALSE])
    nclust <- max(assign)
    best <- split_trial(cells, sub_sums, 1L + half, nclust, length(assign), with_prior, tol)
    if (best$gain > tol) {
      assign[members[best$half == 2L]] <- nclust + 1L
      splits <- splits + 1L
    } else {
      if (!is.null(tried)) assign(key, TRUE, envir = tried)
      k <- k + 1L
    }
  }
  list(assign = assign, splits = splits)
}

# Local moves on a state (rows: cluster per unit, cols: cluster per column)
# until none raises the criterion: per dimension single moves and merges,
# and splits of column clusters, in rounds. Returns the refined clusters
# (numbered by first appearance) and the counts of moves.
refine_partition <- function(cells, rows, cols, with_prior = TRUE, max_rounds = 100L) {
  rows <- match(rows, unique(rows))
  cols <- match(cols, unique(cols))
  # The units' sums by column cluster give the state's blocks and serve the
  # first round's unit moves.
  unit_sums <- member_sums(cells, cols, "rows")
  total <- abs(cells$base) + abs(sum_block_terms(cells, cluster_sums(unit_sums, rows)))
  tol <- 1e-10 * max(1, total)
  moves <- c(rows = 0L, cols = 0L, merges = 0L, splits = 0L)
  rounds <- 0L
  # Failed column splits, valid while the unit clusters (so the columns'
  # sums) stay as they were.
  split_tried <- NULL
  split_rows <- NULL
  repeat {
    rounds <- rounds + 1L
    made <- sum(moves)
    for (side in c("rows", "cols")) {
      assign <- if (side == "rows") rows else cols
      sums <- if (side == "rows" && rounds == 1L) unit_sums else
        member_sums(cells, if (side == "rows") cols else rows, side)
      step <- improve_members(cells, sums, assign, with_prior, tol)
      moves[[side]] <- moves[[side]] + step$moves
      step <- improve_merges(cells, sums, step$assign, with_prior, tol)
      moves[["merges"]] <- moves[["merges"]] + step$merges
      # Column clusters only: on the real-data benchmark, splits of unit
      # clusters raised the posterior and lowered the row ARI (banknote 0.94
      # to 0.71), and they cost the most at many units.
      if (side == "cols") {
        if (!identical(split_rows, rows)) {
          split_tried <- new.env(parent = emptyenv())
          split_rows <- rows
        }
        step <- improve_splits(cells, sums, step$assign, with_prior, tol, tried = split_tried)
        moves[["splits"]] <- moves[["splits"]] + step$splits
      }
      if (side == "rows") rows <- step$assign else cols <- step$assign
    }
    if (sum(moves) == made || rounds >= max_rounds) break
  }
  list(rows = match(rows, unique(rows)), cols = match(cols, unique(cols)), moves = moves,
       rounds = rounds, tol = tol)
}

# The refinement record of a fit: the refined state, the moves made and the
# criterion before and after. The state refined is the path's best one.
# scale: data_scale() of the fit's data, where the caller has it; threads:
# those of the fit (the same moves for any count).
refine_fit <- function(fit, scale = data_scale(fit$x), threads = 1L) {
  start <- clusters_at(fit, fit$best_step)
  cells <- fit_cells(fit, scale, threads)
  with_prior <- !identical(fit$select, "logml")
  out <- refine_partition(cells, unname(start$rows), unname(start$cols), with_prior)
  if (sum(out$moves) == 0L) {
    logml <- start$logml
    log_prior <- start$log_prior
  } else {
    logml <- state_logml(cells, out$rows, out$cols)
    log_prior <- state_log_prior(out$rows, out$cols)
  }
  list(rows = out$rows, cols = out$cols, moves = out$moves, rounds = out$rounds,
       criterion = if (with_prior) "posterior" else "logml",
       logml_before = start$logml, log_prior_before = start$log_prior,
       log_post_before = start$log_post,
       logml = logml, log_prior = log_prior, log_post = logml + log_prior)
}
