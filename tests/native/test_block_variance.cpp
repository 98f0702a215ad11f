// The block-variance model: its scores against the dense multivariate t of
// every block, and runs of the engine under it against the literal driver
// rescoring every candidate that way, with and without missing values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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

using zelmo::test::expect_heights_close;
using zelmo::test::Gapped;
using zelmo::test::Problem;
using zelmo::test::relative_difference;
using zelmo::test::uniform_int;

// Values of the model argument, kept as named constants because the entry points take its address.
const int kSharedModel = 0;
const int kBlockVariance = 1;

// A problem's five hyperparameters and a prior of the block scale.
std::vector<double> with_prior(std::mt19937_64& rng, std::vector<double> hyper) {
    // The two values land at positions 5 and 6, behind the five shared hyperparameters, whose
    // positions stay as they were; the block gain test relies on that when it overwrites position
    // 4.
    hyper.push_back(std::uniform_real_distribution<double>(0.3, 6.0)(rng));  // shape
    hyper.push_back(std::uniform_real_distribution<double>(0.1, 4.0)(rng));  // scale
    return hyper;
}

// A problem, with gaps in about half of the cases.
Gapped random_problem(std::mt19937_64& rng, int nunits, int ncol) {
    Problem p = zelmo::test::planted_problem(rng, nunits, ncol, 3);
    // The prior is added before the gaps are made, because with_gaps copies the whole problem into
    // its result.
    p.hyper = with_prior(rng, p.hyper);
    if (uniform_int(rng, 0, 1) == 0) return zelmo::test::with_gaps(rng, p);
    // Without gaps the mask is all ones, so complete and gapped problems go through the same
    // masked calls.
    return Gapped{p, std::vector<int>(p.data.size(), 1)};
}

// Log marginal likelihood of one biclustering through the R entry point, which takes each argument
// by address; the counts therefore need local variables. The cluster sizes must sum to the
// problem's units and columns, as random_sizes guarantees.
double model_logml(const Gapped& g, const std::vector<int>& rowsizes,
                   const std::vector<int>& colsizes, int model) {
    const int nr = static_cast<int>(rowsizes.size());
    const int nc = static_cast<int>(colsizes.size());
    const int masked = 1;
    double out = -1.0;
    Rzelmo_model_logml(g.p.data.data(), &g.p.nrow, &g.p.ncol, g.p.repno.data(), &g.p.nunits,
                       rowsizes.data(), &nr, colsizes.data(), &nc, g.p.hyper.data(), &masked,
                       g.observed.data(), &model, &out);
    return out;
}

// Each case draws a new problem and an unrelated biclustering of it, so the clusters need not
// follow the planted groups. Both models are checked on the same draw, which shows that the model
// argument alone switches between them.
TEST(BlockVariance, LogmlEqualsTheDenseMultivariateT) {
    std::mt19937_64 rng(18001);
    for (int seed = 0; seed < 200; ++seed) {
        const Gapped g = random_problem(rng, uniform_int(rng, 1, 9), uniform_int(rng, 1, 6));
        const std::vector<int> rowsizes = zelmo::test::random_sizes(rng, g.p.nunits);
        const std::vector<int> colsizes = zelmo::test::random_sizes(rng, g.p.ncol);
        const int nr = static_cast<int>(rowsizes.size());
        const int nc = static_cast<int>(colsizes.size());
        // The dense routines return minus the log marginal likelihood, hence the sign change
        // before the comparison.
        const double dense = -zelmo::test::dense_variance_score(
            g.p.data.data(), g.p.nrow, g.p.ncol, g.p.repno.data(), g.p.nunits, rowsizes.data(), nr,
            colsizes.data(), nc, g.p.hyper.data());
        EXPECT_LT(relative_difference(model_logml(g, rowsizes, colsizes, kBlockVariance), dense),
                  1e-10)
            << "seed " << seed;
        // The shared model through the same entry point is the Gaussian one.
        const double shared = -zelmo::test::dense_observed_score(
            g.p.data.data(), g.p.nrow, g.p.ncol, g.p.repno.data(), g.p.nunits, rowsizes.data(), nr,
            colsizes.data(), nc, g.p.hyper.data());
        EXPECT_LT(relative_difference(model_logml(g, rowsizes, colsizes, kSharedModel), shared),
                  1e-10)
            << "seed " << seed;
    }
}

// The gain g of a block is its block-effect value minus its no-effect value:
// for one block, the log ML with the block probability at 1 minus that at 0.
TEST(BlockVariance, BlockGainIsTheEffectMinusTheNoEffectValue) {
    std::mt19937_64 rng(18002);
    for (int seed = 0; seed < 60; ++seed) {
        Gapped g = random_problem(rng, uniform_int(rng, 1, 8), uniform_int(rng, 1, 5));
        // One cluster on each side makes the whole matrix a single block, so the log marginal
        // likelihood differs between the two settings below by that block's gain alone.
        const std::vector<int> rowsizes{g.p.nunits};
        const std::vector<int> colsizes{g.p.ncol};
        const int one = 1;
        const int masked = 1;
        // Starting at -1 makes an output that was never written stand out, at least for the count,
        // which cannot be negative.
        double nvalues = -1, sum_w = -1, sum_wz = -1, sum_q = -1, gain = -1;
        Rzelmo_model_blocks(g.p.data.data(), &g.p.nrow, &g.p.ncol, g.p.repno.data(), &g.p.nunits,
                            rowsizes.data(), &one, colsizes.data(), &one, g.p.hyper.data(), &masked,
                            g.observed.data(), &kBlockVariance, &nvalues, &sum_w, &sum_wz, &sum_q,
                            &gain);
        // The count covers observed values, not cells or rows, so it has to equal the number of
        // ones in the mask. It is a whole number held in a double, which allows an exact
        // comparison.
        EXPECT_EQ(nvalues,
                  static_cast<double>(std::count(g.observed.begin(), g.observed.end(), 1)));
        // The fifth hyperparameter is the logit of the block probability. At 700 the chance of no
        // effect is about e^-700, roughly 1e-304, which vanishes next to the effect term; at -700
        // the roles are swapped. e^700 itself still fits in a double.
        g.p.hyper[4] = 700.0;
        const double effect = model_logml(g, rowsizes, colsizes, kBlockVariance);
        g.p.hyper[4] = -700.0;
        const double no_effect = model_logml(g, rowsizes, colsizes, kBlockVariance);
        // The gain is compared with a difference of two log likelihoods, which loses digits when
        // both are large, so the tolerance grows with their size.
        EXPECT_LT(std::fabs(gain - (effect - no_effect)), 1e-9 * (1.0 + std::fabs(effect)))
            << "seed " << seed;
    }
}

// Output buffers of one run, sized from the starting clusters: n clusters on a side allow n - 1
// merges, each with two labels and one height. With 4 row and 3 column clusters, rowmerge holds 6
// entries, colmerge 4 and steprows 5. Both counts must be at least 1. A -1 left in steprows marks
// a step that was not recorded.
struct RunResult {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
    double start_logml = 0.0;
    RunResult(int nrowclust, int ncolclust)
        : rowmerge(2 * static_cast<std::size_t>(nrowclust - 1), 0),
          colmerge(2 * static_cast<std::size_t>(ncolclust - 1), 0),
          steprows(static_cast<std::size_t>(nrowclust + ncolclust - 2), -1),
          rowheight(static_cast<std::size_t>(nrowclust - 1), 0.0),
          colheight(static_cast<std::size_t>(ncolclust - 1), 0.0) {}
};

// Runs the engine from consecutive starting clusters and collects all its output. The buffers are
// sized from the same start vectors whose counts are passed on, so the two cannot disagree. By
// default it runs the block-variance model with kernel 0; kernel 1 selects the portable one.
RunResult engine_run(const Gapped& g, const std::vector<int>& start_rows,
                     const std::vector<int>& start_cols, bool posterior, int threads,
                     int model = kBlockVariance, int kernel = 0) {
    RunResult r(static_cast<int>(start_rows.size()), static_cast<int>(start_cols.size()));
    const int report = 0;
    const int ranking = posterior ? 1 : 0;
    const int masked = 1;
    const int nr = static_cast<int>(start_rows.size());
    const int nc = static_cast<int>(start_cols.size());
    Rzelmo_model_run(g.p.data.data(), &g.p.nrow, &g.p.ncol, g.p.repno.data(), &g.p.nunits,
                     g.p.hyper.data(), r.rowmerge.data(), r.colmerge.data(), r.rowheight.data(),
                     r.colheight.data(), r.steprows.data(), &report, &nr, start_rows.data(), &nc,
                     start_cols.data(), &ranking, &masked, g.observed.data(), &threads, &model,
                     &kernel, &r.start_logml);
    return r;
}

// Compares complete merge histories, so a wrong choice at one step also shows in the steps after
// it. The problems stay small because the literal driver rescores every candidate in full.
TEST(BlockVariance, RunsMatchTheLiteralDriver) {
    std::mt19937_64 rng(18003);
    for (int seed = 0; seed < 120; ++seed) {
        const Gapped g = random_problem(rng, uniform_int(rng, 2, 10), uniform_int(rng, 2, 7));
        // Every third run ranks by the log posterior; every fourth starts
        // from given clusters.
        const bool posterior = seed % 3 == 2;
        // By default each unit and each column starts as a cluster of its own.
        std::vector<int> start_rows(static_cast<std::size_t>(g.p.nunits), 1);
        std::vector<int> start_cols(static_cast<std::size_t>(g.p.ncol), 1);
        // The periods 3 and 4 share no factor, so the options also meet: seed 3 starts from given
        // clusters, seed 2 ranks by the posterior, and seed 11 does both.
        if (seed % 4 == 3) {
            start_rows = zelmo::test::random_sizes(rng, g.p.nunits);
            start_cols = zelmo::test::random_sizes(rng, g.p.ncol);
            // A start with fewer than two clusters on a side is dropped, not redrawn, so fewer
            // than 120 cases may be compared. Its draws are already taken from the generator,
            // which later seeds continue from.
            if (start_rows.size() < 2 || start_cols.size() < 2) continue;
        }
        const RunResult engine = engine_run(g, start_rows, start_cols, posterior, 1);
        RunResult literal(static_cast<int>(start_rows.size()), static_cast<int>(start_cols.size()));
        std::vector<int> steps;
        zelmo::test::literal_zelmoclust(g.p.data.data(), g.p.nrow, g.p.ncol, g.p.repno.data(),
                                        g.p.nunits, g.p.hyper.data(), literal.rowmerge.data(),
                                        literal.colmerge.data(), literal.rowheight.data(),
                                        literal.colheight.data(), &steps, &start_rows, &start_cols,
                                        posterior, zelmo::test::dense_variance_score);
        // The literal run may end early and record fewer steps than the buffer holds. The rest
        // stays at -1, as in the engine's buffer, so the comparison below also checks that both
        // runs stopped at the same step.
        std::copy(steps.begin(), steps.end(), literal.steprows.begin());
        // Merges and the order of sides must agree exactly, while heights get a tolerance, because
        // the two routes round differently.
        EXPECT_EQ(engine.rowmerge, literal.rowmerge) << "seed " << seed;
        EXPECT_EQ(engine.colmerge, literal.colmerge) << "seed " << seed;
        EXPECT_EQ(engine.steprows, literal.steprows) << "seed " << seed;
        expect_heights_close(engine.rowheight, literal.rowheight, seed);
        expect_heights_close(engine.colheight, literal.colheight, seed);
        // The run's score of its starting clusters is their log ML.
        const double start = model_logml(g, start_rows, start_cols, kBlockVariance);
        EXPECT_LT(std::fabs(engine.start_logml - start), 1e-10 * (1.0 + std::fabs(start)))
            << "seed " << seed;
    }
}

// Larger problems than in the test against the literal driver, which this test does not need: the
// engine is compared with itself on one and on four threads, under both rankings.
TEST(BlockVariance, EveryThreadCountGivesTheSameRun) {
    std::mt19937_64 rng(18004);
    for (int seed = 0; seed < 4; ++seed) {
        const Gapped g = random_problem(rng, uniform_int(rng, 150, 400), uniform_int(rng, 5, 40));
        const std::vector<int> rows(static_cast<std::size_t>(g.p.nunits), 1);
        const std::vector<int> cols(static_cast<std::size_t>(g.p.ncol), 1);
        const RunResult one = engine_run(g, rows, cols, seed % 2 == 1, 1);
        const RunResult four = engine_run(g, rows, cols, seed % 2 == 1, 4);
        EXPECT_EQ(one.rowmerge, four.rowmerge) << "seed " << seed;
        EXPECT_EQ(one.colmerge, four.colmerge) << "seed " << seed;
        EXPECT_EQ(one.steprows, four.steprows) << "seed " << seed;
        // Heights are compared for equality, without a tolerance, so the order in which rounded
        // terms are added must not depend on the number of threads.
        EXPECT_EQ(one.rowheight, four.rowheight) << "seed " << seed;
        EXPECT_EQ(one.colheight, four.colheight) << "seed " << seed;
    }
}

// The portable kernel on every CPU gives the merges of the vector kernel and
// heights within rounding, under either model.
TEST(BlockVariance, PortableKernelGivesTheRunOfTheVectorKernel) {
    std::mt19937_64 rng(18005);
    for (int seed = 0; seed < 6; ++seed) {
        const Gapped g = random_problem(rng, uniform_int(rng, 40, 160), uniform_int(rng, 4, 20));
        const std::vector<int> rows(static_cast<std::size_t>(g.p.nunits), 1);
        const std::vector<int> cols(static_cast<std::size_t>(g.p.ncol), 1);
        for (int model : {kSharedModel, kBlockVariance}) {
            // Both runs use two threads and the same model, so the kernel is the only difference
            // between them. Rounding may change the heights slightly but must not change which
            // pair is merged.
            const RunResult vector = engine_run(g, rows, cols, false, 2, model, 0);
            const RunResult portable = engine_run(g, rows, cols, false, 2, model, 1);
            EXPECT_EQ(vector.rowmerge, portable.rowmerge) << "seed " << seed;
            EXPECT_EQ(vector.colmerge, portable.colmerge) << "seed " << seed;
            expect_heights_close(vector.rowheight, portable.rowheight, seed);
            expect_heights_close(vector.colheight, portable.colheight, seed);
        }
    }
}

}  // namespace
