#include "search/refine_gains.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "search/refine_terms.h"
#include "search/work_pool.h"

namespace zelmo::search {

using refine_detail::block_term;
using refine_detail::cluster_totals;
using refine_detail::ScreenKernel;
using refine_detail::ScreenScratch;

namespace {

// About this many block terms per chunk of a threaded screen (a few
// milliseconds), so that starting the threads costs little beside it.
constexpr std::size_t kTermsPerChunk = std::size_t{1} << 15;

// Members i in [first, last) of the screen: their gains, each formed alone.
void member_gains(const RefineTerms& terms, std::size_t first, std::size_t last, std::size_t nn,
                  std::size_t kk, std::size_t mm, const RefineSums& members,
                  const RefineSums& blocks, const int* own, const int* sizes, bool with_prior,
                  double drop, const std::vector<double>& current, double* gain) {
    const int k = static_cast<int>(kk);
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t from = static_cast<std::size_t>(own[i]);
        // Leaving the own cluster: its blocks without the member (none if alone).
        const bool alone = sizes[from] == 1;
        double leave = 0.0;
        if (!alone) {
            long double sum = 0.0L;
            for (std::size_t j = 0; j < mm; ++j) {
                const std::size_t at = from + kk * j;
                const std::size_t mine = i + nn * j;
                sum += block_term(terms, blocks.d[at] - members.d[mine],
                                  blocks.q[at] - members.q[mine], blocks.a[at] - members.a[mine],
                                  blocks.b[at] - members.b[mine]);
            }
            leave = static_cast<double>(sum);
        }
        const double leave_change = leave - current[from];
        const double own_prior = -std::log(static_cast<double>(sizes[from]));
        for (std::size_t c = 0; c < kk; ++c) {
            // Joining cluster c: its blocks with the member, summed in order.
            double join = 0.0;
            for (std::size_t j = 0; j < mm; ++j) {
                const std::size_t at = c + kk * j;
                const std::size_t mine = i + nn * j;
                join = join + block_term(terms, members.d[mine] + blocks.d[at],
                                         members.q[mine] + blocks.q[at],
                                         members.a[mine] + blocks.a[at],
                                         members.b[mine] + blocks.b[at]);
            }
            double value = (join - current[c]) + leave_change;
            if (with_prior) {
                double prior = own_prior + std::log(static_cast<double>(sizes[c]) + 1.0);
                if (k > 1 && alone) prior = prior + drop;
                value = value + prior;
            }
            gain[i + nn * c] = c == from ? 0.0 : value;
        }
    }
}

// Member i's gains estimated into gain; true when one of its moves may gain
// more than tol (or an estimate is not a number), so that it needs the exact
// screen. A gain's bound is 1e-9 times the sum over its estimated terms of
// |term| + D + 1, which covers the parts (ln G of D/2, D ln of the scale)
// each term is the difference of.
bool estimate_member(const ScreenKernel& kernel, std::size_t i, std::size_t nn, std::size_t kk,
                     std::size_t mm, const RefineSums& members, const RefineSums& blocks,
                     const int* own, const int* sizes, bool with_prior, double drop,
                     const std::vector<double>& current, double tol, ScreenScratch& scratch,
                     double* gain) {
    const std::size_t from = static_cast<std::size_t>(own[i]);
    const bool alone = sizes[from] == 1;
    double leave = 0.0;
    double leave_bound = 0.0;
    if (!alone) {
        for (std::size_t j = 0; j < mm; ++j)
            scratch.combine(j, blocks, from + kk * j, members, i + nn * j, true);
        scratch.estimate(kernel, mm);
        scratch.run_total(0, mm, leave, leave_bound);
    }
    // The joined blocks, cluster by cluster.
    for (std::size_t c = 0; c < kk; ++c)
        for (std::size_t j = 0; j < mm; ++j)
            scratch.combine(c * mm + j, members, i + nn * j, blocks, c + kk * j);
    scratch.estimate(kernel, kk * mm);
    const double leave_change = leave - current[from];
    const double own_prior = -std::log(static_cast<double>(sizes[from]));
    const int k = static_cast<int>(kk);
    bool exact = false;
    for (std::size_t c = 0; c < kk; ++c) {
        double join = 0.0;
        double bound = leave_bound;
        scratch.run_total(c * mm, mm, join, bound);
        double value = (join - current[c]) + leave_change;
        if (with_prior) {
            double prior = own_prior + std::log(static_cast<double>(sizes[c]) + 1.0);
            if (k > 1 && alone) prior = prior + drop;
            value = value + prior;
        }
        if (c == from) {
            gain[i + nn * c] = 0.0;
            continue;
        }
        gain[i + nn * c] = value;
        if (!(value + 1e-9 * bound <= tol)) exact = true;
    }
    return exact;
}

}  // namespace

void move_gains(const RefineTerms& terms, int n, int k, int m, const RefineSums& members,
                const RefineSums& blocks, const int* own, const int* sizes, bool with_prior,
                double drop, double* gain, int threads, double screen_tol) {
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t mm = static_cast<std::size_t>(m);
    // rowSums() of the clusters' block terms.
    const std::vector<double> current = cluster_totals(terms, kk, mm, blocks);
    // Every member's gains depend on the shared sums alone, so the members
    // split over threads give the same bits; small screens stay on this one.
    const std::size_t per_member = (kk + 1) * mm;
    const std::size_t chunk =
        std::max<std::size_t>(1, kTermsPerChunk / std::max<std::size_t>(1, per_member));
    const std::size_t chunks = (nn + chunk - 1) / chunk;
    const int workers = static_cast<int>(
        std::min<std::size_t>(chunks, static_cast<std::size_t>(std::max(1, threads))));
    const bool screen = !std::isnan(screen_tol);
    std::optional<ScreenKernel> kernel;
    if (screen) kernel.emplace(terms);
    std::vector<ScreenScratch> scratch(screen ? static_cast<std::size_t>(std::max(1, workers)) : 0);
    for (ScreenScratch& s : scratch) s.resize(std::max<std::size_t>(1, kk * mm));
    auto run_chunk = [&](std::int64_t c, int thread) {
        const std::size_t first = static_cast<std::size_t>(c) * chunk;
        const std::size_t last = std::min(nn, first + chunk);
        if (!screen) {
            member_gains(terms, first, last, nn, kk, mm, members, blocks, own, sizes, with_prior,
                         drop, current, gain);
            return;
        }
        ScreenScratch& mine = scratch[static_cast<std::size_t>(thread)];
        for (std::size_t i = first; i < last; ++i) {
            if (estimate_member(*kernel, i, nn, kk, mm, members, blocks, own, sizes, with_prior,
                                drop, current, screen_tol, mine, gain))
                member_gains(terms, i, i + 1, nn, kk, mm, members, blocks, own, sizes, with_prior,
                             drop, current, gain);
        }
    };
    if (workers <= 1) {
        for (std::size_t c = 0; c < chunks; ++c) run_chunk(static_cast<std::int64_t>(c), 0);
        return;
    }
    WorkPool pool(workers);
    pool.run(static_cast<std::int64_t>(chunks), run_chunk, [](std::int64_t) {});
}

}  // namespace zelmo::search
