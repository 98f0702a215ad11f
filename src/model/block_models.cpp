#include "model/block_models.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/hyper.h"
#include "model/cell_score.h"
#include "model/closed_form.h"
#include "model/mixture_term.h"
#include "stats/block_stats.h"
#include "stats/replicate_runs.h"

namespace zelmo::model {

namespace {

bool has_blocks(const BlockLayout& layout) { return layout.nrowclust > 0 && layout.ncolclust > 0; }

// Run lengths cut to what fits in `total` members, in order: entries below 0
// become 0 and the first run to reach past the end is shortened. A layout
// within its contract is left as it is.
std::vector<int> fitted_runs(const int* sizes, int count, std::int64_t total) {
    std::vector<int> fitted(static_cast<std::size_t>(std::max(count, 0)));
    std::int64_t used = 0;
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        const std::int64_t size = std::min<std::int64_t>(std::max(sizes[i], 0), total - used);
        fitted[i] = static_cast<int>(std::max<std::int64_t>(size, 0));
        used += fitted[i];
    }
    return fitted;
}

// The layout with its replicate counts and cluster sizes fitted to nrow,
// nunits and ncol, so that no block reaches outside the arrays whatever the
// caller passed.
struct FittedLayout {
    std::vector<int> repno, rowsizes, colsizes;
    explicit FittedLayout(const BlockLayout& l)
        : repno(fitted_runs(l.repno, l.nunits, l.nrow)),
          rowsizes(fitted_runs(l.rowsizes, l.nrowclust, l.nunits)),
          colsizes(fitted_runs(l.colsizes, l.ncolclust, l.ncol)) {}
    BlockLayout over(const BlockLayout& l) const {
        BlockLayout fitted = l;
        fitted.repno = repno.data();
        fitted.rowsizes = rowsizes.data();
        fitted.colsizes = colsizes.data();
        return fitted;
    }
};

// Columns covered by the column clusters.
std::int64_t column_extent(const BlockLayout& layout) {
    std::int64_t cols = 0;
    for (int j = 0; j < layout.ncolclust; ++j)
        if (layout.colsizes[j] > 0) cols += layout.colsizes[j];
    return cols;
}

}  // namespace

void no_effect_blocks(const BlockLayout& given, const double* hyper, double* out) {
    if (!has_blocks(given) || given.nunits < 1 || given.ncol < 1) return;
    const FittedLayout fitted(given);
    const BlockLayout layout = fitted.over(given);
    const Hyper h = read_hyper(hyper);

    const std::size_t units = static_cast<std::size_t>(layout.nunits);
    const std::size_t cells = units * static_cast<std::size_t>(layout.ncol);
    // Cell means are kept as offsets from the prior mean (see
    // run_offsets_and_css), and scored with a prior mean of 0.
    std::vector<double> offsets(cells), css(cells), scores(cells);
    // Column by column, so that no count beyond one column needs to fit an int.
    // One pass over the rows the units cover (all nrow of them, within contract).
    const std::int64_t stride = layout.nrow;
    const int covered = static_cast<int>(
        std::accumulate(fitted.repno.begin(), fitted.repno.end(), std::int64_t{0}));
    for (std::size_t c = 0; c < static_cast<std::size_t>(layout.ncol); ++c) {
        const std::size_t at = c * units;
        if (covered > 0)
            stats::run_offsets_and_css(layout.data + c * stride, covered, layout.repno,
                                       layout.nunits, h.prior_mean, &offsets[at], &css[at]);
        cell_scores(h.noise_var, h.cell_var, 0.0, &offsets[at], &css[at], layout.nunits,
                    layout.repno, layout.nunits, &scores[at]);
    }
    stats::block_sums(scores.data(), layout.nunits, layout.rowsizes, layout.nrowclust,
                      layout.colsizes, layout.ncolclust, out);
}

void block_effect_blocks(const BlockLayout& given, const double* hyper, double* out) {
    if (!has_blocks(given)) return;
    const FittedLayout fitted(given);
    const BlockLayout layout = fitted.over(given);
    const Hyper h = read_hyper(hyper);

    const std::int64_t cols = column_extent(layout);
    const int widest = *std::max_element(layout.rowsizes, layout.rowsizes + layout.nrowclust);
    const std::size_t scratch =
        static_cast<std::size_t>(std::max(widest, 0)) * static_cast<std::size_t>(cols);
    // Cell summaries of one row cluster over all columns (unit fastest), the
    // means as offsets from the prior mean, and the weight of each unit.
    std::vector<double> offsets(scratch), css(scratch), weight(std::max(widest, 0));

    const std::int64_t stride = layout.nrow;
    std::int64_t row0 = 0;
    int unit0 = 0;
    for (int i = 0; i < layout.nrowclust; ++i) {
        const int units = std::max(layout.rowsizes[i], 0);
        const int* repno = layout.repno + unit0;
        std::int64_t rows = 0;
        for (int u = 0; u < units; ++u) rows += repno[u];
        for (int u = 0; u < units; ++u)
            weight[u] = cell_weight(h.noise_var, h.cell_var, static_cast<double>(repno[u]));
        if (units > 0 && rows > 0)
            for (std::int64_t c = 0; c < cols; ++c)
                stats::run_offsets_and_css(layout.data + row0 + c * stride, static_cast<int>(rows),
                                           repno, units, h.prior_mean, offsets.data() + c * units,
                                           css.data() + c * units);

        std::int64_t col0 = 0;
        for (int j = 0; j < layout.ncolclust; ++j) {
            const std::int64_t width = std::max(layout.colsizes[j], 0);
            // Columns outer and units inner, in storage order. The no-effect
            // part is summed in long double like the no-effect block sums, so
            // the two agree to within the final rounding to double.
            long double no_effect = 0.0L, sum_w = 0.0L, sum_wz = 0.0L;
            for (std::int64_t c = col0; c < col0 + width; ++c) {
                const double* cell_offsets = offsets.data() + c * units;
                const double* cell_css = css.data() + c * units;
                for (int u = 0; u < units; ++u) {
                    no_effect += cell_log_marginal(h.noise_var, h.cell_var, 0.0,
                                                   static_cast<double>(repno[u]), cell_offsets[u],
                                                   cell_css[u]);
                    sum_w += weight[u];
                    sum_wz += static_cast<long double>(weight[u]) * cell_offsets[u];
                }
            }
            out[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * layout.nrowclust] =
                static_cast<double>(no_effect) +
                block_gain(h.block_var, static_cast<double>(sum_w), static_cast<double>(sum_wz));
            col0 += width;
        }
        row0 += rows;
        unit0 += units;
    }
}

double mixture_score(const BlockLayout& layout, const double* hyper) {
    if (!has_blocks(layout)) return 0.0;
    const LogMixingProbs probs = log_mixing_probs(hyper[4]);
    const std::size_t blocks =
        static_cast<std::size_t>(layout.nrowclust) * static_cast<std::size_t>(layout.ncolclust);
    std::vector<double> no_effect(blocks), block_effect(blocks);
    no_effect_blocks(layout, hyper, no_effect.data());
    block_effect_blocks(layout, hyper, block_effect.data());
    long double total = 0.0L;
    for (std::size_t b = 0; b < blocks; ++b)
        total += mixture_term(no_effect[b], block_effect[b], probs);
    return static_cast<double>(total);
}

double log_partition(host::Session& session, const int* counts, int nclust) {
    double sum_log_fact = 0.0;
    double total = 0.0;
    for (int i = 0; i < nclust; ++i) {
        sum_log_fact += host::lgamma(session, static_cast<double>(counts[i] + 1));
        total += static_cast<double>(counts[i]);
    }
    const double k = static_cast<double>(nclust);
    // One statement per host call: the calls are made in this order.
    const double log_gamma_k = host::lgamma(session, k);
    const double log_gamma_k_n = host::lgamma(session, k + total);
    return ((log_gamma_k + sum_log_fact) - std::log(total)) - log_gamma_k_n;
}

}  // namespace zelmo::model
