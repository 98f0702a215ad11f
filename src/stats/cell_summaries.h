// The per-cell sums the package's R-side scores (logml(), the blocks, the
// refinement, predict()) start from, with R's own arithmetic, so that they
// have the bits the same formulas in R give.
#pragma once

#include <cstddef>

namespace zelmo::stats {

// What the per-cell sums are taken with: the prior mean on the data's own
// scale, the power of two the values are divided by once it is taken off,
// and the noise and cell variances on that divided scale.
struct CellSummarySettings {
    double noise_var = 1.0;
    double cell_var = 1.0;
    double prior_mean = 0.0;
    double scale = 1.0;
};

// The sums of all cells, each as R's sum() forms it (long double, in
// column-major cell order).
struct CellSummaryTotals {
    double constants = 0.0;  // the cells' constants k
    double quads = 0.0;      // q
    double counts = 0.0;     // n
};

// Data of nrow x ncol (column-major) whose row i belongs to unit unit[i]
// (0-based, any order; every unit has a row). For every cell (unit u,
// column j; nunits x ncol, column-major), with y = (x - prior_mean) / scale
// and NaN values missing:
//   n  the observed values, z their mean (their sum in row order over
//      max(n, 1)), css the squared deviations from z (again in row order);
//   w = n / (a + n b), wz = w z, q = css / a + w z^2 (0 where n = 0),
//   k = -(n ln 2 pi + (n - 1) ln a + ln(a + n b)) / 2 (0 where n = 0),
// a and b the noise and cell variances. n, w, wz and q are written; k only
// through the totals.
CellSummaryTotals cell_summaries(const double* data, int nrow, int ncol, const int* unit,
                                 int nunits, const CellSummarySettings& settings, double* n,
                                 double* w, double* wz, double* q);

// Sums of a cell matrix m (nunits x ncol, column-major) over the members of
// each cluster of one side, as R's rowsum() adds them (double, in member
// order). by_columns: the columns are grouped (group[j] in 0 .. k - 1 per
// column) and out is nunits x k; else the units are (group[u] per unit) and
// out is ncol x k, the sums of each column per cluster.
void member_sums(const double* m, int nunits, int ncol, const int* group, int k, bool by_columns,
                 double* out);

}  // namespace zelmo::stats
