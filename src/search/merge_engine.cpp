// The merge engine's set-up: cell summaries, the fixed-point scale, the
// first blocks; and the calling thread's checks between pieces.
#include "search/merge_engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "model/cell_score.h"
#include "model/closed_form.h"
#include "search/merge_engine_detail.h"
#include "stats/replicate_runs.h"

namespace zelmo::search {

using namespace engine_detail;

MergeEngine::MergeEngine(int nunits, int ncol, const Hyper& hyper, host::Session* session,
                         Ranking ranking, const EngineSettings& settings,
                         const model::VariancePrior* block_variance)
    : nunits_(nunits < 0 ? 0 : nunits),
      ncol_(ncol < 0 ? 0 : ncol),
      hyper_(hyper),
      variance_(block_variance != nullptr),
      prior_(block_variance != nullptr ? *block_variance : model::VariancePrior{}),
      model_(term_model(hyper)),
      block_terms_(settings.portable_kernel ? block_terms_portable : select_block_terms()),
      shifted_terms_(settings.portable_kernel ? shifted_terms_portable : select_shifted_terms()),
      variance_terms_(settings.portable_kernel ? variance_terms_portable : select_variance_terms()),
      shifted_variance_terms_(settings.portable_kernel ? shifted_variance_terms_portable
                                                       : select_shifted_variance_terms()),
      ranking_(ranking),
      session_(session),
      settings_(settings),
      pool_(settings.checks_by_time ? settings.threads : 1) {
    if (settings_.checks_by_time) clock_ = InterruptClock(session_, settings_.check_period);
    scratch_.resize(static_cast<std::size_t>(pool_.size()));
    for (Scratch& scratch : scratch_) {
        for (std::vector<double>* v : {&scratch.a, &scratch.b, &scratch.h, &scratch.t})
            v->resize(3 * kPiece);
        if (variance_)
            for (std::vector<double>* v : {&scratch.d, &scratch.q}) v->resize(3 * kPiece);
        scratch.partners.resize(kPiece);
        scratch.sums.resize(kPiece);
    }
}

MergeEngine::MergeEngine(const double* data, int nrow, int ncol, const int* repno, int nunits,
                         const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                         const Hyper& hyper, host::Session* session, Ranking ranking,
                         const int* observed, const EngineSettings& settings,
                         const model::VariancePrior* block_variance)
    : MergeEngine(nunits, ncol, hyper, session, ranking, settings, block_variance) {
    const std::size_t nvalues =
        static_cast<std::size_t>(nrow < 0 ? 0 : nrow) * static_cast<std::size_t>(ncol_);
    missing_ =
        observed != nullptr && std::find(observed, observed + nvalues, 0) != observed + nvalues;
    const CellTotals totals =
        missing_ ? read_observed_cells(data, nrow, repno, observed) : read_cells(data, nrow, repno);
    set_up(totals, rowsizes, nrowclust, colsizes, ncolclust);
}

MergeEngine::MergeEngine(const GivenCells& cells, const int* rowsizes, int nrowclust,
                         const int* colsizes, int ncolclust, const Hyper& hyper,
                         host::Session* session, Ranking ranking, const EngineSettings& settings,
                         const model::VariancePrior* block_variance)
    : MergeEngine(cells.nunits, cells.ncol, hyper, session, ranking, settings, block_variance) {
    set_up(read_given_cells(cells), rowsizes, nrowclust, colsizes, ncolclust);
}

// The set-up that follows the cells: sides, partition term, scale, blocks,
// the first scoring of every pair.
void MergeEngine::set_up(const CellTotals& totals, const int* rowsizes, int nrowclust,
                         const int* colsizes, int ncolclust) {
    const int nr = nrowclust < 0 ? 0 : nrowclust;
    const int ncl = ncolclust < 0 ? 0 : ncolclust;
    set_up_side(rows_, rowsizes, nr);
    set_up_side(cols_, colsizes, ncl);
    set_up_partition_term();
    if (variance_) set_up_variance(totals);
    choose_scale(totals, std::max(nr, ncl));
    fill_blocks();
    score_first_pairs();
    refresh_total();
}

// Cells given by their sums: every cell is read as a cell of data with
// gaps (its own w), so a cell may stand for many (a start cluster's cells in
// one column). Sums of w z^2 over all cells, for the bound, are taken from
// q (which holds them and more) or, under the shared model, from the given
// bound.
MergeEngine::CellTotals MergeEngine::read_given_cells(const GivenCells& cells) {
    const std::size_t count = static_cast<std::size_t>(nunits_) * static_cast<std::size_t>(ncol_);
    missing_ = true;
    unit_weight_.assign(static_cast<std::size_t>(nunits_), 0.0);
    unit_count_.assign(static_cast<std::size_t>(nunits_), 0.0);
    cell_w_.assign(cells.w, cells.w + count);
    cell_wz_.assign(cells.wz, cells.wz + count);
    CellTotals totals;
    for (std::size_t i = 0; i < count; ++i) {
        totals.weight += cells.w[i];
        totals.values += cells.n[i];
        totals.quad += cells.q[i];
        totals.quad_q += cells.q[i];
    }
    if (variance_) {
        cell_n_.assign(cells.n, cells.n + count);
        cell_q_.assign(cells.q, cells.q + count);
    }
    cells_total_ = cells.constant;
    return totals;
}

// Cell summaries column by column (the replicate runs of one column are the
// cells of that column), their scores summed into K, and w, w z per cell.
// Cell means are read as offsets z from the prior mean, which keep their
// digits for data far from zero.
MergeEngine::CellTotals MergeEngine::read_cells(const double* data, int nrow, const int* repno) {
    const std::size_t nu = static_cast<std::size_t>(nunits_);
    const std::size_t nc = static_cast<std::size_t>(ncol_);
    std::vector<double> offsets(nu), css(nu);
    unit_weight_.resize(nu);
    unit_count_.resize(nu);
    for (std::size_t u = 0; u < nu; ++u) {
        unit_count_[u] = static_cast<double>(repno[u]);
        unit_weight_[u] = model::cell_weight(hyper_.noise_var, hyper_.cell_var, unit_count_[u]);
    }
    cell_wz_.resize(nu * nc);
    if (variance_) cell_q_.resize(nu * nc);
    CellTotals totals;
    // A cell's constant depends on its unit's count alone.
    std::vector<double> cell_constant;
    if (variance_) {
        cell_constant.resize(nu);
        for (std::size_t u = 0; u < nu; ++u)
            cell_constant[u] =
                model::variance_cell_constant(hyper_.noise_var, hyper_.cell_var, unit_count_[u]);
    }
    for (std::size_t c = 0; c < nc; ++c) {
        stats::run_offsets_and_css(data + c * static_cast<std::size_t>(nrow), nrow, repno, nunits_,
                                   hyper_.prior_mean, offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u)
            add_cell(u + c * nu, unit_weight_[u], unit_count_[u], offsets[u], css[u],
                     variance_ ? cell_constant[u] : 0.0, totals);
    }
    cells_total_ = totals.cells;
    return totals;
}

// One cell of weight w, n values, score z and centred squares css into the
// totals (constant: its block-variance constant), keeping its w z and q.
void MergeEngine::add_cell(std::size_t at, double w, double n, double z, double css,
                           double constant, CellTotals& totals) {
    const double wz = w * z;
    cell_wz_[at] = wz;
    totals.weight += w;
    totals.quad += static_cast<long double>(wz) * z;
    totals.values += n;
    if (variance_) {
        totals.cells += constant;
        const double q = model::variance_cell_quad(hyper_.noise_var, w, z, css);
        cell_q_[at] = q;
        totals.quad_q += q;
    } else {
        totals.cells += model::cell_log_marginal(hyper_.noise_var, hyper_.cell_var, 0.0, n, z, css);
    }
}

// The same from the observed values only: per cell its count n of observed
// values, its score and w = n / (a + n b); a cell with none keeps w = w z = 0
// and adds nothing to K.
MergeEngine::CellTotals MergeEngine::read_observed_cells(const double* data, int nrow,
                                                         const int* repno, const int* observed) {
    const std::size_t nu = static_cast<std::size_t>(nunits_);
    const std::size_t nc = static_cast<std::size_t>(ncol_);
    std::vector<double> offsets(nu), css(nu);
    std::vector<int> counts(nu);
    unit_weight_.assign(nu, 0.0);
    unit_count_.assign(nu, 0.0);
    cell_w_.assign(nu * nc, 0.0);
    cell_wz_.assign(nu * nc, 0.0);
    if (variance_) {
        cell_q_.assign(nu * nc, 0.0);
        cell_n_.assign(nu * nc, 0.0);
    }
    CellTotals totals;
    for (std::size_t c = 0; c < nc; ++c) {
        const std::size_t column = c * static_cast<std::size_t>(nrow);
        stats::observed_run_stats(data + column, observed + column, repno, nunits_,
                                  hyper_.prior_mean, counts.data(), offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u) {
            if (counts[u] == 0) continue;
            const double n = static_cast<double>(counts[u]);
            const double w = model::cell_weight(hyper_.noise_var, hyper_.cell_var, n);
            const std::size_t at = u + c * nu;
            cell_w_[at] = w;
            if (variance_) cell_n_[at] = n;
            add_cell(at, w, n, offsets[u], css[u],
                     variance_ ? model::variance_cell_constant(hyper_.noise_var, hyper_.cell_var, n)
                               : 0.0,
                     totals);
        }
    }
    cells_total_ = totals.cells;
    return totals;
}

void MergeEngine::set_up_side(Side& side, const int* sizes, int count) {
    side.capacity = count;
    side.order.resize(count);
    side.position.resize(count);
    side.live.resize(count);
    side.members.assign(count, {});
    int next = 0;
    for (int s = 0; s < count; ++s) {
        side.order[s] = s;
        side.position[s] = s;
        side.live[s] = s;
        side.members[s].reserve(sizes[s]);
        for (int i = 0; i < sizes[s]; ++i) side.members[s].push_back(next++);
    }
    side.size.assign(sizes, sizes + count);
}

// Member totals and, under posterior ranking, ln n! for the size part.
void MergeEngine::set_up_partition_term() {
    for (Side* side : {&rows_, &cols_}) {
        side->member_total = 0;
        for (const std::vector<int>& m : side->members) side->member_total += m.size();
    }
    if (ranking_ == Ranking::log_posterior) {
        const std::size_t most = std::max(rows_.member_total, cols_.member_total);
        log_factorial_.resize(most + 1);
        for (std::size_t n = 0; n <= most; ++n)
            log_factorial_[n] = std::lgamma(static_cast<double>(n) + 1.0);
    }
}

// The block-variance model's part of the term model: its prior and the
// norm of a block of D values for every D up to the data's values, at most
// kNormTable of them (8 MB): the few larger blocks have theirs computed, so
// memory stays bounded by the clusters, not the values.
void MergeEngine::set_up_variance(const CellTotals& totals) {
    constexpr std::size_t kNormTable = std::size_t{1} << 20;
    model_.block_variance = true;
    model_.shape = prior_.shape;
    model_.scale = prior_.scale;
    const long double values = totals.values;
    const std::size_t most = std::isfinite(static_cast<double>(values)) && values >= 0.0L
                                 ? static_cast<std::size_t>(std::min(values, 1e18L))
                                 : 0;
    norm_.resize(std::min(most + 1, kNormTable));
    // Entries in pieces over the pool (each a function of its count alone).
    const model::VarianceNorms norms(prior_);
    parallel(
        static_cast<int>(norm_.size()), kGrain, [](int) { return 1.0; },
        [&](int first, int last, Scratch&) {
            for (int n = first; n < last; ++n)
                norm_[static_cast<std::size_t>(n)] = norms(static_cast<double>(n));
        },
        [&](int, int) { poll(); });
    model_.norm = norm_.data();
    model_.norm_size = norm_.size();
}

// A pair's terms are bounded by |h(g)| <= |g| and, for any block,
// |g| <= 0.5 ln(1 + c A_total) + 0.5 sum over its cells of w z^2 (the
// quadratic part is subadditive over disjoint blocks). Summed over the
// blocks of the merged pair and of its two parts, that gives the bound; the
// fixed-point unit is 2^-60 of it. Non-finite inputs, hyperparameters out of
// range or a bound near overflow make the run degenerate.
void MergeEngine::choose_scale(const CellTotals& totals, int most_clusters) {
    const long double c = hyper_.block_var;
    const long double pair_bound =
        variance_
            ? variance_pair_bound(totals, most_clusters)
            : 3.0L * (0.5L * most_clusters * std::log1p(c * totals.weight) + 0.5L * totals.quad) *
                      1.01L +
                  1.0L;
    const bool prior_ok =
        !variance_ || (finite_positive(prior_.shape) && finite_positive(prior_.scale));
    degenerate_ = !std::isfinite(static_cast<double>(cells_total_)) ||
                  !finite_positive(hyper_.noise_var) || !std::isfinite(hyper_.cell_var) ||
                  hyper_.cell_var < 0.0 || !std::isfinite(hyper_.block_var) ||
                  hyper_.block_var < 0.0 || !std::isfinite(hyper_.prior_mean) ||
                  !(hyper_.block_prob >= 0.0 && hyper_.block_prob <= 1.0) || !prior_ok ||
                  !(pair_bound < static_cast<long double>(DBL_MAX) / 4.0L);
    if (!degenerate_) {
        int exponent = 0;
        std::frexp(static_cast<double>(pair_bound), &exponent);  // bound < 2^exponent
        const int bits = kSumBits - exponent;
        scale_ = std::ldexp(1.0, bits);
        unscale_ = std::ldexp(1.0, -bits);
    }
}

// The same bound under the block-variance model. With y = shape + D/2 for a
// block, |ln G(y)| <= (y + 1)|ln y| + 1, |ln(1 - x)| <= ln(1 + Q / 2 scale)
// (B^2 <= A Q), and the blocks of one partition of the data sum to at most
// D_total values and Q_total; a pair's blocks are three such partitions of
// at most `most_clusters` blocks each.
long double MergeEngine::variance_pair_bound(const CellTotals& totals, int most_clusters) const {
    const long double shape = prior_.shape;
    const long double scale = prior_.scale;
    const long double blocks = most_clusters;
    const long double values = totals.values;
    const long double quad = totals.quad_q;
    const long double y_total = shape * blocks + 0.5L * values;  // sum of y over blocks
    const long double log_y =
        std::max(std::fabs(std::log(shape)), std::fabs(std::log(shape + 0.5L * values)));
    const long double log_s =
        std::max(std::fabs(std::log(scale)), std::fabs(std::log(scale + 0.5L * quad)));
    const long double norm =
        (y_total + blocks) * log_y + blocks +
        blocks * (std::fabs(std::lgamma(shape)) + std::fabs(shape * std::log(scale)));
    const long double gain = 0.5L * blocks * std::log1p(hyper_.block_var * totals.weight) +
                             y_total * std::log1p(quad / (2.0L * scale));
    const long double mixture =
        blocks * (std::fabs(hyper_.log_block_prob) + std::fabs(hyper_.log_stay_prob));
    return 3.0L * (norm + y_total * log_s + gain + mixture) * 1.01L + 1.0L;
}

// Row weights, block statistics and row totals of h of the given layout.
void MergeEngine::fill_blocks() {
    const int nr = rows_.capacity;
    const int ncl = cols_.capacity;
    row_weight_.assign(static_cast<std::size_t>(nr), 0.0L);
    row_count_.assign(static_cast<std::size_t>(nr), 0.0L);
    for (int i = 0; i < nr; ++i)
        for (int u : rows_.members[i]) {
            row_weight_[i] += unit_weight_[u];
            row_count_[i] += unit_count_[u];
        }
    row_h_.assign(static_cast<std::size_t>(nr), 0.0L);
    const std::size_t blocks = static_cast<std::size_t>(nr) * static_cast<std::size_t>(ncl);
    for (Side* side : {&rows_, &cols_}) {
        side->a.assign(blocks, 0.0);
        side->b.assign(blocks, 0.0);
        side->h.assign(blocks, 0.0);
        if (variance_) {
            side->d.assign(blocks, 0.0);
            side->q.assign(blocks, 0.0);
        }
    }
    if (degenerate_) return;
    // Row slots in pieces over the pool: each piece writes its own blocks
    // (a term's bits do not depend on where it is computed).
    const std::size_t width = static_cast<std::size_t>(ncl);
    const std::size_t height = static_cast<std::size_t>(nr);
    parallel(
        nr, kGrain, [&](int) { return 2.0 * static_cast<double>(ncl); },
        [&](int first, int last, Scratch&) {
            for (int i = first; i < last; ++i)
                for (int j = 0; j < ncl; ++j) block_stats(i, j);
            const std::size_t from = static_cast<std::size_t>(first) * width;
            const std::size_t n = static_cast<std::size_t>(last - first) * width;
            compute_terms(n, rows_.a.data() + from, rows_.b.data() + from,
                          variance_ ? rows_.d.data() + from : nullptr,
                          variance_ ? rows_.q.data() + from : nullptr, rows_.h.data() + from);
            for (int i = first; i < last; ++i) {
                const std::size_t row = static_cast<std::size_t>(i);
                for (std::size_t j = 0; j < width; ++j)
                    cols_.h[j * height + row] = rows_.h[row * width + j];
                row_total(i);
            }
        },
        [&](int, int) { poll(); });
}

// A piece that met a term out of range marks the run degenerate once the
// phase is over (pieces only raise the flag, so their order does not matter).
void MergeEngine::after_phase() {
    if (overflow_.load(std::memory_order_relaxed)) degenerate_ = true;
}

// The calling thread's check between pieces of a merge: by time, or none.
void MergeEngine::poll() {
    if (settings_.checks_by_time) clock_.poll();
}

}  // namespace zelmo::search
