# The Bioconductor packages of the disk-backed tests are loaded before any
# test runs: loaded halfway through the suite, their objects would sit on top
# of R's grown heap and keep it from shrinking, which the resident-memory
# tests of later files would count against the library.
for (pkg in c("BiocParallel", "DelayedArray", "HDF5Array")) requireNamespace(pkg, quietly = TRUE)
rm(pkg)
