# A fit in a forked child, stopped at `cap` seconds (some of mclust's models
# iterate for many minutes on wide data). Returns list(value, time); value has
# class "failed" (with a message) for an error, a fit over the cap or a child
# that died. Sourced by real.R and the probes.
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
