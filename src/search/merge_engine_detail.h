// Pieces shared by the files of the merge engine: the sizes of its work
// pieces, the view of one slot's block row, the gather of a merged pair's
// inputs and the engine's parallel loop. Only the engine's files include it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/merge_engine.h"

namespace zelmo::search::engine_detail {

// The fixed-point scale keeps a pair's sum below 2^kSumBits (merge_engine.h).
constexpr int kSumBits = 60;

inline bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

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

}  // namespace zelmo::search::engine_detail

namespace zelmo::search {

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

}  // namespace zelmo::search
