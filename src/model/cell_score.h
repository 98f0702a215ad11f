// Closed-form log marginal likelihood of cells from their summaries
// (replicate count, mean, centred sum of squares).
#pragma once

#include <cmath>

namespace zelmo::model {

// ln 2*pi as a double.
constexpr double kLog2Pi = 1.8378770664093453;

// Log marginal likelihood of n values, i.i.d. N(theta, noise_var) given theta,
// with theta ~ N(prior_mean, mean_var).
inline double cell_log_marginal(double noise_var, double mean_var, double prior_mean, double n,
                                double mean, double css) {
    const double a = noise_var;
    const double b = mean_var;
    double value = -(n * 0.5) * kLog2Pi;
    value -= ((n - 1.0) * 0.5) * std::log(a);
    value -= 0.5 * std::log(n * b + a);
    value -= css / (a + a);
    const double dev = mean - prior_mean;
    const double spread = b + a / n;
    value -= (dev * dev) / (spread + spread);
    return value;
}

// Scores of every cell of an nunits x (ncells / nunits) column-major layout.
// Only whole columns are scored.
void cell_scores(double noise_var, double mean_var, double prior_mean, const double* means,
                 const double* css, int ncells, const int* repno, int nunits, double* out);

// Mixture total over the cells, each scored with the cell variance (no block
// effect) and with cell plus block variance (block effect).
double cell_mixture_total(const double* hyper, const double* means, const double* css, int ncells,
                          const int* repno, int nunits);

}  // namespace zelmo::model
