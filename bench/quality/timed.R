# Running the benchmark's fits, sourced by real.R and the probes.

# A fit in a forked child, stopped at `cap` seconds (some of mclust's models
# iterate for many minutes on wide data). Returns list(value, time); value has
# class "failed" (with a message) for an error, a fit over the cap or a child
# that died.
timed <- function(expr, cap) {
  job <- parallel::mcparallel({
    start <- proc.time()[["elapsed"]]
    value <- tryCatch(expr, error = function(e) {
      structure(list(message = conditionMessage(e)), class = "failed")
    })
    list(value = value, time = proc.time()[["elapsed"]] - start)
  }, silent = TRUE)
  got <- parallel::mccollect(job, wait = FALSE, timeout = cap)
  if (is.null(got)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    return(list(value = structure(list(message = sprintf("over the %g s cap", cap)),
                                  class = "failed"), time = NA_real_))
  }
  got <- got[[1L]]
  if (inherits(got, "try-error") || !is.list(got)) {
    return(list(value = structure(list(message = paste("child died:", as.character(got))),
                                  class = "failed"), time = NA_real_))
  }
  got
}

# Runs run_task(i) for i in 1..n over `cores` forked processes and binds the
# rows they return; stops if any task died. Returns list(raw, seconds).
run_tasks <- function(n, run_task, cores) {
  started <- proc.time()[["elapsed"]]
  parts <- parallel::mclapply(seq_len(n), run_task, mc.cores = cores, mc.preschedule = FALSE)
  bad <- !vapply(parts, is.data.frame, logical(1))
  if (any(bad)) stop("a task died: ", paste(unique(unlist(parts[bad])), collapse = "; "))
  list(raw = do.call(rbind, parts), seconds = proc.time()[["elapsed"]] - started)
}
