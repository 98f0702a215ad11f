# Helpers for calling the native entry points through .C().
native <- function(name, ...) .C(name, ..., PACKAGE = "zelmo")
