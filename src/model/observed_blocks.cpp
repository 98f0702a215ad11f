/*
 * Scores the blocks of a biclustering from the data values flagged as observed, then reduces them
 * to one log marginal likelihood. observed_blocks() checks the layout, turns every unit and column
 * pair into a cell count, offset and css, and then sums those cells block by block.
 * observed_mixture_score() supplies the per-block arrays, has observed_blocks() fill them and adds
 * up the mixture terms. The layout check has to come first, because the later loops index by
 * running sums of the sizes without a bounds test.
 */
#include "model/observed_blocks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hyper.h"
#include "model/cell_score.h"
#include "model/closed_form.h"
#include "model/mixture_term.h"
#include "stats/replicate_runs.h"

namespace zelmo::model {

namespace {

// Rejecting negatives matters beyond the total: {3, -1} would add up to 2, yet its running sums
// step outside the array. The 64-bit sum cannot wrap for int sizes.
bool sums_to(const int* sizes, int count, std::int64_t total) {
    std::int64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        if (sizes[i] < 0) return false;
        sum += sizes[i];
    }
    return sum == total;
}

}  // namespace

// The counts are tested before any size array is read. A size of 0 passes, so a unit may have no
// rows and a cluster no members.
bool layout_adds_up(const BlockLayout& l) {
    return l.nrowclust > 0 && l.ncolclust > 0 && l.nunits > 0 && l.ncol > 0 &&
           sums_to(l.repno, l.nunits, l.nrow) && sums_to(l.rowsizes, l.nrowclust, l.nunits) &&
           sums_to(l.colsizes, l.ncolclust, l.ncol);
}

bool observed_blocks(const BlockLayout& layout, const int* observed, const double* hyper,
                     const ObservedBlockSums& out) {
    if (!layout_adds_up(layout)) return false;
    const Hyper h = read_hyper(hyper);
    const std::size_t units = static_cast<std::size_t>(layout.nunits);
    const std::size_t nrow = static_cast<std::size_t>(layout.nrow);

    // Cell statistics of every column: count, score, w and w z.
    const std::size_t cells = units * static_cast<std::size_t>(layout.ncol);
    std::vector<int> counts(cells);
    // Cell means as offsets from the prior mean (see run_offsets_and_css).
    std::vector<double> offsets(cells), css(cells);
    for (std::size_t c = 0; c < static_cast<std::size_t>(layout.ncol); ++c)
        stats::observed_run_stats(layout.data + c * nrow, observed + c * nrow, layout.repno,
                                  layout.nunits, h.prior_mean, &counts[c * units],
                                  &offsets[c * units], &css[c * units]);

    // unit0 and col0 are running starts: rowsizes {2, 3} gives units 0..1 to the first row cluster
    // and 2..4 to the second.
    std::size_t unit0 = 0;
    for (int i = 0; i < layout.nrowclust; ++i) {
        const std::size_t unit_end = unit0 + static_cast<std::size_t>(layout.rowsizes[i]);
        std::size_t col0 = 0;
        for (int j = 0; j < layout.ncolclust; ++j) {
            const std::size_t col_end = col0 + static_cast<std::size_t>(layout.colsizes[j]);
            // Sums are kept in long double and narrowed once per block, which limits rounding over
            // many cells.
            long double nvalues = 0.0L, no_effect = 0.0L, sum_w = 0.0L, sum_wz = 0.0L;
            for (std::size_t c = col0; c < col_end; ++c)
                for (std::size_t u = unit0; u < unit_end; ++u) {
                    const std::size_t at = u + c * units;
                    if (counts[at] == 0) continue;
                    const double n = static_cast<double>(counts[at]);
                    const double w = cell_weight(h.noise_var, h.cell_var, n);
                    nvalues += n;
                    no_effect +=
                        cell_log_marginal(h.noise_var, h.cell_var, 0.0, n, offsets[at], css[at]);
                    sum_w += w;
                    sum_wz += static_cast<long double>(w) * offsets[at];
                }
            // Row cluster varies fastest: with nrowclust = 3, block (1, 2) lands at 1 + 2 * 3 = 7.
            const std::size_t b =
                static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * layout.nrowclust;
            const double a_sum = static_cast<double>(sum_w);
            const double b_sum = static_cast<double>(sum_wz);
            out.nvalues[b] = static_cast<double>(nvalues);
            out.sum_w[b] = a_sum;
            out.sum_wz[b] = b_sum;
            out.no_effect[b] = static_cast<double>(no_effect);
            out.block_effect[b] =
                static_cast<double>(no_effect) + block_gain(h.block_var, a_sum, b_sum);
            col0 = col_end;
        }
        unit0 = unit_end;
    }
    return true;
}

bool observed_mixture_score(const BlockLayout& layout, const int* observed, const double* hyper,
                            double* total) {
    // Tested before the vectors are sized, since a negative count cast to size_t would ask for an
    // enormous allocation.
    if (layout.nrowclust < 1 || layout.ncolclust < 1) return false;
    const std::size_t blocks =
        static_cast<std::size_t>(layout.nrowclust) * static_cast<std::size_t>(layout.ncolclust);
    std::vector<double> nvalues(blocks), sum_w(blocks), sum_wz(blocks), no_effect(blocks),
        block_effect(blocks);
    if (!observed_blocks(
            layout, observed, hyper,
            {nvalues.data(), sum_w.data(), sum_wz.data(), no_effect.data(), block_effect.data()}))
        return false;
    // hyper[4] is the mixing probability, the same for every block, so its logs are taken once.
    const LogMixingProbs probs = log_mixing_probs(hyper[4]);
    long double sum = 0.0L;
    for (std::size_t b = 0; b < blocks; ++b)
        sum += mixture_term(no_effect[b], block_effect[b], probs);
    *total = static_cast<double>(sum);
    return true;
}

}  // namespace zelmo::model
