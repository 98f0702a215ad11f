/*
 * Scores cells from their replicate count, mean and centred squares, column by column, so that a
 * cell's position within its column picks its replicate count. The mixture total runs this scoring
 * twice, with a smaller and a larger variance for the cell mean, then mixes the two scores of each
 * cell in log space and sums the results.
 */
#include "model/cell_score.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hyper.h"
#include "model/mixture_term.h"

namespace zelmo::model {

namespace {

// Number of cells that lie in whole columns.
std::int64_t whole_cells(int ncells, int nunits) {
    if (ncells <= 0 || nunits < 1) return 0;
    // Integer division drops a trailing partial column: 7 cells over 3 units give 2 * 3 = 6.
    return (static_cast<std::int64_t>(ncells) / nunits) * nunits;
}

}  // namespace

void cell_scores(double noise_var, double mean_var, double prior_mean, const double* means,
                 const double* css, int ncells, const int* repno, int nunits, double* out) {
    const std::int64_t cells = whole_cells(ncells, nunits);
    for (std::int64_t start = 0; start < cells; start += nunits)
        for (int u = 0; u < nunits; ++u)
            out[start + u] =
                cell_log_marginal(noise_var, mean_var, prior_mean, static_cast<double>(repno[u]),
                                  means[start + u], css[start + u]);
}

double cell_mixture_total(const double* hyper, const double* means, const double* css, int ncells,
                          const int* repno, int nunits) {
    const std::int64_t cells = whole_cells(ncells, nunits);
    if (cells == 0) return 0.0;
    const Hyper h = read_hyper(hyper);
    const LogMixingProbs probs = log_mixing_probs(hyper[4]);
    std::vector<double> no_effect(static_cast<std::size_t>(cells));
    std::vector<double> block_effect(static_cast<std::size_t>(cells));
    cell_scores(h.noise_var, h.cell_var, h.prior_mean, means, css, ncells, repno, nunits,
                no_effect.data());
    // A cell scored on its own shares its block effect with no other cell, so that effect merely
    // widens the variance of the cell mean.
    cell_scores(h.noise_var, h.cell_var + h.block_var, h.prior_mean, means, css, ncells, repno,
                nunits, block_effect.data());
    double total = 0.0;
    for (std::int64_t i = 0; i < cells; ++i)
        total += mixture_term(no_effect[i], block_effect[i], probs);
    return total;
}

}  // namespace zelmo::model
