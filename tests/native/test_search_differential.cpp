// The engine against the literal search and driver on random small inputs:
// merge tables and choices exactly, scores to a tight relative tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/zelmo_api.h"
#include "base/hyper.h"
#include "search/merge_engine.h"
#include "support/compare.h"
#include "support/driver_args.h"
#include "support/expect_heights.h"
#include "support/literal_search.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::test::expect_heights_close;
using zelmo::test::Problem;
using zelmo::test::relative_difference;

using zelmo::test::kAlone;
using zelmo::test::kComplete;
using zelmo::test::kLogMl;
using zelmo::test::kOneThread;

struct RunResult {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
};

// Tables for a run over the given numbers of row and column leaves.
RunResult sized_result(int row_leaves, int col_leaves) {
    RunResult r;
    r.rowmerge.assign(2 * static_cast<std::size_t>(row_leaves - 1), 0);
    r.colmerge.assign(2 * static_cast<std::size_t>(col_leaves - 1), 0);
    r.rowheight.assign(static_cast<std::size_t>(row_leaves - 1), 0.0);
    r.colheight.assign(static_cast<std::size_t>(col_leaves - 1), 0.0);
    r.steprows.assign(r.rowheight.size() + r.colheight.size(), -1);
    return r;
}

RunResult sized_result(const Problem& p) { return sized_result(p.nunits, p.ncol); }

RunResult engine_run(const Problem& p, bool posterior = false) {
    RunResult r = sized_result(p);
    const int report = 0;
    const int ranking = posterior ? 1 : 0;
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        r.rowmerge.data(), r.colmerge.data(), r.rowheight.data(),
                        r.colheight.data(), r.steprows.data(), &report, &kAlone, nullptr, &kAlone,
                        nullptr, &ranking, &kComplete, nullptr, &kOneThread);
    return r;
}

RunResult literal_run(const Problem& p, bool posterior = false) {
    RunResult r = sized_result(p);
    std::vector<int> steps;
    zelmo::test::literal_zelmoclust(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits,
                                    p.hyper.data(), r.rowmerge.data(), r.colmerge.data(),
                                    r.rowheight.data(), r.colheight.data(), &steps, nullptr,
                                    nullptr, posterior);
    std::copy(steps.begin(), steps.end(), r.steprows.begin());
    return r;
}

// Both runs made the same merges, in the same order, at the same heights.
void expect_same_run(const RunResult& engine, const RunResult& literal, int seed) {
    EXPECT_EQ(engine.rowmerge, literal.rowmerge) << "seed " << seed;
    EXPECT_EQ(engine.colmerge, literal.colmerge) << "seed " << seed;
    EXPECT_EQ(engine.steprows, literal.steprows) << "seed " << seed;
    expect_heights_close(engine.rowheight, literal.rowheight, seed);
    expect_heights_close(engine.colheight, literal.colheight, seed);
}

// A random problem of 1 to max_units units and max_cols columns with random
// clusters of both: the sizes of the units first, then of the columns.
struct Clustered {
    Problem p;
    std::vector<int> rowsizes, colsizes;
    int nrowclust = 0, ncolclust = 0;
    // At least one pair of clusters to merge.
    bool has_pair() const { return nrowclust >= 2 || ncolclust >= 2; }
};

Clustered random_clustered(std::mt19937_64& rng, int min_units, int max_units, int max_cols) {
    Clustered c;
    const int nunits = zelmo::test::uniform_int(rng, min_units, max_units);
    const int ncol = zelmo::test::uniform_int(rng, 1, max_cols);
    c.p = zelmo::test::planted_problem(rng, nunits, ncol, 3);
    c.rowsizes = zelmo::test::random_sizes(rng, nunits);
    c.colsizes = zelmo::test::random_sizes(rng, ncol);
    c.nrowclust = static_cast<int>(c.rowsizes.size());
    c.ncolclust = static_cast<int>(c.colsizes.size());
    return c;
}

// One step of the search through the R interface's entry point and of the
// literal search, on the same biclustering.
struct Step {
    double score;
    int pair[2];
    int flag;
};

Step engine_step(const Clustered& c) {
    const Problem& p = c.p;
    Step s{-1.0, {-1, -1}, -1};
    RdistmatrixG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, c.rowsizes.data(),
                 &c.nrowclust, c.colsizes.data(), &c.ncolclust, p.hyper.data(), &s.score, s.pair,
                 &s.flag);
    return s;
}

// False when the literal search wrote nothing.
bool literal_step(const Clustered& c, Step* s) {
    const Problem& p = c.p;
    *s = Step{-2.0, {-2, -2}, -2};
    return zelmo::test::literal_distmatrix(
        p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, c.rowsizes.data(), c.nrowclust,
        c.colsizes.data(), c.ncolclust, p.hyper.data(), &s->score, s->pair, &s->flag);
}

TEST(SearchDifferential, FullRunsMatchTheLiteralDriver) {
    std::mt19937_64 rng(20261222);
    int runs = 0;
    for (int seed = 0; seed < 220; ++seed) {
        const int nunits = zelmo::test::uniform_int(rng, 2, 12);
        const int ncol = zelmo::test::uniform_int(rng, 1, 8);
        const Problem p = zelmo::test::planted_problem(rng, nunits, ncol, 3);
        expect_same_run(engine_run(p), literal_run(p), seed);
        ++runs;
    }
    EXPECT_EQ(runs, 220);
}

TEST(SearchDifferential, SingleStepsMatchTheLiteralSearch) {
    std::mt19937_64 rng(77);
    int row_choices = 0;
    int col_choices = 0;
    for (int seed = 0; seed < 300; ++seed) {
        const Clustered c = random_clustered(rng, 1, 12, 8);
        if (!c.has_pair()) continue;

        const Step engine = engine_step(c);
        Step literal;
        ASSERT_TRUE(literal_step(c, &literal));
        EXPECT_EQ(engine.flag, literal.flag) << "seed " << seed;
        EXPECT_EQ(engine.pair[0], literal.pair[0]) << "seed " << seed;
        EXPECT_EQ(engine.pair[1], literal.pair[1]) << "seed " << seed;
        EXPECT_LT(relative_difference(engine.score, literal.score), 1e-9)
            << "seed " << seed << ": " << engine.score << " vs " << literal.score;
        (literal.flag == 1 ? row_choices : col_choices)++;
    }
    // Both kinds of answer are exercised.
    EXPECT_GT(row_choices, 50);
    EXPECT_GT(col_choices, 50);
}

// Runs from random starting clusters: the leaves are the starting clusters,
// so the tables are over them, and every height is the score of the literal
// driver started from the same clusters.
TEST(SearchDifferential, RunsFromStartingClustersMatchTheLiteralDriver) {
    std::mt19937_64 rng(1322);
    int runs = 0;
    for (int seed = 0; seed < 150; ++seed) {
        const Clustered c = random_clustered(rng, 1, 14, 8);
        if (!c.has_pair()) continue;
        const Problem& p = c.p;

        RunResult engine = sized_result(c.nrowclust, c.ncolclust);
        RunResult literal = sized_result(c.nrowclust, c.ncolclust);
        const int report = 0;
        RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits,
                            p.hyper.data(), engine.rowmerge.data(), engine.colmerge.data(),
                            engine.rowheight.data(), engine.colheight.data(),
                            engine.steprows.data(), &report, &c.nrowclust, c.rowsizes.data(),
                            &c.ncolclust, c.colsizes.data(), &kLogMl, &kComplete, nullptr,
                            &kOneThread);
        std::vector<int> steps;
        zelmo::test::literal_zelmoclust(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits,
                                        p.hyper.data(), literal.rowmerge.data(),
                                        literal.colmerge.data(), literal.rowheight.data(),
                                        literal.colheight.data(), &steps, &c.rowsizes, &c.colsizes);
        ASSERT_EQ(steps.size(), literal.steprows.size()) << "seed " << seed;
        std::copy(steps.begin(), steps.end(), literal.steprows.begin());
        expect_same_run(engine, literal, seed);
        ++runs;
    }
    EXPECT_GT(runs, 120);
}

// Starting every unit and column alone by explicit sizes of 1 is the plain run.
TEST(SearchDifferential, StartingSingletonsAreThePlainRun) {
    std::mt19937_64 rng(5);
    const Problem p = zelmo::test::planted_problem(rng, 11, 7, 3);
    const RunResult plain = engine_run(p);
    RunResult given = sized_result(p);
    const std::vector<int> ones_rows(11, 1), ones_cols(7, 1);
    const int report = 0, nr = 11, nc = 7;
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        given.rowmerge.data(), given.colmerge.data(), given.rowheight.data(),
                        given.colheight.data(), given.steprows.data(), &report, &nr,
                        ones_rows.data(), &nc, ones_cols.data(), &kLogMl, &kComplete, nullptr,
                        &kOneThread);
    EXPECT_EQ(given.rowmerge, plain.rowmerge);
    EXPECT_EQ(given.colmerge, plain.colmerge);
    EXPECT_EQ(given.steprows, plain.steprows);
    EXPECT_EQ(given.rowheight, plain.rowheight);
    EXPECT_EQ(given.colheight, plain.colheight);
}

// Sizes that do not describe the units or columns end the call with an error
// before anything is written.
TEST(SearchDifferential, InvalidStartingSizesAreRefused) {
    std::mt19937_64 rng(6);
    const Problem p = zelmo::test::planted_problem(rng, 5, 4, 2);
    struct Case {
        std::vector<int> rowsizes;  // empty: count 0
        std::vector<int> colsizes;
        int nrowclust;
        int ncolclust;
        const char* error;
    };
    const std::string units_error =
        "RzelmoclustG_report: the starting unit cluster sizes must be at least 1 and add up to "
        "the units";
    const std::string columns_error =
        "RzelmoclustG_report: the starting column cluster sizes must be at least 1 and add up to "
        "the columns";
    const Case cases[] = {
        {{2, 2}, {}, 2, 0, "units"},         {{2, 2, 2}, {}, 3, 0, "units"},
        {{3, 0, 2}, {}, 3, 0, "units"},      {{6, -1}, {}, 2, 0, "units"},
        {{5}, {}, -1, 0, "units"},           {{}, {1, 1}, 0, 2, "columns"},
        {{}, {2, 1, 1, 1}, 0, 4, "columns"},
    };
    for (const Case& c : cases) {
        zelmo::test::reset_stand_in();
        std::vector<int> rm(8, 7), cm(6, 7), steps(7, 7);
        std::vector<double> rh(4, 7.0), ch(3, 7.0);
        const int report = 0;
        RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits,
                            p.hyper.data(), rm.data(), cm.data(), rh.data(), ch.data(),
                            steps.data(), &report, &c.nrowclust, c.rowsizes.data(), &c.ncolclust,
                            c.colsizes.data(), &kLogMl, &kComplete, nullptr, &kOneThread);
        EXPECT_EQ(zelmo::test::stand_in().failed_calls, 1);
        EXPECT_EQ(zelmo::test::stand_in().last_error,
                  std::string(c.error) == "units" ? units_error : columns_error);
        EXPECT_EQ(rm, std::vector<int>(8, 7));
        EXPECT_EQ(steps, std::vector<int>(7, 7));
    }
}

// Ranked by log ML plus the partition term, against the literal driver that
// rescores every candidate in full and adds ldirich of both size vectors.
// Heights stay minus the log ML after each merge.
TEST(SearchDifferential, PosteriorRunsMatchTheLiteralDriver) {
    std::mt19937_64 rng(1122);
    int differ_from_log_ml = 0;
    for (int seed = 0; seed < 150; ++seed) {
        const int nunits = zelmo::test::uniform_int(rng, 2, 12);
        const int ncol = zelmo::test::uniform_int(rng, 1, 8);
        const Problem p = zelmo::test::planted_problem(rng, nunits, ncol, 3);
        const RunResult engine = engine_run(p, true);
        expect_same_run(engine, literal_run(p, true), seed);
        const RunResult plain = engine_run(p, false);
        if (plain.rowmerge != engine.rowmerge || plain.colmerge != engine.colmerge ||
            plain.steprows != engine.steprows)
            ++differ_from_log_ml;
    }
    // The partition term changes the path often enough to be exercised.
    EXPECT_GT(differ_from_log_ml, 30);
}

// Single steps on random biclusterings (cluster sizes other than 1 matter for
// the partition term), including rows against columns.
TEST(SearchDifferential, PosteriorStepsMatchTheLiteralSearch) {
    std::mt19937_64 rng(4242);
    int row_choices = 0;
    int col_choices = 0;
    for (int seed = 0; seed < 300; ++seed) {
        const Clustered c = random_clustered(rng, 1, 12, 8);
        if (!c.has_pair()) continue;
        const Problem& p = c.p;

        const zelmo::search::MergeEngine engine(
            p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, c.rowsizes.data(), c.nrowclust,
            c.colsizes.data(), c.ncolclust, zelmo::read_hyper(p.hyper.data()), nullptr,
            zelmo::search::Ranking::log_posterior);
        const zelmo::search::StepChoice choice = engine.best();
        double ranked = 0.0, height = 0.0;
        int pair[2] = {-2, -2};
        int flag = -2;
        ASSERT_TRUE(zelmo::test::literal_distmatrix(
            p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, c.rowsizes.data(), c.nrowclust,
            c.colsizes.data(), c.ncolclust, p.hyper.data(), &ranked, pair, &flag, true, &height));
        ASSERT_TRUE(choice.written);
        EXPECT_EQ(choice.rowflag, flag) << "seed " << seed;
        EXPECT_EQ(choice.k, pair[0]) << "seed " << seed;
        EXPECT_EQ(choice.r, pair[1]) << "seed " << seed;
        EXPECT_LT(relative_difference(choice.score, height), 1e-9)
            << "seed " << seed << ": " << choice.score << " vs " << height;
        (flag == 1 ? row_choices : col_choices)++;
    }
    EXPECT_GT(row_choices, 50);
    EXPECT_GT(col_choices, 50);
}

// Logits whose p or 1 - p is lost as a probability, with small gains and with
// gains of hundreds of log units (data far from the prior mean). Scores only:
// where every block's mixture term is its no-effect value the literal search
// sees ties broken by rounding, which the engine's exact sums do not have.
TEST(SearchDifferential, ExtremeLogitsGiveTheLiteralScores) {
    std::mt19937_64 rng(4242);
    for (const double logit : {-800.0, -40.0, 40.0, 800.0})
        for (const double offset : {0.0, 40.0})
            for (int seed = 0; seed < 25; ++seed) {
                Clustered c = random_clustered(rng, 2, 9, 6);
                for (double& x : c.p.data) x += offset;
                c.p.hyper[4] = logit;
                if (!c.has_pair()) continue;
                const Step engine = engine_step(c);
                Step literal;
                ASSERT_TRUE(literal_step(c, &literal));
                ASSERT_TRUE(std::isfinite(engine.score)) << logit << " " << offset << " " << seed;
                EXPECT_LT(relative_difference(engine.score, literal.score), 1e-9)
                    << logit << " " << offset << " " << seed << ": " << engine.score << " vs "
                    << literal.score;
            }
}

}  // namespace
