/*
 * Reproduces R's mean and variance arithmetic in long double and builds on it both the power of
 * two that data are scaled by and the sums behind the default hyperparameters. scale_exponent
 * tries a cheaper double-precision variance first and turns to r_variance when rounding could
 * change the answer. default_sums fills counts and means cell by cell, then reads them back for
 * the deviations, the degrees of freedom and the compacted lists that r_variance and r_mean reduce
 * to totals. Accumulation order and precision are part of the result: regrouping a long double
 * loop can change the last bits.
 */
#include "stats/default_sums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "stats/replicate_runs.h"

namespace zelmo::stats {

double r_mean(const double* x, std::size_t n) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    sum /= static_cast<long double>(n);
    // An infinite or NaN mean skips the correction, since infinity less infinity would turn an
    // infinite mean into NaN.
    if (std::isfinite(static_cast<double>(sum))) {
        long double deviation = 0.0L;
        for (std::size_t i = 0; i < n; ++i) deviation += x[i] - sum;
        sum += deviation / static_cast<long double>(n);
    }
    return static_cast<double>(sum);
}

double r_variance(const double* x, std::size_t n) {
    // The mean as R's var() forms it: rounded to double before the squares.
    const long double mean = r_mean(x, n);
    long double squares = 0.0L;
    for (std::size_t i = 0; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
    // A single value would give 0 / 0 here, so callers come with at least two.
    return static_cast<double>(squares / static_cast<long double>(n - 1));
}

namespace {

// The variance of the finite values of x times 1/unit, in double with four
// running sums: within about 1e-12 of R's var() for any count used here.
double quick_variance(const double* x, std::size_t n, double unit, std::size_t count) {
    // One pass over the finite values, adding term(x / unit) to four sums in turn. The lane moves
    // on only after a finite value, so skipped values leave no gaps.
    auto pass = [&](auto&& term) {
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t lane = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(x[i])) continue;
            sums[lane] += term(x[i] / unit);
            lane = (lane + 1) & 3;
        }
        return (sums[0] + sums[1]) + (sums[2] + sums[3]);
    };
    const double total = pass([](double v) { return v; });
    double mean = total / static_cast<double>(count);
    // The mean deviation takes out most of the rounding error left in the first mean, which the
    // squares below would otherwise carry.
    mean += pass([&](double v) { return v - mean; }) / static_cast<double>(count);
    return pass([&](double v) { return (v - mean) * (v - mean); }) / static_cast<double>(count - 1);
}

}  // namespace

int scale_exponent(const double* x, std::size_t n) {
    std::size_t count = 0;
    double size = 0.0;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        ++count;
        size = std::max(size, std::fabs(x[i]));
        low = std::min(low, x[i]);
        high = std::max(high, x[i]);
    }
    // Also leaves before log2 of 0 when the finite values are all zero or there are none.
    if (!(size > 0.0)) return 0;
    // A largest magnitude of 10 has log2 of about 3.32, so k is 3 and the values are divided by 8.
    int k = static_cast<int>(std::floor(std::log2(size)));
    if (count < 2) return k;
    // The spread of x / 2^k cannot overflow; the scaling is exact.
    const double unit = std::ldexp(1.0, k);
    // Unequal values have a positive spread. Its exponent comes from the
    // quick variance unless log2 of the spread lies within 1e-6 of a half
    // (where rounding it could go either way), far beyond that variance's
    // error; there, and for equal values, R's own arithmetic decides.
    if (low < high) {
        const double quick = std::sqrt(quick_variance(x, n, unit, count)) * unit;
        const double exponent = std::log2(quick);
        // For 0 and 10 the spread is about 7.07 and the exponent 2.82, well away from a half, so 3
        // is returned. For 0 and 1 the exponent is -0.5 and the slower path decides. A quick
        // spread of 0 or infinity makes this difference NaN, the test fails, and the slower path
        // is taken as well.
        if (std::fabs(exponent - std::floor(exponent) - 0.5) > 1e-6)
            return static_cast<int>(std::nearbyint(exponent));
    }
    std::vector<double> finite;
    finite.reserve(count);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) finite.push_back(x[i] / unit);
    const double spread = std::sqrt(r_variance(finite.data(), finite.size())) * unit;
    // Equal values have spread 0 and keep the k taken from their size.
    if (spread > 0.0) k = static_cast<int>(std::nearbyint(std::log2(spread)));
    return k;
}

void default_sums(const double* data, int nrow, int ncol, const int* repno, int nunits,
                  const int* observed, double* counts, double* means, double* totals) {
    const std::size_t rows = static_cast<std::size_t>(nrow);
    const std::size_t units = static_cast<std::size_t>(nunits);
    const std::size_t cells = units * static_cast<std::size_t>(ncol);
    const std::size_t values = rows * static_cast<std::size_t>(ncol);
    // Cell sums in row order from 0, as rowsum() adds (missing values as 0).
    for (int j = 0; j < ncol; ++j) {
        // The runs start again at row 0 in each column, so the entries of repno must add up to
        // nrow for rows and units to stay aligned.
        std::size_t row = 0;
        for (std::size_t u = 0; u < units; ++u) {
            double sum = 0.0;
            double count = 0.0;
            for (int r = 0; r < repno[u]; ++r, ++row) {
                const std::size_t at = row + rows * static_cast<std::size_t>(j);
                if (observed != nullptr && observed[at] == 0) {
                    sum += 0.0;  // as rowsum() adds the 0 in a missing value's place
                    continue;
                }
                sum += data[at];
                count += 1.0;
            }
            const std::size_t cell = u + units * static_cast<std::size_t>(j);
            counts[cell] = count;
            means[cell] = count > 0.0 ? sum / count : std::numeric_limits<double>::quiet_NaN();
        }
    }
    long double squares = 0.0L;
    double df = 0.0;
    std::vector<double> seen;
    if (observed == nullptr) {
        // These means are scratch: the caller's means keep the row-order sums formed above, and
        // just the squares are used from here.
        std::vector<double> cell_means(cells);
        std::vector<double> cell_css(cells);
        run_means_and_css(data, static_cast<int>(values), repno, nunits, cell_means.data(),
                          cell_css.data());
        for (double css : cell_css) squares += css;
        long double freedom = 0.0L;
        // Each column has the same runs, so one column's freedom is multiplied by ncol: runs of 2
        // and 3 rows over 4 columns give (1 + 2) * 4 = 12.
        for (std::size_t u = 0; u < units; ++u) freedom += repno[u] - 1.0;
        df = static_cast<double>(freedom) * ncol;
    } else {
        seen.reserve(values);
        for (int j = 0; j < ncol; ++j) {
            std::size_t row = 0;
            for (std::size_t u = 0; u < units; ++u) {
                const double mean = means[u + units * static_cast<std::size_t>(j)];
                for (int r = 0; r < repno[u]; ++r, ++row) {
                    const std::size_t at = row + rows * static_cast<std::size_t>(j);
                    if (observed[at] == 0) continue;
                    const double d = data[at] - mean;
                    squares += d * d;
                    // Gathered column by column in row order, the order in which r_variance must
                    // add them.
                    seen.push_back(data[at]);
                }
            }
        }
        long double freedom = 0.0L;
        // An empty cell counts 0 rather than -1: counts of 3, 0 and 1 give 2.
        for (std::size_t c = 0; c < cells; ++c) freedom += std::max(counts[c] - 1.0, 0.0);
        df = static_cast<double>(freedom);
    }
    const double* all = observed == nullptr ? data : seen.data();
    const std::size_t nseen = observed == nullptr ? values : seen.size();
    std::vector<double> cell_means;
    std::vector<double> inverse;
    cell_means.reserve(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        // Empty cells hold NaN and are left out, as one of them would make both the variance and
        // the mean of the cell means NaN.
        if (counts[c] > 0.0) cell_means.push_back(means[c]);
    }
    if (observed == nullptr) {
        for (std::size_t u = 0; u < units; ++u) inverse.push_back(1.0 / repno[u]);
    } else {
        for (std::size_t c = 0; c < cells; ++c)
            if (counts[c] > 0.0) inverse.push_back(1.0 / counts[c]);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    totals[0] = static_cast<double>(squares);
    totals[1] = df;
    totals[2] = nseen > 1 ? r_variance(all, nseen) : 0.0;
    totals[3] = cell_means.size() > 1 ? r_variance(cell_means.data(), cell_means.size()) : 0.0;
    totals[4] = cell_means.empty() ? nan : r_mean(cell_means.data(), cell_means.size());
    totals[5] = inverse.empty() ? nan : r_mean(inverse.data(), inverse.size());
    totals[6] = static_cast<double>(nseen);
    totals[7] = static_cast<double>(cell_means.size());
}

}  // namespace zelmo::stats
