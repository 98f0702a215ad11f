# Main job on the bundled example data.
library(zelmo)
set.seed(42)
x <- matrix(rnorm(6 * 4), 6, 4)
repno <- c(2L, 2L, 2L)
cs <- .C("Rcssofmatrix_oneside", as.double(x), length(x), repno, 3L,
         means = double(12), css = double(12), PACKAGE = "zelmo")
hyper <- c(0, 0, 0, 0, 0)
out <- .C("RlogmargtmG", hyper, cs$means, cs$css, 12L, repno, 3L, out = double(1),
          PACKAGE = "zelmo")$out
cat(sprintf("log marginal likelihood of the finest biclustering: %.6f\n", out))
