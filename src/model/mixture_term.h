// The mixture term ln((1 - p) e^L0 + p e^L1) of a block (or cell), formed in
// log space from ln p and ln(1 - p): the larger of ln(1 - p) + L0 and
// ln p + L1 is factored out. Where p or 1 - p rounds to 0 or 1 in double
// (large logits of either sign) the probabilities themselves would lose the
// term; their logs do not, so any difference L1 - L0 gives the right value,
// never -Inf or NaN. p exactly 0 (logit -Inf) gives L0, p exactly 1 (logit
// +Inf) gives L1.
#pragma once

#include <cmath>

#include "base/hyper.h"

namespace zelmo::model {

// ln(e^x + e^y); NaN if either is NaN.
inline double log_add_exp(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return x + y;
    const double hi = x < y ? y : x;
    const double lo = x < y ? x : y;
    if (std::isinf(hi)) return hi;  // also both -Inf
    return hi + std::log1p(std::exp(lo - hi));
}

// ln p and ln(1 - p) of a block probability given by its logit.
struct LogMixingProbs {
    double log_block;  // ln p
    double log_stay;   // ln(1 - p)
};

inline LogMixingProbs log_mixing_probs(double logit_block_prob) {
    return LogMixingProbs{log_probability(logit_block_prob), log_probability(-logit_block_prob)};
}

inline double mixture_term(double log_lik0, double log_lik1, const LogMixingProbs& probs) {
    return log_add_exp(probs.log_stay + log_lik0, probs.log_block + log_lik1);
}

}  // namespace zelmo::model
