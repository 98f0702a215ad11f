// The refinement's screen of single moves with its fast estimate: the
// members that may gain more than the tolerance get exactly the gains of the
// exact screen, the others estimates of their moves that stay at or below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "search/refine_gains.h"

namespace {

using zelmo::search::move_gains;
using zelmo::search::RefineSums;
using zelmo::search::RefineTerms;

// Members with random sums per cluster of the other dimension, each in a
// cluster (one of them alone), and the clusters' blocks as their sums.
struct Screen {
    // Each member array is n by m, stored column by column, so member i in column cluster j sits
    // at i + n * j. The block arrays are k by m in the same way, at cluster + k * j.
    int n, k, m;
    std::vector<double> member_d, member_q, member_a, member_b;
    std::vector<double> block_d, block_q, block_a, block_b;
    std::vector<int> own, sizes;
    // Storage behind terms.log_gamma. Moving a Screen keeps that pointer good, while a copy would
    // still point into the source's table.
    std::vector<double> log_gamma;
    RefineTerms terms;

    // Bare pointers into this object's vectors: they hold only while the Screen lives and its
    // vectors keep their size.
    RefineSums members() const {
        return {member_d.data(), member_q.data(), member_a.data(), member_b.data()};
    }
    RefineSums blocks() const {
        return {block_d.data(), block_q.data(), block_a.data(), block_b.data()};
    }

    // Returns an n by k table, with member i's move to cluster c at i + n * c. A NaN tolerance
    // gives the exact gains that the test compares against.
    std::vector<double> gains(double screen_tol, int threads) const {
        std::vector<double> gain(static_cast<std::size_t>(n) * k);
        move_gains(terms, n, k, m, members(), blocks(), own.data(), sizes.data(), true, -0.7,
                   gain.data(), threads, screen_tol);
        return gain;
    }
};

// Draws the members first, then adds them up into blocks, so that every block equals the sum of
// its members as the screen expects.
Screen random_screen(bool block_variance, unsigned seed) {
    Screen s{150, 6, 9, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> count(1, 4);
    // Starts at 1 so that no other member can join member 0 in cluster 0.
    std::uniform_int_distribution<int> cluster(1, s.k - 1);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t cells = static_cast<std::size_t>(s.n) * s.m;
    s.member_d.resize(cells);
    s.member_q.resize(cells);
    s.member_a.resize(cells);
    s.member_b.resize(cells);
    s.own.resize(s.n);
    s.sizes.assign(s.k, 0);
    for (int i = 0; i < s.n; ++i) {
        // member 0 alone in cluster 0
        s.own[i] = i == 0 ? 0 : cluster(gen);
        ++s.sizes[s.own[i]];
        // each cluster has its own level per column cluster
        for (int j = 0; j < s.m; ++j) {
            const std::size_t at = i + static_cast<std::size_t>(s.n) * j;
            // about one cell in ten without values (missing)
            const double d = normal(gen) > 1.3 ? 0.0 : count(gen);
            const double level = 0.8 * std::sin(1.7 * s.own[i] + 0.9 * j);
            const double z = level + 0.6 * normal(gen);
            // A cell without values has d = 0, hence w = 0 and all four sums 0. With d = 2, w is 2
            // / 2 = 1.
            const double w = d / (1.0 + 0.5 * d);
            s.member_d[at] = d;
            s.member_a[at] = w;
            s.member_b[at] = w * z;
            // The added part is never negative, so b * b <= a * q holds in each cell, and
            // therefore in the blocks' sums too. For d of 0 or 1 it is zero.
            s.member_q[at] = w * z * z + std::fabs(normal(gen)) * std::max(d - 1.0, 0.0);
        }
    }
    const std::size_t block_cells = static_cast<std::size_t>(s.k) * s.m;
    s.block_d.assign(block_cells, 0.0);
    s.block_q.assign(block_cells, 0.0);
    s.block_a.assign(block_cells, 0.0);
    s.block_b.assign(block_cells, 0.0);
    for (int i = 0; i < s.n; ++i) {
        for (int j = 0; j < s.m; ++j) {
            const std::size_t mine = i + static_cast<std::size_t>(s.n) * j;
            const std::size_t at = s.own[i] + static_cast<std::size_t>(s.k) * j;
            s.block_d[at] += s.member_d[mine];
            s.block_q[at] += s.member_q[mine];
            s.block_a[at] += s.member_a[mine];
            s.block_b[at] += s.member_b[mine];
        }
    }
    s.terms.block_variance = block_variance;
    s.terms.block_var = 2.0;
    s.terms.log_block = std::log(0.3);
    s.terms.log_stay = std::log1p(-0.3);
    if (block_variance) {
        s.terms.shape = 6.0;
        s.terms.scale = 5.0;
        s.terms.log_gamma_shape = std::lgamma(6.0);
        s.terms.shape_log_scale = 6.0 * std::log(5.0);
        // A move adds at most 4 values per cell to a block, so 8 beyond the largest block keeps
        // every lookup inside the table.
        const double top = *std::max_element(s.block_d.begin(), s.block_d.end()) + 8.0;
        // Entry d belongs to a block of d values: entry 3 is lgamma(7.5).
        for (int d = 0; d <= static_cast<int>(top); ++d)
            s.log_gamma.push_back(std::lgamma(6.0 + d / 2.0));
        // Taken after the last push_back, since growth would move the table.
        s.terms.log_gamma = s.log_gamma.data();
        s.terms.log_gamma_size = s.log_gamma.size();
    }
    return s;
}

// The largest gain of each member's moves to another cluster.
std::vector<double> best_moves(const Screen& s, const std::vector<double>& gain) {
    std::vector<double> best(s.n, -std::numeric_limits<double>::infinity());
    for (int i = 0; i < s.n; ++i)
        for (int c = 0; c < s.k; ++c)
            if (c != s.own[i])
                best[i] = std::max(best[i], gain[i + static_cast<std::size_t>(s.n) * c]);
    return best;
}

class RefineScreen : public ::testing::TestWithParam<bool> {};

TEST_P(RefineScreen, KeepsTheExactGainsOfEveryMemberAboveTheTolerance) {
    const Screen s = random_screen(GetParam(), GetParam() ? 11u : 12u);
    const std::vector<double> exact = s.gains(std::numeric_limits<double>::quiet_NaN(), 1);
    std::vector<double> best = best_moves(s, exact);
    std::vector<double> sorted = best;
    std::sort(sorted.begin(), sorted.end());
    // Tolerances with members on both sides, one just below a member's gain.
    const double near = sorted[s.n / 2];
    // With 150 members these are the sorted gains at 37, 75 and 147, plus the neighbour of the one
    // at 75. The comparison with the tolerance is strict, so a member whose best gain equals it
    // counts as not above.
    for (double tol : {sorted[s.n / 4], near, std::nextafter(near, -1.0), sorted[s.n - 3]}) {
        int above = 0;
        for (int threads : {1, 3}) {
            const std::vector<double> screened = s.gains(tol, threads);
            // Starts again for each thread count, so the checks after the loop see one run's count
            // and not the sum of two.
            above = 0;
            for (int i = 0; i < s.n; ++i) {
                for (int c = 0; c < s.k; ++c) {
                    const std::size_t at = i + static_cast<std::size_t>(s.n) * c;
                    // own cluster: 0 in both
                    if (best[i] > tol || c == s.own[i]) {
                        EXPECT_EQ(screened[at], exact[at]) << "member " << i << ", tol " << tol;
                    } else {
                        EXPECT_LE(screened[at], tol) << "member " << i << ", tol " << tol;
                        // Estimates need only be close: the bound is absolute near zero and
                        // relative for large gains.
                        EXPECT_NEAR(screened[at], exact[at], 1e-8 * (1.0 + std::fabs(exact[at])));
                    }
                }
                above += best[i] > tol;
            }
        }
        // Both kinds of member must occur, or one branch above would have gone untested.
        EXPECT_GT(above, 0);
        EXPECT_LT(above, s.n);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RefineScreen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names.
                             return info.param ? "block_variance" : "shared";
                         });

}  // namespace
