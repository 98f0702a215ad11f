// The five hyperparameters, as the models use them.
#pragma once

#include <cmath>

namespace zelmo {

// ln p and ln(1 - p) of p = 1 / (exp(-logit) + 1), from the logit directly,
// so that neither is -Inf unless p is exactly 0 or 1 (logit -Inf or +Inf):
// ln p = -ln(1 + e^-t), formed as t - ln(1 + e^t) for t < 0.
inline double log_probability(double logit) {
    return logit < 0 ? logit - std::log1p(std::exp(logit)) : -std::log1p(std::exp(-logit));
}

struct Hyper {
    double noise_var;             // exp(log_noise_var)
    double cell_var;              // exp(log_cell_var)
    double block_var;             // exp(log_block_var)
    double prior_mean;            // used as is
    double block_prob;            // 1 / (exp(-logit_block_prob) + 1)
    double log_block_prob = 0.0;  // ln p, from the logit
    double log_stay_prob = 0.0;   // ln(1 - p), from the logit
};

inline double block_probability(double logit_block_prob) {
    return 1.0 / (std::exp(-logit_block_prob) + 1.0);
}

inline Hyper read_hyper(const double* hyper) {
    return Hyper{
        std::exp(hyper[0]),          std::exp(hyper[1]),        std::exp(hyper[2]),        hyper[3],
        block_probability(hyper[4]), log_probability(hyper[4]), log_probability(-hyper[4])};
}

}  // namespace zelmo
