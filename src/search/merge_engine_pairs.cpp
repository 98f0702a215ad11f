// The merge engine's block sums and terms, pair sums and ranking keys.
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

// Every candidate pair of one side, triangle row by triangle row, with each
// row's best key. The first step's interrupt checks: by time, or (the
// specified search) one per pair, made after each piece for its pairs.
void MergeEngine::score_all_pairs(Side& side, const Side& other) {
    side.changed();
    const int n = side.capacity;
    side.change_fixed.reset(static_cast<std::size_t>(pair_index(0, n)));
    side.row_best.assign(static_cast<std::size_t>(n), -std::numeric_limits<double>::infinity());
    side.stale.assign(static_cast<std::size_t>(n), 0);
    const std::size_t terms = other.live.size();
    const double per_pair = static_cast<double>(std::max<std::size_t>(1, terms));
    parallel(
        n, kGrain, [&](int s2) { return s2 * per_pair; },
        [&](int first, int last, Scratch& scratch) {
            if (degenerate_) return;
            for (int s2 = first; s2 < last; ++s2) {
                Fixed* row = side.change_fixed.data() + pair_index(0, s2);
                // Whichever way makes fewer kernel calls: across the pairs
                // of row s2 one cluster of `other` at a time, or pair by
                // pair along `other` (few pairs of many terms, as for the
                // columns against every unit).
                const std::size_t pairs = static_cast<std::size_t>(s2);
                const std::size_t by_cluster = terms * ((pairs + kPiece - 1) / kPiece);
                const std::size_t by_pair = pairs * ((terms + kPiece - 1) / kPiece);
                if (by_pair < by_cluster) {
                    int* partners = scratch.partners.data();
                    for (std::size_t start = 0; start < pairs; start += kPiece) {
                        const std::size_t count = std::min(kPiece, pairs - start);
                        for (std::size_t i = 0; i < count; ++i)
                            partners[i] = static_cast<int>(start + i);
                        pair_sums(side, other, s2, partners, count, row + start, scratch);
                    }
                } else {
                    first_pair_sums(side, other, s2, row, scratch);
                }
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
    side.changed();
    double best = -std::numeric_limits<double>::infinity();
    const Fixed* row = side.change_fixed.data() + pair_index(0, s2);
    for (int s1 : side.live) {
        if (s1 >= s2) break;
        const double key = ranking_key(side, s1, s2, row[s1]);
        if (key > best) best = key;
    }
    side.row_best[static_cast<std::size_t>(s2)] = best;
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
    // One pass over the cells for all sums: each sum still adds its cells
    // in the same order (by column, then by unit).
    if (missing_) {
        for (int c : columns) {
            const std::size_t column = static_cast<std::size_t>(c) * nu;
            const double* w = cell_w_.data() + column;
            const double* wz = cell_wz_.data() + column;
            if (variance_) {
                const double* q = cell_q_.data() + column;
                const double* n = cell_n_.data() + column;
                for (int u : units) {
                    sum_q += q[u];
                    sum_n += n[u];
                    sum_w += w[u];
                    sum_wz += wz[u];
                }
            } else {
                for (int u : units) {
                    sum_w += w[u];
                    sum_wz += wz[u];
                }
            }
        }
    } else {
        // Complete data: every cell of a unit has the unit's weight and count.
        for (int c : columns) {
            const std::size_t column = static_cast<std::size_t>(c) * nu;
            const double* wz = cell_wz_.data() + column;
            if (variance_) {
                const double* q = cell_q_.data() + column;
                for (int u : units) {
                    sum_q += q[u];
                    sum_wz += wz[u];
                }
            } else {
                for (int u : units) sum_wz += wz[u];
            }
        }
        sum_w = row_weight_[row_slot] * static_cast<long double>(columns.size());
        if (variance_) sum_n = row_count_[row_slot] * static_cast<long double>(columns.size());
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
    // Packed rows read contiguously over the live clusters.
    const bool packed = side.packed_width == terms && terms > 0;
    const bool all_live = packed || terms == static_cast<std::size_t>(other.capacity);
    auto row_of = [&](int slot) {
        return packed ? packed_row(side, slot) : block_row(side, other, slot);
    };
    const BlockRow r1 = row_of(s);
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
            merged_inputs(r1, row_of(partners[first + p]), live, all_live, 0, terms, a + p * terms,
                          b + p * terms, h + p * terms, variance_ ? d + p * terms : nullptr,
                          variance_ ? q + p * terms : nullptr);
        compute_terms(pairs * terms, a, b, d, q, t);
        for (std::size_t p = 0; p < pairs; ++p) {
            Fixed sum = 0;
            for (std::size_t i = p * terms; i < (p + 1) * terms; ++i) sum += to_fixed(t[i] - h[i]);
            out[first + p] = sum;
        }
    }
}

// Packs the block rows of every live slot of `side` over the live clusters
// of `other`, when those are fewer than its slots and few enough for the
// batched pair sums; else leaves the rows unpacked.
void MergeEngine::pack_rows(Side& side, const Side& other) {
    const std::size_t width = other.live.size();
    if (width == 0 || width == static_cast<std::size_t>(other.capacity) ||
        width > scratch_.front().t.size()) {
        side.packed_width = 0;
        return;
    }
    const std::size_t fields = variance_ ? 5 : 3;
    side.packed.resize(static_cast<std::size_t>(side.capacity) * fields * width);
    side.packed_width = width;
    for (int s : side.live) pack_slot(side, other, s);
}

void MergeEngine::pack_slot(Side& side, const Side& other, int slot) {
    const std::size_t width = side.packed_width;
    const std::size_t fields = variance_ ? 5 : 3;
    double* out = side.packed.data() + static_cast<std::size_t>(slot) * fields * width;
    const BlockRow row = block_row(side, other, slot);
    const double* from[5] = {row.a, row.b, row.h, row.d, row.q};
    for (std::size_t f = 0; f < fields; ++f)
        for (std::size_t i = 0; i < width; ++i)
            out[f * width + i] = from[f][static_cast<std::size_t>(other.live[i])];
}

BlockRow MergeEngine::packed_row(const Side& side, int slot) const {
    const std::size_t width = side.packed_width;
    const std::size_t fields = variance_ ? 5 : 3;
    const double* at = side.packed.data() + static_cast<std::size_t>(slot) * fields * width;
    return {at, at + width, at + 2 * width, variance_ ? at + 3 * width : nullptr,
            variance_ ? at + 4 * width : nullptr};
}

// K + H from the current blocks: the row totals of h summed over the live
// rows in ascending order, in long double (one rounding per step).
void MergeEngine::refresh_total() {
    rows_.scanned = false;  // the keys stay, their scores move
    cols_.scanned = false;
    if (degenerate_) {
        total_ = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    long double blocks_total = 0.0L;
    for (int i : rows_.live) blocks_total += row_h_[static_cast<std::size_t>(i)];
    total_ = static_cast<double>(cells_total_ + blocks_total);
}

}  // namespace zelmo::search
