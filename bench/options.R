# Command-line options of the bench scripts: --name=value for each name in
# `defaults` (a named list of strings); anything else stops with the list of
# options. Returns `defaults` with the values given.
parse_options <- function(defaults, args = commandArgs(trailingOnly = TRUE)) {
  opts <- defaults
  for (arg in args) {
    key <- sub("^--([^=]+)=.*$", "\\1", arg)
    if (!grepl("^--[^=]+=", arg) || !key %in% names(defaults)) {
      stop("unknown argument '", arg, "'; options: ",
           paste0("--", names(defaults), "=", unlist(defaults), collapse = " "))
    }
    opts[[key]] <- sub("^--[^=]+=", "", arg)
  }
  opts
}
