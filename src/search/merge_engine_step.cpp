// One step of the merge engine: the scan for the best pair and a merge
// with the updates of the blocks and pairs it changes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "search/merge_engine.h"
#include "search/merge_engine_detail.h"

namespace zelmo::search {

using namespace engine_detail;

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
PhaseBest MergeEngine::scan_pairs(const Side& side, bool first_wins) const {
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
    if (side.settled) {
        largest = side.settled_largest;
    } else {
        for (int s : side.live)
            if (side.row_best[s] > largest) largest = side.row_best[s];
    }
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

// scan_pairs() once per state of a side: the scan of a step's bound check
// (pairs_can_wait) serves the step's choice too. Whatever changes what the
// scan reads (the total, the side's pairs, row bests, members or clusters)
// clears `scanned`.
PhaseBest MergeEngine::scan(const Side& side, bool first_wins) const {
    if (!side.scanned) {
        side.last_scan = scan_pairs(side, first_wins);
        side.scanned = true;
    }
    return side.last_scan;
}

StepChoice MergeEngine::best() const {
    StepChoice choice;
    const int nr = row_clusters();
    const int nc = col_clusters();
    // A side whose pairs wait cannot hold the best merge (see
    // merge_engine_defer.cpp); with NaN scores the scans decide as ever.
    const bool scores = !std::isnan(total_);
    if (nr >= 2 && nc >= 2 && scores && rows_.behind) {
        const PhaseBest cols = scan(cols_, false);
        choice = StepChoice{true, 0, cols.k, cols.r, cols.height};
    } else if (nr >= 2 && nc >= 2 && scores && cols_.behind) {
        const PhaseBest rows = scan(rows_, true);
        choice = StepChoice{true, 1, rows.k, rows.r, rows.height};
    } else if (nr >= 2 && nc >= 2) {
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
    side.changed();
    other.changed();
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
    const bool slack = deferring();
    if (slack) drop_slack(side, other, keep, gone);
    merged_blocks(is_rows, keep);
    if (slack) add_slack(side, other, keep);
    other.packed_width = 0;  // the live clusters of `side` changed
    if (side.packed_width > 0) pack_slot(side, other, keep);
    rescore_merged_pairs(side, other, keep, gone, keep_size, gone_size);
    refresh_total();
    settle(side);
    follow_other_side(side, other, keep);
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
    // In place: positions before keep's move one up, those after gone's one
    // down, the ones between stay.
    std::vector<int>& order = side.order;
    const std::size_t k = static_cast<std::size_t>(side.position[keep]);
    const std::size_t r = static_cast<std::size_t>(side.position[gone]);
    std::move_backward(order.begin(), order.begin() + k, order.begin() + k + 1);
    std::move(order.begin() + r + 1, order.end(), order.begin() + r);
    order.pop_back();
    order[0] = keep;
    for (std::size_t p = 0; p <= k; ++p) side.position[order[p]] = static_cast<int>(p);
    for (std::size_t p = r; p < order.size(); ++p) side.position[order[p]] = static_cast<int>(p);
    side.position[gone] = -1;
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
    const bool slack = deferring();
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
                const std::size_t n = static_cast<std::size_t>(i1 - i0);
                compute_terms(n, scratch.a.data(), scratch.b.data(), scratch.d.data(),
                              scratch.q.data(), scratch.t.data());
                if (slack) doubled_terms(n, scratch);
                for (int i = i0; i < i1; ++i) {
                    const int o = live[i];
                    const std::size_t row = static_cast<std::size_t>(is_rows ? keep : o);
                    const std::size_t col = static_cast<std::size_t>(is_rows ? o : keep);
                    const double term = scratch.t[i - i0];
                    rows_.h[row * ncl + col] = term;
                    cols_.h[col * nr + row] = term;
                    if (slack) block_slack(row, col, term, scratch.t[kPiece + (i - i0)]);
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
    side.changed();
    if (side.packed_width == 0) pack_rows(side, other);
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
                // The batch's pairs lie one per triangle row: fetch them while
                // the kernel runs.
                for (std::size_t j = 0; j < count; ++j) {
                    const int s = scratch.partners[j];
                    __builtin_prefetch(side.change_fixed.data() + pair_index(keep, s), 1);
                    __builtin_prefetch(side.change_fixed.data() + pair_index(gone, s), 0);
                }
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
    side.changed();
    if (side.order.size() < 2 || std::isnan(total_)) return;
    const double total = total_;
    const bool posterior = ranking_ == Ranking::log_posterior;
    const double dimension = posterior ? dimension_term(side) : 0.0;
    auto to_score = [&](double key) {
        return posterior ? -(total + (key + dimension)) : -(total + key);
    };
    // One pass for the largest bound and the stale rows, then the stale rows
    // alone.
    std::vector<int>& stale_rows = stale_rows_;
    for (;;) {
        double largest = -std::numeric_limits<double>::infinity();
        stale_rows.clear();
        for (int s : side.live) {
            const std::size_t row = static_cast<std::size_t>(s);
            if (side.row_best[row] > largest) largest = side.row_best[row];
            if (side.stale[row] != 0) stale_rows.push_back(s);
        }
        const double best_score = to_score(largest);
        bool read = false;
        for (int s : stale_rows) {
            const std::size_t row = static_cast<std::size_t>(s);
            if (to_score(side.row_best[row]) == best_score) {
                rescan_row(side, s);
                side.stale[row] = 0;
                read = true;
            }
        }
        if (!read) {
            side.settled = true;
            side.settled_largest = largest;
            return;
        }
    }
}

// Every pair of `other` swaps the terms of the two old blocks (saved) for
// the term of the merged block, and its triangle row gets its best anew.
// The block rows are first laid out over the live clusters of `other`, so
// that the pieces of a triangle row read them contiguously; the three terms
// of a piece go through the kernel together.
void MergeEngine::update_other_pairs(const Side& side, Side& other, int keep) {
    other.changed();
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
