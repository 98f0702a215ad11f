# Resident memory of this R process, for the tests of stopped runs.

# TRUE when the package is built with the sanitizers (scripts/test.sh, gate
# r-asan): resident memory then says nothing about the library.
sanitized <- function() nzchar(Sys.getenv("ZELMO_SANITIZED"))

# Resident set size in MB after a full garbage collection, so that only what
# the library keeps shows; NA where /proc/self/status is missing.
resident_mb <- function() {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  invisible(gc())
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
}
