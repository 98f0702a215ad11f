// ln(pi e^L1 + (1 - pi) e^L0), with the larger exponent factored out so the
// exponential never overflows. Shared by the cell total and the block total.
#pragma once

#include <cmath>

namespace zelmo::model {

inline double mixture_term(double log_lik0, double log_lik1, double block_prob) {
    const double diff = log_lik1 - log_lik0;
    if (diff > 0)
        return log_lik1 +
               std::log(((1.0 - block_prob) * std::exp(log_lik0 - log_lik1)) + block_prob);
    // Also taken when diff is NaN.
    return log_lik0 + std::log((1.0 - block_prob) + block_prob * std::exp(log_lik1 - log_lik0));
}

}  // namespace zelmo::model
