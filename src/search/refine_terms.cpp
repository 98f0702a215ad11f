/*
 * Turns the four sums of a block into its term of the criterion, and adds up a cluster's terms
 * across the columns. block_term() mixes two log-scale alternatives, one constant and one driven
 * by the sums, and with block_variance adds a part read from the caller's table. Split scores,
 * merge gains and cluster_totals() all rest on it, so reordering its arithmetic would change their
 * bits.
 */
#include "search/refine_terms.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace zelmo::search::refine_detail {

namespace {

// R's pmax(x, y) of two doubles: NaN if either is, else the larger (x on a
// tie).
double r_pmax(double x, double y) {
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return y;
    return y > x ? y : x;
}

}  // namespace

double block_term(const RefineTerms& t, double d, double q, double a, double b) {
    // A block without values contributes exactly 0 and skips the mixture.
    if (d == 0.0) return 0.0;
    const double ca = t.block_var * a;
    const double shrunk = (t.block_var * b) * (b / (1.0 + ca));
    double g;
    double shape = 0.0;
    if (t.block_variance) {
        shape = t.shape + d / 2.0;
        const double x = shrunk / (2.0 * t.scale + q);
        g = -0.5 * std::log1p(ca) - shape * std::log1p(-x);
    } else {
        g = -0.5 * std::log1p(ca) + 0.5 * shrunk;
    }
    const double with_block = t.log_block + g;
    const double top = r_pmax(t.log_stay, with_block);
    // This is ln(e^x + e^y) with the larger exponent taken out, so exp() cannot overflow: two
    // equal inputs of -1 give -1 + ln 2, about -0.307.
    const double mixture = top + std::log1p(std::exp(-std::fabs(t.log_stay - with_block)));
    if (!t.block_variance) return mixture;
    // The caller's table holds every count (whole numbers from 0).
    const double log_gamma = d >= 0.0 && d < static_cast<double>(t.log_gamma_size)
                                 ? t.log_gamma[static_cast<std::size_t>(d)]
                                 : std::numeric_limits<double>::quiet_NaN();
    return log_gamma - t.log_gamma_shape + t.shape_log_scale - shape * std::log(t.scale + q / 2.0) +
           mixture;
}

std::vector<double> cluster_totals(const RefineTerms& terms, std::size_t k, std::size_t m,
                                   const RefineSums& blocks) {
    std::vector<double> totals(k);
    for (std::size_t c = 0; c < k; ++c) {
        long double sum = 0.0L;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t at = c + k * j;
            sum += block_term(terms, blocks.d[at], blocks.q[at], blocks.a[at], blocks.b[at]);
        }
        totals[c] = static_cast<double>(sum);
    }
    return totals;
}

}  // namespace zelmo::search::refine_detail
