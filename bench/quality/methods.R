# The methods of the quality benchmark. Each takes one planted data set and
# returns a list of results, one per reported variant: name, rows and cols
# (cluster labels of the units and of the columns; NULL where the method
# failed), time (seconds of elapsed time for the whole method) and note. A
# peer that is not installed gives one result with note "not installed".
#
# The peers see the unit means (replicates averaged), one row per unit; each
# margin is clustered on its own.

elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- tryCatch(expr, error = function(e) structure(conditionMessage(e), class = "failed"))
  list(value = value, time = proc.time()[["elapsed"]] - start)
}

failed <- function(x) inherits(x, "failed")

result <- function(name, rows, cols, time, note = "", extra = NULL) {
  list(name = name, rows = rows, cols = cols, time = time, note = note, extra = extra)
}

missing_peer <- function(name, packages) {
  absent <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(absent) == 0L) return(NULL)
  list(result(name, NULL, NULL, NA_real_, paste("not installed:", paste(absent, collapse = ", "))))
}

# zelmo: one fit per search; both selections read off the same path, and
# the refined state of the posterior selection (the fit's default). The
# time is that of the fit with its refinement. For the refined state, extra
# holds what the calibration and predict() figures need: the largest
# membership probability of every unit, whether every unit's most probable
# cluster is its own (no single move raises the log posterior), the log
# posterior before and after the refinement, and predict() on 200 new units
# of the planted blocks against their true clusters.
method_zelmo <- function(d, setting) {
  out <- list()
  for (search in c("posterior", "logml")) {
    run <- elapsed(zelmo::zelmoclust(d$x, d$replicates, progress = FALSE, search = search))
    for (select in c("posterior", "logml")) {
      name <- sprintf("zelmo search=%s select=%s", search, select)
      if (failed(run$value)) {
        out[[length(out) + 1L]] <- result(name, NULL, NULL, run$time, run$value)
        next
      }
      fit <- run$value
      states <- if (select == "posterior") c(fit$start_log_post, fit$path$log_post) else
        c(fit$start_logml, fit$path$logml)
      cl <- zelmo::zelmo_clusters(fit, which.max(states) - 1L)
      out[[length(out) + 1L]] <- result(name, unname(cl$rows), unname(cl$cols), run$time)
    }
    if (!failed(run$value)) {
      fit <- run$value
      cl <- zelmo::zelmo_clusters(fit)
      p <- zelmo::zelmo_membership(fit)
      new <- planted_new_units(setting, d, 200L, d$seed + 500000L)
      predicted <- stats::predict(fit, new$x, replicates = new$replicates)
      extra <- list(max_prob = apply(p$rows, 1L, max),
                    own_best = all(max.col(p$rows, ties.method = "first") == cl$rows) &&
                      all(max.col(p$cols, ties.method = "first") == cl$cols),
                    log_post_before = fit$refine$log_post_before,
                    log_post = fit$refine$log_post,
                    moves = sum(fit$refine$moves),
                    predicted = unname(predicted), new_cluster = new$cluster)
      out[[length(out) + 1L]] <- result(sprintf("zelmo search=%s select=posterior refined", search),
                                        unname(cl$rows), unname(cl$cols), run$time, extra = extra)
    }
  }
  out
}

# mclust on each margin, the number of components by BIC (1 to 9).
method_mclust <- function(d, setting) {
  absent <- missing_peer("mclust BIC", "mclust")
  if (!is.null(absent)) return(absent)
  # Mclust() looks up mclustBIC() by name: the package must be attached.
  suppressPackageStartupMessages(library(mclust))
  fit_margin <- function(m) {
    fit <- mclust::Mclust(m, G = 1:9, verbose = FALSE)
    if (is.null(fit)) stop("no model could be fitted")
    fit$classification
  }
  rows <- elapsed(fit_margin(d$unit_means))
  cols <- elapsed(fit_margin(t(d$unit_means)))
  note <- paste(c(if (failed(rows$value)) paste("rows:", rows$value),
                  if (failed(cols$value)) paste("cols:", cols$value)), collapse = "; ")
  list(result("mclust BIC", if (failed(rows$value)) NULL else rows$value,
              if (failed(cols$value)) NULL else cols$value, rows$time + cols$time, note))
}

# The Gaussian latent (bipartite) block model of sbm, numbers of blocks by ICL.
method_sbm <- function(d, setting) {
  absent <- missing_peer("sbm gaussian LBM ICL", "sbm")
  if (!is.null(absent)) return(absent)
  run <- elapsed(suppressMessages(sbm::estimateBipartiteSBM(
    netMat = d$unit_means, model = "gaussian",
    estimOptions = list(verbosity = 0, plot = FALSE, nbCores = 1L))))
  if (failed(run$value)) return(list(result("sbm gaussian LBM ICL", NULL, NULL, run$time,
                                            run$value)))
  m <- run$value$memberships
  list(result("sbm gaussian LBM ICL", m$row, m$col, run$time))
}

# greed with a diagonal Gaussian mixture on each margin, K by exact ICL.
method_greed <- function(d, setting) {
  absent <- missing_peer("greed DiagGmm ICL", "greed")
  if (!is.null(absent)) return(absent)
  fit_margin <- function(m) {
    fit <- NULL
    utils::capture.output(fit <- suppressMessages(greed::greed(m, model = greed::DiagGmm(),
                                                               verbose = FALSE)))
    greed::clustering(fit)
  }
  rows <- elapsed(fit_margin(d$unit_means))
  cols <- elapsed(fit_margin(t(d$unit_means)))
  note <- paste(c(if (failed(rows$value)) paste("rows:", rows$value),
                  if (failed(cols$value)) paste("cols:", cols$value)), collapse = "; ")
  list(result("greed DiagGmm ICL", if (failed(rows$value)) NULL else rows$value,
              if (failed(cols$value)) NULL else cols$value, rows$time + cols$time, note))
}

# hclust with Ward linkage on each margin, cut at the true k and at the k of
# the largest mean silhouette (2 to 10; package cluster).
method_ward <- function(d, setting) {
  start <- proc.time()[["elapsed"]]
  trees <- lapply(list(d$unit_means, t(d$unit_means)), function(m) {
    dist <- stats::dist(m)
    list(tree = stats::hclust(dist, method = "ward.D2"), dist = dist)
  })
  tree_time <- proc.time()[["elapsed"]] - start
  true_k <- list(
    result("Ward at true k", stats::cutree(trees[[1L]]$tree, setting$K),
           stats::cutree(trees[[2L]]$tree, setting$L), tree_time))
  if (!requireNamespace("cluster", quietly = TRUE)) {
    return(c(true_k, list(result("Ward silhouette k", NULL, NULL, NA_real_,
                                 "not installed: cluster"))))
  }
  start <- proc.time()[["elapsed"]]
  by_silhouette <- lapply(trees, function(t) {
    n <- attr(t$dist, "Size")
    ks <- 2:min(10L, n - 1L)
    width <- vapply(ks, function(k) {
      s <- cluster::silhouette(stats::cutree(t$tree, k), t$dist)
      mean(s[, "sil_width"])
    }, double(1))
    stats::cutree(t$tree, ks[which.max(width)])
  })
  c(true_k, list(result("Ward silhouette k", by_silhouette[[1L]], by_silhouette[[2L]],
                        tree_time + proc.time()[["elapsed"]] - start)))
}

all_methods <- list(zelmo = method_zelmo, mclust = method_mclust, sbm = method_sbm,
                    greed = method_greed, ward = method_ward)

# The results each method reports, by name (for a method stopped by the cap).
method_results <- list(
  zelmo = c("zelmo search=posterior select=posterior", "zelmo search=posterior select=logml",
            "zelmo search=posterior select=posterior refined",
            "zelmo search=logml select=posterior", "zelmo search=logml select=logml",
            "zelmo search=logml select=posterior refined"),
  mclust = "mclust BIC", sbm = "sbm gaussian LBM ICL", greed = "greed DiagGmm ICL",
  ward = c("Ward at true k", "Ward silhouette k"))

# Runs one method in a forked process and stops it after cap seconds: some
# peers spend minutes on an odd data set, deep in compiled code.
capped_method <- function(method, d, setting, cap) {
  start <- proc.time()[["elapsed"]]
  job <- parallel::mcparallel(all_methods[[method]](d, setting), silent = TRUE)
  out <- parallel::mccollect(job, wait = FALSE, timeout = cap)
  if (is.null(out)) {
    tools::pskill(job$pid)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    note <- sprintf("stopped after %g s", cap)
    return(lapply(method_results[[method]], function(name) {
      result(name, NULL, NULL, proc.time()[["elapsed"]] - start, note)
    }))
  }
  value <- out[[1L]]
  if (inherits(value, "try-error")) {
    return(lapply(method_results[[method]], function(name) {
      result(name, NULL, NULL, proc.time()[["elapsed"]] - start, as.character(value))
    }))
  }
  value
}

# Peers that choose the numbers of clusters by themselves.
self_choosing_peers <- c("mclust BIC", "sbm gaussian LBM ICL", "greed DiagGmm ICL",
                         "Ward silhouette k")
