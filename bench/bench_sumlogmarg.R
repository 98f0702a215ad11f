# Largest n x n matrix (two replicates per unit) that RsumlogmargdataG
# scores as one block in under a second, called from R through .C()
# (which copies every argument).
# Usage: R_LIBS=<library with zelmo> Rscript bench/bench_sumlogmarg.R
library(zelmo)
hyper <- c(-0.5, -1, 0, 0.2, 0)
seconds <- function(n) {
  set.seed(1)
  y <- matrix(rnorm(n * n, 0.5), n, n)
  repno <- rep(2L, n %/% 2)
  if (n %% 2) repno <- c(repno, 1L)
  elapsed <- system.time(
    out <- .C("RsumlogmargdataG", y, n, n, repno, length(repno), length(repno), 1L, n, 1L,
              hyper, double(1), PACKAGE = "zelmo")
  )[["elapsed"]]
  cat(sprintf("%8d %10.3f  %.6g\n", n, elapsed, out[[11]]))
  elapsed
}
cat(sprintf("%8s %10s  %s\n", "n", "seconds", "log marginal likelihood"))
good <- 0L; bad <- 0L; n <- 1000L
while (n <= 16000L) {
  if (seconds(n) < 1) good <- n else { bad <- n; break }
  n <- 2L * n
}
while (bad > 0L && bad - good > good %/% 50L) {
  mid <- (good + bad) %/% 2L
  if (seconds(mid) < 1) good <- mid else bad <- mid
}
cat(sprintf("largest under one second: about %d x %d (%.1f million values)\n", good, good,
            good^2 / 1e6))
