// Pairs left to wait while the other side's merges are sure to win: the run
// is the run of an engine that updates every pair after every merge, step
// for step and bit for bit, and the waiting does happen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/hyper.h"
#include "model/variance_model.h"
#include "search/merge_engine.h"
#include "support/random_inputs.h"

namespace {

using zelmo::search::EngineSettings;
using zelmo::search::MergeEngine;
using zelmo::search::Ranking;
using zelmo::search::StepChoice;
using zelmo::test::Problem;

// One merge as the engine chose it: the side (1 for rows), the pair handed to the merge call, and
// the score it won with.
struct Step {
    int rowflag, k, r;
    double score;
};

// The steps must agree between a waiting and an updating run; the two counters describe how the
// work was done and are expected to differ.
struct EngineRun {
    std::vector<Step> steps;
    std::int64_t waited = 0;
    std::int64_t rescored = 0;
};

// Cases are built by listing the leading members in braces, so the order of the members matters.
// Members not listed keep the defaults: all values observed, block variance on, ranking by log
// marginal likelihood, one thread.
struct Case {
    std::string what;
    Problem p;
    std::vector<int> observed;  // empty: every value observed
    // When empty, run starts that side with one cluster per unit or column.
    std::vector<int> rowsizes, colsizes;
    bool block_variance = true;
    Ranking ranking = Ranking::log_ml;
    int threads = 1;
};

// Runs one case to its end, with defer as the only setting that differs between the two runs
// compared.
EngineRun run(const Case& c, bool defer) {
    EngineSettings settings;
    settings.checks_by_time = true;
    settings.threads = c.threads;
    settings.defer_pairs = defer;
    // Declared ahead of the engine, which gets pointers to the prior and to the sizes, so they
    // outlive it.
    const zelmo::model::VariancePrior prior{6.0, 5.0};
    std::vector<int> rows = c.rowsizes, cols = c.colsizes;
    if (rows.empty()) rows.assign(static_cast<std::size_t>(c.p.nunits), 1);
    if (cols.empty()) cols.assign(static_cast<std::size_t>(c.p.ncol), 1);
    MergeEngine engine(c.p.data.data(), c.p.nrow, c.p.ncol, c.p.repno.data(), c.p.nunits,
                       rows.data(), static_cast<int>(rows.size()), cols.data(),
                       static_cast<int>(cols.size()), zelmo::read_hyper(c.p.hyper.data()), nullptr,
                       c.ranking, c.observed.empty() ? nullptr : c.observed.data(), settings,
                       c.block_variance ? &prior : nullptr);
    EngineRun out;
    // Each pass removes one cluster from one side, so 300 units by 30 columns take at most 299 +
    // 29 = 328 steps. A choice that was not written ends the run early, since there is no pair to
    // merge.
    while (engine.row_clusters() > 1 || engine.col_clusters() > 1) {
        const StepChoice choice = engine.best();
        if (!choice.written) break;
        out.steps.push_back({choice.rowflag, choice.k, choice.r, choice.score});
        if (choice.rowflag == 1)
            engine.merge_rows(choice.k, choice.r);
        else
            engine.merge_cols(choice.k, choice.r);
    }
    // Read after the last merge, so the counters cover the whole run.
    out.waited = engine.waited_merges();
    out.rescored = engine.rescored_sides();
    return out;
}

void expect_same_steps(const EngineRun& waited, const EngineRun& updated, const std::string& what) {
    // The lengths are checked first because the loop indexes both lists by the length of one. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(waited.steps.size(), updated.steps.size()) << what;
    for (std::size_t i = 0; i < waited.steps.size(); ++i) {
        const Step& a = waited.steps[i];
        const Step& b = updated.steps[i];
        // Comparing the bytes of the scores is stricter than ==: it tells 0.0 from -0.0 and
        // accepts a NaN with the same bits.
        ASSERT_TRUE(a.rowflag == b.rowflag && a.k == b.k && a.r == b.r &&
                    std::memcmp(&a.score, &b.score, sizeof(double)) == 0)
            << what << ": step " << i + 1 << " differs";
    }
}

TEST(DeferredPairs, RunsAreTheRunsOfAnEngineThatUpdatesEveryPair) {
    std::mt19937_64 rng(40417);
    std::vector<Case> cases;
    cases.push_back(
        {"planted 300 x 30, block variance", zelmo::test::planted_problem(rng, 300, 30, 3)});
    // The copies reuse the first problem's data, so these cases differ only in model, ranking or
    // threads and draw nothing more from the generator.
    cases.push_back(cases.back());
    cases.back().what = "the same, shared model";
    cases.back().block_variance = false;
    cases.push_back(cases.front());
    cases.back().what = "the same, posterior ranking, 3 threads";
    cases.back().ranking = Ranking::log_posterior;
    cases.back().threads = 3;
    {
        Case c{"planted 200 x 24 with gaps", zelmo::test::planted_problem(rng, 200, 24, 2)};
        const zelmo::test::Gapped g = zelmo::test::with_gaps(rng, c.p);
        // The data with NaN replace the complete ones, so that they match the mask stored next to
        // them.
        c.p = g.p;
        c.observed = g.observed;
        cases.push_back(c);
    }
    {
        Case c{"planted 240 x 20 from starting clusters",
               zelmo::test::planted_problem(rng, 240, 20, 2)};
        c.rowsizes = zelmo::test::random_sizes(rng, c.p.nunits);
        c.colsizes = zelmo::test::random_sizes(rng, c.p.ncol);
        cases.push_back(c);
    }
    cases.push_back({"planted 24 x 160 (wide)", zelmo::test::planted_problem(rng, 24, 160, 2)});
    {
        // Two identical halves of units and of columns: exact ties throughout.
        Problem p = zelmo::test::planted_problem(rng, 60, 12, 1);
        // One replicate per unit makes 60 the column stride. Writes go to rows 30 to 59 and reads
        // come from rows 0 to 29, so no copied value is read again.
        for (int col = 0; col < p.ncol; ++col)
            for (int u = 30; u < 60; ++u) p.data[u + 60 * col] = p.data[u - 30 + 60 * (col % 6)];
        cases.push_back({"symmetric 60 x 12", p});
    }
    std::int64_t waited_in_all = 0;
    for (const Case& c : cases) {
        const EngineRun waited = run(c, true);
        const EngineRun updated = run(c, false);
        expect_same_steps(waited, updated, c.what);
        // With deferral off no merge may leave pairs waiting; otherwise the reference run would
        // use the mechanism under test.
        EXPECT_EQ(updated.waited, 0) << c.what;
        waited_in_all += waited.waited;
        // On tall planted data the columns merge first while the unit pairs
        // wait, and the unit pairs are scored again once they may win.
        if (c.p.nunits >= 200) {
            EXPECT_GT(waited.waited, 0) << c.what;
            EXPECT_GE(waited.rescored, 1) << c.what;
        }
    }
    // Guards against a test that passes because deferral never set in, in which case both runs
    // would be trivially the same.
    EXPECT_GT(waited_in_all, 0);
}

}  // namespace
