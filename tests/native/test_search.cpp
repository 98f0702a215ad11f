// Best-merge search and biclustering driver: tie and NaN rules, labels and
// merge tables, progress lines, interrupt checks, inputs left unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "search/biclustering.h"
#include "support/compare.h"
#include "support/literal_search.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::search::ClusterOrder;
using zelmo::search::StepChoice;
using zelmo::test::Problem;
using zelmo::test::relative_difference;
using zelmo::test::stand_in;

// Starting cluster count 0: every unit and every column starts alone.
const int kAlone = 0;
const int kOneThread = 1;
const int kLogMl = 0;     // RzelmoclustG_report ranks by log ML alone
const int kComplete = 0;  // RzelmoclustG_report: every value observed, no mask
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kHyper{std::log(0.5), std::log(0.3), std::log(1.5), 0.2, 0.0};

// Outcome of one search step, with sentinels where nothing is written.
struct Step {
    double score = -12345.0;
    int pair[2] = {-7, -7};
    int flag = -7;
};

Step engine_step(const std::vector<double>& data, int nrow, int ncol, const std::vector<int>& repno,
                 const std::vector<int>& rowsizes, const std::vector<int>& colsizes,
                 const std::vector<double>& hyper = kHyper) {
    Step s;
    distmatrixG(data.data(), nrow, ncol, repno.data(), static_cast<int>(repno.size()),
                rowsizes.data(), static_cast<int>(rowsizes.size()), colsizes.data(),
                static_cast<int>(colsizes.size()), hyper.data(), &s.score, s.pair, &s.flag);
    return s;
}

Step literal_step(const std::vector<double>& data, int nrow, int ncol,
                  const std::vector<int>& repno, const std::vector<int>& rowsizes,
                  const std::vector<int>& colsizes, const std::vector<double>& hyper = kHyper) {
    Step s;
    zelmo::test::literal_distmatrix(
        data.data(), nrow, ncol, repno.data(), static_cast<int>(repno.size()), rowsizes.data(),
        static_cast<int>(rowsizes.size()), colsizes.data(), static_cast<int>(colsizes.size()),
        hyper.data(), &s.score, s.pair, &s.flag);
    return s;
}

// ---- Tie rules of the search

TEST(SearchTies, EqualRowCandidatesKeepTheFirst) {
    // Three identical units, one column: every row candidate scores the same.
    const std::vector<double> data{0.7, 0.9, 0.7, 0.9, 0.7, 0.9};
    const Step s = engine_step(data, 6, 1, {2, 2, 2}, {1, 1, 1}, {1});
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
}

TEST(SearchTies, EqualColumnCandidatesKeepTheLast) {
    // One unit with two replicates, three identical columns.
    const std::vector<double> data{0.4, 1.1, 0.4, 1.1, 0.4, 1.1};
    const Step s = engine_step(data, 2, 3, {2}, {1}, {1, 1, 1});
    EXPECT_EQ(s.flag, 0);
    EXPECT_EQ(s.pair[0], 2);
    EXPECT_EQ(s.pair[1], 3);
}

TEST(SearchTies, RowAndColumnTieGoesToTheColumn) {
    // [[x, y], [y, x]]: merging the rows and merging the columns give the
    // same blocks, so the two best scores are equal.
    const std::vector<double> data{0.3, 1.9, 1.9, 0.3};
    const Step literal = literal_step(data, 2, 2, {1, 1}, {1, 1}, {1, 1});
    const Step s = engine_step(data, 2, 2, {1, 1}, {1, 1}, {1, 1});
    EXPECT_EQ(s.flag, 0);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
    EXPECT_EQ(literal.flag, 0);
    EXPECT_LT(relative_difference(s.score, literal.score), 1e-12);
    // Rows alone and columns alone score the same: the tie is exact.
    const Step rows_only = engine_step(data, 2, 2, {1, 1}, {1, 1}, {2});
    const Step cols_only = engine_step({0.3, 1.9, 1.9, 0.3}, 2, 2, {1, 1}, {2}, {1, 1});
    EXPECT_EQ(rows_only.flag, 1);
    EXPECT_EQ(cols_only.flag, 0);
}

TEST(SearchTies, ClearlyBestPairIsFoundAnywhere) {
    // Units 2 and 4 are identical, the others far apart: (2, 4) wins.
    const std::vector<double> data{-1.0, 2.0, 0.5, 2.0, -2.5};
    const Step literal = literal_step(data, 5, 1, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1});
    const Step s = engine_step(data, 5, 1, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1});
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.pair[0], 2);
    EXPECT_EQ(s.pair[1], 4);
    EXPECT_LT(relative_difference(s.score, literal.score), 1e-12);
    EXPECT_EQ(literal.pair[0], 2);
    EXPECT_EQ(literal.pair[1], 4);
}

TEST(SearchTies, SingleRowCandidateScoresTheWholeMatrix) {
    const std::vector<double> data{0.1, 0.5, 2.0};
    const Step s = engine_step(data, 3, 1, {2, 1}, {1, 1}, {1});
    const std::vector<int> one{1}, all_units{2}, repno{2, 1};
    const double whole = zelmo::test::literal_score(
        data.data(), 3, 1, repno.data(), 2, all_units.data(), 1, one.data(), 1, kHyper.data());
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
    EXPECT_LT(relative_difference(s.score, whole), 1e-12);
}

// Full runs on data full of exact ties (identical units, identical columns)
// follow the literal driver merge for merge.
TEST(SearchTies, SymmetricDataFollowsTheLiteralDriver) {
    struct Case {
        const char* name;
        int nunits;
        int ncol;
        std::vector<int> repno;
        std::vector<int> unit_kind;  // units of one kind are identical
        std::vector<int> col_kind;   // columns of one kind are identical
    };
    const std::vector<Case> cases{
        {"all alike", 4, 3, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0}},
        {"two kinds of unit", 5, 2, {2, 2, 2, 2, 2}, {0, 1, 0, 1, 0}, {0, 1}},
        {"repeated columns", 3, 5, {1, 2, 1}, {0, 1, 2}, {0, 1, 0, 1, 1}},
        {"both repeated", 6, 4, {1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, {0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        int nrow = 0;
        for (int n : c.repno) nrow += n;
        std::vector<double> data(static_cast<std::size_t>(nrow) * c.ncol);
        for (int j = 0; j < c.ncol; ++j) {
            int row = 0;
            for (int u = 0; u < c.nunits; ++u)
                for (int i = 0; i < c.repno[u]; ++i, ++row)
                    data[row + static_cast<std::size_t>(j) * nrow] =
                        0.8 * c.unit_kind[u] - 0.6 * c.col_kind[j] + 0.25 * i +
                        0.1 * c.unit_kind[u] * c.col_kind[j];
        }
        const std::size_t rsteps = c.nunits - 1, csteps = c.ncol - 1;
        std::vector<int> rm(2 * rsteps), cm(2 * csteps), lrm(2 * rsteps), lcm(2 * csteps);
        std::vector<double> rh(rsteps), ch(csteps), lrh(rsteps), lch(csteps);
        zelmoclustG(data.data(), nrow, c.ncol, c.repno.data(), c.nunits, kHyper.data(), rm.data(),
                    cm.data(), rh.data(), ch.data());
        zelmo::test::literal_zelmoclust(data.data(), nrow, c.ncol, c.repno.data(), c.nunits,
                                        kHyper.data(), lrm.data(), lcm.data(), lrh.data(),
                                        lch.data());
        EXPECT_EQ(rm, lrm) << c.name;
        EXPECT_EQ(cm, lcm) << c.name;
        for (std::size_t t = 0; t < rsteps; ++t)
            EXPECT_LT(relative_difference(rh[t], lrh[t]), 1e-9) << c.name;
        for (std::size_t t = 0; t < csteps; ++t)
            EXPECT_LT(relative_difference(ch[t], lch[t]), 1e-9) << c.name;
    }
}

// ---- NaN rules and degenerate calls

TEST(SearchNaN, NothingWrittenWhenBothPhasesRan) {
    std::vector<double> data{0.1, 0.2, kNaN, 0.4, 0.5, 0.6};
    const Step s = engine_step(data, 3, 2, {1, 1, 1}, {1, 1, 1}, {1, 1});
    EXPECT_EQ(s.flag, -7);
    EXPECT_EQ(s.pair[0], -7);
    EXPECT_EQ(s.pair[1], -7);
    EXPECT_EQ(s.score, -12345.0);
}

TEST(SearchNaN, OnePhaseWritesItsNaNResult) {
    const std::vector<double> data{0.1, kNaN, 0.3};
    const Step s = engine_step(data, 3, 1, {1, 1, 1}, {1, 1, 1}, {1});
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
    EXPECT_TRUE(std::isnan(s.score));
    const Step cols = engine_step({0.1, kNaN, 0.3}, 1, 3, {1}, {1}, {1, 1, 1});
    EXPECT_EQ(cols.flag, 0);
    EXPECT_EQ(cols.pair[0], 1);
    EXPECT_EQ(cols.pair[1], 2);
}

TEST(SearchNaN, NoCandidateAtAll) {
    zelmo::test::reset_stand_in();
    const std::vector<double> data{0.1, 0.3};
    const Step s = engine_step(data, 2, 1, {2}, {1}, {1});
    EXPECT_EQ(s.flag, 0);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
    EXPECT_EQ(stand_in().interrupt_checks, 0);
}

// A run whose first search writes nothing ends there: no output, no line.
TEST(DriverNaN, LeftOpenRunEndsAtOnce) {
    zelmo::test::reset_stand_in();
    const std::vector<double> data{0.1, kNaN, 0.3, 0.4, 0.5, 0.6};
    const std::vector<int> repno{1, 1, 1};
    std::vector<int> rm(4, 99), cm(2, 99);
    std::vector<double> rh(2, 99.0), ch(1, 99.0);
    zelmoclustG(data.data(), 3, 2, repno.data(), 3, kHyper.data(), rm.data(), cm.data(), rh.data(),
                ch.data());
    EXPECT_EQ(rm, std::vector<int>(4, 99));
    EXPECT_EQ(cm, std::vector<int>(2, 99));
    EXPECT_EQ(rh, std::vector<double>(2, 99.0));
    EXPECT_EQ(ch, std::vector<double>(1, 99.0));
    EXPECT_EQ(stand_in().console, "");
    EXPECT_EQ(stand_in().interrupt_checks, 3 + 1);  // the first step's search ran
}

TEST(DriverNaN, SingleDimensionKeepsMergingTheFirstPair) {
    zelmo::test::reset_stand_in();
    const std::vector<double> data{0.1, kNaN, 0.3};
    const std::vector<int> repno{1, 1, 1};
    std::vector<int> rm(4, 99), cm;
    std::vector<double> rh(2, 99.0), ch;
    zelmoclustG(data.data(), 3, 1, repno.data(), 3, kHyper.data(), rm.data(), cm.data(), rh.data(),
                ch.data());
    EXPECT_EQ(rm, (std::vector<int>{-1, -2, 1, -3}));
    EXPECT_TRUE(std::isnan(rh[0]) && std::isnan(rh[1]));
    EXPECT_EQ(stand_in().console, "nrow=2, ncol=1\nnrow=1, ncol=1\n");
}

// ---- Inputs bit for bit unchanged

TEST(SearchInputs, LeftBitForBitUnchanged) {
    std::mt19937_64 rng(5);
    const Problem p = zelmo::test::planted_problem(rng, 7, 5, 3);
    const std::vector<int> rowsizes{2, 1, 3, 1}, colsizes{1, 2, 2};
    Problem copy = p;
    const std::vector<int> rowsizes_copy = rowsizes, colsizes_copy = colsizes;
    double score = 0;
    int pair[2], flag;
    distmatrixG(copy.data.data(), copy.nrow, copy.ncol, copy.repno.data(), copy.nunits,
                rowsizes_copy.data(), 4, colsizes_copy.data(), 3, copy.hyper.data(), &score, pair,
                &flag);
    std::vector<int> rm(12), cm(8);
    std::vector<double> rh(6), ch(4);
    zelmoclustG(copy.data.data(), copy.nrow, copy.ncol, copy.repno.data(), copy.nunits,
                copy.hyper.data(), rm.data(), cm.data(), rh.data(), ch.data());
    EXPECT_EQ(std::memcmp(copy.data.data(), p.data.data(), p.data.size() * sizeof(double)), 0);
    EXPECT_EQ(copy.repno, p.repno);
    EXPECT_EQ(std::memcmp(copy.hyper.data(), p.hyper.data(), 5 * sizeof(double)), 0);
    EXPECT_EQ(rowsizes_copy, rowsizes);
    EXPECT_EQ(colsizes_copy, colsizes);
}

// ---- Driver: labels, tables, lines, edge cases

struct ScriptedSearch {
    std::vector<StepChoice> script;
    std::size_t next = 0;
    StepChoice best() { return script.at(next++); }
    void merge_rows(int, int) {}
    void merge_cols(int, int) {}
};

std::vector<int> flatten(const ClusterOrder& order) {
    std::vector<int> members;
    for (int p = 1; p <= order.count(); ++p)
        for (int m : order.members(p)) members.push_back(m + 1);
    return members;
}

struct Trace {
    std::vector<std::vector<int>> rows, cols;
};

Trace run_script(ScriptedSearch& search, int nunits, int ncol, int* rowmerge, int* colmerge,
                 double* rowheight, double* colheight) {
    Trace trace;
    zelmo::at_boundary("scripted run", [&](zelmo::host::Session& session) {
        zelmo::search::run_biclustering(session, search, nunits, ncol,
                                        {rowmerge, colmerge, rowheight, colheight, nullptr},
                                        zelmo::search::Progress::lines,
                                        [&](const ClusterOrder& rows, const ClusterOrder& cols) {
                                            trace.rows.push_back(flatten(rows));
                                            trace.cols.push_back(flatten(cols));
                                        });
    });
    return trace;
}

TEST(Driver, FirstWorkedExample) {
    zelmo::test::reset_stand_in();
    ScriptedSearch search{{{true, 1, 1, 3, 10.5}, {true, 0, 1, 2, 9.0}, {true, 1, 1, 2, 8.0}}};
    std::vector<int> rm(4), cm(2);
    std::vector<double> rh(2), ch(1);
    const Trace trace = run_script(search, 3, 2, rm.data(), cm.data(), rh.data(), ch.data());
    EXPECT_EQ(rm, (std::vector<int>{-1, -3, 1, -2}));
    EXPECT_EQ(cm, (std::vector<int>{-1, -2}));
    EXPECT_EQ(rh, (std::vector<double>{10.5, 8.0}));
    EXPECT_EQ(ch, (std::vector<double>{9.0}));
    EXPECT_EQ(stand_in().console, "nrow=2, ncol=2\nnrow=2, ncol=1\nnrow=1, ncol=1\n");
    // After step 1 the units are in the order 1, 3, 2; with repno (3, 1, 2)
    // the data rows are 1, 2, 3, 5, 6, 4.
    ASSERT_EQ(trace.rows.size(), 3u);
    EXPECT_EQ(trace.rows[0], (std::vector<int>{1, 3, 2}));
    const std::vector<int> repno{3, 1, 2};
    std::vector<int> first_row{0, 3, 4, 6};
    std::vector<int> rows;
    for (int u : trace.rows[0])
        for (int i = 0; i < repno[u - 1]; ++i) rows.push_back(first_row[u - 1] + i + 1);
    EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 5, 6, 4}));
}

TEST(Driver, SecondWorkedExample) {
    zelmo::test::reset_stand_in();
    ScriptedSearch search{
        {{true, 0, 2, 4, 5.0}, {true, 0, 1, 3, 4.0}, {true, 1, 1, 2, 3.0}, {true, 0, 1, 2, 2.0}}};
    std::vector<int> rm(2), cm(6);
    std::vector<double> rh(1), ch(3);
    const Trace trace = run_script(search, 2, 4, rm.data(), cm.data(), rh.data(), ch.data());
    EXPECT_EQ(cm, (std::vector<int>{-2, -4, 1, -3, 2, -1}));
    EXPECT_EQ(ch, (std::vector<double>{5.0, 4.0, 2.0}));
    EXPECT_EQ(rm, (std::vector<int>{-1, -2}));
    EXPECT_EQ(rh, (std::vector<double>{3.0}));
    EXPECT_EQ(trace.cols[0], (std::vector<int>{2, 4, 1, 3}));
    EXPECT_EQ(trace.cols[1], (std::vector<int>{2, 4, 3, 1}));
    EXPECT_EQ(stand_in().console,
              "nrow=2, ncol=3\nnrow=2, ncol=2\nnrow=1, ncol=2\nnrow=1, ncol=1\n");
}

TEST(Driver, EdgeSizes) {
    struct Case {
        int nunits, ncol;
        std::string lines;
    };
    const std::vector<Case> cases{
        {1, 1, ""},
        {1, 3, "nrow=1, ncol=2\nnrow=1, ncol=1\n"},
        {3, 1, "nrow=2, ncol=1\nnrow=1, ncol=1\n"},
    };
    for (const Case& c : cases) {
        zelmo::test::reset_stand_in();
        std::mt19937_64 rng(c.nunits * 10 + c.ncol);
        const Problem p = zelmo::test::planted_problem(rng, c.nunits, c.ncol, 2);
        std::vector<int> rm(2 * (c.nunits - 1) + 1, 99), cm(2 * (c.ncol - 1) + 1, 99);
        std::vector<double> rh(c.nunits, 99.0), ch(c.ncol, 99.0);
        RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                     rm.data(), cm.data(), rh.data(), ch.data());
        EXPECT_EQ(stand_in().console, c.lines) << c.nunits << " x " << c.ncol;
        // Nothing written past the tables' own lengths.
        EXPECT_EQ(rm.back(), 99);
        EXPECT_EQ(cm.back(), 99);
        EXPECT_EQ(rh.back(), 99.0);
        EXPECT_EQ(ch.back(), 99.0);
        if (c.nunits == 1 && c.ncol == 1) {
            EXPECT_EQ(stand_in().interrupt_checks, 0);
        }
    }
}

// Merge tables of a full run are valid agglomeration trees.
TEST(Driver, MergeTablesUseEveryLabelOnce) {
    std::mt19937_64 rng(11);
    const Problem p = zelmo::test::planted_problem(rng, 40, 9, 3);
    std::vector<int> rm(78), cm(16);
    std::vector<double> rh(39), ch(8);
    zelmoclustG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, p.hyper.data(), rm.data(),
                cm.data(), rh.data(), ch.data());
    auto check = [](std::vector<int> table, int n) {
        std::sort(table.begin(), table.end());
        std::vector<int> expected;
        for (int i = -n; i <= -1; ++i) expected.push_back(i);
        for (int i = 1; i <= n - 2; ++i) expected.push_back(i);
        EXPECT_EQ(table, expected);
    };
    check(rm, 40);
    check(cm, 9);
}

// ---- Progress lines and interrupt checks

std::int64_t pairs(std::int64_t n) { return n * (n - 1) / 2; }

TEST(DriverHost, ChecksPerStepAndOneLinePerMerge) {
    std::mt19937_64 rng(3);
    const Problem p = zelmo::test::planted_problem(rng, 9, 6, 2);
    zelmo::test::reset_stand_in();
    std::vector<int> rm(16), cm(10), steps(13);
    std::vector<double> rh(8), ch(5);
    const int report = 1;
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        rm.data(), cm.data(), rh.data(), ch.data(), steps.data(), &report, &kAlone,
                        nullptr, &kAlone, nullptr, &kLogMl, &kComplete, nullptr, &kOneThread);
    std::int64_t expected_checks = 0;
    std::string expected_lines;
    int nr = 9, nc = 6;
    for (int s : steps) {
        expected_checks += pairs(nr) + pairs(nc);
        (s == 1 ? nr : nc)--;
        expected_lines += "nrow=" + std::to_string(nr) + ", ncol=" + std::to_string(nc) + "\n";
    }
    EXPECT_EQ(nr, 1);
    EXPECT_EQ(nc, 1);
    // The R interface's entry point checks once per step, and within a step
    // by elapsed time (a few milliseconds), never once per pair.
    EXPECT_GE(stand_in().interrupt_checks, 13);
    EXPECT_LT(stand_in().interrupt_checks, expected_checks);
    EXPECT_EQ(stand_in().progress_lines, 8 + 5);
    EXPECT_EQ(stand_in().console, expected_lines);

    // The specified entry point prints the same lines and checks as often.
    const std::string lines = stand_in().console;
    zelmo::test::reset_stand_in();
    RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                 rm.data(), cm.data(), rh.data(), ch.data());
    EXPECT_EQ(stand_in().console, lines);
    EXPECT_EQ(stand_in().interrupt_checks, expected_checks);

    // A single search step checks once per candidate pair.
    zelmo::test::reset_stand_in();
    const std::vector<int> rowsizes{2, 2, 1, 1, 3}, colsizes{1, 1, 4};
    double score;
    int pair[2], flag;
    distmatrixG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, rowsizes.data(), 5,
                colsizes.data(), 3, p.hyper.data(), &score, pair, &flag);
    EXPECT_EQ(stand_in().interrupt_checks, 10 + 3);
}

TEST(DriverHost, ReportChoices) {
    std::mt19937_64 rng(4);
    const Problem p = zelmo::test::planted_problem(rng, 6, 4, 2);
    std::vector<int> rm(10), cm(6), steps(8);
    std::vector<double> rh(5), ch(3);
    for (int report : {0, 2}) {
        zelmo::test::reset_stand_in();
        RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits,
                            p.hyper.data(), rm.data(), cm.data(), rh.data(), ch.data(),
                            steps.data(), &report, &kAlone, nullptr, &kAlone, nullptr, &kLogMl,
                            &kComplete, nullptr, &kOneThread);
        EXPECT_EQ(stand_in().console, "");
        if (report == 0) {
            EXPECT_EQ(stand_in().status_lines, 0);
        }
        if (report == 2) {
            EXPECT_GE(stand_in().status_lines, 1);
            EXPECT_EQ(stand_in().last_status_done, 8);
            EXPECT_EQ(stand_in().last_status_total, 8);
        }
    }
}

// Interrupted at check k, the outputs hold exactly the steps completed
// before the step that was being searched, as the literal driver wrote them.
TEST(DriverHost, InterruptKeepsTheCompletedSteps) {
    std::mt19937_64 rng(8);
    const Problem p = zelmo::test::planted_problem(rng, 7, 5, 2);
    const int rsteps = 6, csteps = 4;
    std::vector<int> lrm(12), lcm(8);
    std::vector<double> lrh(6), lch(4);
    std::vector<int> order;
    zelmo::test::literal_zelmoclust(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits,
                                    p.hyper.data(), lrm.data(), lcm.data(), lrh.data(), lch.data(),
                                    &order);
    ASSERT_EQ(order.size(), 10u);
    // Cumulative checks at the end of each step.
    std::vector<std::int64_t> cumulative;
    std::int64_t total = 0;
    int nr = 7, nc = 5;
    for (int s : order) {
        total += pairs(nr) + pairs(nc);
        cumulative.push_back(total);
        (s == 1 ? nr : nc)--;
    }
    for (std::int64_t k : {std::int64_t{1}, std::int64_t{21}, std::int64_t{32}, cumulative[3],
                           cumulative[3] + 1, total - 1, total}) {
        zelmo::test::reset_stand_in();
        stand_in().interrupt_at = k;
        std::vector<int> rm(12, 99), cm(8, 99);
        std::vector<double> rh(6, 99.0), ch(4, 99.0);
        RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                     rm.data(), cm.data(), rh.data(), ch.data());
        const int done = static_cast<int>(
            std::lower_bound(cumulative.begin(), cumulative.end(), k) - cumulative.begin());
        EXPECT_EQ(stand_in().abandoned_calls, 1) << "k " << k;
        EXPECT_EQ(stand_in().progress_lines, done) << "k " << k;
        int row_done = 0, col_done = 0;
        for (int s = 0; s < done; ++s) (order[s] == 1 ? row_done : col_done)++;
        for (int t = 0; t < rsteps; ++t) {
            const bool written = t < row_done;
            EXPECT_EQ(rm[2 * t], written ? lrm[2 * t] : 99) << "k " << k;
            EXPECT_EQ(rm[2 * t + 1], written ? lrm[2 * t + 1] : 99) << "k " << k;
            if (written)
                EXPECT_LT(relative_difference(rh[t], lrh[t]), 1e-9);
            else
                EXPECT_EQ(rh[t], 99.0);
        }
        for (int t = 0; t < csteps; ++t) {
            const bool written = t < col_done;
            EXPECT_EQ(cm[2 * t], written ? lcm[2 * t] : 99) << "k " << k;
            EXPECT_EQ(cm[2 * t + 1], written ? lcm[2 * t + 1] : 99) << "k " << k;
            if (written)
                EXPECT_LT(relative_difference(ch[t], lch[t]), 1e-9);
            else
                EXPECT_EQ(ch[t], 99.0);
        }
    }
    // The search alone writes nothing when interrupted.
    zelmo::test::reset_stand_in();
    stand_in().interrupt_at = 15;
    const std::vector<int> sizes(7, 1), colsizes(5, 1);
    double score = 99.0;
    int pair[2] = {99, 99}, flag = 99;
    distmatrixG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, sizes.data(), 7,
                colsizes.data(), 5, p.hyper.data(), &score, pair, &flag);
    EXPECT_EQ(stand_in().abandoned_calls, 1);
    EXPECT_EQ(score, 99.0);
    EXPECT_EQ(pair[0], 99);
    EXPECT_EQ(flag, 99);
}

// ---- Precision over a long run

// Every height equals minus the log marginal likelihood of the biclustering
// after its merge, scored afresh by the library's mixture score: over a long
// run, and on data so wide that a row pair has more blocks than one kernel
// batch of pairs holds (the first units are twins, so that rows merge while
// every column is still alone).
TEST(DriverPrecision, HeightsMatchAFreshScoreOverALongRun) {
    struct Case {
        int nunits, ncol, max_reps;
        bool twins;
    };
    for (const Case& c : {Case{150, 12, 3, false}, Case{6, 800, 1, true}}) {
        std::mt19937_64 rng(21);
        Problem p = zelmo::test::planted_problem(rng, c.nunits, c.ncol, c.max_reps);
        if (c.twins)
            for (int col = 0; col < p.ncol; ++col)
                for (int u : {1, 3})
                    p.data[u + static_cast<std::size_t>(col) * p.nrow] =
                        p.data[u - 1 + static_cast<std::size_t>(col) * p.nrow];
        const int rsteps = p.nunits - 1, csteps = p.ncol - 1;
        std::vector<int> rm(2 * rsteps), cm(2 * csteps);
        std::vector<double> rh(rsteps, kNaN), ch(csteps, kNaN);
        std::vector<int> first_row(p.nunits + 1, 0);
        for (int u = 0; u < p.nunits; ++u) first_row[u + 1] = first_row[u] + p.repno[u];
        std::vector<double> worst{0.0};
        std::vector<double> heights;
        zelmo::at_boundary("precision run", [&](zelmo::host::Session& session) {
            zelmo::search::MergeEngine engine(p.data.data(), p.nrow, p.ncol, p.repno.data(),
                                              p.nunits, std::vector<int>(p.nunits, 1).data(),
                                              p.nunits, std::vector<int>(p.ncol, 1).data(), p.ncol,
                                              zelmo::read_hyper(p.hyper.data()));
            int row_step = 0, col_step = 0;
            zelmo::search::run_biclustering(
                session, engine, p.nunits, p.ncol,
                {rm.data(), cm.data(), rh.data(), ch.data(), nullptr},
                zelmo::search::Progress::none,
                [&](const ClusterOrder& rows, const ClusterOrder& cols) {
                    // The height just written.
                    double height;
                    if (row_step < rsteps && !std::isnan(rh[row_step])) {
                        height = rh[row_step++];
                    } else {
                        height = ch[col_step++];
                    }
                    // The data in the current order and the cluster sizes.
                    std::vector<double> data;
                    std::vector<int> repno, rowsizes, colsizes;
                    std::vector<int> row_order;
                    for (int q = 1; q <= rows.count(); ++q) {
                        rowsizes.push_back(static_cast<int>(rows.members(q).size()));
                        for (int u : rows.members(q)) {
                            repno.push_back(p.repno[u]);
                            for (int i = first_row[u]; i < first_row[u + 1]; ++i)
                                row_order.push_back(i);
                        }
                    }
                    for (int q = 1; q <= cols.count(); ++q) {
                        colsizes.push_back(static_cast<int>(cols.members(q).size()));
                        for (int c : cols.members(q))
                            for (int i : row_order)
                                data.push_back(p.data[i + static_cast<std::size_t>(c) * p.nrow]);
                    }
                    double fresh = 0.0;
                    sumlogmargdataG(data.data(), p.nrow, p.ncol, repno.data(), p.nunits,
                                    rowsizes.data(), rows.count(), colsizes.data(), cols.count(),
                                    p.hyper.data(), &fresh);
                    worst[0] = std::max(worst[0], relative_difference(height, -fresh));
                    heights.push_back(height);
                });
        });
        EXPECT_EQ(heights.size(), static_cast<std::size_t>(rsteps + csteps)) << p.ncol;
        EXPECT_LT(worst[0], 1e-12) << p.ncol;
    }
}

}  // namespace

namespace {

// Extreme hyperparameters: a run either completes with valid tables and
// finite heights, or (non-finite scores) ends at its first step with
// nothing written and nothing printed.
TEST(DriverDegenerate, ExtremeHyperparameters) {
    struct Case {
        std::vector<double> hyper;
        bool completes;
    };
    const std::vector<Case> cases{
        {{800, 0, 0, 0, 0}, false},    // infinite noise variance
        {{0, 0, 0, 0, -800}, true},    // block probability 0
        {{0, 0, 0, 0, 800}, true},     // block probability 1
        {{0, -800, 0, 0, 0}, true},    // no cell variance
        {{0, 0, -800, 0, 0}, true},    // no block variance
        {{0, 0, 0, 1e308, 0}, false},  // prior mean far beyond the data
    };
    std::mt19937_64 rng(99);
    const Problem p = zelmo::test::planted_problem(rng, 6, 4, 2);
    for (const Case& c : cases) {
        zelmo::test::reset_stand_in();
        std::vector<int> rm(10, 0), cm(6, 0);
        std::vector<double> rh(5, 99.0), ch(3, 99.0);
        zelmoclustG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, c.hyper.data(),
                    rm.data(), cm.data(), rh.data(), ch.data());
        if (c.completes) {
            EXPECT_EQ(stand_in().progress_lines, 8) << c.hyper[0] << " " << c.hyper[4];
            for (double h : rh) EXPECT_TRUE(std::isfinite(h));
            for (double h : ch) EXPECT_TRUE(std::isfinite(h));
            std::vector<int> sorted = rm;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, (std::vector<int>{-6, -5, -4, -3, -2, -1, 1, 2, 3, 4}));
        } else {
            EXPECT_EQ(stand_in().progress_lines, 0);
            EXPECT_EQ(rm, std::vector<int>(10, 0));
            EXPECT_EQ(rh, std::vector<double>(5, 99.0));
        }
    }
}

}  // namespace
