/*
 * Reduces a biclustered matrix to a count, an offset mean and centred squares per cell, then folds
 * the cells of each block into a few sums that yield the block's gain and mixture term. Both
 * models share this single pass and differ in what a cell adds and in the closing formula. The
 * spec is read beforehand, as it carries the variances, the log probabilities and the model
 * choice.
 */
#include "model/model_blocks.h"

#include <cstddef>
#include <vector>

#include "model/cell_score.h"
#include "model/closed_form.h"
#include "model/mixture_term.h"
#include "model/observed_blocks.h"
#include "stats/replicate_runs.h"

namespace zelmo::model {

ModelSpec read_model_spec(const double* hyper, int model) {
    ModelSpec spec;
    // Any model number other than 1 selects the shared model.
    spec.kind = model == 1 ? BlockModel::block_variance : BlockModel::shared;
    spec.hyper = read_hyper(hyper);
    // The prior's values exist in hyper only under the block-variance model, so reading them
    // otherwise would run past a five-value array.
    if (spec.kind == BlockModel::block_variance) spec.prior = read_variance_prior(hyper);
    return spec;
}

bool model_blocks(const BlockLayout& layout, const int* observed, const ModelSpec& spec,
                  const ModelBlockSums& out, double* total) {
    // The loops below use the sizes unclamped as array ranges, so this check has to come before
    // any indexing.
    if (!layout_adds_up(layout)) return false;
    const Hyper& h = spec.hyper;
    const bool variance = spec.kind == BlockModel::block_variance;
    const std::size_t units = static_cast<std::size_t>(layout.nunits);
    const std::size_t nrow = static_cast<std::size_t>(layout.nrow);
    const std::size_t cells = units * static_cast<std::size_t>(layout.ncol);

    // Cell statistics: observed count, mean as an offset from the prior
    // mean, centred squares.
    std::vector<int> counts(cells);
    std::vector<double> offsets(cells), css(cells);
    for (std::size_t c = 0; c < static_cast<std::size_t>(layout.ncol); ++c) {
        if (observed != nullptr) {
            stats::observed_run_stats(layout.data + c * nrow, observed + c * nrow, layout.repno,
                                      layout.nunits, h.prior_mean, &counts[c * units],
                                      &offsets[c * units], &css[c * units]);
        } else {
            stats::run_offsets_and_css(layout.data + c * nrow, layout.nrow, layout.repno,
                                       layout.nunits, h.prior_mean, &offsets[c * units],
                                       &css[c * units]);
            // Copying the replicate counts into each column lets the block loop treat complete
            // data and data with gaps alike.
            for (std::size_t u = 0; u < units; ++u) counts[c * units + u] = layout.repno[u];
        }
    }

    const LogMixingProbs probs{h.log_block_prob, h.log_stay_prob};
    long double logml = 0.0L;
    std::size_t unit0 = 0;
    for (int i = 0; i < layout.nrowclust; ++i) {
        const std::size_t unit_end = unit0 + static_cast<std::size_t>(layout.rowsizes[i]);
        std::size_t col0 = 0;
        for (int j = 0; j < layout.ncolclust; ++j) {
            const std::size_t col_end = col0 + static_cast<std::size_t>(layout.colsizes[j]);
            long double nvalues = 0.0L, cell_part = 0.0L, sum_w = 0.0L, sum_wz = 0.0L, sum_q = 0.0L;
            for (std::size_t c = col0; c < col_end; ++c)
                for (std::size_t u = unit0; u < unit_end; ++u) {
                    const std::size_t at = u + c * units;
                    // A cell without observed values adds nothing to the sums, and skipping it
                    // keeps n = 0 away from the division by n in cell_log_marginal. A shared-model
                    // block made up of such cells ends with gain 0.
                    if (counts[at] == 0) continue;
                    const double n = static_cast<double>(counts[at]);
                    const double w = cell_weight(h.noise_var, h.cell_var, n);
                    nvalues += n;
                    sum_w += w;
                    sum_wz += static_cast<long double>(w) * offsets[at];
                    if (variance) {
                        // This constant depends on the variances and the count alone; the data
                        // reach the block term through the sums q and b.
                        cell_part += variance_cell_constant(h.noise_var, h.cell_var, n);
                        sum_q += variance_cell_quad(h.noise_var, w, offsets[at], css[at]);
                    } else {
                        // The prior mean is passed as 0 because the offsets already have it
                        // subtracted.
                        cell_part += cell_log_marginal(h.noise_var, h.cell_var, 0.0, n, offsets[at],
                                                       css[at]);
                    }
                }
            const double d = static_cast<double>(nvalues);
            const double a = static_cast<double>(sum_w);
            const double b = static_cast<double>(sum_wz);
            const double q = static_cast<double>(sum_q);
            double gain = 0.0;
            double term = 0.0;
            if (variance) {
                gain = variance_gain(spec.prior, h.block_var, d, q, a, b);
                term = variance_block_term(spec.prior, h.block_var, probs,
                                           variance_norm(spec.prior, d), d, q, a, b);
            } else {
                // With noise and cell variance 1, a lone cell with n = 2 and offset 3 has w = 2/3,
                // so a = 2/3 and b = 2. A block variance of 1.5 then gives -0.5 ln 2 + 0.5 * 1.5 *
                // 4 / 2, about 1.153.
                gain = block_gain(h.block_var, a, b);
                // The no-effect value L is factored out of the mixture: ln((1 - p) e^L + p e^(L +
                // g)) = L + ln((1 - p) + p e^g). The term therefore needs only the gain, and L is
                // added once through cell_part.
                term = log_add_exp(probs.log_stay, probs.log_block + gain);
            }
            logml += cell_part + static_cast<long double>(term);
            const std::size_t at =
                static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * layout.nrowclust;
            if (out.nvalues != nullptr) out.nvalues[at] = d;
            if (out.sum_w != nullptr) out.sum_w[at] = a;
            if (out.sum_wz != nullptr) out.sum_wz[at] = b;
            // Under the shared model nothing is added to this sum, so 0 is written.
            if (out.sum_q != nullptr) out.sum_q[at] = q;
            if (out.gain != nullptr) out.gain[at] = gain;
            col0 = col_end;
        }
        unit0 = unit_end;
    }
    if (total != nullptr) *total = static_cast<double>(logml);
    return true;
}

}  // namespace zelmo::model
