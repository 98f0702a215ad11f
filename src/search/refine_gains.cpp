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
#include <optional>
#include <vector>

#include "search/block_terms.h"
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

// The screen's estimate: the engine's kernel (search/block_terms.h) on the
// refinement's constants. Its terms agree with block_term() to a few units
// in the last place of their parts.
struct ScreenKernel {
    TermModel model;
    std::vector<double> norm;  // ln G(shape + D/2) - ln G(shape) + shape ln scale
    BlockTermsFn shared = nullptr;
    VarianceTermsFn variance = nullptr;

    explicit ScreenKernel(const RefineTerms& t)
        : model(term_model(t.block_var, t.log_block, t.log_stay)) {
        if (t.block_variance) {
            model.block_variance = true;
            model.shape = t.shape;
            model.scale = t.scale;
            norm.resize(t.log_gamma_size);
            for (std::size_t d = 0; d < norm.size(); ++d)
                norm[d] = (t.log_gamma[d] - t.log_gamma_shape) + t.shape_log_scale;
            model.norm = norm.data();
            model.norm_size = norm.size();
            variance = select_variance_terms();
        } else {
            shared = select_block_terms();
        }
    }

    // out[t] for blocks of sums (a, b, d, q). A block without values (all
    // four 0, or near it after a member is taken off) gets about 0, as
    // block_term() gives exactly.
    void terms(std::size_t count, const double* a, const double* b, const double* d,
               const double* q, double* out) const {
        if (variance != nullptr) {
            variance(model, count, a, b, d, q, out);
        } else {
            shared(model, count, a, b, out);
        }
    }
};

// Per thread: the sums of the blocks a member's moves make, and their terms.
struct ScreenScratch {
    std::vector<double> a, b, d, q, out;
    void resize(std::size_t size) {
        a.resize(size);
        b.resize(size);
        d.resize(size);
        q.resize(size);
        out.resize(size);
    }
};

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
        for (std::size_t j = 0; j < mm; ++j) {
            const std::size_t at = from + kk * j;
            const std::size_t mine = i + nn * j;
            scratch.a[j] = blocks.a[at] - members.a[mine];
            scratch.b[j] = blocks.b[at] - members.b[mine];
            scratch.d[j] = blocks.d[at] - members.d[mine];
            scratch.q[j] = blocks.q[at] - members.q[mine];
        }
        kernel.terms(mm, scratch.a.data(), scratch.b.data(), scratch.d.data(), scratch.q.data(),
                     scratch.out.data());
        for (std::size_t j = 0; j < mm; ++j) {
            leave += scratch.out[j];
            leave_bound += std::fabs(scratch.out[j]) + scratch.d[j] + 1.0;
        }
    }
    // The joined blocks, cluster by cluster.
    for (std::size_t c = 0; c < kk; ++c) {
        for (std::size_t j = 0; j < mm; ++j) {
            const std::size_t at = c + kk * j;
            const std::size_t mine = i + nn * j;
            const std::size_t t = c * mm + j;
            scratch.a[t] = members.a[mine] + blocks.a[at];
            scratch.b[t] = members.b[mine] + blocks.b[at];
            scratch.d[t] = members.d[mine] + blocks.d[at];
            scratch.q[t] = members.q[mine] + blocks.q[at];
        }
    }
    kernel.terms(kk * mm, scratch.a.data(), scratch.b.data(), scratch.d.data(), scratch.q.data(),
                 scratch.out.data());
    const double leave_change = leave - current[from];
    const double own_prior = -std::log(static_cast<double>(sizes[from]));
    const int k = static_cast<int>(kk);
    bool exact = false;
    for (std::size_t c = 0; c < kk; ++c) {
        double join = 0.0;
        double bound = leave_bound;
        for (std::size_t j = 0; j < mm; ++j) {
            const std::size_t t = c * mm + j;
            join += scratch.out[t];
            bound += std::fabs(scratch.out[t]) + scratch.d[t] + 1.0;
        }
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

namespace {

// The two halves' block sums (2 x m each), members added in order from 0 as
// rowsum() adds them.
struct HalfSums {
    std::vector<double> d, q, a, b;
    explicit HalfSums(std::size_t m) : d(2 * m), q(2 * m), a(2 * m), b(2 * m) {}
    RefineSums view() const { return {d.data(), q.data(), a.data(), b.data()}; }
};

void half_sums(std::size_t n, std::size_t m, const RefineSums& members, const int* half,
               HalfSums& out) {
    std::fill(out.d.begin(), out.d.end(), 0.0);
    std::fill(out.q.begin(), out.q.end(), 0.0);
    std::fill(out.a.begin(), out.a.end(), 0.0);
    std::fill(out.b.begin(), out.b.end(), 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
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
    std::vector<int> current(half, half + nn);
    std::vector<int> own(nn);
    std::vector<double> gain(2 * nn);
    HalfSums sums(mm);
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
        move_gains(terms, n, 2, m, members, sums.view(), own.data(), sizes, with_prior, drop_moves,
                   gain.data(), threads, tol);
        bool any = false;
        std::vector<int> next = current;
        for (std::size_t i = 0; i < nn; ++i) {
            const int other = 3 - current[i];
            if (gain[i + nn * static_cast<std::size_t>(other - 1)] > tol) {
                next[i] = other;
                any = true;
            }
        }
        if (!any) break;
        current = next;
        sizes_of(sizes);
        if (sizes[0] == 0 || sizes[1] == 0) break;
        half_sums(nn, mm, members, current.data(), sums);
        const double value =
            split_gain(terms, mm, sums, sizes, with_prior, drop_split, log_factorial);
        if (value > best) {
            best = value;
            std::copy(current.begin(), current.end(), half);
        }
    }
    return best;
}

}  // namespace zelmo::search
