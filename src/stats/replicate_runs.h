// Statistics over consecutive runs of values whose lengths cycle through a
// run-length vector (the cells of a data matrix, given its replicate counts).
#pragma once

namespace zelmo::stats {

// Mean and centred sum of squares of every run, accumulated in long double.
void run_means_and_css(const double* data, int nvalues, const int* repno, int nunits, double* means,
                       double* css);

// Count, mean minus `centre` and centred sum of squares of the observed
// values of every run of one column of nrow values: a value is observed where
// observed[row] is not 0, and the others are not read. Mean first (of the
// differences x - centre, as in run_offsets_and_css), then the squared
// deviations, both in long double. A run with no observed value gets count 0,
// offset 0 and centred sum of squares 0.
void observed_run_stats(const double* data, const int* observed, const int* repno, int nunits,
                        double centre, int* counts, double* offsets, double* css);

// The same with every value taken relative to `centre`: offsets[i] is the
// run's mean minus centre, formed from the differences x - centre in long
// double, so that it keeps its digits when the values and the centre lie far
// from zero (a run mean stored as a double near 1e12 keeps only 4 decimals).
void run_offsets_and_css(const double* data, int nvalues, const int* repno, int nunits,
                         double centre, double* offsets, double* css);

// Sum of every run, accumulated in long double.
void run_sums(const double* data, int nvalues, const int* repno, int nunits, double* sums);

// Sum of every run in 32-bit arithmetic that wraps modulo 2^32.
void run_sums_wrapping(const int* data, int nvalues, const int* repno, int nunits, int* sums);

// Exact sum of every run, truncated to int; out-of-range totals give INT_MIN.
void run_sums_exact(const int* data, int nvalues, const int* repno, int nunits, int* sums);

}  // namespace zelmo::stats
