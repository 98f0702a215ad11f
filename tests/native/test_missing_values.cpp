// Missing values: the scores on the observed values against the dense route
// (covmaker and dmvnorm on the observed subset of every block), and runs of
// the engine against the literal search rescoring every candidate that way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "api/zelmo_api.h"
#include "support/compare.h"
#include "support/dense_block_model.h"
#include "support/expect_heights.h"
#include "support/literal_search.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

const int kOneThread = 1;

using zelmo::test::expect_heights_close;
using zelmo::test::Gapped;
using zelmo::test::Problem;
using zelmo::test::relative_difference;
using zelmo::test::uniform_int;
using zelmo::test::with_gaps;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The mask holds 0 at a missing entry and 1 at an observed one, so the zeros are the gaps.
int missing_count(const Gapped& g) {
    return static_cast<int>(std::count(g.observed.begin(), g.observed.end(), 0));
}

// Per-block outputs of Rzelmo_observed_blocks. They start at -1, which no count of values can be,
// so a call that writes nothing can be told from one that found empty blocks, whose entries are 0.
struct Blocks {
    std::vector<double> nvalues, sum_w, sum_wz, no_effect, block_effect;
    explicit Blocks(std::size_t n)
        : nvalues(n, -1.0),
          sum_w(n, -1.0),
          sum_wz(n, -1.0),
          no_effect(n, -1.0),
          block_effect(n, -1.0) {}
};

// Wraps the pointer-only interface: the dimensions go in by address, so the cluster counts need
// named locals. The result is one entry per block, row cluster i and column cluster j at i + j *
// nr.
Blocks observed_blocks(const Gapped& g, const std::vector<int>& rowsizes,
                       const std::vector<int>& colsizes) {
    const int nr = static_cast<int>(rowsizes.size());
    const int nc = static_cast<int>(colsizes.size());
    Blocks b(rowsizes.size() * colsizes.size());
    Rzelmo_observed_blocks(g.p.data.data(), &g.p.nrow, &g.p.ncol, g.p.repno.data(), &g.p.nunits,
                           rowsizes.data(), &nr, colsizes.data(), &nc, g.p.hyper.data(),
                           g.observed.data(), b.nvalues.data(), b.sum_w.data(), b.sum_wz.data(),
                           b.no_effect.data(), b.block_effect.data());
    return b;
}

// Starts from NaN, so a call that refuses its sizes and writes nothing returns NaN to the test.
double observed_logml(const Gapped& g, const std::vector<int>& rowsizes,
                      const std::vector<int>& colsizes) {
    const int nr = static_cast<int>(rowsizes.size());
    const int nc = static_cast<int>(colsizes.size());
    double out = kNaN;
    Rzelmo_observed_logml(g.p.data.data(), &g.p.nrow, &g.p.ncol, g.p.repno.data(), &g.p.nunits,
                          rowsizes.data(), &nr, colsizes.data(), &nc, g.p.hyper.data(),
                          g.observed.data(), &out);
    return out;
}

// Observed values of block (i, j), counted from the mask.
std::vector<double> observed_counts(const Gapped& g, const std::vector<int>& rowsizes,
                                    const std::vector<int>& colsizes) {
    std::vector<double> counts(rowsizes.size() * colsizes.size(), 0.0);
    // Maps each data row to its row cluster. Row clusters are sized in units, and a unit spans
    // repno[unit] rows: repno {2, 1} with rowsizes {1, 1} gives {0, 0, 1}.
    std::vector<int> row_block(static_cast<std::size_t>(g.p.nrow));
    int row = 0;
    int unit = 0;
    for (std::size_t i = 0; i < rowsizes.size(); ++i)
        for (int k = 0; k < rowsizes[i]; ++k, ++unit)
            for (int r = 0; r < g.p.repno[unit]; ++r) row_block[row++] = static_cast<int>(i);
    // The column index runs on across the column clusters, and the mask's 0 or 1 is added straight
    // to the block's count. Both the mask and the counts are stored column by column.
    int col = 0;
    for (std::size_t j = 0; j < colsizes.size(); ++j)
        for (int k = 0; k < colsizes[j]; ++k, ++col)
            for (int r = 0; r < g.p.nrow; ++r)
                counts[row_block[r] + j * rowsizes.size()] +=
                    g.observed[r + static_cast<std::size_t>(col) * g.p.nrow];
    return counts;
}

TEST(ObservedScore, MatchesTheDenseRouteOnTheObservedValues) {
    std::mt19937_64 rng(1414);
    int empty_blocks = 0;
    int gaps = 0;
    for (int seed = 0; seed < 200; ++seed) {
        const int nunits = uniform_int(rng, 1, 9);
        const int ncol = uniform_int(rng, 1, 7);
        // The gaps are punched into a finished problem, so the sizes, replicate counts and
        // hyperparameters stay those of the complete data.
        const Gapped g = with_gaps(rng, zelmo::test::planted_problem(rng, nunits, ncol, 3));
        gaps += missing_count(g);
        const std::vector<int> rowsizes = zelmo::test::random_sizes(rng, nunits);
        const std::vector<int> colsizes = zelmo::test::random_sizes(rng, ncol);
        const int nr = static_cast<int>(rowsizes.size());
        const int nc = static_cast<int>(colsizes.size());
        const std::size_t blocks = rowsizes.size() * colsizes.size();
        std::vector<double> dense0(blocks), dense1(blocks);
        // The dense route gets no mask. It has to find the gaps from the NaN entries in the data,
        // which makes it independent of how the engine uses g.observed.
        zelmo::test::dense_observed_blocks(g.p.data.data(), g.p.nrow, g.p.ncol, g.p.repno.data(),
                                           g.p.nunits, rowsizes.data(), nr, colsizes.data(), nc,
                                           g.p.hyper.data(), dense0.data(), dense1.data());
        const Blocks b = observed_blocks(g, rowsizes, colsizes);
        // Exact equality is sound here: counts are small whole numbers, which a double holds
        // without rounding.
        EXPECT_EQ(b.nvalues, observed_counts(g, rowsizes, colsizes)) << "seed " << seed;
        for (std::size_t k = 0; k < blocks; ++k) {
            EXPECT_LT(relative_difference(b.no_effect[k], dense0[k]), 1e-9)
                << "seed " << seed << " block " << k << ": " << b.no_effect[k] << " vs "
                << dense0[k];
            EXPECT_LT(relative_difference(b.block_effect[k], dense1[k]), 1e-9)
                << "seed " << seed << " block " << k << ": " << b.block_effect[k] << " vs "
                << dense1[k];
            // A block without observed values contributes a likelihood of 1, hence a log of
            // exactly 0 under both models. Its sums must be exact zeros too, so no NaN from the
            // data may have been added in.
            if (b.nvalues[k] == 0) {
                ++empty_blocks;
                EXPECT_EQ(b.no_effect[k], 0.0);
                EXPECT_EQ(b.block_effect[k], 0.0);
                EXPECT_EQ(b.sum_w[k], 0.0);
                EXPECT_EQ(b.sum_wz[k], 0.0);
            }
        }
        // dense_observed_score returns a height, which is minus the log marginal likelihood, so
        // the sign is turned before comparing.
        const double dense = -zelmo::test::dense_observed_score(
            g.p.data.data(), g.p.nrow, g.p.ncol, g.p.repno.data(), g.p.nunits, rowsizes.data(), nr,
            colsizes.data(), nc, g.p.hyper.data());
        const double closed = observed_logml(g, rowsizes, colsizes);
        EXPECT_LT(relative_difference(closed, dense), 1e-9)
            << "seed " << seed << ": " << closed << " vs " << dense;
    }
    // Gaps of every kind were exercised, whole blocks among them.
    EXPECT_GT(gaps, 1000);
    // Without a floor on the counts, a change to the generator could leave the empty-block branch
    // above unvisited while the test still passed.
    EXPECT_GT(empty_blocks, 10);
}

// With a mask of ones the observed-values score must reduce to the complete-data functions, per
// block and in total. The tolerance is 1e-12, tighter than the 1e-9 allowed against the dense
// route.
TEST(ObservedScore, CompleteDataAgreesWithTheBlockModels) {
    std::mt19937_64 rng(99);
    for (int seed = 0; seed < 60; ++seed) {
        const int nunits = uniform_int(rng, 1, 9);
        const int ncol = uniform_int(rng, 1, 7);
        const Problem p = zelmo::test::planted_problem(rng, nunits, ncol, 3);
        const Gapped g{p, std::vector<int>(p.data.size(), 1)};
        const std::vector<int> rowsizes = zelmo::test::random_sizes(rng, nunits);
        const std::vector<int> colsizes = zelmo::test::random_sizes(rng, ncol);
        const int nr = static_cast<int>(rowsizes.size());
        const int nc = static_cast<int>(colsizes.size());
        std::vector<double> l0(rowsizes.size() * colsizes.size());
        std::vector<double> l1(l0.size());
        double total = 0.0;
        Rlogmarg0dataG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, rowsizes.data(),
                       &nr, colsizes.data(), &nc, p.hyper.data(), l0.data());
        Rlogmarg1dataG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, rowsizes.data(),
                       &nr, colsizes.data(), &nc, p.hyper.data(), l1.data());
        RsumlogmargdataG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits,
                         rowsizes.data(), &nr, colsizes.data(), &nc, p.hyper.data(), &total);
        const Blocks b = observed_blocks(g, rowsizes, colsizes);
        for (std::size_t k = 0; k < l0.size(); ++k) {
            EXPECT_LT(relative_difference(b.no_effect[k], l0[k]), 1e-12) << "seed " << seed;
            EXPECT_LT(relative_difference(b.block_effect[k], l1[k]), 1e-12) << "seed " << seed;
        }
        EXPECT_LT(relative_difference(observed_logml(g, rowsizes, colsizes), total), 1e-12)
            << "seed " << seed;
    }
}

TEST(ObservedScore, SizesThatDoNotAddUpWriteNothing) {
    std::mt19937_64 rng(5);
    const Problem p = zelmo::test::planted_problem(rng, 4, 3, 2);
    const Gapped g{p, std::vector<int>(p.data.size(), 1)};
    // There are 4 units: {1, 2} covers 3, {2, 3} covers 5, and {5, -1} adds up to 4 but has a
    // negative size, so a test of the sum alone would let it through.
    const std::vector<std::vector<int>> bad_rows = {{1, 2}, {2, 3}, {5, -1}};
    for (const std::vector<int>& rowsizes : bad_rows) {
        const Blocks b = observed_blocks(g, rowsizes, {3});
        // The vector still holds the -1 it was built with, and the total still holds its NaN.
        EXPECT_EQ(b.no_effect, std::vector<double>(rowsizes.size(), -1.0));
        EXPECT_TRUE(std::isnan(observed_logml(g, rowsizes, {3})));
    }
    // Here the rows fit and the column sizes cover 2 of the 3 columns, so the columns must be
    // checked as well.
    const Blocks b = observed_blocks(g, {4}, {1, 1});
    EXPECT_EQ(b.no_effect, std::vector<double>(2, -1.0));
}

// Outputs of one complete run. Merging down to one block takes nunits - 1 row merges and ncol - 1
// column merges, with two table entries per merge. For 4 units and 3 columns, rowmerge has 6
// entries, colmerge 4 and steprows 5. A single column leaves the column arrays empty.
struct RunResult {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
    explicit RunResult(const Problem& p)
        : rowmerge(2 * static_cast<std::size_t>(p.nunits - 1), 0),
          colmerge(2 * static_cast<std::size_t>(p.ncol - 1), 0),
          steprows(static_cast<std::size_t>(p.nunits - 1 + p.ncol - 1), -1),
          rowheight(static_cast<std::size_t>(p.nunits - 1), 0.0),
          colheight(static_cast<std::size_t>(p.ncol - 1), 0.0) {}
    // Heights are compared exactly, without a tolerance, so this suits runs that should take the
    // same arithmetic path. A NaN height makes a run unequal even to itself.
    bool operator==(const RunResult& o) const {
        return rowmerge == o.rowmerge && colmerge == o.colmerge && steprows == o.steprows &&
               rowheight == o.rowheight && colheight == o.colheight;
    }
};

// A run of the R interface's entry point; observed null: no mask.
RunResult engine_run(const Problem& p, const int* observed, bool posterior = false) {
    // The arrays are sized from p before the call because the entry point receives bare pointers
    // and no lengths.
    RunResult r(p);
    const int report = 0;
    const int alone = 0;
    const int ranking = posterior ? 1 : 0;
    // The flag and the pointer go together: a null mask is announced by 0, so the two must be set
    // from the same argument.
    const int masked = observed != nullptr ? 1 : 0;
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        r.rowmerge.data(), r.colmerge.data(), r.rowheight.data(),
                        r.colheight.data(), r.steprows.data(), &report, &alone, nullptr, &alone,
                        nullptr, &ranking, &masked, observed, &kOneThread);
    return r;
}

TEST(SearchWithMissing, FullRunsMatchTheLiteralDriver) {
    std::mt19937_64 rng(20261414);
    // At least 2 units guarantees one merge, while a single column is allowed and gives runs made
    // of row merges alone.
    for (int seed = 0; seed < 150; ++seed) {
        const int nunits = uniform_int(rng, 2, 10);
        const int ncol = uniform_int(rng, 1, 7);
        const Gapped g = with_gaps(rng, zelmo::test::planted_problem(rng, nunits, ncol, 3));
        // The engine is given the NaN at the missing entries: it must not read
        // them. Every third run ranks by the log posterior.
        const bool posterior = seed % 3 == 2;
        const RunResult engine = engine_run(g.p, g.observed.data(), posterior);
        RunResult literal(g.p);
        std::vector<int> steps;
        // The literal search takes its scoring function as the last argument. Passing
        // dense_observed_score makes it rescore candidates from the observed values, with nothing
        // shared with the engine's mask handling.
        zelmo::test::literal_zelmoclust(g.p.data.data(), g.p.nrow, g.p.ncol, g.p.repno.data(),
                                        g.p.nunits, g.p.hyper.data(), literal.rowmerge.data(),
                                        literal.colmerge.data(), literal.rowheight.data(),
                                        literal.colheight.data(), &steps, nullptr, nullptr,
                                        posterior, zelmo::test::dense_observed_score);
        // std::copy does not check the room: the list may hold at most nunits + ncol - 2 steps. A
        // shorter list would leave -1 at the end and fail the comparison below.
        std::copy(steps.begin(), steps.end(), literal.steprows.begin());
        EXPECT_EQ(engine.rowmerge, literal.rowmerge) << "seed " << seed;
        EXPECT_EQ(engine.colmerge, literal.colmerge) << "seed " << seed;
        EXPECT_EQ(engine.steprows, literal.steprows) << "seed " << seed;
        // Merges and step order must agree exactly, but the two routes reach a height through
        // different arithmetic, so heights are compared with a tolerance.
        expect_heights_close(engine.rowheight, literal.rowheight, seed);
        expect_heights_close(engine.colheight, literal.colheight, seed);
    }
}

TEST(SearchWithMissing, EveryValueObservedIsTheSpecifiedRun) {
    std::mt19937_64 rng(4141);
    for (int seed = 0; seed < 40; ++seed) {
        // Seeds 0 to 29 stay small, and the last ten go up to 80 units by 20 columns, where long
        // runs give a difference in rounding more chances to show.
        const int nunits = uniform_int(rng, 2, seed < 30 ? 12 : 80);
        const int ncol = uniform_int(rng, 1, seed < 30 ? 8 : 20);
        const Problem p = zelmo::test::planted_problem(rng, nunits, ncol, 3);
        RunResult plain(p);
        RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                     plain.rowmerge.data(), plain.colmerge.data(), plain.rowheight.data(),
                     plain.colheight.data());
        zelmo::test::stand_in().console.clear();
        const std::vector<int> all(p.data.size(), 1);
        const RunResult masked = engine_run(p, all.data());
        const RunResult unmasked = engine_run(p, nullptr);
        // Bit for bit: merge tables and heights.
        EXPECT_EQ(masked.rowmerge, plain.rowmerge) << "seed " << seed;
        EXPECT_EQ(masked.colmerge, plain.colmerge) << "seed " << seed;
        EXPECT_EQ(masked.rowheight, plain.rowheight) << "seed " << seed;
        EXPECT_EQ(masked.colheight, plain.colheight) << "seed " << seed;
        // This comparison also covers steprows, which RzelmoclustG does not return and the
        // expectations above therefore cannot check.
        EXPECT_TRUE(masked == unmasked) << "seed " << seed;
    }
}

TEST(SearchWithMissing, HeightsAreTheObservedScoresOfTheStates) {
    // After the last merge one block is left: its height is minus the
    // observed-values log marginal likelihood of the whole matrix.
    std::mt19937_64 rng(8);
    for (int seed = 0; seed < 20; ++seed) {
        const Gapped g = with_gaps(rng, zelmo::test::planted_problem(rng, uniform_int(rng, 2, 30),
                                                                     uniform_int(rng, 2, 10), 3));
        const RunResult run = engine_run(g.p, g.observed.data());
        // steprows holds 1 for a row merge, so the last entry tells which of the two height
        // vectors ends with the final state. Both dimensions are at least 2 here, so neither
        // vector is empty.
        const double last = run.steprows.back() == 1 ? run.rowheight.back() : run.colheight.back();
        // One row cluster of all the units and one column cluster of all the columns is the state
        // after the last merge. The run ranks without the posterior option, so its height can be
        // compared with this value alone.
        const double whole = observed_logml(g, {g.p.nunits}, {g.p.ncol});
        EXPECT_LT(relative_difference(last, -whole), 1e-12) << "seed " << seed;
    }
}

}  // namespace
