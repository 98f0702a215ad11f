# Methods of a disk-backed fit (class "zelmoclust_disk", made by zelmoclust()
# of a DelayedMatrix): what needs the data comes from the per start cluster
# totals the fit keeps (fit$disk); states are formed over the start
# clusters, never over the units.

# A state of the path over the leaves: the cluster of every start cluster
# (leaf_rows, numbered as zelmo_clusters() numbers the units' clusters: a
# cluster's first leaf holds its first unit), of every column, and the
# state's scores. step NULL: the best step (a disk-backed fit is not
# refined).
leaf_state <- function(fit, step = NULL) {
  nsteps <- nrow(fit$path)
  if (is.null(step)) step <- fit$best_step
  if (!is.numeric(step) || length(step) != 1L || is.na(step) || step != round(step) ||
      step < 0 || step > nsteps) {
    fail("step", "must be a single whole number from 0 to %d", nsteps)
  }
  step <- as.integer(step)
  done <- fit$path$step <= step
  nleaves <- leaf_count(fit$start$rows, nrow(fit$units))
  leaf_rows <- replay_merges(fit$rows, sum(done & fit$path$axis == "row"), nleaves)
  cols <- members_clusters(replay_merges(fit$cols, sum(done & fit$path$axis == "col"),
                                         leaf_count(fit$start$cols, ncol(fit$x))), fit$start$cols)
  logml <- if (step == 0L) fit$start_logml else fit$path$logml[step]
  log_prior <- if (step == 0L) fit$start_log_prior else fit$path$log_prior[step]
  list(leaf_rows = leaf_rows, cols = cols, step = step, logml = logml, log_prior = log_prior,
       log_post = logml + log_prior)
}

#' @export
summary.zelmoclust_disk <- function(object, step = NULL, ...) {
  cl <- leaf_state(object, step)
  disk <- object$disk
  block_sum <- function(v) t(rowsum(t(rowsum(v, cl$leaf_rows)), cl$cols))
  block_means <- block_sum(disk$value_sum) / block_sum(disk$values)
  dimnames(block_means) <- block_names(nrow(block_means), ncol(block_means))
  structure(c(path_summary(object, cl), list(
    nmissing = as.double(nrow(object$x)) * ncol(object$x) - sum(disk$values),
    refine = NULL, uncertain = NA_integer_,
    nrowclust = max(cl$leaf_rows), ncolclust = max(cl$cols),
    rowsizes = as.vector(rowsum(disk$sizes, cl$leaf_rows)),
    colsizes = as.vector(table(cl$cols)),
    block_means = block_means, disk = object$disk
  )), class = c("summary.zelmoclust_disk", "summary.zelmoclust"))
}

#' @export
print.summary.zelmoclust_disk <- function(x, ...) {
  lines <- utils::capture.output(NextMethod())
  uncertain <- grepl("^Uncertain units", lines)
  lines[uncertain] <- "Uncertain units: not computed (the units of a disk-backed fit stay on disk)"
  cat(lines, sep = "\n")
  cat(sprintf("Data on disk: statistics from %d chunk(s), %s\n", x$disk$nchunks, x$disk$backend))
  invisible(x)
}

#' @export
print.zelmoclust_disk <- function(x, ...) {
  NextMethod()
  cat(sprintf("  data on disk (%s), statistics from %d chunk(s)\n",
              class(x$x$matrix)[1L], x$disk$nchunks))
  invisible(x)
}

#' @export
nobs.zelmoclust_disk <- function(object, ...) sum(object$disk$values)

#' @export
logLik.zelmoclust_disk <- function(object, step = NULL, ...) {
  cl <- leaf_state(object, step)
  structure(cl$logml, df = NA_real_, nobs = nobs(object), step = cl$step, class = "logLik")
}

#' @export
plot.zelmoclust_disk <- function(x, type = c("heatmap", "path", "blocks"), step = NULL,
                                 main = NULL, zoom = TRUE, ...) {
  type <- match.arg(type)
  if (type != "path") {
    fail("type", "\"%s\" draws the data, which a disk-backed fit keeps on disk; type = \"path\" is available", type)
  }
  zoom <- check_flag(zoom, "zoom")
  invisible(plot_path(x, leaf_state(x, step), main, zoom, ...))
}
