// Deferred pairs: while the merges of one side are sure to beat every pair
// of the other side, the other side's pair sums are left out of date and
// scored afresh only when one of its pairs may win again.
//
// The bound. A block's term is ln of the integral of f over the prior of the
// block's parameters (effect or not, level, scale), f the likelihood of its
// cells given them, over the cells' own no-effect constants. Two clusters'
// blocks in one cluster of the other side have f1 and f2, their merged block
// f1 f2, so by Cauchy-Schwarz
//   T(merged) <= 1/2 T(2 S1) + 1/2 T(2 S2),
// where T(2 S) is the term of a block with every sum doubled (the block with
// each of its cells twice). The change of merging two clusters is therefore
// at most 1/2 (U1 + U2), U the sum over the other side's clusters of the
// slack T(2 S) - 2 T(S) >= 0 of each block, and the best pair of a side is
// at most half the sum of its two largest slacks (plus, under posterior
// ranking, the size part of its two largest clusters).
//
// Typically the columns are merged first: the merges of two columns gain from
// every unit, while a unit pair's slack is a few nats per column cluster. The
// unit pairs then wait (no rescoring after each column merge) and are scored
// once, when they may win, over the few column clusters left.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "search/merge_engine.h"
#include "search/merge_engine_detail.h"

namespace zelmo::search {

using namespace engine_detail;

bool MergeEngine::deferring() const {
    return settings_.checks_by_time && settings_.defer_pairs && !degenerate_;
}

// The slack of block (row, col) from its term and its doubled term, in both
// layouts.
void MergeEngine::block_slack(std::size_t row, std::size_t col, double term, double doubled_term) {
    const std::size_t by_row = row * static_cast<std::size_t>(cols_.capacity) + col;
    const std::size_t by_col = col * static_cast<std::size_t>(rows_.capacity) + row;
    const double slack = doubled_term - 2.0 * term;
    const double size = std::fabs(term) + std::fabs(doubled_term);
    rows_.slack[by_row] = slack;
    cols_.slack[by_col] = slack;
    rows_.size_of_terms[by_row] = size;
    cols_.size_of_terms[by_col] = size;
}

// One slot's sums of slack and term sizes over the live clusters of `other`.
void MergeEngine::slot_slack(Side& side, const Side& other, int slot) {
    const std::size_t at =
        static_cast<std::size_t>(slot) * static_cast<std::size_t>(other.capacity);
    long double slack = 0.0L;
    long double size = 0.0L;
    for (int o : other.live) {
        slack += side.slack[at + static_cast<std::size_t>(o)];
        size += side.size_of_terms[at + static_cast<std::size_t>(o)];
    }
    side.slack_sum[static_cast<std::size_t>(slot)] = slack;
    side.magnitude_sum[static_cast<std::size_t>(slot)] = size;
}

// Before `side` merges keep and gone: the other side's sums lose the blocks
// of both.
void MergeEngine::drop_slack(const Side& side, Side& other, int keep, int gone) {
    const std::size_t stride = static_cast<std::size_t>(side.capacity);
    for (int o : other.live) {
        const std::size_t at = static_cast<std::size_t>(o) * stride;
        const std::size_t k = at + static_cast<std::size_t>(keep);
        const std::size_t g = at + static_cast<std::size_t>(gone);
        other.slack_sum[static_cast<std::size_t>(o)] -= other.slack[k] + other.slack[g];
        other.magnitude_sum[static_cast<std::size_t>(o)] -=
            other.size_of_terms[k] + other.size_of_terms[g];
    }
}

// After the merged blocks are in: the other side's sums gain the merged
// cluster's block, and the merged slot's sums are formed anew.
void MergeEngine::add_slack(const Side& side, Side& other, int keep) {
    const std::size_t stride = static_cast<std::size_t>(side.capacity);
    for (int o : other.live) {
        const std::size_t k = static_cast<std::size_t>(o) * stride + static_cast<std::size_t>(keep);
        other.slack_sum[static_cast<std::size_t>(o)] += other.slack[k];
        other.magnitude_sum[static_cast<std::size_t>(o)] += other.size_of_terms[k];
    }
    slot_slack(const_cast<Side&>(side), other, keep);
}

// True when no pair of `waiting` can be the step's merge: the best score of
// `merging` (its pairs up to date) is below the score that the bound allows
// `waiting`, by a margin far above the rounding of either.
bool MergeEngine::pairs_can_wait(const Side& waiting, const Side& merging) const {
    if (!deferring() || waiting.order.size() < 2 || merging.order.size() < 2) return false;
    if (std::isnan(total_)) return false;
    const PhaseBest best = scan(merging, &merging == &rows_);
    if (std::isnan(best.score)) return false;
    long double slack1 = -std::numeric_limits<long double>::infinity();
    long double slack2 = slack1;
    long double size1 = 0.0L;
    long double size2 = 0.0L;
    int members1 = 0;
    int members2 = 0;
    for (int s : waiting.live) {
        const std::size_t at = static_cast<std::size_t>(s);
        const long double slack = waiting.slack_sum[at];
        if (slack > slack1) {
            slack2 = slack1;
            slack1 = slack;
        } else if (slack > slack2) {
            slack2 = slack;
        }
        const long double size = waiting.magnitude_sum[at];
        if (size > size1) {
            size2 = size1;
            size1 = size;
        } else if (size > size2) {
            size2 = size;
        }
        const int members = waiting.size[at];
        if (members > members1) {
            members2 = members1;
            members1 = members;
        } else if (members > members2) {
            members2 = members;
        }
    }
    double bound = static_cast<double>(0.5L * (slack1 + slack2));
    double dimension = 0.0;
    if (ranking_ == Ranking::log_posterior) {
        const std::size_t m1 = static_cast<std::size_t>(members1);
        const std::size_t m2 = static_cast<std::size_t>(members2);
        bound += log_factorial_[m1 + m2] - (log_factorial_[m1] + log_factorial_[m2]);
        dimension = dimension_term(waiting);
    }
    const double allowed = -(total_ + (bound + dimension));
    const double margin =
        1e-6 * (1.0 + std::fabs(total_) + std::fabs(bound) + static_cast<double>(size1 + size2));
    return std::isfinite(allowed) && std::isfinite(margin) && allowed - margin > best.score;
}

// Terms of the n blocks in scratch a, b (d, q) with every sum doubled, into
// t[kPiece ..]: the doubled sums go to the second piece of each array.
void MergeEngine::doubled_terms(std::size_t n, Scratch& scratch) const {
    double* a = scratch.a.data();
    double* b = scratch.b.data();
    for (std::size_t i = 0; i < n; ++i) {
        a[kPiece + i] = 2.0 * a[i];
        b[kPiece + i] = 2.0 * b[i];
    }
    double* d = variance_ ? scratch.d.data() : nullptr;
    double* q = variance_ ? scratch.q.data() : nullptr;
    if (variance_)
        for (std::size_t i = 0; i < n; ++i) {
            d[kPiece + i] = 2.0 * d[i];
            q[kPiece + i] = 2.0 * q[i];
        }
    compute_terms(n, a + kPiece, b + kPiece, variance_ ? d + kPiece : nullptr,
                  variance_ ? q + kPiece : nullptr, scratch.t.data() + kPiece);
}

// The slack of every block and the sums of every slot, at the start.
void MergeEngine::all_slack() {
    const std::size_t nr = static_cast<std::size_t>(rows_.capacity);
    const std::size_t ncl = static_cast<std::size_t>(cols_.capacity);
    for (Side* side : {&rows_, &cols_}) {
        side->slack.assign(nr * ncl, 0.0);
        side->size_of_terms.assign(nr * ncl, 0.0);
        side->slack_sum.assign(static_cast<std::size_t>(side->capacity), 0.0L);
        side->magnitude_sum.assign(static_cast<std::size_t>(side->capacity), 0.0L);
    }
    // Pieces of kPiece blocks over the pool, each writing its own blocks;
    // then the slots' sums, each slot its own.
    const std::size_t blocks = nr * ncl;
    const int pieces = static_cast<int>((blocks + kPiece - 1) / kPiece);
    parallel(
        pieces, kGrain, [](int) { return 2.0 * static_cast<double>(kPiece); },
        [&](int first, int last, Scratch& scratch) {
            for (int p = first; p < last; ++p) {
                const std::size_t start = static_cast<std::size_t>(p) * kPiece;
                const std::size_t n = std::min(kPiece, blocks - start);
                std::copy_n(rows_.a.data() + start, n, scratch.a.data());
                std::copy_n(rows_.b.data() + start, n, scratch.b.data());
                if (variance_) {
                    std::copy_n(rows_.d.data() + start, n, scratch.d.data());
                    std::copy_n(rows_.q.data() + start, n, scratch.q.data());
                }
                doubled_terms(n, scratch);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t block = start + i;
                    block_slack(block / ncl, block % ncl, rows_.h[block], scratch.t[kPiece + i]);
                }
            }
        },
        [&](int, int) { poll(); });
    const int slots = rows_.capacity + cols_.capacity;
    parallel(
        slots, kGrain, [&](int s) { return static_cast<double>(s < rows_.capacity ? ncl : nr); },
        [&](int first, int last, Scratch&) {
            for (int s = first; s < last; ++s) {
                if (s < rows_.capacity)
                    slot_slack(rows_, cols_, s);
                else
                    slot_slack(cols_, rows_, s - rows_.capacity);
            }
        },
        [&](int, int) { poll(); });
}

// The first scoring of the pairs. When deferring, the side with fewer terms
// to score goes first, and the other is scored only if its pairs may win.
void MergeEngine::score_first_pairs() {
    if (!deferring()) {
        score_all_pairs(rows_, cols_);
        score_all_pairs(cols_, rows_);
        return;
    }
    all_slack();
    auto terms = [](const Side& side, const Side& other) {
        const double n = static_cast<double>(side.capacity);
        return 0.5 * n * (n - 1.0) * static_cast<double>(other.capacity);
    };
    const bool cols_first = terms(cols_, rows_) <= terms(rows_, cols_);
    Side& first = cols_first ? cols_ : rows_;
    Side& second = cols_first ? rows_ : cols_;
    score_all_pairs(first, second);
    refresh_total();
    if (!degenerate_ && pairs_can_wait(second, first)) {
        second.changed();
        second.row_best.assign(static_cast<std::size_t>(second.capacity),
                               -std::numeric_limits<double>::infinity());
        second.stale.assign(static_cast<std::size_t>(second.capacity), 0);
        second.behind = true;
        ++waited_merges_;
    } else {
        score_all_pairs(second, first);
    }
}

// Every live pair of `side` afresh, with exact row bests.
void MergeEngine::rescore_all_pairs(Side& side, const Side& other) {
    side.changed();
    const std::size_t needed = static_cast<std::size_t>(pair_index(0, side.capacity));
    if (side.change_fixed.size() != needed) side.change_fixed.reset(needed);
    if (side.packed_width == 0) pack_rows(side, other);
    const std::vector<int>& live = side.live;
    const double per_pair = static_cast<double>(std::max<std::size_t>(1, other.live.size()));
    parallel(
        static_cast<int>(live.size()), kGrain, [&](int i2) { return i2 * per_pair; },
        [&](int first, int last, Scratch& scratch) {
            for (int i2 = first; i2 < last; ++i2) {
                const int s2 = live[static_cast<std::size_t>(i2)];
                Fixed* row = side.change_fixed.data() + pair_index(0, s2);
                double best = -std::numeric_limits<double>::infinity();
                for (int start = 0; start < i2; start += static_cast<int>(kPiece)) {
                    const std::size_t n =
                        static_cast<std::size_t>(std::min(i2 - start, static_cast<int>(kPiece)));
                    const int* partners = live.data() + start;
                    pair_sums(side, other, s2, partners, n, scratch.sums.data(), scratch);
                    for (std::size_t j = 0; j < n; ++j) {
                        row[partners[j]] = scratch.sums[j];
                        const double key = ranking_key(side, partners[j], s2, scratch.sums[j]);
                        if (key > best) best = key;
                    }
                }
                side.row_best[static_cast<std::size_t>(s2)] = best;
                side.stale[static_cast<std::size_t>(s2)] = 0;
            }
        },
        [&](int, int) { poll(); });
    side.behind = false;
    ++rescored_sides_;
}

// After `side` merged into keep (its own pairs up to date): the other side's
// pairs follow the merge, wait for a later one, or, if they waited and may
// now win, are scored afresh.
void MergeEngine::follow_other_side(Side& side, Side& other, int keep) {
    if (degenerate_) {
        if (!other.behind) update_other_pairs(side, other, keep);
        return;  // every score is NaN from now on
    }
    if (!other.behind) {
        if (pairs_can_wait(other, side)) {
            other.behind = true;
            ++waited_merges_;
        } else {
            update_other_pairs(side, other, keep);
        }
    } else if (pairs_can_wait(other, side)) {
        ++waited_merges_;
    } else {
        rescore_all_pairs(other, side);
    }
}

}  // namespace zelmo::search
