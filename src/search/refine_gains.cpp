#include "search/refine_gains.h"

// Every product and sum rounded on its own, as in R: no fused multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/work_pool.h"

namespace zelmo::search {

namespace {

// About this many block terms per chunk of a threaded screen (a few
// milliseconds), so that starting the threads costs little beside it.
constexpr std::size_t kTermsPerChunk = std::size_t{1} << 15;

// R's pmax(x, y) of two doubles: NaN if either is, else the larger (x on a
// tie).
double r_pmax(double x, double y) {
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return y;
    return y > x ? y : x;
}

// block_term() of one block, as R evaluates it.
double block_term(const RefineTerms& t, double d, double q, double a, double b) {
    if (d == 0.0) return 0.0;
    const double ca = t.block_var * a;
    const double shrunk = (t.block_var * b) * (b / (1.0 + ca));
    double g;
    double shape = 0.0;
    if (t.block_variance) {
        shape = t.shape + d / 2.0;
        const double x = shrunk / (2.0 * t.scale + q);
        g = -0.5 * std::log1p(ca) - shape * std::log1p(-x);
    } else {
        g = -0.5 * std::log1p(ca) + 0.5 * shrunk;
    }
    const double with_block = t.log_block + g;
    const double top = r_pmax(t.log_stay, with_block);
    const double mixture = top + std::log1p(std::exp(-std::fabs(t.log_stay - with_block)));
    if (!t.block_variance) return mixture;
    // The caller's table holds every count (whole numbers from 0).
    const double log_gamma = d >= 0.0 && d < static_cast<double>(t.log_gamma_size)
                                 ? t.log_gamma[static_cast<std::size_t>(d)]
                                 : std::numeric_limits<double>::quiet_NaN();
    return log_gamma - t.log_gamma_shape + t.shape_log_scale - shape * std::log(t.scale + q / 2.0) +
           mixture;
}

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

}  // namespace

void move_gains(const RefineTerms& terms, int n, int k, int m, const RefineSums& members,
                const RefineSums& blocks, const int* own, const int* sizes, bool with_prior,
                double drop, double* gain, int threads) {
    const std::size_t nn = static_cast<std::size_t>(n);
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t mm = static_cast<std::size_t>(m);
    // rowSums() of the clusters' block terms.
    std::vector<double> current(kk);
    for (std::size_t c = 0; c < kk; ++c) {
        long double sum = 0.0L;
        for (std::size_t j = 0; j < mm; ++j) {
            const std::size_t at = c + kk * j;
            sum += block_term(terms, blocks.d[at], blocks.q[at], blocks.a[at], blocks.b[at]);
        }
        current[c] = static_cast<double>(sum);
    }
    // Every member's gains depend on the shared sums alone, so the members
    // split over threads give the same bits; small screens stay on this one.
    const std::size_t per_member = (kk + 1) * mm;
    const std::size_t chunk =
        std::max<std::size_t>(1, kTermsPerChunk / std::max<std::size_t>(1, per_member));
    const std::size_t chunks = (nn + chunk - 1) / chunk;
    const int workers = static_cast<int>(
        std::min<std::size_t>(chunks, static_cast<std::size_t>(std::max(1, threads))));
    auto run_chunk = [&](std::int64_t c, int) {
        const std::size_t first = static_cast<std::size_t>(c) * chunk;
        member_gains(terms, first, std::min(nn, first + chunk), nn, kk, mm, members, blocks, own,
                     sizes, with_prior, drop, current, gain);
    };
    if (workers <= 1) {
        for (std::size_t c = 0; c < chunks; ++c) run_chunk(static_cast<std::int64_t>(c), 0);
        return;
    }
    WorkPool pool(workers);
    pool.run(static_cast<std::int64_t>(chunks), run_chunk, [](std::int64_t) {});
}

}  // namespace zelmo::search
