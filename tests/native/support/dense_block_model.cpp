/*
 * Computes block log densities by writing out each block's full covariance matrix, as slow
 * reference values. Data are read column by column, with the rows of a row cluster and the columns
 * of a column cluster contiguous, so running offsets are enough to find a block.
 * dense_block_effect takes complete data and one model; the other routes go through
 * for_each_observed_block, which separates missing values, and observed_block_density, which cuts
 * the covariance down to the observed ones. The two score functions then mix each block's pair of
 * log densities, sum over the blocks and return the negated total. Results per block are stored
 * with the row cluster index running fastest.
 */
#include "support/dense_block_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/zelmo_api.h"
#include "base/hyper.h"
#include "model/mixture_term.h"

namespace zelmo::test {

// The first three hyper entries are logs of variances and the fourth is a plain mean. out needs
// nrowclust * ncolclust entries. NaN is not treated as missing here, unlike in
// dense_observed_blocks.
void dense_block_effect(const double* data, int nrow, int /*ncol*/, const int* repno,
                        int /*nunits*/, const int* rowsizes, int nrowclust, const int* colsizes,
                        int ncolclust, const double* hyper, double* out) {
    // Without clusters there is nothing to write, and max_element below would be dereferenced on
    // an empty range.
    if (nrowclust < 1 || ncolclust < 1) return;
    const double noise_var = std::exp(hyper[0]);
    const double cell_var = std::exp(hyper[1]);
    const double block_var = std::exp(hyper[2]);
    const double prior_mean = hyper[3];

    // Row count of every row cluster.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(nrowclust));
    // unit runs on across the row clusters: rowsizes counts units, and repno gives the rows of
    // each unit. With rowsizes {2, 1} and repno {3, 1, 2}, rows becomes {4, 2}.
    int unit = 0;
    for (int i = 0; i < nrowclust; ++i) {
        rows[i] = 0;
        for (int u = 0; u < rowsizes[i]; ++u) rows[i] += repno[unit++];
    }
    const std::int64_t max_rows = *std::max_element(rows.begin(), rows.end());
    const std::int64_t max_cols = *std::max_element(colsizes, colsizes + ncolclust);
    // The buffers are sized once for the largest block and reused. Row clusters of 3 and 5 rows
    // with column clusters of 2 and 4 columns give max_dim 20 and a sigma of 400 entries.
    const std::size_t max_dim = static_cast<std::size_t>(max_rows * max_cols);
    std::vector<double> values(max_dim), mean(max_dim), sigma(max_dim * max_dim);

    std::int64_t row0 = 0;
    int unit0 = 0;
    for (int i = 0; i < nrowclust; ++i) {
        std::int64_t col0 = 0;
        for (int j = 0; j < ncolclust; ++j) {
            std::size_t d = 0;
            // Stacks the block column by column, rows inner. This order has to match the one in
            // which covmaker lays out its covariance, where the units' repeat counts describe the
            // rows within each column.
            for (std::int64_t c = col0; c < col0 + colsizes[j]; ++c)
                for (std::int64_t r = row0; r < row0 + rows[i]; ++r)
                    values[d++] = data[r + c * static_cast<std::int64_t>(nrow)];
            std::fill(mean.begin(), mean.begin() + static_cast<std::ptrdiff_t>(d), prior_mean);
            covmaker(noise_var, cell_var, block_var, repno + unit0, rowsizes[i], colsizes[j],
                     sigma.data());
            // A smaller block uses just the front of each buffer, with d as the dimension. Block
            // (i, j) lands at i + j * nrowclust, so with 3 row clusters block (2, 1) goes to
            // out[5].
            dmvnorm(values.data(), static_cast<int>(d), mean.data(), sigma.data(),
                    &out[i + static_cast<std::size_t>(j) * nrowclust]);
            col0 += colsizes[j];
        }
        row0 += rows[i];
        unit0 += rowsizes[i];
    }
}

namespace {

// Log density of the observed entries of one block under covmaker's
// covariance with the given variances.
// With `at_mean`, the density at the prior mean instead of at the values.
double observed_block_density(const std::vector<double>& values, const std::vector<int>& observed,
                              double noise_var, double cell_var, double block_var,
                              double prior_mean, const int* groupsizes, int ngroups, int nrepeat,
                              bool at_mean = false) {
    const std::size_t d = values.size();
    std::vector<double> sigma(d * d);
    covmaker(noise_var, cell_var, block_var, groupsizes, ngroups, nrepeat, sigma.data());
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < d; ++i)
        if (observed[i]) keep.push_back(i);
    const std::size_t k = keep.size();
    // With nothing observed the density is an empty product, whose log is 0. Returning here also
    // avoids calling dmvnorm with dimension 0.
    if (k == 0) return 0.0;
    std::vector<double> x(k), mu(k, prior_mean), sub(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        // At the mean every residual is zero, so the quadratic form vanishes and just the
        // normalising constant with the determinant is left. observed_block_t_density relies on
        // this.
        x[i] = at_mean ? prior_mean : values[keep[i]];
        // The marginal of a normal vector keeps the matching rows and columns of its covariance,
        // so no integration is needed. With d = 4 and entries 0, 2 and 3 observed, sub[1 + 2 * 3]
        // = sub[7] takes sigma[2 + 3 * 4] = sigma[14].
        for (std::size_t j = 0; j < k; ++j) sub[i + j * k] = sigma[keep[i] + keep[j] * d];
    }
    double out = 0.0;
    dmvnorm(x.data(), static_cast<int>(k), mu.data(), sub.data(), &out);
    return out;
}

// Calls visit(i, j, unit0, values, observed) for every block (i, j), the
// column clusters inner, with the block's values column by column (0 where
// the data are NaN), which of them are observed, and its first unit.
template <class Visit>
void for_each_observed_block(const double* data, int nrow, const int* repno, const int* rowsizes,
                             int nrowclust, const int* colsizes, int ncolclust, Visit visit) {
    // row0 counts data rows while unit0 counts units, and the two differ as soon as a unit has
    // more than one row. Callers need unit0 to point repno at the block's first unit.
    std::int64_t row0 = 0;
    int unit0 = 0;
    for (int i = 0; i < nrowclust; ++i) {
        std::int64_t rows = 0;
        for (int u = 0; u < rowsizes[i]; ++u) rows += repno[unit0 + u];
        std::int64_t col0 = 0;
        for (int j = 0; j < ncolclust; ++j) {
            std::vector<double> values;
            std::vector<int> observed;
            for (std::int64_t c = col0; c < col0 + colsizes[j]; ++c)
                for (std::int64_t r = row0; r < row0 + rows; ++r) {
                    const double v = data[r + c * static_cast<std::int64_t>(nrow)];
                    // The 0 is a placeholder that keeps the positions aligned with covmaker's full
                    // matrix. observed_block_density skips it because the matching observed flag
                    // is 0.
                    values.push_back(std::isnan(v) ? 0.0 : v);
                    observed.push_back(std::isnan(v) ? 0 : 1);
                }
            visit(i, j, unit0, values, observed);
            col0 += colsizes[j];
        }
        row0 += rows;
        unit0 += rowsizes[i];
    }
}

}  // namespace

void dense_observed_blocks(const double* data, int nrow, int /*ncol*/, const int* repno,
                           int /*nunits*/, const int* rowsizes, int nrowclust, const int* colsizes,
                           int ncolclust, const double* hyper, double* no_effect,
                           double* block_effect) {
    const double noise_var = std::exp(hyper[0]);
    const double cell_var = std::exp(hyper[1]);
    const double block_var = std::exp(hyper[2]);
    const double prior_mean = hyper[3];
    for_each_observed_block(data, nrow, repno, rowsizes, nrowclust, colsizes, ncolclust,
                            [&](int i, int j, int unit0, const std::vector<double>& values,
                                const std::vector<int>& observed) {
                                const std::size_t b = static_cast<std::size_t>(i) +
                                                      static_cast<std::size_t>(j) * nrowclust;
                                // The block variance is passed as a literal 0.0 because hyper[2]
                                // holds a log, and no finite log gives a variance of zero. The
                                // other arguments match the call below, so the two densities
                                // differ in the block variance alone.
                                no_effect[b] = observed_block_density(
                                    values, observed, noise_var, cell_var, 0.0, prior_mean,
                                    repno + unit0, rowsizes[i], colsizes[j]);
                                block_effect[b] = observed_block_density(
                                    values, observed, noise_var, cell_var, block_var, prior_mean,
                                    repno + unit0, rowsizes[i], colsizes[j]);
                            });
}

// The order of the blocks does not matter to the sum, but both arrays must share one layout so
// that index b means the same block in each.
double dense_observed_score(const double* data, int nrow, int ncol, const int* repno, int nunits,
                            const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                            const double* hyper) {
    const std::size_t blocks = static_cast<std::size_t>(nrowclust) * ncolclust;
    std::vector<double> no_effect(blocks), block_effect(blocks);
    dense_observed_blocks(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, colsizes, ncolclust,
                          hyper, no_effect.data(), block_effect.data());
    const model::LogMixingProbs probs = model::log_mixing_probs(hyper[4]);
    double total = 0.0;
    for (std::size_t b = 0; b < blocks; ++b)
        total += model::mixture_term(no_effect[b], block_effect[b], probs);
    return -total;
}

// Multivariate t of one block's observed values: a scale s^2 ~
// InvGamma(shape, scale) times covmaker's covariance R. From two normal
// densities of R, at the values and at the prior mean, come ln|R| and the
// quadratic form Q, and so the t density in closed form.
double observed_block_t_density(const std::vector<double>& values, const std::vector<int>& observed,
                                const double* hyper, double block_var, const int* groupsizes,
                                int ngroups, int nrepeat) {
    const double noise_var = std::exp(hyper[0]);
    const double cell_var = std::exp(hyper[1]);
    const double prior_mean = hyper[3];
    const double shape = hyper[5];
    const double scale = hyper[6];
    double d = 0.0;
    for (int o : observed) d += o != 0 ? 1.0 : 0.0;
    // d is the number of observed values, held as a double for the halves below. An empty block
    // gives 0 here as it does in observed_block_density, so it cannot favour either model.
    if (d == 0.0) return 0.0;
    const double at_values = observed_block_density(
        values, observed, noise_var, cell_var, block_var, prior_mean, groupsizes, ngroups, nrepeat);
    const double at_mean = observed_block_density(values, observed, noise_var, cell_var, block_var,
                                                  prior_mean, groupsizes, ngroups, nrepeat, true);
    // The log density at the values is the one at the mean minus Q / 2, so constant and
    // determinant cancel in the difference. For example, -2 at the mean and -3.5 at the values
    // give Q = 3.
    const double quad = 2.0 * (at_mean - at_values);
    // at_mean supplies the constant and -ln|R| / 2; the other terms come from integrating the
    // normal density over the inverse gamma scale. When Q = 0 the two log(scale) terms combine to
    // -(d / 2) * log(scale). shape and scale must be positive for the logs and gamma functions to
    // be meaningful.
    return at_mean + std::lgamma(shape + 0.5 * d) - std::lgamma(shape) + shape * std::log(scale) -
           (shape + 0.5 * d) * std::log(scale + 0.5 * quad);
}

// Needs seven hyper entries, since the density helper reads the prior's shape and scale from
// hyper[5] and hyper[6]. The variances in hyper[0] to hyper[2] here act relative to the block's
// random scale.
double dense_variance_score(const double* data, int nrow, int /*ncol*/, const int* repno,
                            int /*nunits*/, const int* rowsizes, int nrowclust, const int* colsizes,
                            int ncolclust, const double* hyper) {
    const double block_var = std::exp(hyper[2]);
    const model::LogMixingProbs probs = model::log_mixing_probs(hyper[4]);
    double total = 0.0;
    for_each_observed_block(
        data, nrow, repno, rowsizes, nrowclust, colsizes, ncolclust,
        [&](int i, int j, int unit0, const std::vector<double>& values,
            const std::vector<int>& observed) {
            // Both models use the same prior on the scale and the same observed values; passing
            // 0.0 or block_var is the sole difference.
            const double no_effect = observed_block_t_density(
                values, observed, hyper, 0.0, repno + unit0, rowsizes[i], colsizes[j]);
            const double effect = observed_block_t_density(values, observed, hyper, block_var,
                                                           repno + unit0, rowsizes[i], colsizes[j]);
            total += model::mixture_term(no_effect, effect, probs);
        });
    return -total;
}

}  // namespace zelmo::test
