// The block-effect model in closed form.
//
// A block's covariance is a I + b (same-cell indicator) + c (all ones), with
// a, b, c the noise, cell and block variances. By the matrix determinant
// lemma and Sherman-Morrison on the block-diagonal part, its log density is
// the no-effect value (the sum of the cell scores) plus a gain that depends
// on the block only through two sums over its cells:
//   A = sum of w,      w = n / (a + n b)
//   B = sum of w z,    z = mean - prior_mean
//   gain = -0.5 ln(1 + c A) + 0.5 c B^2 / (1 + c A)
#pragma once

#include <cmath>

namespace zelmo::model {

// Weight w of a cell with n replicates.
inline double cell_weight(double noise_var, double cell_var, double n) {
    return n / (noise_var + n * cell_var);
}

// Block-effect value minus no-effect value of a block with sums A and B.
inline double block_gain(double block_var, double sum_w, double sum_wz) {
    const double scale = 1.0 + block_var * sum_w;
    return -0.5 * std::log1p(block_var * sum_w) + 0.5 * block_var * sum_wz * sum_wz / scale;
}

}  // namespace zelmo::model
