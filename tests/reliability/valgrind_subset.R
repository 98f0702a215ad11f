# Calls every host entry point of zelmo once or twice on small inputs, and the
# R interface on a small data set, checking the results; then stops a few long
# runs with a time limit. Made to run under
# valgrind (scripts/test.sh, gate "valgrind"):
#   R -d "valgrind --error-exitcode=42 --leak-check=full --errors-for-leak-kinds=definite" \
#     --vanilla -f tests/reliability/valgrind_subset.R
library(zelmo)
options(zelmo.threads = 2L)

native <- function(name, ...) .C(name, ..., PACKAGE = "zelmo")
same <- function(a, b, tol = 1e-10) {
  stopifnot(length(a) == length(b), all(abs(a - b) <= tol * pmax(1, abs(b))))
}
checked <- character()
done <- function(name) checked <<- c(checked, name)

set.seed(7)
hyper <- c(log(0.5), log(1.5), log(2), 0.2, -0.4)
mix <- function(l0, l1, pi) ifelse(l1 - l0 > 0, l1 + log(pi + (1 - pi) * exp(l0 - l1)),
                                   l0 + log((1 - pi) + pi * exp(l1 - l0)))
pi_block <- 1 / (1 + exp(-hyper[5]))

# Replicate-run and block statistics.
r <- native("Rcssofmatrix_oneside", c(1, 3, 5, 10, 20, 7), 6L, c(2L, 1L), 2L,
            means = double(4), css = double(4))
same(r$means, c(2, 5, 15, 7)); same(r$css, c(2, 0, 50, 0)); done("Rcssofmatrix_oneside")
m12 <- as.double(1:12)
r <- native("Rmatsum_twoside", m12, 4L, 3L, c(1L, 3L), 2L, c(2L, 1L), 2L, sums = double(4))
same(r$sums, c(6, 30, 9, 33)); done("Rmatsum_twoside")
r <- native("Rcssofmatrix_twoside", m12, 4L, 3L, c(1L, 3L), 2L, c(2L, 1L), 2L,
            means = double(4), css = double(4))
same(r$means, c(3, 9, 5, 11)); done("Rcssofmatrix_twoside")

# Cell scores from summaries, against the closed form written out in R.
repno <- c(2L, 1L, 3L)
x <- matrix(rnorm(6 * 4), 6, 4)
unit <- rep(1:3, repno)
cm <- apply(x, 2, function(col) tapply(col, unit, mean))
cs <- apply(x, 2, function(col) tapply(col, unit, function(v) sum((v - mean(v))^2)))
cell <- function(a, b, c0) {
  n <- rep(repno, 4)
  -(n / 2) * log(2 * pi) - ((n - 1) / 2) * log(a) - 0.5 * log(n * b + a) - cs / (2 * a) -
    (cm - c0)^2 / (2 * (b + a / n))
}
v <- exp(hyper[1:3])
l0 <- cell(v[1], v[2], hyper[4]); l1 <- cell(v[1], v[2] + v[3], hyper[4])
r <- native("RlogmargtmG", hyper, as.double(cm), as.double(cs), 12L, repno, 3L, out = double(1))
same(r$out, sum(mix(l0, l1, pi_block))); done("RlogmargtmG")

# Block models and the mixture score.
args <- list(as.double(x), 6L, 4L, repno, 3L, c(2L, 1L), 2L, c(1L, 3L), 2L, hyper)
b0 <- do.call(native, c("Rlogmarg0dataG", args, list(out = double(4))))$out
same(b0, c(sum(l0[1:2, 1]), l0[3, 1], sum(l0[1:2, 2:4]), sum(l0[3, 2:4])))
done("Rlogmarg0dataG")
b1 <- do.call(native, c("Rlogmarg1dataG", args, list(out = double(4))))$out
stopifnot(all(is.finite(b1))); done("Rlogmarg1dataG")
s <- do.call(native, c("RsumlogmargdataG", args, list(out = double(1))))$out
same(s, sum(mix(b0, b1, pi_block))); done("RsumlogmargdataG")

# Covariance and density: block (1, 2) of the layout above by the dense route.
sig <- native("Rcovmaker", v[1], v[2], v[3], c(2L, 1L), 2L, 3L, sigma = double(81))$sigma
groups <- rep(1:6, rep(c(2L, 1L), 3))
expect <- v[3] + v[2] * outer(groups, groups, "==") + diag(v[1], 9)
same(sig, as.double(expect)); done("Rcovmaker")
xb <- as.double(x[1:3, 2:4])
d <- native("Rdmvnorm", xb, 9L, rep(hyper[4], 9), sig, out = double(1))$out
ch <- chol(expect)
z <- backsolve(ch, xb - hyper[4], transpose = TRUE)
same(d, -0.5 * (9 * log(2 * pi) + 2 * sum(log(diag(ch))) + sum(z^2)))
same(b1[3], d, 1e-9); done("Rdmvnorm")

# Rearrangement utilities.
m6 <- as.double(c(1:6, 11:16))
r <- native("Reliminatecolsofmat", m6, 2L, 6L, 2L, 1L, 4L, 2L, 1L, out = rep(-1, 9))
same(r$out, c(-1, 1, 2, 5, 6, 15, 16, -1, -1)); done("Reliminatecolsofmat")
r <- native("Rpickupcolsofmat", as.double(1:6), 3L, integer(0), 2L, 1L, 0L, out = double(3))
same(r$out, 4:6); done("Rpickupcolsofmat")
r <- native("Rycolreorder", as.double(1:8), 2L, 4L, c(2L, 1L, 1L), 99L, 2L, 3L,
            out = double(8))
same(r$out, c(5, 6, 7, 8, 1, 2, 3, 4)); done("Rycolreorder")
r <- native("Ryarrangebyrowlabel", as.double(c(10, 20, 30, 40, 50, 60, 70, 80)), 4L, 2L,
            c(1L, 2L, 1L), 3L, c(3L, 1L, 3L), 3L, outdata = double(8), outrepno = integer(3),
            labelcounts = integer(3), maxlabel = integer(1))
same(r$outdata, c(20, 30, 10, 40, 60, 70, 50, 80)); same(r$labelcounts, c(1, 0, 2))
same(r$maxlabel, 3); done("Ryarrangebyrowlabel")

# One search step and full runs.
args6 <- list(as.double(x), 6L, 4L, repno, 3L, rep(1L, 3), 3L, rep(1L, 4), 4L, hyper)
r <- do.call(native, c("RdistmatrixG", args6,
                       list(bestscore = double(1), bestpair = integer(2), rowflag = -1L)))
stopifnot(r$rowflag %in% 0:1, r$bestpair[1] < r$bestpair[2], is.finite(r$bestscore))
done("RdistmatrixG")
run <- native("RzelmoclustG", as.double(x), 6L, 4L, repno, 3L, hyper,
              rowmerge = integer(4), colmerge = integer(6), rowheight = double(2),
              colheight = double(3))
stopifnot(setequal(run$rowmerge, c(-1:-3, 1)), setequal(run$colmerge, c(-1:-4, 1:2)))
done("RzelmoclustG")
rep2 <- native("RzelmoclustG_report", as.double(x), 6L, 4L, repno, 3L, hyper,
               rowmerge = integer(4), colmerge = integer(6), rowheight = double(2),
               colheight = double(3), steprows = integer(5), report = 0L,
               0L, integer(0), 0L, integer(0), ranking = 0L, 0L, integer(0), threads = 2L)
stopifnot(identical(rep2$rowmerge, run$rowmerge), identical(rep2$colheight, run$colheight),
          sum(rep2$steprows) == 2L)
post <- native("RzelmoclustG_report", as.double(x), 6L, 4L, repno, 3L, hyper,
               rowmerge = integer(4), colmerge = integer(6), rowheight = double(2),
               colheight = double(3), steprows = integer(5), report = 0L,
               0L, integer(0), 0L, integer(0), ranking = 1L, 0L, integer(0), threads = 2L)
stopifnot(setequal(post$rowmerge, c(-1:-3, 1)), all(is.finite(post$rowheight)))
done("RzelmoclustG_report")
# Units (0, 0), (1, 0), (0, 3): nearest over the other column, the first
# of equals; then with the third unit's second mean missing.
r <- native("Rzelmo_nearest_differences", c(0, 1, 0, 0, 0, 3), 3L, 2L, rep(1, 6), 0L,
            integer(0), sq_diff = double(6), inv_n = double(6), ndiff = integer(1), 2L, 0L)
same(r$sq_diff, c(1, 1, 0, 9, 0, 9)); same(r$inv_n, rep(2, 6))
r <- native("Rzelmo_nearest_differences", c(0, 1, 0, 0, 0, 0), 3L, 2L, rep(1, 6), 1L,
            c(1L, 1L, 1L, 1L, 1L, 0L), sq_diff = double(6), inv_n = double(6),
            ndiff = integer(1), 1L, 1L)
stopifnot(r$ndiff == 4L); same(r$sq_diff[1:4], c(1, 1, 0, 0))
done("Rzelmo_nearest_differences")
r <- native("Rzelmo_cores", cores = integer(1))
stopifnot(r$cores >= 1L); done("Rzelmo_cores")
r <- native("Rldirich_zelmo", c(2L, 1L), 2L, out = double(1))
same(r$out, -log(36)); done("Rldirich_zelmo")

# Missing values: a run and the scores on the observed values.
gap <- rep(1L, length(x)); gap[c(2, 9, 10)] <- 0L
xg <- as.double(x); xg[gap == 0L] <- 0
rep3 <- native("RzelmoclustG_report", xg, 6L, 4L, repno, 3L, hyper,
               rowmerge = integer(4), colmerge = integer(6), rowheight = double(2),
               colheight = double(3), steprows = integer(5), report = 0L,
               0L, integer(0), 0L, integer(0), ranking = 0L, masked = 1L, observed = gap,
               threads = 2L)
stopifnot(all(rep3$steprows %in% 0:1), all(is.finite(c(rep3$rowheight, rep3$colheight))))
last <- if (rep3$steprows[5] == 1L) rep3$rowheight[2] else rep3$colheight[3]
r1 <- native("Rzelmo_observed_logml", xg, 6L, 4L, repno, 3L, 3L, 1L, 4L, 1L, hyper, gap,
             out = double(1))
same(r1$out, -last); done("Rzelmo_observed_logml")
b <- native("Rzelmo_observed_blocks", xg, 6L, 4L, repno, 3L, c(2L, 1L), 2L, c(1L, 3L), 2L,
            hyper, gap, nvalues = double(4), sum_w = double(4), sum_wz = double(4),
            no_effect = double(4), block_effect = double(4))
same(b$nvalues, c(2, 3, 8, 8)); done("Rzelmo_observed_blocks")

# The R interface on a small data set.
fit <- zelmoclust(x, repno, hyper = hyper, progress = FALSE)
stopifnot(inherits(fit, "zelmoclust"), identical(fit$rows$merge[, 1], run$rowmerge[c(1, 3)]))
invisible(capture.output(print(fit)))

# Runs stopped by a time limit: their working storage must be given back (the
# leak check at exit sees anything left behind).
big <- matrix(rnorm(200 * 20), 200, 20)
stop_run <- function(f) tryCatch({
  setTimeLimit(elapsed = 1, transient = TRUE)
  f()
  "finished"
}, error = function(e) conditionMessage(e), finally = setTimeLimit())
for (i in 1:2) {
  msg <- stop_run(function() native("RzelmoclustG", as.double(big), 200L, 20L, rep(1L, 200),
                                    200L, hyper, integer(398), integer(38), double(199),
                                    double(19)))
  stopifnot(grepl("elapsed time limit", msg))
}
# The R interface's run checks by time, on two threads; a larger matrix,
# since it is much faster.
bigger <- matrix(rnorm(1000 * 20), 1000, 20)
msg <- stop_run(function() zelmoclust(bigger, hyper = hyper, progress = FALSE, threads = 2))
stopifnot(grepl("elapsed time limit", msg))

want <- c("RlogmargtmG", "Rcssofmatrix_oneside", "Rcssofmatrix_twoside", "Rmatsum_twoside",
          "Rlogmarg0dataG", "Rlogmarg1dataG", "Rcovmaker", "Rdmvnorm", "RsumlogmargdataG",
          "Reliminatecolsofmat", "Rpickupcolsofmat", "Rycolreorder", "RdistmatrixG",
          "RzelmoclustG", "Ryarrangebyrowlabel", "RzelmoclustG_report", "Rzelmo_cores",
          "Rzelmo_observed_logml", "Rzelmo_observed_blocks", "Rldirich_zelmo",
          "Rzelmo_nearest_differences")
stopifnot(setequal(checked, want))
cat(sprintf("valgrind subset: %d entry points checked\n", length(checked)))
