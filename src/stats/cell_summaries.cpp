#include "stats/cell_summaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace zelmo::stats {

namespace {

// R's pi: the double nearest to it (M_PI is not standard C++).
constexpr double kPi = 3.141592653589793;

// R's sum() of doubles: added in long double, then clamped to the
// infinities.
double r_total(long double sum) {
    if (sum > DBL_MAX) return HUGE_VAL;
    if (sum < -DBL_MAX) return -HUGE_VAL;
    return static_cast<double>(sum);
}

double r_sum(const double* x, std::size_t n) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    return r_total(sum);
}

}  // namespace

CellSummaryTotals cell_summaries(const double* data, int nrow, int ncol, const int* unit,
                                 int nunits, const CellSummarySettings& settings, double* n,
                                 double* w, double* wz, double* q) {
    const std::size_t rows = static_cast<std::size_t>(nrow < 0 ? 0 : nrow);
    const std::size_t cols = static_cast<std::size_t>(ncol < 0 ? 0 : ncol);
    const std::size_t units = static_cast<std::size_t>(nunits < 0 ? 0 : nunits);
    const std::size_t cells = units * cols;
    const double a = settings.noise_var;
    const double b = settings.cell_var;
    const bool divide = settings.scale != 1.0;
    // One column of y at a time, as R forms x - prior_mean, then / scale.
    std::vector<double> y(rows);
    std::vector<double> z(units);
    for (std::size_t j = 0; j < cols; ++j) {
        const double* x = data + j * rows;
        for (std::size_t i = 0; i < rows; ++i) {
            y[i] = x[i] - settings.prior_mean;
            if (divide) y[i] = y[i] / settings.scale;
        }
        double* nj = n + j * units;
        double* sj = wz + j * units;  // the cells' sums, until their means are formed
        std::fill_n(nj, units, 0.0);
        std::fill_n(sj, units, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t u = static_cast<std::size_t>(unit[i]);
            if (std::isnan(y[i])) continue;
            nj[u] += 1.0;
            sj[u] += y[i];
        }
        for (std::size_t u = 0; u < units; ++u) z[u] = sj[u] / std::max(nj[u], 1.0);
        double* cj = q + j * units;  // the cells' squares, until q is formed
        std::fill_n(cj, units, 0.0);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t u = static_cast<std::size_t>(unit[i]);
            const double dev = std::isnan(y[i]) ? 0.0 : y[i] - z[u];
            cj[u] += dev * dev;
        }
        for (std::size_t u = 0; u < units; ++u) sj[u] = z[u];
    }
    // The cells' weights, scores and constants from their counts, means and
    // squares; the constants summed as they are formed, in cell order (the
    // empty cells' are 0). Counts are whole numbers up to the rows, so the
    // weight and constant of each count are formed once.
    const double log_2pi = std::log(2.0 * kPi);
    const double log_a = std::log(a);
    const std::size_t most =
        cells == 0 ? 0 : static_cast<std::size_t>(*std::max_element(n, n + cells));
    std::vector<double> weight_of(most + 1), constant_of(most + 1);
    for (std::size_t count = 0; count <= most; ++count) {
        const double c = static_cast<double>(count);
        weight_of[count] = c / (a + c * b);
        constant_of[count] = -0.5 * (c * log_2pi + (c - 1.0) * log_a + std::log(a + c * b));
    }
    long double constants = 0.0L;
    for (std::size_t c = 0; c < cells; ++c) {
        const std::size_t count = static_cast<std::size_t>(n[c]);
        const double mean = wz[c];
        w[c] = weight_of[count];
        wz[c] = w[c] * mean;
        if (count == 0) {
            q[c] = 0.0;
        } else {
            q[c] = q[c] / a + wz[c] * mean;
            constants += constant_of[count];
        }
    }
    CellSummaryTotals totals;
    totals.constants = r_total(constants);
    totals.quads = r_sum(q, cells);
    totals.counts = r_sum(n, cells);
    return totals;
}

void member_sums(const double* m, int nunits, int ncol, const int* group, int k, bool by_columns,
                 double* out) {
    const std::size_t units = static_cast<std::size_t>(nunits < 0 ? 0 : nunits);
    const std::size_t cols = static_cast<std::size_t>(ncol < 0 ? 0 : ncol);
    const std::size_t clusters = static_cast<std::size_t>(k < 0 ? 0 : k);
    if (by_columns) {
        std::fill_n(out, units * clusters, 0.0);
        for (std::size_t j = 0; j < cols; ++j) {
            double* to = out + static_cast<std::size_t>(group[j]) * units;
            const double* from = m + j * units;
            for (std::size_t u = 0; u < units; ++u) to[u] += from[u];
        }
    } else {
        std::fill_n(out, cols * clusters, 0.0);
        for (std::size_t j = 0; j < cols; ++j) {
            const double* from = m + j * units;
            for (std::size_t u = 0; u < units; ++u)
                out[j + static_cast<std::size_t>(group[u]) * cols] += from[u];
        }
    }
}

}  // namespace zelmo::stats
