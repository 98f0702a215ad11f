// Biclustering driver: labels and merge tables of scripted and real runs,
// NaN and degenerate runs, heights against a fresh score over a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "search/biclustering.h"
#include "support/compare.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::search::ClusterOrder;
using zelmo::search::StepChoice;
using zelmo::test::Problem;
using zelmo::test::relative_difference;
using zelmo::test::stand_in;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The first three entries are logs of the noise, cell and block variances, the fourth is the prior
// mean as it stands, and the fifth sets the block probability on a scale where -800 gives 0 and
// 800 gives 1.
const std::vector<double> kHyper{std::log(0.5), std::log(0.3), std::log(1.5), 0.2, 0.0};

// ---- Driver: labels, tables, lines, edge cases

struct ScriptedSearch {
    // In the scripts below a choice lists a flag that is true throughout, 1 for a row merge or 0
    // for a column merge, the two cluster positions counted from 1 in the current order, and the
    // height.
    std::vector<StepChoice> script;
    std::size_t next = 0;
    // at() throws once the script has run out, so a driver that searches one step too many fails
    // instead of reading past the end. The merge functions can stay empty because the choices do
    // not depend on earlier merges.
    StepChoice best() { return script.at(next++); }
    void merge_rows(int, int) {}
    void merge_cols(int, int) {}
};

std::vector<int> flatten(const ClusterOrder& order) {
    std::vector<int> members;
    // Cluster positions count from 1 but members are indices from 0, so the added 1 gives the unit
    // numbers used in the merge tables.
    for (int p = 1; p <= order.count(); ++p)
        for (int m : order.members(p)) members.push_back(m + 1);
    return members;
}

// Entry s holds both orders after merge s, including the order of the dimension that this merge
// left alone, so rows and cols have equal lengths.
struct Trace {
    std::vector<std::vector<int>> rows, cols;
};

Trace run_script(ScriptedSearch& search, int nunits, int ncol, int* rowmerge, int* colmerge,
                 double* rowheight, double* colheight) {
    Trace trace;
    zelmo::at_boundary("scripted run", [&](zelmo::host::Session& session) {
        // The driver needs just best, merge_rows and merge_cols from its search, which lets the
        // script stand in for the real engine. The observer is called after each merge, so three
        // merges leave three entries in the trace.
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
    // Step 1 joins rows 1 and 3, step 2 joins the two columns, and step 3 joins row positions 1
    // and 2, which by then hold {1, 3} and {2}.
    ScriptedSearch search{{{true, 1, 1, 3, 10.5}, {true, 0, 1, 2, 9.0}, {true, 1, 1, 2, 8.0}}};
    std::vector<int> rm(4), cm(2);
    std::vector<double> rh(2), ch(1);
    const Trace trace = run_script(search, 3, 2, rm.data(), cm.data(), rh.data(), ch.data());
    // Each pair of entries is one merge. A negative entry is a single unit and a positive one is
    // the cluster made by that merge of the same table, so the last row merge, of {1, 3} with 2,
    // reads 1, -2.
    EXPECT_EQ(rm, (std::vector<int>{-1, -3, 1, -2}));
    EXPECT_EQ(cm, (std::vector<int>{-1, -2}));
    // Heights are filed by dimension in merge order: steps 1 and 3 give the row heights, step 2
    // the column height.
    EXPECT_EQ(rh, (std::vector<double>{10.5, 8.0}));
    EXPECT_EQ(ch, (std::vector<double>{9.0}));
    EXPECT_EQ(stand_in().console, "nrow=2, ncol=2\nnrow=2, ncol=1\nnrow=1, ncol=1\n");
    // After step 1 the units are in the order 1, 3, 2; with repno (3, 1, 2)
    // the data rows are 1, 2, 3, 5, 6, 4.
    ASSERT_EQ(trace.rows.size(), 3u);
    EXPECT_EQ(trace.rows[0], (std::vector<int>{1, 3, 2}));
    const std::vector<int> repno{3, 1, 2};
    // Running sums of repno: unit 1 owns data rows 0 to 2, unit 2 row 3, and unit 3 rows 4 and 5,
    // counted from 0.
    std::vector<int> first_row{0, 3, 4, 6};
    std::vector<int> rows;
    for (int u : trace.rows[0])
        for (int i = 0; i < repno[u - 1]; ++i) rows.push_back(first_row[u - 1] + i + 1);
    EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 5, 6, 4}));
}

TEST(Driver, SecondWorkedExample) {
    zelmo::test::reset_stand_in();
    // Positions refer to the order at that moment. After columns 2 and 4 join, the order is {2,
    // 4}, 1, 3, so positions 1 and 3 in the second step mean {2, 4} and column 3.
    ScriptedSearch search{
        {{true, 0, 2, 4, 5.0}, {true, 0, 1, 3, 4.0}, {true, 1, 1, 2, 3.0}, {true, 0, 1, 2, 2.0}}};
    std::vector<int> rm(2), cm(6);
    std::vector<double> rh(1), ch(3);
    const Trace trace = run_script(search, 2, 4, rm.data(), cm.data(), rh.data(), ch.data());
    // The last column merge names cluster 2 although three merges came before it, because labels
    // count merges within one dimension and the third step was a row merge.
    EXPECT_EQ(cm, (std::vector<int>{-2, -4, 1, -3, 2, -1}));
    EXPECT_EQ(ch, (std::vector<double>{5.0, 4.0, 2.0}));
    EXPECT_EQ(rm, (std::vector<int>{-1, -2}));
    EXPECT_EQ(rh, (std::vector<double>{3.0}));
    // The joined cluster takes the place of column 1 at the front, and the columns it passed keep
    // their relative order behind it.
    EXPECT_EQ(trace.cols[0], (std::vector<int>{2, 4, 1, 3}));
    EXPECT_EQ(trace.cols[1], (std::vector<int>{2, 4, 3, 1}));
    // Each line gives the cluster counts after its merge, so the row merge in step 3 lowers nrow
    // while ncol stays at 2.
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
        // A dimension of n has n - 1 merges, hence 2(n - 1) table entries and n - 1 heights. One
        // extra element holding 99 marks the end, and for n = 1 it is the whole vector.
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
            // With one row and one column there is no pair to score, so the run finishes without a
            // search and without asking the host.
            EXPECT_EQ(stand_in().interrupt_checks, 0);
        }
    }
}

// Merge tables of a full run are valid agglomeration trees.
TEST(Driver, MergeTablesUseEveryLabelOnce) {
    std::mt19937_64 rng(11);
    const Problem p = zelmo::test::planted_problem(rng, 40, 9, 3);
    // 40 units need 39 merges and 78 entries, and 9 columns need 8 merges and 16 entries.
    std::vector<int> rm(78), cm(16);
    std::vector<double> rh(39), ch(8);
    zelmoclustG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, p.hyper.data(), rm.data(),
                cm.data(), rh.data(), ch.data());
    // The table comes in by value, so sorting it leaves the caller's copy in merge order.
    auto check = [](std::vector<int> table, int n) {
        std::sort(table.begin(), table.end());
        std::vector<int> expected;
        for (int i = -n; i <= -1; ++i) expected.push_back(i);
        // The label of the final merge, n - 1, is never used again, so the positive labels stop at
        // n - 2. For 40 units that is 40 negative and 38 positive labels, which fills the 78
        // entries exactly.
        for (int i = 1; i <= n - 2; ++i) expected.push_back(i);
        EXPECT_EQ(table, expected);
    };
    check(rm, 40);
    check(cm, 9);
}

// A run whose first search writes nothing ends there: no output, no line.
TEST(DriverNaN, LeftOpenRunEndsAtOnce) {
    zelmo::test::reset_stand_in();
    // The data are stored column by column, so the NaN is the second row of the first column.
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
    // Three rows give 3 candidate pairs and two columns give 1, so the first search goes through
    // them all before the run ends.
    EXPECT_EQ(stand_in().interrupt_checks, 3 + 1);  // the first step's search ran
}

TEST(DriverNaN, SingleDimensionKeepsMergingTheFirstPair) {
    zelmo::test::reset_stand_in();
    const std::vector<double> data{0.1, kNaN, 0.3};
    const std::vector<int> repno{1, 1, 1};
    // One column allows no column merges, so cm and ch have no elements at all.
    std::vector<int> rm(4, 99), cm;
    std::vector<double> rh(2, 99.0), ch;
    zelmoclustG(data.data(), 3, 1, repno.data(), 3, kHyper.data(), rm.data(), cm.data(), rh.data(),
                ch.data());
    // Unlike the run with two columns, this one goes to the end: positions 1 and 2 are joined at
    // both steps, first units 1 and 2, then that cluster with unit 3, and both heights are NaN.
    EXPECT_EQ(rm, (std::vector<int>{-1, -2, 1, -3}));
    EXPECT_TRUE(std::isnan(rh[0]) && std::isnan(rh[1]));
    EXPECT_EQ(stand_in().console, "nrow=2, ncol=1\nnrow=1, ncol=1\n");
}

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
        // 0 is not a valid label, since units are negative and merges start at 1, so an entry that
        // was never written shows up after sorting.
        std::vector<int> rm(10, 0), cm(6, 0);
        std::vector<double> rh(5, 99.0), ch(3, 99.0);
        zelmoclustG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, c.hyper.data(),
                    rm.data(), cm.data(), rh.data(), ch.data());
        if (c.completes) {
            // 6 units and 4 columns take 5 + 3 = 8 merges, with one line for each.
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
        // Indexing the data by unit works here because this case allows one replicate at most, so
        // unit and data row coincide. Units 1 and 3, counted from 0, become copies of units 0 and
        // 2.
        if (c.twins)
            for (int col = 0; col < p.ncol; ++col)
                for (int u : {1, 3})
                    p.data[u + static_cast<std::size_t>(col) * p.nrow] =
                        p.data[u - 1 + static_cast<std::size_t>(col) * p.nrow];
        const int rsteps = p.nunits - 1, csteps = p.ncol - 1;
        std::vector<int> rm(2 * rsteps), cm(2 * csteps);
        // The NaN filling is what the observer relies on to tell row merges from column merges, so
        // the heights must not start as ordinary numbers.
        std::vector<double> rh(rsteps, kNaN), ch(csteps, kNaN);
        std::vector<int> first_row(p.nunits + 1, 0);
        // Unit u owns data rows first_row[u] up to but not including first_row[u + 1].
        for (int u = 0; u < p.nunits; ++u) first_row[u + 1] = first_row[u] + p.repno[u];
        std::vector<double> worst{0.0};
        std::vector<double> heights;
        zelmo::at_boundary("precision run", [&](zelmo::host::Session& session) {
            // All start clusters have size 1. The two size vectors are temporaries that die when
            // this declaration ends, so the engine must not hold on to their pointers.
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
                    // The driver writes the height before it calls the observer. If the next row
                    // height is no longer NaN, this was a row merge; otherwise it was a column
                    // merge. When the first step joins columns, rh[0] is still NaN and ch[0] is
                    // read.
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
                        // Sizes count units, not data rows; the replicates are passed on through
                        // repno, which is put in the same new order.
                        rowsizes.push_back(static_cast<int>(rows.members(q).size()));
                        for (int u : rows.members(q)) {
                            repno.push_back(p.repno[u]);
                            for (int i = first_row[u]; i < first_row[u + 1]; ++i)
                                row_order.push_back(i);
                        }
                    }
                    // Columns form the outer loop and rows the inner one, so the copy is again
                    // stored column by column, with the members of each cluster side by side as
                    // the consecutive sizes require.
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
                    // The score is a log marginal likelihood and the height is its negative, so
                    // the sign is turned before comparing.
                    worst[0] = std::max(worst[0], relative_difference(height, -fresh));
                    heights.push_back(height);
                });
        });
        // The worst difference starts at 0, so a run that made no merges would pass the next
        // check. The count rules that out: 149 + 11 = 160 merges in the first case and 5 + 799 =
        // 804 in the second.
        EXPECT_EQ(heights.size(), static_cast<std::size_t>(rsteps + csteps)) << p.ncol;
        EXPECT_LT(worst[0], 1e-12) << p.ncol;
    }
}

}  // namespace
