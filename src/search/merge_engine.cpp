#include "search/merge_engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "model/cell_score.h"
#include "model/closed_form.h"
#include "model/mixture_term.h"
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

}  // namespace

MergeEngine::MergeEngine(const double* data, int nrow, int ncol, const int* repno, int nunits,
                         const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                         const Hyper& hyper, host::Session* first_step_checks, Ranking ranking,
                         const int* observed)
    : nunits_(nunits < 0 ? 0 : nunits),
      ncol_(ncol < 0 ? 0 : ncol),
      hyper_(hyper),
      ranking_(ranking) {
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
    choose_scale(totals, std::max(nr, ncl));
    fill_blocks();
    score_all_pairs(rows_, cols_, first_step_checks);
    score_all_pairs(cols_, rows_, first_step_checks);
    for (int s = 0; s < nr; ++s) rescan_row(rows_, s);
    for (int s = 0; s < ncl; ++s) rescan_row(cols_, s);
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
    for (std::size_t u = 0; u < nu; ++u)
        unit_weight_[u] =
            model::cell_weight(hyper_.noise_var, hyper_.cell_var, static_cast<double>(repno[u]));
    cell_wz_.resize(nu * nc);
    long double cells_total = 0.0L;
    CellTotals totals;
    for (std::size_t c = 0; c < nc; ++c) {
        stats::run_offsets_and_css(data + c * static_cast<std::size_t>(nrow), nrow, repno, nunits_,
                                   hyper_.prior_mean, offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u) {
            cells_total +=
                model::cell_log_marginal(hyper_.noise_var, hyper_.cell_var, 0.0,
                                         static_cast<double>(repno[u]), offsets[u], css[u]);
            const double z = offsets[u];
            const double wz = unit_weight_[u] * z;
            cell_wz_[u + c * nu] = wz;
            totals.weight += unit_weight_[u];
            totals.quad += static_cast<long double>(wz) * z;
        }
    }
    cells_total_ = cells_total;
    block_prob_ = std::exp(hyper_.log_block_prob);
    stay_prob_ = std::exp(hyper_.log_stay_prob);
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
    cell_w_.assign(nu * nc, 0.0);
    cell_wz_.assign(nu * nc, 0.0);
    long double cells_total = 0.0L;
    CellTotals totals;
    for (std::size_t c = 0; c < nc; ++c) {
        const std::size_t column = c * static_cast<std::size_t>(nrow);
        stats::observed_run_stats(data + column, observed + column, repno, nunits_,
                                  hyper_.prior_mean, counts.data(), offsets.data(), css.data());
        for (std::size_t u = 0; u < nu; ++u) {
            if (counts[u] == 0) continue;
            const double n = static_cast<double>(counts[u]);
            cells_total += model::cell_log_marginal(hyper_.noise_var, hyper_.cell_var, 0.0, n,
                                                    offsets[u], css[u]);
            const double w = model::cell_weight(hyper_.noise_var, hyper_.cell_var, n);
            const double z = offsets[u];
            const double wz = w * z;
            cell_w_[u + c * nu] = w;
            cell_wz_[u + c * nu] = wz;
            totals.weight += w;
            totals.quad += static_cast<long double>(wz) * z;
        }
    }
    cells_total_ = cells_total;
    block_prob_ = std::exp(hyper_.log_block_prob);
    stay_prob_ = std::exp(hyper_.log_stay_prob);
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

// A pair's terms are bounded by |h(g)| <= |g| and, for any block,
// |g| <= 0.5 ln(1 + c A_total) + 0.5 sum over its cells of w z^2 (the
// quadratic part is subadditive over disjoint blocks). Summed over the
// blocks of the merged pair and of its two parts, that gives the bound; the
// fixed-point unit is 2^-60 of it. Non-finite inputs, hyperparameters out of
// range or a bound near overflow make the run degenerate.
void MergeEngine::choose_scale(const CellTotals& totals, int most_clusters) {
    const long double c = hyper_.block_var;
    const long double pair_bound =
        3.0L * (0.5L * most_clusters * std::log1p(c * totals.weight) + 0.5L * totals.quad) * 1.01L +
        1.0L;
    degenerate_ = !std::isfinite(static_cast<double>(cells_total_)) ||
                  !finite_positive(hyper_.noise_var) || !std::isfinite(hyper_.cell_var) ||
                  hyper_.cell_var < 0.0 || !std::isfinite(hyper_.block_var) ||
                  hyper_.block_var < 0.0 || !std::isfinite(hyper_.prior_mean) ||
                  !(hyper_.block_prob >= 0.0 && hyper_.block_prob <= 1.0) ||
                  !(pair_bound < static_cast<long double>(DBL_MAX) / 4.0L);
    if (!degenerate_) {
        int exponent = 0;
        std::frexp(static_cast<double>(pair_bound), &exponent);  // bound < 2^exponent
        const int bits = kSumBits - exponent;
        scale_ = std::ldexp(1.0, bits);
        unscale_ = std::ldexp(1.0, -bits);
    }
}

// Row weights and block statistics of the given layout.
void MergeEngine::fill_blocks() {
    const int nr = rows_.capacity;
    const int ncl = cols_.capacity;
    row_weight_.assign(static_cast<std::size_t>(nr), 0.0L);
    for (int i = 0; i < nr; ++i)
        for (int u : rows_.members[i]) row_weight_[i] += unit_weight_[u];
    const std::size_t blocks = static_cast<std::size_t>(nr) * static_cast<std::size_t>(ncl);
    for (Side* side : {&rows_, &cols_}) {
        side->a.assign(blocks, 0.0);
        side->b.assign(blocks, 0.0);
        side->h.assign(blocks, 0.0);
    }
    if (!degenerate_)
        for (int i = 0; i < nr; ++i)
            for (int j = 0; j < ncl; ++j) block_stats(i, j);
}

// Every candidate pair of one side. With a session, one interrupt check per
// pair, made row by row of the triangle (the checks of the first step).
void MergeEngine::score_all_pairs(Side& side, const Side& other, host::Session* checks) {
    const int n = side.capacity;
    side.change_fixed.assign(static_cast<std::size_t>(pair_index(0, n)), 0);
    side.change.assign(side.change_fixed.size(), 0.0);
    side.row_best.assign(static_cast<std::size_t>(n), 0.0);
    for (int s2 = 1; s2 < n; ++s2) {
        if (!degenerate_)
            for (int s1 = 0; s1 < s2; ++s1) {
                const Fixed sum = pair_sum(side, other, s1, s2);
                side.change_fixed[pair_index(s1, s2)] = sum;
                side.change[pair_index(s1, s2)] = ranking_key(side, s1, s2, sum);
            }
        if (checks != nullptr) host::check_interrupts(*checks, s2);
    }
}

// Largest change among the live pairs (s1 < s2) of triangle row s2.
void MergeEngine::rescan_row(Side& side, int s2) {
    double best = -std::numeric_limits<double>::infinity();
    const double* row = side.change.data() + static_cast<std::int64_t>(s2) * (s2 - 1) / 2;
    for (int s1 : side.live) {
        if (s1 >= s2) break;
        if (row[s1] > best) best = row[s1];
    }
    side.row_best[s2] = best;
}

// h of a block with sums A and B: its mixture term minus its no-effect
// value, h = ln((1 - p) + p e^g) = ln(e^ln(1-p) + e^(ln p + g)) with
// g = q - 0.5 ln(1 + c A), q = 0.5 c B^2 / (1 + c A): the value of
// mixture_term(0, g, probs). Keep this formula when restructuring:
// - ln p and ln(1 - p) come from the logit (Hyper), never from 1 - p, which
//   loses 1 - p for large logits and p itself below logit -745;
// - while p and 1 - p are both at least e^-700 and e^q is finite, the sum is
//   formed directly from p = e^ln p and 1 - p = e^ln(1-p): one exponential,
//   one square root and one logarithm, no cancellation (both addends are
//   positive and one of them is at least 0.5 or p e^g is);
// - otherwise in log space, the larger exponent factored out, which gives
//   the limits 0 (p -> 0) and g (p -> 1) for any g, never -Inf or NaN.
double MergeEngine::term(double sum_w, double sum_wz) const {
    const double c = hyper_.block_var;
    const double u = 1.0 + c * sum_w;
    const double q = 0.5 * c * sum_wz * sum_wz / u;
    const double log_block = hyper_.log_block_prob;
    const double log_stay = hyper_.log_stay_prob;
    if (q < 700.0 && log_block > -700.0 && log_stay > -700.0)
        return std::log(stay_prob_ + block_prob_ * (std::exp(q) / std::sqrt(u)));
    const double g = q - 0.5 * std::log1p(c * sum_w);
    return model::log_add_exp(log_stay, log_block + g);
}

// Rounds toward zero.
Fixed MergeEngine::to_fixed(double value) {
    const double scaled = value * scale_;  // a power of two: exact
    if (!(std::fabs(scaled) < kTermLimit)) {
        degenerate_ = true;
        return 0;
    }
    return static_cast<Fixed>(scaled);
}

double MergeEngine::to_double(Fixed value) const { return static_cast<double>(value) * unscale_; }

// The double by which a pair is ranked within its dimension: its log ML
// change, plus, under posterior ranking, ln C(n1 + n2, n1), formed so that it
// is symmetric in the two sizes bit for bit. Whatever holds a pair's double
// (a per-pair array or a key formed on the fly from the fixed-point sum)
// must form it here, so that row bests and scans see the same keys.
double MergeEngine::ranking_key(const Side& side, int s1, int s2, Fixed sum) const {
    const double change = to_double(sum);
    if (ranking_ != Ranking::log_posterior) return change;
    const std::size_t n1 = side.members[s1].size();
    const std::size_t n2 = side.members[s2].size();
    return change + (log_factorial_[n1 + n2] - (log_factorial_[n1] + log_factorial_[n2]));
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
// of merges, and carry one rounding each.
void MergeEngine::block_stats(int row_slot, int col_slot) {
    const std::vector<int>& units = rows_.members[row_slot];
    const std::vector<int>& columns = cols_.members[col_slot];
    const std::size_t nu = static_cast<std::size_t>(nunits_);
    long double sum_wz = 0.0L;
    long double sum_w = 0.0L;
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
    const double h = term(a, b);
    const std::size_t by_row =
        static_cast<std::size_t>(row_slot) * static_cast<std::size_t>(cols_.capacity) + col_slot;
    const std::size_t by_col =
        static_cast<std::size_t>(col_slot) * static_cast<std::size_t>(rows_.capacity) + row_slot;
    rows_.a[by_row] = a;
    rows_.b[by_row] = b;
    rows_.h[by_row] = h;
    cols_.a[by_col] = a;
    cols_.b[by_col] = b;
    cols_.h[by_col] = h;
}

// The change in H from merging slots s1 and s2 of `side`: one rounded term
// per live cluster of the other side. Symmetric in s1 and s2 bit for bit.
Fixed MergeEngine::pair_sum(const Side& side, const Side& other, int s1, int s2) {
    const std::size_t stride = static_cast<std::size_t>(other.capacity);
    const double* a1 = side.a.data() + static_cast<std::size_t>(s1) * stride;
    const double* b1 = side.b.data() + static_cast<std::size_t>(s1) * stride;
    const double* h1 = side.h.data() + static_cast<std::size_t>(s1) * stride;
    const double* a2 = side.a.data() + static_cast<std::size_t>(s2) * stride;
    const double* b2 = side.b.data() + static_cast<std::size_t>(s2) * stride;
    const double* h2 = side.h.data() + static_cast<std::size_t>(s2) * stride;
    Fixed sum = 0;
    for (int o : other.live) sum += to_fixed(term(a1[o] + a2[o], b1[o] + b2[o]) - (h1[o] + h2[o]));
    return sum;
}

void MergeEngine::fresh_pairs(Side& side, const Side& other, int slot) {
    for (int s : side.live) {
        if (s == slot) continue;
        const std::int64_t at = pair_index(slot, s);
        const Fixed sum = pair_sum(side, other, slot, s);
        side.change_fixed[at] = sum;
        side.change[at] = ranking_key(side, slot, s, sum);
    }
}

// K + H from the current blocks, in long double (one rounding per step).
void MergeEngine::refresh_total() {
    if (degenerate_) {
        total_ = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    long double blocks_total = 0.0L;
    const std::size_t stride = static_cast<std::size_t>(cols_.capacity);
    for (int i : rows_.live) {
        const double* h = rows_.h.data() + static_cast<std::size_t>(i) * stride;
        for (int j : cols_.live) blocks_total += h[j];
    }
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
    best.score = to_score(side.change[pair_index(side.order[0], side.order[1])]);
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
        const double* row = side.change.data() + static_cast<std::int64_t>(s2) * (s2 - 1) / 2;
        const int p2 = position[s2];
        for (std::size_t i1 = 0; i1 < i2; ++i1) {
            const int s1 = live[i1];
            if (to_score(row[s1]) != best_score) continue;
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
    if (!degenerate_) save_block_rows(side, other, keep, gone);
    join_members(side, keep, gone);
    if (is_rows) {
        long double weight = 0.0L;
        for (int u : side.members[keep]) weight += unit_weight_[u];
        row_weight_[keep] = weight;
    }
    if (degenerate_) return;
    for (int o : other.live) {
        if (is_rows)
            block_stats(keep, o);
        else
            block_stats(o, keep);
    }
    rescore_merged_pairs(side, other, keep, gone);
    update_other_pairs(side, other, keep);
    refresh_total();
}

// Keeps the block rows of the two old clusters (a, b, h of keep, then of
// gone) for the update of the other side's pairs.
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
}

// Bookkeeping of the current order: members of gone join keep, the merged
// cluster comes first, gone's slot dies.
void MergeEngine::join_members(Side& side, int keep, int gone) {
    std::vector<int>& kept = side.members[keep];
    std::vector<int>& moved = side.members[gone];
    kept.insert(kept.end(), moved.begin(), moved.end());
    std::vector<int>().swap(moved);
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

// The pairs of `side` with the merged cluster, afresh, and the row bests
// they touch: row keep changed throughout, row gone is gone; another row s
// changed only at (keep, s) and lost (gone, s).
void MergeEngine::rescore_merged_pairs(Side& side, const Side& other, int keep, int gone) {
    old_keep_.resize(static_cast<std::size_t>(side.capacity));
    old_gone_.resize(static_cast<std::size_t>(side.capacity));
    for (int s : side.live) {
        if (s == keep) continue;
        old_keep_[s] = side.change[pair_index(keep, s)];
        old_gone_[s] = side.change[pair_index(gone, s)];
    }
    fresh_pairs(side, other, keep);
    side.row_best[gone] = -std::numeric_limits<double>::infinity();
    rescan_row(side, keep);
    for (int s : side.live) {
        if (s == keep) continue;
        bool stale = gone < s && old_gone_[s] == side.row_best[s];
        if (keep < s) {
            if (old_keep_[s] == side.row_best[s]) {
                stale = true;
            } else {
                const double now = side.change[pair_index(keep, s)];
                if (now > side.row_best[s]) side.row_best[s] = now;
            }
        }
        if (stale) rescan_row(side, s);
    }
}

// Every pair of `other` swaps the terms of the two old blocks (saved) for
// the term of the merged block, and its triangle row gets its best anew.
void MergeEngine::update_other_pairs(const Side& side, Side& other, int keep) {
    const std::size_t stride = static_cast<std::size_t>(other.capacity);
    const double* new_a = side.a.data() + static_cast<std::size_t>(keep) * stride;
    const double* new_b = side.b.data() + static_cast<std::size_t>(keep) * stride;
    const double* new_h = side.h.data() + static_cast<std::size_t>(keep) * stride;
    const double* old_a1 = saved_.data();
    const double* old_b1 = saved_.data() + stride;
    const double* old_h1 = saved_.data() + 2 * stride;
    const double* old_a2 = saved_.data() + 3 * stride;
    const double* old_b2 = saved_.data() + 4 * stride;
    const double* old_h2 = saved_.data() + 5 * stride;
    const std::vector<int>& live = other.live;
    if (!live.empty()) other.row_best[live[0]] = -std::numeric_limits<double>::infinity();
    for (std::size_t i2 = 1; i2 < live.size(); ++i2) {
        const int o2 = live[i2];
        const std::int64_t base = static_cast<std::int64_t>(o2) * (o2 - 1) / 2;
        double row_best = -std::numeric_limits<double>::infinity();
        for (std::size_t i1 = 0; i1 < i2; ++i1) {
            const int o1 = live[i1];
            const Fixed added = to_fixed(term(new_a[o1] + new_a[o2], new_b[o1] + new_b[o2]) -
                                         (new_h[o1] + new_h[o2]));
            const Fixed removed1 = to_fixed(term(old_a1[o1] + old_a1[o2], old_b1[o1] + old_b1[o2]) -
                                            (old_h1[o1] + old_h1[o2]));
            const Fixed removed2 = to_fixed(term(old_a2[o1] + old_a2[o2], old_b2[o1] + old_b2[o2]) -
                                            (old_h2[o1] + old_h2[o2]));
            Fixed& value = other.change_fixed[base + o1];
            value += added - removed1 - removed2;
            const double change = ranking_key(other, o1, o2, value);
            other.change[base + o1] = change;
            if (change > row_best) row_best = change;
        }
        other.row_best[o2] = row_best;
    }
}

}  // namespace zelmo::search
