// The refinement's trial splits and merges (R/refine.R's split_trial() and
// best_merge()) with R's arithmetic.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "search/refine_gains.h"
#include "search/refine_terms.h"

namespace zelmo::search {

using refine_detail::block_term;
using refine_detail::cluster_totals;
using refine_detail::ScreenKernel;
using refine_detail::ScreenScratch;

namespace {

// The two halves' block sums (2 x m each), members added in order from 0 as
// rowsum() adds them.
struct HalfSums {
    std::vector<double> d, q, a, b;
    explicit HalfSums(std::size_t m) : d(2 * m), q(2 * m), a(2 * m), b(2 * m) {}
    // The view holds bare pointers into the four vectors, so it is valid only while this object
    // lives and its vectors keep their storage.
    RefineSums view() const { return {d.data(), q.data(), a.data(), b.data()}; }
};

void half_sums(std::size_t n, std::size_t m, const RefineSums& members, const int* half,
               HalfSums& out) {
    // split_trial() hands in the same object every round, so the previous split's sums must be
    // cleared before members are added.
    std::fill(out.d.begin(), out.d.end(), 0.0);
    std::fill(out.q.begin(), out.q.end(), 0.0);
    std::fill(out.a.begin(), out.a.end(), 0.0);
    std::fill(out.b.begin(), out.b.end(), 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            // Labels in half are 1 or 2 while rows count from 0: a member of half 2 in column 3
            // adds to slot 1 + 2 * 3 = 7. Any other label would land in a wrong slot.
            const std::size_t at = static_cast<std::size_t>(half[i] - 1) + 2 * j;
            const std::size_t mine = i + n * j;
            out.d[at] += members.d[mine];
            out.q[at] += members.q[mine];
            out.a[at] += members.a[mine];
            out.b[at] += members.b[mine];
        }
    }
}

// split_gain(): sum() of the halves' terms (column by column) less sum() of
// the whole's, whose sums are colSums() of the halves'.
double split_gain(const RefineTerms& terms, std::size_t m, const HalfSums& sums, const int* sizes,
                  bool with_prior, double drop_split, const double* log_factorial) {
    // The halves and the whole are summed apart in long double and each rounded to double once,
    // before the subtraction. Folding them into one running sum would change the last bits.
    long double parts = 0.0L;
    long double whole = 0.0L;
    auto column_sum = [](double x, double y) {
        return static_cast<double>(static_cast<long double>(x) + y);
    };
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t at = c + 2 * j;
            parts += block_term(terms, sums.d[at], sums.q[at], sums.a[at], sums.b[at]);
        }
        const std::size_t at = 2 * j;
        whole += block_term(
            terms, column_sum(sums.d[at], sums.d[at + 1]), column_sum(sums.q[at], sums.q[at + 1]),
            column_sum(sums.a[at], sums.a[at + 1]), column_sum(sums.b[at], sums.b[at + 1]));
    }
    double gain = static_cast<double>(parts) - static_cast<double>(whole);
    if (with_prior) {
        // The two halves' log factorials are joined in long double and rounded before they meet
        // the gain. For sizes 3 and 2 the partition term is ln 6 + ln 2 - ln 120 = ln 0.1, about
        // -2.303, less drop_split.
        const long double halves =
            static_cast<long double>(log_factorial[sizes[0]]) + log_factorial[sizes[1]];
        gain = ((gain + static_cast<double>(halves)) - log_factorial[sizes[0] + sizes[1]]) -
               drop_split;
    }
    return gain;
}

}  // namespace

double split_trial(const RefineTerms& terms, int n, int m, const RefineSums& members, int* half,
                   bool with_prior, double drop_moves, double drop_split,
                   const double* log_factorial, double tol, int threads) {
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::size_t mm = static_cast<std::size_t>(m);
    // The rounds work on this copy; half is overwritten only when a split beats the best so far,
    // so it always matches the returned gain.
    std::vector<int> current(half, half + nn);
    std::vector<int> own(nn);
    std::vector<double> gain(2 * nn);
    HalfSums sums(mm);
    // Recounts both halves from current, so it has to run after each change of current and before
    // the sizes are used for gains or scores.
    auto sizes_of = [&](int* sizes) {
        sizes[0] = 0;
        sizes[1] = 0;
        for (int h : current) ++sizes[h - 1];
    };
    int sizes[2];
    sizes_of(sizes);
    half_sums(nn, mm, members, current.data(), sums);
    double best = split_gain(terms, mm, sums, sizes, with_prior, drop_split, log_factorial);
    for (int round = 0; round < 10; ++round) {
        for (std::size_t i = 0; i < nn; ++i) own[i] = current[i] - 1;
        // All gains of a round refer to the same sums and sizes, those of the split before any of
        // its moves.
        move_gains(terms, n, 2, m, members, sums.view(), own.data(), sizes, with_prior, drop_moves,
                   gain.data(), threads, tol);
        bool any = false;
        std::vector<int> next = current;
        for (std::size_t i = 0; i < nn; ++i) {
            // 3 - label swaps the halves: 1 becomes 2 and 2 becomes 1. With 5 members, the gain of
            // moving member 2 to half 2 is at 2 + 5 * 1 = 7. A NaN gain fails the comparison and
            // leaves the member where it is.
            const int other = 3 - current[i];
            if (gain[i + nn * static_cast<std::size_t>(other - 1)] > tol) {
                next[i] = other;
                any = true;
            }
        }
        if (!any) break;
        current = next;
        sizes_of(sizes);
        // A split with an empty half is never scored; half keeps the best one found earlier.
        if (sizes[0] == 0 || sizes[1] == 0) break;
        half_sums(nn, mm, members, current.data(), sums);
        const double value =
            split_gain(terms, mm, sums, sizes, with_prior, drop_split, log_factorial);
        // The moves were judged singly but made together, so the new split can score lower than
        // the one before. It still starts the next round, and only a strictly larger score
        // replaces the best.
        if (value > best) {
            best = value;
            std::copy(current.begin(), current.end(), half);
        }
    }
    return best;
}

double best_merge(const RefineTerms& terms, int k, int m, const RefineSums& blocks,
                  const int* sizes, bool with_prior, const double* log_factorial, double drop,
                  int* pair) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t mm = static_cast<std::size_t>(m);
    // The pair stays at -1, -1 when there are fewer than two clusters or no exact gain exceeds
    // minus infinity.
    pair[0] = -1;
    pair[1] = -1;
    const std::vector<double> own = cluster_totals(terms, kk, mm, blocks);
    // The partition term of merging a and b, as R adds it.
    auto with_partition = [&](double gain, std::size_t a, std::size_t b) {
        // The reverse of a split's term: joining sizes 2 and 3 adds ln 120 - ln 2 - ln 6 = ln 10,
        // about 2.303, and then drop. Estimates and exact gains both pass through here, so they
        // differ only in the block terms.
        if (!with_prior) return gain;
        return ((gain + log_factorial[sizes[a] + sizes[b]]) - log_factorial[sizes[a]] -
                log_factorial[sizes[b]]) +
               drop;
    };
    auto exact = [&](std::size_t a, std::size_t b) {
        long double sum = 0.0L;
        for (std::size_t j = 0; j < mm; ++j) {
            const std::size_t at = a + kk * j;
            const std::size_t with = b + kk * j;
            sum += block_term(terms, blocks.d[with] + blocks.d[at], blocks.q[with] + blocks.q[at],
                              blocks.a[with] + blocks.a[at], blocks.b[with] + blocks.b[at]);
        }
        return with_partition((static_cast<double>(sum) - own[a]) - own[b], a, b);
    };
    // Estimates, pair by pair (a, then b > a), with their bounds (see
    // estimate_member()); `floor`: the largest estimate less its bound, which
    // the best exact gain reaches.
    const ScreenKernel kernel(terms);
    ScreenScratch scratch;
    // The first cluster needs the most slots, (k - 1) * m, so one allocation serves every pass of
    // the loop.
    scratch.resize(std::max<std::size_t>(1, kk * mm));
    std::vector<double> reach;  // estimate plus bound, per pair in order
    reach.reserve(kk * (kk - 1) / 2);
    double floor = -std::numeric_limits<double>::infinity();
    // Written as a + 1 < kk because kk - 1 would wrap around for zero clusters.
    for (std::size_t a = 0; a + 1 < kk; ++a) {
        const std::size_t others = kk - 1 - a;
        // Each pair's m merged blocks take adjacent slots, so that run_total() can add them as one
        // run: with m = 5, the second partner's column 2 is in slot 1 * 5 + 2 = 7.
        for (std::size_t o = 0; o < others; ++o)
            for (std::size_t j = 0; j < mm; ++j)
                scratch.combine(o * mm + j, blocks, a + 1 + o + kk * j, blocks, a + kk * j);
        scratch.estimate(kernel, others * mm);
        for (std::size_t o = 0; o < others; ++o) {
            const std::size_t b = a + 1 + o;
            double sum = 0.0;
            double bound = 0.0;
            scratch.run_total(o * mm, mm, sum, bound);
            const double estimate = with_partition((sum - own[a]) - own[b], a, b);
            bound *= 1e-9;
            // an estimate that is not a number is always formed exactly
            reach.push_back(std::isnan(estimate) ? std::numeric_limits<double>::infinity()
                                                 : estimate + bound);
            // A NaN estimate fails this comparison and so leaves the floor alone.
            if (estimate - bound > floor) floor = estimate - bound;
        }
    }
    double best = -std::numeric_limits<double>::infinity();
    std::size_t at = 0;
    // Pairs must come in the order in which reach was filled. The index advances in the loop
    // header, so skipped pairs count too.
    for (std::size_t a = 0; a + 1 < kk; ++a) {
        for (std::size_t b = a + 1; b < kk; ++b, ++at) {
            // With estimates 5 and 4.9 and bounds of 1e-6, the floor is 4.999999 and the second
            // pair is skipped, as its exact gain cannot reach the first's.
            if (!(reach[at] >= floor)) continue;
            const double gain = exact(a, b);
            // Strictly greater, so the earlier pair is kept on a tie.
            if (gain > best) {
                best = gain;
                pair[0] = static_cast<int>(a);
                pair[1] = static_cast<int>(b);
            }
        }
    }
    return best;
}

}  // namespace zelmo::search
