#include "support/dense_block_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/zelmo_api.h"

namespace zelmo::test {

void dense_block_effect(const double* data, int nrow, int /*ncol*/, const int* repno,
                        int /*nunits*/, const int* rowsizes, int nrowclust, const int* colsizes,
                        int ncolclust, const double* hyper, double* out) {
    if (nrowclust < 1 || ncolclust < 1) return;
    const double noise_var = std::exp(hyper[0]);
    const double cell_var = std::exp(hyper[1]);
    const double block_var = std::exp(hyper[2]);
    const double prior_mean = hyper[3];

    // Row count of every row cluster.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(nrowclust));
    int unit = 0;
    for (int i = 0; i < nrowclust; ++i) {
        rows[i] = 0;
        for (int u = 0; u < rowsizes[i]; ++u) rows[i] += repno[unit++];
    }
    const std::int64_t max_rows = *std::max_element(rows.begin(), rows.end());
    const std::int64_t max_cols = *std::max_element(colsizes, colsizes + ncolclust);
    const std::size_t max_dim = static_cast<std::size_t>(max_rows * max_cols);
    std::vector<double> values(max_dim), mean(max_dim), sigma(max_dim * max_dim);

    std::int64_t row0 = 0;
    int unit0 = 0;
    for (int i = 0; i < nrowclust; ++i) {
        std::int64_t col0 = 0;
        for (int j = 0; j < ncolclust; ++j) {
            std::size_t d = 0;
            for (std::int64_t c = col0; c < col0 + colsizes[j]; ++c)
                for (std::int64_t r = row0; r < row0 + rows[i]; ++r)
                    values[d++] = data[r + c * static_cast<std::int64_t>(nrow)];
            std::fill(mean.begin(), mean.begin() + static_cast<std::ptrdiff_t>(d), prior_mean);
            covmaker(noise_var, cell_var, block_var, repno + unit0, rowsizes[i], colsizes[j],
                     sigma.data());
            dmvnorm(values.data(), static_cast<int>(d), mean.data(), sigma.data(),
                    &out[i + static_cast<std::size_t>(j) * nrowclust]);
            col0 += colsizes[j];
        }
        row0 += rows[i];
        unit0 += rowsizes[i];
    }
}

}  // namespace zelmo::test
