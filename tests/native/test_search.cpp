// Best-merge search: tie and NaN rules, candidates against the literal
// search, inputs left unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "api/zelmo_api.h"
#include "support/compare.h"
#include "support/literal_search.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::test::Problem;
using zelmo::test::relative_difference;
using zelmo::test::stand_in;

// Checks one search step and whole clustering runs against literal implementations and against
// fixed rules for ties and NaN. A small matrix goes through engine_step, and where a reference is
// wanted through literal_step, each returning a Step whose sentinels reveal outputs that were not
// written. Flag 1 means a merge of rows and 0 a merge of columns, with the pair counted from 1.
// The later tests compare full runs merge for merge and confirm that the inputs keep their bits.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kHyper{std::log(0.5), std::log(0.3), std::log(1.5), 0.2, 0.0};

// Outcome of one search step, with sentinels where nothing is written.
struct Step {
    // None of these sentinels can be mistaken for a result in the tests: flags are 0 or 1 and pair
    // members start at 1.
    double score = -12345.0;
    int pair[2] = {-7, -7};
    int flag = -7;
};

// The counts are taken from the vectors, so these must fit together: repno sums to nrow, rowsizes
// to the number of units and colsizes to ncol. A size of 1 is a cluster of one unit or column, and
// {2} puts two in one cluster.
Step engine_step(const std::vector<double>& data, int nrow, int ncol, const std::vector<int>& repno,
                 const std::vector<int>& rowsizes, const std::vector<int>& colsizes,
                 const std::vector<double>& hyper = kHyper) {
    Step s;
    distmatrixG(data.data(), nrow, ncol, repno.data(), static_cast<int>(repno.size()),
                rowsizes.data(), static_cast<int>(rowsizes.size()), colsizes.data(),
                static_cast<int>(colsizes.size()), hyper.data(), &s.score, s.pair, &s.flag);
    return s;
}

// Takes the same arguments as engine_step, so a test can compare the two results field by field.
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
    // The candidates are (1, 2), (1, 3) and (2, 3). A single column cluster leaves no column merge
    // to compete, so the flag must be 1.
    const Step s = engine_step(data, 6, 1, {2, 2, 2}, {1, 1, 1}, {1});
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
}

TEST(SearchTies, EqualColumnCandidatesKeepTheLast) {
    // One unit with two replicates, three identical columns.
    const std::vector<double> data{0.4, 1.1, 0.4, 1.1, 0.4, 1.1};
    // Among the equal pairs (1, 2), (1, 3) and (2, 3) the last one wins, the reverse of the row
    // rule. Changing a strict comparison to a non-strict one in either phase would change the
    // merge chosen.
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
    // The winning pair is neither the first nor the last candidate, so a search that merely kept
    // an end of its order would fail.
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
    // Joining the two units leaves one row cluster and one column cluster, so the step's score
    // must equal the score of that whole partition, not a gain over the state before the merge.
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
    // Identical units need equal replicate counts as well as equal kinds, since the data below add
    // an offset per replicate.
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
            // Rows run unit by unit, with the replicates of a unit next to each other, and row
            // carries on across units. For unit kind 1, column kind 1 and i = 0 the value is 0.8 -
            // 0.6 + 0.1 = 0.3.
            for (int u = 0; u < c.nunits; ++u)
                for (int i = 0; i < c.repno[u]; ++i, ++row)
                    data[row + static_cast<std::size_t>(j) * nrow] =
                        0.8 * c.unit_kind[u] - 0.6 * c.col_kind[j] + 0.25 * i +
                        0.1 * c.unit_kind[u] * c.col_kind[j];
        }
        // Joining n clusters down to one takes n - 1 steps, and each step stores a pair. Five
        // units and two columns give 4 row steps and 1 column step, so rm holds 8 entries and cm
        // 2.
        const std::size_t rsteps = c.nunits - 1, csteps = c.ncol - 1;
        std::vector<int> rm(2 * rsteps), cm(2 * csteps), lrm(2 * rsteps), lcm(2 * csteps);
        std::vector<double> rh(rsteps), ch(csteps), lrh(rsteps), lch(csteps);
        zelmoclustG(data.data(), nrow, c.ncol, c.repno.data(), c.nunits, kHyper.data(), rm.data(),
                    cm.data(), rh.data(), ch.data());
        zelmo::test::literal_zelmoclust(data.data(), nrow, c.ncol, c.repno.data(), c.nunits,
                                        kHyper.data(), lrm.data(), lcm.data(), lrh.data(),
                                        lch.data());
        // Merges must match exactly, because one tie broken differently changes the clusters that
        // later steps start from. Heights get a tolerance for rounding.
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
    // There are both row and column pairs here, so the best of each must be compared, and a
    // comparison with NaN is false. Neither result is written, so a caller has to set the outputs
    // beforehand to notice this.
    const Step s = engine_step(data, 3, 2, {1, 1, 1}, {1, 1, 1}, {1, 1});
    EXPECT_EQ(s.flag, -7);
    EXPECT_EQ(s.pair[0], -7);
    EXPECT_EQ(s.pair[1], -7);
    EXPECT_EQ(s.score, -12345.0);
}

TEST(SearchNaN, OnePhaseWritesItsNaNResult) {
    const std::vector<double> data{0.1, kNaN, 0.3};
    // One column cluster means no column phase and no comparison between phases, so the NaN score
    // is written. The pair is (1, 2).
    const Step s = engine_step(data, 3, 1, {1, 1, 1}, {1, 1, 1}, {1});
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
    EXPECT_TRUE(std::isnan(s.score));
    // For columns the pair is also (1, 2), although equal finite scores would keep the last pair:
    // a NaN score never replaces the starting choice.
    const Step cols = engine_step({0.1, kNaN, 0.3}, 1, 3, {1}, {1}, {1, 1, 1});
    EXPECT_EQ(cols.flag, 0);
    EXPECT_EQ(cols.pair[0], 1);
    EXPECT_EQ(cols.pair[1], 2);
}

TEST(SearchNaN, NoCandidateAtAll) {
    // The interrupt counter is shared by the tests, so it is cleared before the count is checked.
    zelmo::test::reset_stand_in();
    const std::vector<double> data{0.1, 0.3};
    // With one unit and one column nothing can be merged, yet flag 0 and pair (1, 2) are still
    // written. A caller cannot take them as proof that a merge exists.
    const Step s = engine_step(data, 2, 1, {2}, {1}, {1});
    EXPECT_EQ(s.flag, 0);
    EXPECT_EQ(s.pair[0], 1);
    EXPECT_EQ(s.pair[1], 2);
    EXPECT_EQ(stand_in().interrupt_checks, 0);
}

// ---- Inputs bit for bit unchanged

TEST(SearchInputs, LeftBitForBitUnchanged) {
    std::mt19937_64 rng(5);
    const Problem p = zelmo::test::planted_problem(rng, 7, 5, 3);
    // The sizes add up to the 7 units and 5 columns of the problem: 2 + 1 + 3 + 1 and 1 + 2 + 2.
    const std::vector<int> rowsizes{2, 1, 3, 1}, colsizes{1, 2, 2};
    Problem copy = p;
    const std::vector<int> rowsizes_copy = rowsizes, colsizes_copy = colsizes;
    double score = 0;
    int pair[2], flag;
    distmatrixG(copy.data.data(), copy.nrow, copy.ncol, copy.repno.data(), copy.nunits,
                rowsizes_copy.data(), 4, colsizes_copy.data(), 3, copy.hyper.data(), &score, pair,
                &flag);
    // Seven units take 6 row steps and five columns take 4 column steps, with two entries per step
    // in the merge arrays.
    std::vector<int> rm(12), cm(8);
    std::vector<double> rh(6), ch(4);
    zelmoclustG(copy.data.data(), copy.nrow, copy.ncol, copy.repno.data(), copy.nunits,
                copy.hyper.data(), rm.data(), cm.data(), rh.data(), ch.data());
    // Comparing bytes also catches a change from 0.0 to -0.0, which == would accept. Both calls
    // above used the same copy, so a write by either one shows here.
    EXPECT_EQ(std::memcmp(copy.data.data(), p.data.data(), p.data.size() * sizeof(double)), 0);
    EXPECT_EQ(copy.repno, p.repno);
    EXPECT_EQ(std::memcmp(copy.hyper.data(), p.hyper.data(), 5 * sizeof(double)), 0);
    EXPECT_EQ(rowsizes_copy, rowsizes);
    EXPECT_EQ(colsizes_copy, colsizes);
}

}  // namespace
