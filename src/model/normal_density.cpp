/*
 * Builds the dense covariance of a block's values and evaluates a normal log density through a
 * Cholesky factor. The dimension function gives the D for which the caller must provide D * D
 * doubles before the covariance is filled in. The density factors a copy, leaving the caller's
 * matrix unchanged.
 */
#include "model/normal_density.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "model/cell_score.h"
#include "model/lapack.h"

namespace zelmo::model {

std::int64_t covariance_dimension(const int* groupsizes, int ngroups, int nrepeat) {
    if (ngroups <= 0 || nrepeat <= 0) return 0;
    std::int64_t per_repeat = 0;
    for (int g = 0; g < ngroups; ++g)
        if (groupsizes[g] > 0) per_repeat += groupsizes[g];
    // Sizes {2, 0, 3} with two repeats give 5 * 2 = 10.
    return per_repeat * nrepeat;
}

void block_covariance(double noise_var, double cell_var, double block_var, const int* groupsizes,
                      int ngroups, int nrepeat, double* sigma) {
    if (ngroups <= 0 || nrepeat <= 0) return;
    std::vector<int> groups;
    groups.reserve(static_cast<std::size_t>(ngroups) * static_cast<std::size_t>(nrepeat));
    // Whole sets of groups are repeated, so the same group in two repeats counts as two cells,
    // which share the block variance but not the cell variance.
    for (int rep = 0; rep < nrepeat; ++rep)
        for (int g = 0; g < ngroups; ++g) groups.push_back(groupsizes[g]);
    const std::int64_t dim = covariance_dimension(groupsizes, ngroups, nrepeat);

    const double v_block = block_var;
    const double v_cell = cell_var + block_var;
    const double v_diag = noise_var + v_cell;
    double* row = sigma;
    std::int64_t before = 0;
    for (const int size : groups) {
        if (size <= 0) continue;
        const std::int64_t after = dim - before - size;
        // Each row is block variance before the group, the group's own stretch, then block
        // variance after it. For sizes {2, 1} and noise, cell and block variances 1, 2 and 4, the
        // rows are 7 6 4, 6 7 4 and 4 4 7. The matrix is symmetric, so it also reads correctly as
        // column-major.
        for (int k = 0; k < size; ++k) {
            for (std::int64_t q = 0; q < before; ++q) *row++ = v_block;
            for (int q = 0; q < k; ++q) *row++ = v_cell;
            *row++ = v_diag;
            for (int q = k + 1; q < size; ++q) *row++ = v_cell;
            for (std::int64_t q = 0; q < after; ++q) *row++ = v_block;
        }
        before += size;
    }
}

double normal_log_density(const double* x, int n, const double* mu, const double* sigma) {
    if (n < 1) return 0.0;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> factor(sigma, sigma + size * size);
    std::vector<double> resid(size);
    for (std::size_t j = 0; j < size; ++j) resid[j] = x[j] - mu[j];

    // With KD = n and LDAB = n + 1 the lower band layout is the dense
    // column-major layout, so this factors the whole matrix in place.
    const int kd = n;
    const int ldab = n + 1;
    const int nrhs = 1;
    int info = 0;
    dpbtrf_("L", &n, &kd, factor.data(), &ldab, &info, 1);
    // Solving L y = x - mu leaves y in resid, and its squared length is the quadratic form, so no
    // inverse is needed.
    dtrtrs_("L", "N", "N", &n, &nrhs, factor.data(), &n, resid.data(), &n, &info, 1, 1, 1);

    long double quad = 0.0L;
    for (std::size_t j = 0; j < size; ++j) quad += static_cast<long double>(resid[j]) * resid[j];
    long double half_logdet = 0.0L;
    // Diagonal entries lie n + 1 apart, at 0, 4 and 8 for n = 3. The determinant is the product of
    // their squares, so their logs sum to half its log.
    for (std::size_t j = 0; j < size; ++j) half_logdet += std::log(factor[j * (size + 1)]);
    return -0.5 * (static_cast<double>(quad) + static_cast<double>(n) * kLog2Pi) -
           static_cast<double>(half_logdet);
}

}  // namespace zelmo::model
