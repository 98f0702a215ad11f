#include "search/merge_engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "model/cell_score.h"
#include "model/closed_form.h"
#include "stats/replicate_runs.h"

namespace zelmo::search {

namespace {

// A pair's fixed-point sum is kept below 2^60 by the choice of scale, so an
// update (the sum plus three terms) stays below 2^62; a single term of 2^61
// or more means the bound failed (overflow in the inputs), and the run is
// treated as degenerate.
constexpr int kSumBits = 60;
const double kTermLimit = std::ldexp(1.0, 61);

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// Blocks per kernel call, and the cost (in block terms) of a piece of
// parallel work: small enough that the calling thread checks every fraction
// of a millisecond, large enough that handing out pieces costs nothing.
constexpr std::size_t kPiece = 256;
constexpr double kGrain = 4096.0;
constexpr double kFarAccess = 32.0;  // a read of a pair far away, in block terms

// One slot's block sums a, b and h (and d, q under the block-variance model,
// else null), one entry per slot of the other side.
struct BlockRow {
    const double* a;
    const double* b;
    const double* h;
    const double* d;
    const double* q;
};
template <class SideT>
BlockRow block_row(const SideT& side, const SideT& other, int slot) {
    const std::size_t at =
        static_cast<std::size_t>(slot) * static_cast<std::size_t>(other.capacity);
    const bool variance = !side.d.empty();
    return {side.a.data() + at, side.b.data() + at, side.h.data() + at,
            variance ? side.d.data() + at : nullptr, variance ? side.q.data() + at : nullptr};
}

// The inputs of the merged blocks of two slots, for the clusters
// live[start .. start + n) of the other side: a[i] = r1.a[o] + r2.a[o], and
// so for b and h (and d, q where the rows have them).
inline void merged_inputs(BlockRow r1, BlockRow r2, const std::vector<int>& live, bool all_live,
                          std::size_t start, std::size_t n, double* a, double* b, double* h,
                          double* d, double* q) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t o = all_live ? start + i : static_cast<std::size_t>(live[start + i]);
        a[i] = r1.a[o] + r2.a[o];
        b[i] = r1.b[o] + r2.b[o];
        h[i] = r1.h[o] + r2.h[o];
    }
    if (r1.d == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t o = all_live ? start + i : static_cast<std::size_t>(live[start + i]);
        d[i] = r1.d[o] + r2.d[o];
        q[i] = r1.q[o] + r2.q[o];
    }
}

}  // namespace

MergeEngine::MergeEngine(const double* data, int nrow, int ncol, const int* repno, int nunits,
                         const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                         const Hyper& hyper, host::Session* session, Ranking ranking,
                         const int* observed, const EngineSettings& settings,
                         const model::VariancePrior* block_variance)
    : nunits_(nunits < 0 ? 0 : nunits),
      ncol_(ncol < 0 ? 0 : ncol),
      hyper_(hyper),
      variance_(block_variance != nullptr),
      prior_(block_variance != nullptr ? *block_variance : model::VariancePrior{}),
      model_(term_model(hyper)),
      block_terms_(select_block_terms()),
      shifted_terms_(select_shifted_terms()),
      variance_terms_(select_variance_terms()),
      shifted_variance_terms_(select_shifted_variance_terms()),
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
    const std::size_t nvalues =
        static_cast<std::size_t>(nrow < 0 ? 0 : nrow) * static_cast<std::size_t>(ncol_);
    missing_ =
        observed != nullptr && std::find(observed, observed + nvalues, 0) != observed + nvalues;
    const CellTotals totals =
        missing_ ? read_observed_cells(data, nrow, repno, observed) : read_cells(data, nrow, repno);
    const int nr = nrowclust < 0 ? 0 : nrowclust;
    const int ncl = ncolclust < 0 ? 0 : ncolclust;
    set_up_side(rows_, rowsizes, nr);
    set_up_side(cols_, colsizes, ncl);
    set_up_partition_term();
    if (variance_) set_up_variance(totals);
    choose_scale(totals, std::max(nr, ncl));
    fill_blocks();
    score_all_pairs(rows_, cols_);
    score_all_pairs(cols_, rows_);
    refresh_total();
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
    long double cells_total = 0.0L;
    CellTotals totals;
    for (std::size_t c = 0; c < nc; ++c) {
        stats::run_offsets_and_css(data + c * static_cast<std::size_t>(nrow), nrow, repno, nunits_,
                                   hyper_.prior_mean, offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u) {
            const double n = unit_count_[u];
            const double z = offsets[u];
            const double wz = unit_weight_[u] * z;
            cell_wz_[u + c * nu] = wz;
            totals.weight += unit_weight_[u];
            totals.quad += static_cast<long double>(wz) * z;
            totals.values += n;
            if (variance_) {
                cells_total += model::variance_cell_constant(hyper_.noise_var, hyper_.cell_var, n);
                const double q =
                    model::variance_cell_quad(hyper_.noise_var, unit_weight_[u], z, css[u]);
                cell_q_[u + c * nu] = q;
                totals.quad_q += q;
            } else {
                cells_total += model::cell_log_marginal(hyper_.noise_var, hyper_.cell_var, 0.0, n,
                                                        offsets[u], css[u]);
            }
        }
    }
    cells_total_ = cells_total;
    return totals;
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
    long double cells_total = 0.0L;
    CellTotals totals;
    for (std::size_t c = 0; c < nc; ++c) {
        const std::size_t column = c * static_cast<std::size_t>(nrow);
        stats::observed_run_stats(data + column, observed + column, repno, nunits_,
                                  hyper_.prior_mean, counts.data(), offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u) {
            if (counts[u] == 0) continue;
            const double n = static_cast<double>(counts[u]);
            const double w = model::cell_weight(hyper_.noise_var, hyper_.cell_var, n);
            const double z = offsets[u];
            const double wz = w * z;
            cell_w_[u + c * nu] = w;
            cell_wz_[u + c * nu] = wz;
            totals.weight += w;
            totals.quad += static_cast<long double>(wz) * z;
            totals.values += n;
            if (variance_) {
                cells_total += model::variance_cell_constant(hyper_.noise_var, hyper_.cell_var, n);
                const double q = model::variance_cell_quad(hyper_.noise_var, w, z, css[u]);
                cell_q_[u + c * nu] = q;
                cell_n_[u + c * nu] = n;
                totals.quad_q += q;
            } else {
                cells_total += model::cell_log_marginal(hyper_.noise_var, hyper_.cell_var, 0.0, n,
                                                        offsets[u], css[u]);
            }
        }
    }
    cells_total_ = cells_total;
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
// norm of a block of D values for every D up to the data's values.
void MergeEngine::set_up_variance(const CellTotals& totals) {
    model_.block_variance = true;
    model_.shape = prior_.shape;
    model_.scale = prior_.scale;
    const long double values = totals.values;
    const std::size_t most = std::isfinite(static_cast<double>(values)) && values >= 0.0L
                                 ? static_cast<std::size_t>(values)
                                 : 0;
    norm_.resize(most + 1);
    for (std::size_t n = 0; n <= most; ++n)
        norm_[n] = model::variance_norm(prior_, static_cast<double>(n));
    model_.norm = norm_.data();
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
    for (int i = 0; i < nr; ++i)
        for (int j = 0; j < ncl; ++j) block_stats(i, j);
    compute_terms(blocks, rows_.a.data(), rows_.b.data(), rows_.d.data(), rows_.q.data(),
                  rows_.h.data());
    for (int i = 0; i < nr; ++i)
        for (int j = 0; j < ncl; ++j)
            cols_.h[static_cast<std::size_t>(j) * nr + i] =
                rows_.h[static_cast<std::size_t>(i) * ncl + j];
    for (int i = 0; i < nr; ++i) row_total(i);
}

// Splits [0, count) into pieces of about `grain` cost each (cost(i) the cost
// of item i), runs task(first, last, scratch) on each over the pool and, on
// the calling thread after each of its pieces, between(first, last).
template <class Cost, class Task, class Between>
void MergeEngine::parallel(int count, double grain, Cost&& cost, Task&& task, Between&& between) {
    std::vector<int>& bounds = bounds_;
    bounds.clear();
    bounds.push_back(0);
    double piece = 0.0;
    for (int i = 0; i < count; ++i) {
        piece += cost(i);
        if (piece >= grain) {
            bounds.push_back(i + 1);
            piece = 0.0;
        }
    }
    if (bounds.back() != count) bounds.push_back(count);
    const std::int64_t pieces = static_cast<std::int64_t>(bounds.size()) - 1;
    pool_.run(
        pieces,
        [&](std::int64_t c, int thread) {
            const std::size_t at = static_cast<std::size_t>(c);
            task(bounds[at], bounds[at + 1], scratch_[static_cast<std::size_t>(thread)]);
        },
        [&](std::int64_t c) {
            const std::size_t at = static_cast<std::size_t>(c);
            between(bounds[at], bounds[at + 1]);
        });
    after_phase();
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

// Every candidate pair of one side, triangle row by triangle row, with each
// row's best key. The first step's interrupt checks: by time, or (the
// specified search) one per pair, made after each piece for its pairs.
void MergeEngine::score_all_pairs(Side& side, const Side& other) {
    const int n = side.capacity;
    side.change_fixed.reset(static_cast<std::size_t>(pair_index(0, n)));
    side.row_best.assign(static_cast<std::size_t>(n), -std::numeric_limits<double>::infinity());
    side.stale.assign(static_cast<std::size_t>(n), 0);
    const double per_pair = static_cast<double>(std::max<std::size_t>(1, other.live.size()));
    parallel(
        n, kGrain, [&](int s2) { return s2 * per_pair; },
        [&](int first, int last, Scratch& scratch) {
            if (degenerate_) return;
            for (int s2 = first; s2 < last; ++s2) {
                Fixed* row = side.change_fixed.data() + pair_index(0, s2);
                first_pair_sums(side, other, s2, row, scratch);
                double best = -std::numeric_limits<double>::infinity();
                for (int s1 = 0; s1 < s2; ++s1) {
                    const double key = ranking_key(side, s1, s2, row[s1]);
                    if (key > best) best = key;
                }
                side.row_best[static_cast<std::size_t>(s2)] = best;
            }
        },
        [&](int first, int last) {
            if (settings_.checks_by_time) {
                clock_.poll();
            } else if (session_ != nullptr) {
                // Triangle rows first .. last - 1 hold these pairs.
                host::check_interrupts(*session_, pair_index(0, last) - pair_index(0, first));
            }
        });
}

// Largest key among the live pairs (s1 < s2) of triangle row s2.
void MergeEngine::rescan_row(Side& side, int s2) const {
    double best = -std::numeric_limits<double>::infinity();
    const Fixed* row = side.change_fixed.data() + pair_index(0, s2);
    for (int s1 : side.live) {
        if (s1 >= s2) break;
        const double key = ranking_key(side, s1, s2, row[s1]);
        if (key > best) best = key;
    }
    side.row_best[static_cast<std::size_t>(s2)] = best;
}

// Rounds toward zero. Called on worker threads: a term out of range only
// raises the overflow flag.
Fixed MergeEngine::to_fixed(double value) const {
    const double scaled = value * scale_;  // a power of two: exact
    if (!(std::fabs(scaled) < kTermLimit)) {
        overflow_.store(true, std::memory_order_relaxed);
        return 0;
    }
    return static_cast<Fixed>(scaled);
}

// The double by which a pair is ranked within its dimension: its log ML
// change, plus, under posterior ranking, ln C(n1 + n2, n1), formed so that it
// is symmetric in the two sizes bit for bit. Whatever holds a pair's double
// (a per-pair array or a key formed on the fly from the fixed-point sum)
// must form it here, so that row bests and scans see the same keys.
double MergeEngine::ranking_key(const Side& side, int s1, int s2, Fixed sum) const {
    return key_for_sizes(sum, side.size[s1], side.size[s2]);
}

// The same for a pair of clusters of sizes n1 and n2 (also sizes of the past).
double MergeEngine::key_for_sizes(Fixed sum, int n1, int n2) const {
    const double change = to_double(sum);
    if (ranking_ != Ranking::log_posterior) return change;
    const std::size_t m1 = static_cast<std::size_t>(n1);
    const std::size_t m2 = static_cast<std::size_t>(n2);
    return change + (log_factorial_[m1 + m2] - (log_factorial_[m1] + log_factorial_[m2]));
}

// Under posterior ranking, the part of the partition term's change that all
// pairs of a dimension share: ln(k - 1 + N) - ln(k - 1), k clusters of N
// members. It joins the key when keys become scores (scan).
double MergeEngine::dimension_term(const Side& side) const {
    const double k = static_cast<double>(side.order.size());
    const double n = static_cast<double>(side.member_total);
    return std::log(k - 1.0 + n) - std::log(k - 1.0);
}

// Sums of block (row slot i, column slot j), recomputed from its cells in
// long double rather than added up from the two merged blocks: a block's
// sums then depend only on its members and their order, never on the path
// of merges, and carry one rounding each. Its h comes from the kernel, formed
// by the caller.
void MergeEngine::block_stats(int row_slot, int col_slot) {
    const std::vector<int>& units = rows_.members[row_slot];
    const std::vector<int>& columns = cols_.members[col_slot];
    const std::size_t nu = static_cast<std::size_t>(nunits_);
    long double sum_wz = 0.0L;
    long double sum_w = 0.0L;
    long double sum_n = 0.0L;
    long double sum_q = 0.0L;
    if (variance_) {
        for (int c : columns) {
            const double* q = cell_q_.data() + static_cast<std::size_t>(c) * nu;
            for (int u : units) sum_q += q[u];
        }
        if (missing_) {
            for (int c : columns) {
                const double* n = cell_n_.data() + static_cast<std::size_t>(c) * nu;
                for (int u : units) sum_n += n[u];
            }
        } else {
            sum_n = row_count_[row_slot] * static_cast<long double>(columns.size());
        }
    }
    if (missing_) {
        for (int c : columns) {
            const std::size_t column = static_cast<std::size_t>(c) * nu;
            const double* w = cell_w_.data() + column;
            const double* wz = cell_wz_.data() + column;
            for (int u : units) {
                sum_w += w[u];
                sum_wz += wz[u];
            }
        }
    } else {
        // Complete data: every cell of a unit has the unit's weight.
        for (int c : columns) {
            const double* column = cell_wz_.data() + static_cast<std::size_t>(c) * nu;
            for (int u : units) sum_wz += column[u];
        }
        sum_w = row_weight_[row_slot] * static_cast<long double>(columns.size());
    }
    const double a = static_cast<double>(sum_w);
    const double b = static_cast<double>(sum_wz);
    const std::size_t by_row =
        static_cast<std::size_t>(row_slot) * static_cast<std::size_t>(cols_.capacity) + col_slot;
    const std::size_t by_col =
        static_cast<std::size_t>(col_slot) * static_cast<std::size_t>(rows_.capacity) + row_slot;
    rows_.a[by_row] = a;
    rows_.b[by_row] = b;
    cols_.a[by_col] = a;
    cols_.b[by_col] = b;
    if (variance_) {
        const double d = static_cast<double>(sum_n);
        const double q = static_cast<double>(sum_q);
        rows_.d[by_row] = d;
        rows_.q[by_row] = q;
        cols_.d[by_col] = d;
        cols_.q[by_col] = q;
    }
}

void MergeEngine::compute_terms(std::size_t n, const double* a, const double* b, const double* d,
                                const double* q, double* out) const {
    if (variance_)
        variance_terms_(model_, n, a, b, d, q, out);
    else
        block_terms_(model_, n, a, b, out);
}

void MergeEngine::compute_shifted(std::size_t n, const double* a, double a_add, const double* b,
                                  double b_add, const double* d, double d_add, const double* q,
                                  double q_add, double* out) const {
    if (variance_)
        shifted_variance_terms_(model_, n, a, a_add, b, b_add, d, d_add, q, q_add, out);
    else
        shifted_terms_(model_, n, a, a_add, b, b_add, out);
}

// Sum of h over the live column clusters of one row slot, in long double, in
// ascending slot order: a function of the current blocks alone.
void MergeEngine::row_total(int row_slot) {
    const double* h = rows_.h.data() +
                      static_cast<std::size_t>(row_slot) * static_cast<std::size_t>(cols_.capacity);
    long double sum = 0.0L;
    for (int j : cols_.live) sum += h[j];
    row_h_[static_cast<std::size_t>(row_slot)] = sum;
}

// The change in H from merging slots s1 and s2 of `side`: one rounded term
// per live cluster of the other side, the terms formed in pieces through the
// kernel. Symmetric in s1 and s2 bit for bit.
Fixed MergeEngine::pair_sum(const Side& side, const Side& other, int s1, int s2,
                            Scratch& scratch) const {
    const std::vector<int>& live = other.live;
    const bool all_live = live.size() == static_cast<std::size_t>(other.capacity);
    const BlockRow r1 = block_row(side, other, s1);
    const BlockRow r2 = block_row(side, other, s2);
    double* a = scratch.a.data();
    double* b = scratch.b.data();
    double* h = scratch.h.data();
    double* t = scratch.t.data();
    double* d = scratch.d.data();
    double* q = scratch.q.data();
    Fixed sum = 0;
    for (std::size_t start = 0; start < live.size(); start += kPiece) {
        const std::size_t n = std::min(kPiece, live.size() - start);
        merged_inputs(r1, r2, live, all_live, start, n, a, b, h, d, q);
        compute_terms(n, a, b, d, q, t);
        for (std::size_t i = 0; i < n; ++i) sum += to_fixed(t[i] - h[i]);
    }
    return sum;
}

// row[s1] = pair_sum(side, other, s1, s2) for every s1 < s2, with every
// cluster of `other` live. Column by column of the other side (its block
// rows run over this side's slots), so that each kernel call takes the
// blocks of up to kPiece pairs that share s2; the integer sums do not
// depend on that order.
void MergeEngine::first_pair_sums(const Side& side, const Side& other, int s2, Fixed* row,
                                  Scratch& scratch) const {
    const std::size_t stride = static_cast<std::size_t>(side.capacity);
    const std::size_t second = static_cast<std::size_t>(s2);
    double* t = scratch.t.data();
    Fixed* sums = scratch.sums.data();
    for (std::size_t start = 0; start < second; start += kPiece) {
        const std::size_t n = std::min(kPiece, second - start);
        std::fill_n(sums, n, Fixed{0});
        for (int o : other.live) {
            const std::size_t at = static_cast<std::size_t>(o) * stride;
            const double* a = other.a.data() + at;
            const double* b = other.b.data() + at;
            const double* h = other.h.data() + at;
            if (variance_) {
                const double* d = other.d.data() + at;
                const double* q = other.q.data() + at;
                compute_shifted(n, a + start, a[second], b + start, b[second], d + start, d[second],
                                q + start, q[second], t);
            } else {
                shifted_terms_(model_, n, a + start, a[second], b + start, b[second], t);
            }
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += to_fixed(t[i] - (h[start + i] + h[second]));
        }
        std::copy_n(sums, n, row + start);
    }
}

// out[i] = pair_sum(side, other, s, partners[i]) for i < count, the terms of
// as many pairs as fit in the scratch through one kernel call, so that the
// kernel gets long batches also when the other side has few clusters.
void MergeEngine::pair_sums(const Side& side, const Side& other, int s, const int* partners,
                            std::size_t count, Fixed* out, Scratch& scratch) const {
    const std::vector<int>& live = other.live;
    const std::size_t terms = live.size();
    const std::size_t room = scratch.t.size();
    if (terms == 0 || terms > room) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = pair_sum(side, other, s, partners[i], scratch);
        return;
    }
    const bool all_live = terms == static_cast<std::size_t>(other.capacity);
    const BlockRow r1 = block_row(side, other, s);
    double* a = scratch.a.data();
    double* b = scratch.b.data();
    double* h = scratch.h.data();
    double* t = scratch.t.data();
    double* d = scratch.d.data();
    double* q = scratch.q.data();
    const std::size_t per_batch = room / terms;
    for (std::size_t first = 0; first < count; first += per_batch) {
        const std::size_t pairs = std::min(per_batch, count - first);
        for (std::size_t p = 0; p < pairs; ++p)
            merged_inputs(r1, block_row(side, other, partners[first + p]), live, all_live, 0, terms,
                          a + p * terms, b + p * terms, h + p * terms,
                          variance_ ? d + p * terms : nullptr, variance_ ? q + p * terms : nullptr);
        compute_terms(pairs * terms, a, b, d, q, t);
        for (std::size_t p = 0; p < pairs; ++p) {
            Fixed sum = 0;
            for (std::size_t i = p * terms; i < (p + 1) * terms; ++i) sum += to_fixed(t[i] - h[i]);
            out[first + p] = sum;
        }
    }
}

// K + H from the current blocks: the row totals of h summed over the live
// rows in ascending order, in long double (one rounding per step).
void MergeEngine::refresh_total() {
    if (degenerate_) {
        total_ = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    long double blocks_total = 0.0L;
    for (int i : rows_.live) blocks_total += row_h_[static_cast<std::size_t>(i)];
    total_ = static_cast<double>(cells_total_ + blocks_total);
}

// Best pair of one phase as the scan k ascending, r ascending finds it:
// scores -((K + H) + change) compared as doubles, the first of equal scores
// kept (first_wins, rows) or the last (columns). Pair (1, 2) starts as the
// best; when it is NaN it stays the best, since no comparison with NaN
// holds. Otherwise the result is the pair with the smallest score, ties
// settled by position. The score falls as the change grows, so the smallest
// score is that of the largest change; every pair with that score lies in a
// triangle row whose largest change has that score, and only those rows are
// read in full. Under posterior ranking the keys carry the partition term,
// and the height is formed from the pair's own log ML change.
PhaseBest MergeEngine::scan(const Side& side, bool first_wins) const {
    PhaseBest best{std::numeric_limits<double>::quiet_NaN(), 1, 2,
                   std::numeric_limits<double>::quiet_NaN()};
    if (side.order.size() < 2) return best;
    const double total = total_;
    const bool posterior = ranking_ == Ranking::log_posterior;
    const double dimension = posterior ? dimension_term(side) : 0.0;
    auto to_score = [&](double key) {
        return posterior ? -(total + (key + dimension)) : -(total + key);
    };
    auto height = [&](int s1, int s2) {
        return -(total + to_double(side.change_fixed[pair_index(s1, s2)]));
    };
    best.score = to_score(key(side, side.order[0], side.order[1]));
    best.height = height(side.order[0], side.order[1]);
    if (std::isnan(best.score)) return best;
    double largest = -std::numeric_limits<double>::infinity();
    for (int s : side.live)
        if (side.row_best[s] > largest) largest = side.row_best[s];
    const double best_score = to_score(largest);
    int best_k = -1;
    int best_r = -1;
    const std::vector<int>& live = side.live;
    const int* position = side.position.data();
    for (std::size_t i2 = 1; i2 < live.size(); ++i2) {
        const int s2 = live[i2];
        if (to_score(side.row_best[s2]) != best_score) continue;
        const Fixed* row = side.change_fixed.data() + pair_index(0, s2);
        const int p2 = position[s2];
        for (std::size_t i1 = 0; i1 < i2; ++i1) {
            const int s1 = live[i1];
            if (to_score(ranking_key(side, s1, s2, row[s1])) != best_score) continue;
            const int p1 = position[s1];
            const int k = p1 < p2 ? p1 : p2;
            const int r = p1 < p2 ? p2 : p1;
            const bool earlier = k < best_k || (k == best_k && r < best_r);
            const bool later = k > best_k || (k == best_k && r > best_r);
            if (best_k < 0 || (first_wins ? earlier : later)) {
                best_k = k;
                best_r = r;
                best.height = height(s1, s2);
            }
        }
    }
    best.score = best_score;
    best.k = best_k + 1;
    best.r = best_r + 1;
    return best;
}

StepChoice MergeEngine::best() const {
    StepChoice choice;
    const int nr = row_clusters();
    const int nc = col_clusters();
    if (nr >= 2 && nc >= 2) {
        const PhaseBest rows = scan(rows_, true);
        const PhaseBest cols = scan(cols_, false);
        if (rows.score < cols.score) {
            choice = StepChoice{true, 1, rows.k, rows.r, rows.height};
        } else if (rows.score >= cols.score) {  // an exact tie goes to the column
            choice = StepChoice{true, 0, cols.k, cols.r, cols.height};
        } else {
            choice.written = false;  // a best score is NaN
        }
    } else if (nr >= 2) {
        const PhaseBest rows = scan(rows_, true);
        choice = StepChoice{true, 1, rows.k, rows.r, rows.height};
    } else if (nc >= 2) {
        const PhaseBest cols = scan(cols_, false);
        choice = StepChoice{true, 0, cols.k, cols.r, cols.height};
    } else {
        choice = StepChoice{true, 0, 1, 2, score()};  // no candidate at all
    }
    return choice;
}

// Merge of positions k < r of `side`. The merged cluster keeps the slot of k.
// Pairs of `side` that involve it are computed afresh; every pair of `other`
// swaps the terms of the two old clusters for the term of the new one.
void MergeEngine::merge(Side& side, Side& other, bool is_rows, int k, int r) {
    const int keep = side.order[k - 1];
    const int gone = side.order[r - 1];
    // The sizes the row bests saw, for the keys of the old pairs.
    const int keep_size = side.size[keep];
    const int gone_size = side.size[gone];
    if (!degenerate_) save_block_rows(side, other, keep, gone);
    join_members(side, keep, gone);
    if (is_rows) {
        long double weight = 0.0L;
        long double count = 0.0L;
        for (int u : side.members[keep]) {
            weight += unit_weight_[u];
            count += unit_count_[u];
        }
        row_weight_[keep] = weight;
        row_count_[keep] = count;
    }
    if (degenerate_) return;
    merged_blocks(is_rows, keep);
    rescore_merged_pairs(side, other, keep, gone, keep_size, gone_size);
    update_other_pairs(side, other, keep);
    refresh_total();
    settle(side);
}

// Keeps the block rows of the two old clusters (a, b, h of keep, then of
// gone; then d, q of keep and of gone under the block-variance model) for
// the update of the other side's pairs.
void MergeEngine::save_block_rows(const Side& side, const Side& other, int keep, int gone) {
    const std::size_t stride = static_cast<std::size_t>(other.capacity);
    saved_.resize(6 * stride);
    const std::size_t at_keep = static_cast<std::size_t>(keep) * stride;
    const std::size_t at_gone = static_cast<std::size_t>(gone) * stride;
    std::copy_n(side.a.data() + at_keep, stride, saved_.data());
    std::copy_n(side.b.data() + at_keep, stride, saved_.data() + stride);
    std::copy_n(side.h.data() + at_keep, stride, saved_.data() + 2 * stride);
    std::copy_n(side.a.data() + at_gone, stride, saved_.data() + 3 * stride);
    std::copy_n(side.b.data() + at_gone, stride, saved_.data() + 4 * stride);
    std::copy_n(side.h.data() + at_gone, stride, saved_.data() + 5 * stride);
    if (!variance_) return;
    saved_.resize(10 * stride);
    std::copy_n(side.d.data() + at_keep, stride, saved_.data() + 6 * stride);
    std::copy_n(side.q.data() + at_keep, stride, saved_.data() + 7 * stride);
    std::copy_n(side.d.data() + at_gone, stride, saved_.data() + 8 * stride);
    std::copy_n(side.q.data() + at_gone, stride, saved_.data() + 9 * stride);
}

// Bookkeeping of the current order: members of gone join keep, the merged
// cluster comes first, gone's slot dies.
void MergeEngine::join_members(Side& side, int keep, int gone) {
    std::vector<int>& kept = side.members[keep];
    std::vector<int>& moved = side.members[gone];
    kept.insert(kept.end(), moved.begin(), moved.end());
    std::vector<int>().swap(moved);
    side.size[keep] = static_cast<int>(kept.size());
    side.size[gone] = 0;
    std::vector<int> order;
    order.reserve(side.order.size() - 1);
    order.push_back(keep);
    for (int s : side.order)
        if (s != keep && s != gone) order.push_back(s);
    side.order.swap(order);
    side.position[gone] = -1;
    for (std::size_t p = 0; p < side.order.size(); ++p)
        side.position[side.order[p]] = static_cast<int>(p);
    side.live.erase(std::find(side.live.begin(), side.live.end(), gone));
}

// The blocks of the merged cluster against every live cluster of the other
// side: sums, h through the kernel, and the row totals of h that changed
// (the merged row, or after a column merge every row).
void MergeEngine::merged_blocks(bool is_rows, int keep) {
    const Side& other = is_rows ? cols_ : rows_;
    const std::vector<int>& live = other.live;
    const double keep_members = static_cast<double>((is_rows ? rows_ : cols_).members[keep].size());
    const std::size_t ncl = static_cast<std::size_t>(cols_.capacity);
    const std::size_t nr = static_cast<std::size_t>(rows_.capacity);
    const double row_cost = is_rows ? 0.0 : static_cast<double>(cols_.live.size());
    parallel(
        static_cast<int>(live.size()), kGrain,
        [&](int i) {
            return keep_members * static_cast<double>(other.members[live[i]].size()) + row_cost;
        },
        [&](int first, int last, Scratch& scratch) {
            for (int i0 = first; i0 < last; i0 += static_cast<int>(kPiece)) {
                const int i1 = std::min(last, i0 + static_cast<int>(kPiece));
                for (int i = i0; i < i1; ++i) {
                    const int o = live[i];
                    const std::size_t row = static_cast<std::size_t>(is_rows ? keep : o);
                    const std::size_t col = static_cast<std::size_t>(is_rows ? o : keep);
                    block_stats(static_cast<int>(row), static_cast<int>(col));
                    scratch.a[i - i0] = rows_.a[row * ncl + col];
                    scratch.b[i - i0] = rows_.b[row * ncl + col];
                    if (variance_) {
                        scratch.d[i - i0] = rows_.d[row * ncl + col];
                        scratch.q[i - i0] = rows_.q[row * ncl + col];
                    }
                }
                compute_terms(static_cast<std::size_t>(i1 - i0), scratch.a.data(), scratch.b.data(),
                              scratch.d.data(), scratch.q.data(), scratch.t.data());
                for (int i = i0; i < i1; ++i) {
                    const int o = live[i];
                    const std::size_t row = static_cast<std::size_t>(is_rows ? keep : o);
                    const std::size_t col = static_cast<std::size_t>(is_rows ? o : keep);
                    rows_.h[row * ncl + col] = scratch.t[i - i0];
                    cols_.h[col * nr + row] = scratch.t[i - i0];
                    if (!is_rows) row_total(o);
                }
            }
        },
        [&](int, int) { poll(); });
    if (is_rows) row_total(keep);
}

// The pairs of `side` with the merged cluster, afresh, and the row bests
// they touch: row keep changed throughout, row gone is gone; another row s
// changed only at (keep, s) and lost (gone, s). Each live s is one item: it
// writes pair (keep, s) and the best of row s only. The old keys of (keep, s)
// and (gone, s) are formed with the sizes before the merge, as the row bests
// saw them.
void MergeEngine::rescore_merged_pairs(Side& side, const Side& other, int keep, int gone,
                                       int keep_size, int gone_size) {
    const std::vector<int>& live = side.live;
    // A pair's terms, plus its reads and writes far apart in the triangle,
    // which cost more than a few terms when the other side has few clusters.
    const double per_pair = static_cast<double>(other.live.size()) + kFarAccess;
    parallel(
        static_cast<int>(live.size()), kGrain, [&](int) { return per_pair; },
        [&](int first, int last, Scratch& scratch) {
            for (int i0 = first; i0 < last; i0 += static_cast<int>(kPiece)) {
                // The sums of this batch's pairs first, then their bookkeeping.
                std::size_t count = 0;
                for (int i = i0; i < std::min(last, i0 + static_cast<int>(kPiece)); ++i)
                    if (live[i] != keep) scratch.partners[count++] = live[i];
                pair_sums(side, other, keep, scratch.partners.data(), count, scratch.sums.data(),
                          scratch);
                for (std::size_t j = 0; j < count; ++j) {
                    const int s = scratch.partners[j];
                    Fixed& pair = side.change_fixed[pair_index(keep, s)];
                    const Fixed old_pair = pair;
                    pair = scratch.sums[j];
                    const std::size_t row = static_cast<std::size_t>(s);
                    double& row_best = side.row_best[row];
                    // The pair (keep, s) lies in row s only when keep < s.
                    const double now = keep < s ? key(side, keep, s) : row_best;
                    if (side.stale[row] == 0) {
                        // An exact best stays exact unless it was a pair with keep
                        // or with gone; then it is only an upper bound.
                        const bool lost =
                            (gone < s && key_for_sizes(side.change_fixed[pair_index(gone, s)],
                                                       gone_size, side.size[s]) == row_best) ||
                            (keep < s &&
                             key_for_sizes(old_pair, keep_size, side.size[s]) == row_best);
                        if (lost) side.stale[row] = 1;
                    }
                    if (now > row_best) row_best = now;
                }
            }
        },
        [&](int, int) { poll(); });
    side.row_best[gone] = -std::numeric_limits<double>::infinity();
    side.stale[static_cast<std::size_t>(gone)] = 0;
    rescan_row(side, keep);
    side.stale[static_cast<std::size_t>(keep)] = 0;
}

// Row bests marked stale are upper bounds of their rows. Before a scan, every
// stale row that could hold the step's best score (its bound's score equals
// the best, the bound of the largest row) is read in full, until the largest
// bound is exact: the scan then sees exact bests wherever it reads.
void MergeEngine::settle(Side& side) {
    if (side.order.size() < 2 || std::isnan(total_)) return;
    const double total = total_;
    const bool posterior = ranking_ == Ranking::log_posterior;
    const double dimension = posterior ? dimension_term(side) : 0.0;
    auto to_score = [&](double key) {
        return posterior ? -(total + (key + dimension)) : -(total + key);
    };
    for (;;) {
        double largest = -std::numeric_limits<double>::infinity();
        for (int s : side.live)
            if (side.row_best[s] > largest) largest = side.row_best[s];
        const double best_score = to_score(largest);
        bool read = false;
        for (int s : side.live) {
            const std::size_t row = static_cast<std::size_t>(s);
            if (side.stale[row] != 0 && to_score(side.row_best[row]) == best_score) {
                rescan_row(side, s);
                side.stale[row] = 0;
                read = true;
            }
        }
        if (!read) return;
    }
}

// Every pair of `other` swaps the terms of the two old blocks (saved) for
// the term of the merged block, and its triangle row gets its best anew.
// The block rows are first laid out over the live clusters of `other`, so
// that the pieces of a triangle row read them contiguously; the three terms
// of a piece go through the kernel together.
void MergeEngine::update_other_pairs(const Side& side, Side& other, int keep) {
    const std::size_t stride = static_cast<std::size_t>(other.capacity);
    const std::vector<int>& live = other.live;
    const std::size_t count = live.size();
    // New a, b, h; old (keep) a, b, h; old (gone) a, b, h; each over live.
    // Under the block-variance model then new d, q; keep d, q; gone d, q.
    const std::size_t nrows = variance_ ? 15 : 9;
    compact_.resize(nrows * count);
    const std::size_t at_keep = static_cast<std::size_t>(keep) * stride;
    const double* rows[15] = {side.a.data() + static_cast<std::size_t>(keep) * stride,
                              side.b.data() + static_cast<std::size_t>(keep) * stride,
                              side.h.data() + static_cast<std::size_t>(keep) * stride,
                              saved_.data(),
                              saved_.data() + stride,
                              saved_.data() + 2 * stride,
                              saved_.data() + 3 * stride,
                              saved_.data() + 4 * stride,
                              saved_.data() + 5 * stride,
                              variance_ ? side.d.data() + at_keep : nullptr,
                              variance_ ? side.q.data() + at_keep : nullptr,
                              saved_.data() + 6 * stride,
                              saved_.data() + 7 * stride,
                              saved_.data() + 8 * stride,
                              saved_.data() + 9 * stride};
    for (std::size_t r = 0; r < nrows; ++r)
        for (std::size_t i = 0; i < count; ++i) compact_[r * count + i] = rows[r][live[i]];
    const double* c = compact_.data();
    if (count > 0) {
        other.row_best[live[0]] = -std::numeric_limits<double>::infinity();
        other.stale[static_cast<std::size_t>(live[0])] = 0;
    }
    parallel(
        static_cast<int>(count), kGrain, [](int i2) { return 3.0 * i2; },
        [&](int first, int last, Scratch& scratch) {
            double* t = scratch.t.data();
            for (int i2 = std::max(first, 1); i2 < last; ++i2) {
                const std::size_t j2 = static_cast<std::size_t>(i2);
                const int o2 = live[j2];
                Fixed* row = other.change_fixed.data() + pair_index(0, o2);
                double best = -std::numeric_limits<double>::infinity();
                for (std::size_t start = 0; start < j2; start += kPiece) {
                    const std::size_t n = std::min(kPiece, j2 - start);
                    // Terms of the pairs (start + i, j2): merged block, then
                    // the two old ones, each a + a[j2], b + b[j2].
                    for (std::size_t part = 0; part < 3; ++part) {
                        const double* pa = c + 3 * part * count;
                        const double* pb = pa + count;
                        if (variance_) {
                            const double* pd = c + (9 + 2 * part) * count;
                            const double* pq = pd + count;
                            compute_shifted(n, pa + start, pa[j2], pb + start, pb[j2], pd + start,
                                            pd[j2], pq + start, pq[j2], t + part * n);
                        } else {
                            shifted_terms_(model_, n, pa + start, pa[j2], pb + start, pb[j2],
                                           t + part * n);
                        }
                    }
                    const double* h_new = c + 2 * count;
                    const double* h_keep = c + 5 * count;
                    const double* h_gone = c + 8 * count;
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::size_t j1 = start + i;
                        const int o1 = live[j1];
                        Fixed& value = row[o1];
                        value += to_fixed(t[i] - (h_new[j1] + h_new[j2])) -
                                 to_fixed(t[n + i] - (h_keep[j1] + h_keep[j2])) -
                                 to_fixed(t[2 * n + i] - (h_gone[j1] + h_gone[j2]));
                        const double change = ranking_key(other, o1, o2, value);
                        if (change > best) best = change;
                    }
                }
                other.row_best[static_cast<std::size_t>(o2)] = best;
                other.stale[static_cast<std::size_t>(o2)] = 0;
            }
        },
        [&](int, int) { poll(); });
}

}  // namespace zelmo::search
