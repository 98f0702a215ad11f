// Dense covariance of a block's value vector and the multivariate normal log
// density through a Cholesky factorisation.
#pragma once

#include <cstdint>

namespace zelmo::model {

// Dimension of the value vector: nrepeat repetitions of the first ngroups
// group sizes (groups of size zero or less hold no values).
std::int64_t covariance_dimension(const int* groupsizes, int ngroups, int nrepeat);

// Writes the D x D covariance row by row into sigma:
// noise_var I + cell_var (same group) + block_var (all ones).
void block_covariance(double noise_var, double cell_var, double block_var, const int* groupsizes,
                      int ngroups, int nrepeat, double* sigma);

// ln N(x; mu, sigma), sigma column-major n x n, only its lower triangle read.
// n < 1 gives 0 without calling LAPACK.
double normal_log_density(const double* x, int n, const double* mu, const double* sigma);

}  // namespace zelmo::model
