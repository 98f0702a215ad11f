// The block-variance model: every block has its own unknown scale s^2,
// s^2 ~ InvGamma(shape, scale), multiplying the noise, cell and block
// variances. A block's values are then multivariate t. With, per cell of
// the block (n values, centred squares S, z = mean - prior mean,
// w = n / (a + n b)),
//   D = sum n,  Q = sum (S / a + w z^2),  A = sum w,  B = sum w z,
// the block's log density is the sum over its cells of
//   K = -1/2 [n ln 2 pi + (n - 1) ln a + ln(a + n b)]
// plus the block term
//   T = ln G(shape + D/2) - ln G(shape) + shape ln scale
//       - (shape + D/2) ln(scale + Q/2) + ln((1 - p) + p e^g),
//   g = -1/2 ln(1 + c A) - (shape + D/2) ln(1 - x),
//   x = c B^2 / ((1 + c A)(2 scale + Q)),
// g being the block-effect value minus the no-effect value (determinant
// lemma and Sherman-Morrison, as in closed_form.h, inside the t density).
// A block without values has T = 0. As shape and scale grow with
// scale / shape = 1 the model becomes the shared-variance one.
#pragma once

#include <cmath>

#include "model/cell_score.h"
#include "model/mixture_term.h"

namespace zelmo::model {

// Which block model scores the blocks: one variance shared by all blocks
// (closed_form.h) or a variance per block (this file).
enum class BlockModel { shared = 0, block_variance = 1 };

// The prior of the block scale, as read from the host (both positive).
struct VariancePrior {
    double shape = 0.0;
    double scale = 0.0;
};

// Hyperparameters of the block-variance model: the five of the shared model,
// then shape and scale.
inline VariancePrior read_variance_prior(const double* hyper) {
    return VariancePrior{hyper[5], hyper[6]};
}

// The part of a cell that does not depend on the clustering.
inline double variance_cell_constant(double noise_var, double cell_var, double n) {
    return -0.5 *
           (n * kLog2Pi + (n - 1.0) * std::log(noise_var) + std::log(noise_var + n * cell_var));
}

// The cell's share of Q: S / a + w z^2.
inline double variance_cell_quad(double noise_var, double weight, double offset, double css) {
    return css / noise_var + weight * offset * offset;
}

// ln G(x) without writing the sign to the shared global, so that threads can
// call it at once; the same value as std::lgamma.
inline double log_gamma_reentrant(double x) {
#if defined(__GLIBC__) || defined(__APPLE__)
    int sign = 0;
    return ::lgamma_r(x, &sign);
#else
    return std::lgamma(x);
#endif
}

// ln G(shape + D/2) - ln G(shape) + shape ln scale for blocks of D values:
// ln G(shape) and shape ln scale formed once, for many counts.
struct VarianceNorms {
    explicit VarianceNorms(const VariancePrior& prior)
        : shape(prior.shape),
          log_gamma_shape(std::lgamma(prior.shape)),
          shape_log_scale(prior.shape * std::log(prior.scale)) {}
    double operator()(double nvalues) const {
        return (log_gamma_reentrant(shape + 0.5 * nvalues) - log_gamma_shape) + shape_log_scale;
    }
    double shape;
    double log_gamma_shape;
    double shape_log_scale;
};

// The same for a single block.
inline double variance_norm(const VariancePrior& prior, double nvalues) {
    return VarianceNorms(prior)(nvalues);
}

// g of a block: its block-effect value minus its no-effect value.
inline double variance_gain(const VariancePrior& prior, double block_var, double nvalues,
                            double sum_q, double sum_w, double sum_wz) {
    const double u = 1.0 + block_var * sum_w;
    const double x = block_var * sum_wz * sum_wz / (u * (2.0 * prior.scale + sum_q));
    return -0.5 * std::log1p(block_var * sum_w) - (prior.shape + 0.5 * nvalues) * std::log1p(-x);
}

// T of a block, given its norm (variance_norm, passed in so that callers
// may take it from a table).
inline double variance_block_term(const VariancePrior& prior, double block_var,
                                  const LogMixingProbs& probs, double norm, double nvalues,
                                  double sum_q, double sum_w, double sum_wz) {
    const double exponent = prior.shape + 0.5 * nvalues;
    const double gain = variance_gain(prior, block_var, nvalues, sum_q, sum_w, sum_wz);
    return norm - exponent * std::log(prior.scale + 0.5 * sum_q) +
           log_add_exp(probs.log_stay, probs.log_block + gain);
}

}  // namespace zelmo::model
