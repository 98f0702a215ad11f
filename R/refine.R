# Refinement of the chosen state: exact local moves after the merge path.
#
# A greedy path never undoes a merge, so its best state need not be a local
# optimum of its own criterion. Here single units move between row clusters,
# single columns between column clusters, and two clusters of one dimension
# merge, while that raises the criterion (the log posterior, or the log
# marginal likelihood for a fit that selected by it). Every change is exact:
# a move changes only the blocks of two clusters, scored from their sums
# (D, Q, A, B: see block_sums()); the sums of every member by cluster of the
# other dimension are kept, so that a member's move costs one block term per
# cluster pair it touches. A move that empties a cluster removes it, and the
# partition term counts one cluster less.

# Sums of every member (unit or column) by cluster of the other dimension:
# four member x cluster matrices D, Q, A, B. side "rows": units by column
# cluster (other = the column clusters); "cols": columns by row cluster.
member_sums <- function(cells, other, side) {
  k <- max(other)
  group <- factor(other, seq_len(k))
  out <- lapply(cells[c("n", "q", "w", "wz")], function(m) {
    if (side == "rows") t(rowsum(t(m), group, reorder = TRUE)) else
      t(rowsum(m, group, reorder = TRUE))
  })
  lapply(out, unname)
}

# Block sums (cluster x other cluster) of members assigned to clusters.
cluster_sums <- function(sums, assign, k = max(assign)) {
  group <- factor(assign, seq_len(k))
  lapply(sums, function(m) unname(rowsum(m, group, reorder = TRUE)))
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
move_gains <- function(cells, sums, blocks, assign, members = seq_along(assign),
                       with_prior = TRUE) {
  k <- nrow(blocks[[1L]])
  n <- length(members)
  sizes <- tabulate(assign, k)
  current <- rowSums(block_terms_of(cells, blocks))
  own <- assign[members]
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
  join <- matrix(0, n, k)
  for (j in seq_len(ncol(blocks[[1L]]))) {
    added <- lapply(seq_along(sums), function(p) {
      matrix(sums[[p]][, j], n, k) + rep(blocks[[p]][, j], each = n)
    })
    join <- join + block_terms_of(cells, added)
  }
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
    gains <- move_gains(cells, sums, blocks, assign, with_prior = with_prior)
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

# Merges two clusters of one dimension while the best merge raises the
# criterion by more than tol.
improve_merges <- function(cells, sums, assign, with_prior, tol) {
  merges <- 0L
  repeat {
    k <- max(assign)
    if (k < 2L) break
    blocks <- cluster_sums(sums, assign)
    terms <- rowSums(block_terms_of(cells, blocks))
    sizes <- tabulate(assign, k)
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
    if (!(best[["gain"]] > tol)) break
    assign[assign == best[["b"]]] <- best[["a"]]
    assign <- match(assign, sort(unique(assign)))
    merges <- merges + 1L
  }
  list(assign = assign, merges = merges)
}

# Local moves on a state (rows: cluster per unit, cols: cluster per column)
# until none raises the criterion: unit moves, column moves, merges, in
# rounds. Returns the refined clusters (numbered by first appearance) and the
# counts of moves.
refine_partition <- function(cells, rows, cols, with_prior = TRUE, max_rounds = 100L) {
  rows <- match(rows, unique(rows))
  cols <- match(cols, unique(cols))
  total <- abs(cells$base) + abs(sum_block_terms(cells, block_sums(cells, rows, cols)))
  tol <- 1e-10 * max(1, total)
  moves <- c(rows = 0L, cols = 0L, merges = 0L)
  rounds <- 0L
  repeat {
    rounds <- rounds + 1L
    made <- sum(moves)
    by_unit <- member_sums(cells, cols, "rows")
    step <- improve_members(cells, by_unit, rows, with_prior, tol)
    rows <- step$assign
    moves[["rows"]] <- moves[["rows"]] + step$moves
    step <- improve_merges(cells, by_unit, rows, with_prior, tol)
    rows <- step$assign
    moves[["merges"]] <- moves[["merges"]] + step$merges
    by_col <- member_sums(cells, rows, "cols")
    step <- improve_members(cells, by_col, cols, with_prior, tol)
    cols <- step$assign
    moves[["cols"]] <- moves[["cols"]] + step$moves
    step <- improve_merges(cells, by_col, cols, with_prior, tol)
    cols <- step$assign
    moves[["merges"]] <- moves[["merges"]] + step$merges
    if (sum(moves) == made || rounds >= max_rounds) break
  }
  list(rows = match(rows, unique(rows)), cols = match(cols, unique(cols)), moves = moves,
       rounds = rounds, tol = tol)
}

# The refinement record of a fit: the refined state, the moves made and the
# criterion before and after. The state refined is the path's best one.
refine_fit <- function(fit) {
  start <- clusters_at(fit, fit$best_step)
  cells <- fit_cells(fit)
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
