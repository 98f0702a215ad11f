// The five hyperparameters, as the models use them.
#pragma once

#include <cmath>

namespace zelmo {

struct Hyper {
    double noise_var;   // exp(log_noise_var)
    double cell_var;    // exp(log_cell_var)
    double block_var;   // exp(log_block_var)
    double prior_mean;  // used as is
    double block_prob;  // 1 / (exp(-logit_block_prob) + 1)
};

inline double block_probability(double logit_block_prob) {
    return 1.0 / (std::exp(-logit_block_prob) + 1.0);
}

inline Hyper read_hyper(const double* hyper) {
    return Hyper{std::exp(hyper[0]), std::exp(hyper[1]), std::exp(hyper[2]), hyper[3],
                 block_probability(hyper[4])};
}

}  // namespace zelmo
