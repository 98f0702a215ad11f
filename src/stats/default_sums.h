// The sums behind the default hyperparameters and the data's scale, in one
// pass each, with R's own arithmetic: R's var(), mean() and sum() accumulate
// in long double in a fixed order, and these do the same, so that the
// defaults have the same bits however they are formed.
#pragma once

#include <cstddef>

namespace zelmo::stats {

// R's var(x) of n finite values (n >= 2): the mean in two passes, then the
// squared deviations, in long double.
double r_variance(const double* x, std::size_t n);

// R's mean(x) of n >= 1 finite values: the sum over n, then the mean
// deviation added, in long double.
double r_mean(const double* x, std::size_t n);

// The power of two the package scales data by: with size the largest |x| of
// the finite values, k = floor(log2(size)), and, with two or more values
// whose spread (R's sd() of x / 2^k, times 2^k) is positive,
// k = round(log2(spread)). 0 when no finite value is nonzero.
int scale_exponent(const double* x, std::size_t n);

// Per cell (unit u, column j) of data whose rows come in consecutive runs of
// repno[u] rows: counts (observed values) and means (their sum in row order
// over the count, as R's rowsum() / counts; NaN where the count is 0).
// observed: nullptr when every value is, else one int per value, 0 where
// missing. Cells are nunits x ncol, column-major.
//
// totals receives, in this order: the sum of the squared deviations from the
// cell means (without a mask each cell's in two passes, as
// run_means_and_css forms it, added up cell by cell; with one, the observed
// values' deviations from the cell means column by column), the degrees of
// freedom (sum of count - 1 over cells with a value), R's var() of all
// observed values and of the cell means (0 with fewer than two), the mean of
// the cell means, the mean of 1 / n (without a mask over the units' repno,
// with one over the cells with a value), and the numbers of observed values
// and of cells with a value.
constexpr int kDefaultTotals = 8;

void default_sums(const double* data, int nrow, int ncol, const int* repno, int nunits,
                  const int* observed, double* counts, double* means, double* totals);

}  // namespace zelmo::stats
