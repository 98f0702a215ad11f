// Arrangement of row units by label, and its two building blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/zelmo_api.h"

namespace {

// Checks the routine that regroups the rows of a column-major matrix so that units come out in
// ascending label order, along with its maximum and label-search helpers. The tests fill output
// buffers with markers, make the call and compare whole buffers, so a stray write shows up as well
// as a wrong value. A table of hand-worked cases covers unusual labels and counts through both the
// direct and the pointer-argument entry point. Random layouts are then compared with a slow
// arrangement written out here, and further tests cover shared storage and empty input.
constexpr int kUntouched = -9;
// Neither marker occurs among the values the tests expect to be written: data entries start at 0,
// and no expected count, position or maximum is -9. A marker found in a buffer therefore stands
// for an entry left alone.
constexpr double kUnwritten = -1.0;

// Element-wise equality that also matches NaN with NaN.
::testing::AssertionResult same_values(const std::vector<double>& actual,
                                       const std::vector<double>& expected) {
    // Must come before the loop, which indexes expected by the length of actual.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << "sizes " << actual.size() << " and " << expected.size();
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // NaN compares unequal even to itself, so without this test a rightly NaN entry would
        // count as a mismatch.
        const bool both_nan = std::isnan(actual[i]) && std::isnan(expected[i]);
        if (!both_nan && actual[i] != expected[i])
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << actual[i] << " instead of " << expected[i];
    }
    return ::testing::AssertionSuccess();
}

// Expected in output rows that no unit fills. Buffers that may hold it have to go through
// same_values, not EXPECT_EQ.
const double kNaN = std::nan("");

// One hand-worked call. Each unit owns the next repno[u] rows of data, so repno {1, 2, 1} gives
// unit 1 row 1, unit 2 rows 2 and 3, and unit 3 row 4.
struct ArrangeCase {
    std::string name;
    int nrow, ncol;
    std::vector<double> data;
    std::vector<int> repno, labels;
    // Must equal labelcounts.size(), because the buffer built from it is compared whole. With
    // every label below 1 it is 1 although the maximum is 0, which lets the case show that the
    // entry stays untouched.
    int labelcounts_size;  // entries the caller provides
    // Expected outputs (the whole buffers, untouched entries included).
    std::vector<double> outdata;
    std::vector<int> outrepno, labelcounts;
    int maxlabel;
};

std::vector<ArrangeCase> arrange_cases() {
    const std::vector<double> one_col{10, 20, 30, 40};
    // Read as 4 rows by 2 columns: row 1 is (10, 50), so a moved row must take both entries along.
    const std::vector<double> two_cols{10, 20, 30, 40, 50, 60, 70, 80};
    const int U = kUntouched;
    // In the first case unit 2 has label 1, so its rows 20 and 30 lead; units 1 and 3 share label
    // 2 and follow in input order with 10 and 40. In the overlap case the counts 2, -1, 2 put the
    // unit starts at rows 1, 3 and 2, so 10, 20 and then 20, 30 are gathered and the fourth value
    // is dropped.
    return {
        {"labels 2 1 2",
         4,
         1,
         one_col,
         {1, 2, 1},
         {2, 1, 2},
         2,
         {20, 30, 10, 40},
         {2, 1, 1},
         {1, 2},
         2},
        {"labels 3 1 3, label 2 unused",
         4,
         2,
         two_cols,
         {1, 2, 1},
         {3, 1, 3},
         3,
         {20, 30, 10, 40, 60, 70, 50, 80},
         {2, 1, 1},
         {1, 0, 2},
         3},
        {"all labels 1", 4, 2, two_cols, {1, 2, 1}, {1, 1, 1}, 1, two_cols, {1, 2, 1}, {3}, 1},
        {"equal labels keep their order",
         4,
         1,
         one_col,
         {1, 1, 1, 1},
         {2, 1, 2, 1},
         2,
         {20, 40, 10, 30},
         {1, 1, 1, 1},
         {2, 2},
         2},
        // Units labelled below 1 are not placed; the rows left over hold NaN.
        {"labels 0 2 -1",
         4,
         2,
         two_cols,
         {1, 2, 1},
         {0, 2, -1},
         2,
         {20, 30, kNaN, kNaN, 60, 70, kNaN, kNaN},
         {2, U, U},
         {0, 1},
         2},
        {"every label below 1",
         4,
         2,
         two_cols,
         {1, 2, 1},
         {0, -3, 0},
         1,
         std::vector<double>(8, kNaN),
         {U, U, U},
         {U},
         0},
        // Replicate counts that overrun nrow are clipped to the rows that exist.
        {"repno past nrow", 3, 1, {10, 20, 30}, {2, 2}, {2, 1}, 2, {30, 10, 20}, {2, 2}, {1, 1}, 2},
        // A negative count makes units share rows; outdata still takes only nrow rows.
        {"overlapping units",
         3,
         1,
         {10, 20, 30},
         {2, -1, 2},
         {1, 1, 1},
         1,
         {10, 20, 20},
         {2, -1, 2},
         {3},
         1},
    };
}

TEST(ArrangeByLabel, RegroupsUnitsByLabel) {
    for (const ArrangeCase& c : arrange_cases()) {
        SCOPED_TRACE(c.name);
        const int nunits = static_cast<int>(c.labels.size());
        // One extra entry after every output must stay untouched.
        std::vector<double> outdata(c.outdata.size() + 1, kUnwritten);
        std::vector<int> outrepno(nunits + 1, kUntouched);
        std::vector<int> labelcounts(c.labelcounts_size + 1, kUntouched);
        // The second element guards against a write past the single int result.
        int maxlabel[2] = {kUntouched, kUntouched};
        // 12345 matches no case's unit count. The expected output must still appear, so the number
        // of units has to come from nunits.
        yarrangebyrowlabel(c.data.data(), c.nrow, c.ncol, c.repno.data(), 12345, c.labels.data(),
                           nunits, outdata.data(), outrepno.data(), labelcounts.data(), maxlabel);
        std::vector<double> expected_data = c.outdata;
        expected_data.push_back(kUnwritten);
        EXPECT_TRUE(same_values(outdata, expected_data));
        std::vector<int> expected_repno = c.outrepno;
        expected_repno.push_back(kUntouched);
        EXPECT_EQ(outrepno, expected_repno);
        std::vector<int> expected_counts = c.labelcounts;
        expected_counts.push_back(kUntouched);
        EXPECT_EQ(labelcounts, expected_counts);
        EXPECT_EQ(maxlabel[0], c.maxlabel);
        EXPECT_EQ(maxlabel[1], kUntouched);

        // The host entry point gives the same, whatever the unused count holds.
        for (int nrepno : {nunits, 0, INT_MIN}) {
            // Fresh buffers of the same length, guard included, keep an earlier pass from hiding a
            // missing write.
            std::vector<double> host_data(outdata.size(), kUnwritten);
            std::vector<int> host_repno(outrepno.size(), kUntouched);
            std::vector<int> host_counts(labelcounts.size(), kUntouched);
            int host_max = kUntouched;
            Ryarrangebyrowlabel(c.data.data(), &c.nrow, &c.ncol, c.repno.data(), &nrepno,
                                c.labels.data(), &nunits, host_data.data(), host_repno.data(),
                                host_counts.data(), &host_max);
            EXPECT_TRUE(same_values(host_data, outdata));
            EXPECT_EQ(host_repno, outrepno);
            EXPECT_EQ(host_counts, labelcounts);
            EXPECT_EQ(host_max, maxlabel[0]);
        }
    }
}

// The arrangement step by step: one scan of the labels per label value,
// rows gathered row by row, then turned column-major.
void literal_arrangement(const std::vector<double>& data, int nrow, int ncol,
                         const std::vector<int>& repno, const std::vector<int>& labels,
                         std::vector<double>& outdata, std::vector<int>& outrepno,
                         std::vector<int>& labelcounts, int& maxlabel) {
    const int nunits = static_cast<int>(labels.size());
    // Reads labels[0], so at least one unit is required.
    maxlabel = labels[0];
    for (int v : labels) maxlabel = std::max(maxlabel, v);
    std::vector<int> start(nunits, 0);
    // First row of each unit, from 0: repno {1, 2, 1} gives start {0, 1, 3}.
    for (int u = 1; u < nunits; ++u) start[u] = start[u - 1] + repno[u - 1];
    std::vector<double> store;
    outrepno.clear();
    // A label value that no unit carries keeps its count of 0. The maximum must not be negative
    // here, since it would convert to a huge size.
    labelcounts.assign(maxlabel, 0);
    // Labels ascend in the outer loop and units in the inner one, which keeps units with equal
    // labels in input order. Labels below 1 are never picked up.
    for (int k = 1; k <= maxlabel; ++k)
        for (int u = 0; u < nunits; ++u) {
            if (labels[u] != k) continue;
            ++labelcounts[k - 1];
            outrepno.push_back(repno[u]);
            for (int row = start[u]; row < start[u] + repno[u]; ++row)
                for (int c = 0; c < ncol; ++c) store.push_back(data[row + c * nrow]);
        }
    outdata.assign(data.size(), 0);
    // store holds whole rows back to back: with ncol 2, store[2] and store[3] go to outdata[1] and
    // outdata[1 + nrow]. This reads nrow * ncol entries, so every label must be at least 1 and
    // repno must add up to nrow.
    for (int i = 0; i < nrow; ++i)
        for (int c = 0; c < ncol; ++c) outdata[i + c * nrow] = store[i * ncol + c];
}

TEST(ArrangeByLabel, AgreesWithTheStepByStepArrangement) {
    // The fixed seed lets a failing trial number be reproduced with the same standard library.
    std::mt19937 rng(4321);
    auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 200; ++trial) {
        const int nunits = draw(1, 60);  // long enough that an unstable sort would show
        const int ncol = draw(1, 3);
        const int nlabels = draw(1, 6);
        std::vector<int> repno(nunits), labels(nunits);
        for (int& n : repno) n = draw(1, 3);
        for (int& l : labels) l = draw(1, nlabels);
        // The counts fill nrow exactly and the labels start at 1, as literal_arrangement requires.
        const int nrow = std::accumulate(repno.begin(), repno.end(), 0);
        std::vector<double> data(static_cast<std::size_t>(nrow) * ncol);
        // Distinct values, so a misplaced entry cannot pass for the right one.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i);

        std::vector<double> expected_data;
        std::vector<int> expected_repno, expected_counts;
        int expected_max = 0;
        literal_arrangement(data, nrow, ncol, repno, labels, expected_data, expected_repno,
                            expected_counts, expected_max);
        std::vector<double> outdata(data.size());
        // The reference has to run first because its maximum sizes labelcounts, which takes one
        // entry per label value up to that maximum.
        std::vector<int> outrepno(nunits), labelcounts(expected_max);
        int maxlabel = 0;
        yarrangebyrowlabel(data.data(), nrow, ncol, repno.data(), nunits, labels.data(), nunits,
                           outdata.data(), outrepno.data(), labelcounts.data(), &maxlabel);
        ASSERT_EQ(outdata, expected_data) << "trial " << trial;
        ASSERT_EQ(outrepno, expected_repno) << "trial " << trial;
        ASSERT_EQ(labelcounts, expected_counts) << "trial " << trial;
        ASSERT_EQ(maxlabel, expected_max) << "trial " << trial;
    }
}

TEST(ArrangeByLabel, OutputMayBeTheInputStorage) {
    std::vector<double> data{10, 20, 30, 40, 50, 60, 70, 80};
    std::vector<int> repno{1, 2, 1};
    const std::vector<int> labels{3, 1, 3};
    std::vector<double> separate(8);
    std::vector<int> repno_separate(3), counts(3), counts2(3);
    int max1 = 0, max2 = 0;
    // The separate run must come first, since the second call overwrites data and repno, its own
    // inputs. Writing rows straight to their places would fail there: 20 lands on 10 before 10 has
    // been moved.
    yarrangebyrowlabel(data.data(), 4, 2, repno.data(), 3, labels.data(), 3, separate.data(),
                       repno_separate.data(), counts.data(), &max1);
    yarrangebyrowlabel(data.data(), 4, 2, repno.data(), 3, labels.data(), 3, data.data(),
                       repno.data(), counts2.data(), &max2);
    EXPECT_EQ(data, separate);
    EXPECT_EQ(repno, repno_separate);
    EXPECT_EQ(counts2, counts);
}

TEST(ArrangeByLabel, NoUnitsWritesNaNRowsAndTheEmptyMaximum) {
    std::vector<double> outdata(2, kUnwritten);
    int maxlabel = kUntouched;
    const double data[2] = {1, 2};
    // With no units, null is passed for everything sized by units or labels, while both rows of
    // outdata must still become NaN.
    yarrangebyrowlabel(data, 2, 1, nullptr, 0, nullptr, 0, outdata.data(), nullptr, nullptr,
                       &maxlabel);
    EXPECT_TRUE(same_values(outdata, {kNaN, kNaN}));
    EXPECT_EQ(maxlabel, INT_MIN);
}

TEST(MaxOfVector, LargestOfTheFirstNValues) {
    struct Case {
        // n is kept apart from values.size(): {-5, 7} with n = 1 gives -5, as the 7 lies outside
        // the range.
        std::vector<int> values;
        int n, expected;
    };
    const Case cases[] = {
        {{4, -2, 9, 9, 1}, 5, 9},         {{-5, 7}, 1, -5},     {{-5, 7}, 2, 7},
        {{INT_MIN, INT_MIN}, 2, INT_MIN}, {{3, 8, 2, 8}, 3, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(maxofvector(c.values.data(), c.n), c.expected);
    // No values: the least int, without reading anything.
    EXPECT_EQ(maxofvector(nullptr, 0), INT_MIN);
    // A negative count acts like zero. INT_MIN is also the true maximum of the fourth case, so the
    // result alone cannot tell empty input apart.
    EXPECT_EQ(maxofvector(nullptr, -4), INT_MIN);
}

TEST(FindIndexOfLabel, ListsMatchingPositionsFromOne) {
    struct Case {
        std::vector<int> labels;
        int n, label;
        std::vector<int> positions;  // whole buffer of labels.size() + 1 entries
        int found;
    };
    const int U = kUntouched;
    // Label 2 in {2, 1, 2, 3} sits at positions 1 and 3, so two entries are written and the rest
    // of the buffer keeps its marker. The last case shows that a negative label is matched like
    // any other.
    const Case cases[] = {
        {{2, 1, 2, 3}, 4, 2, {1, 3, U, U, U}, 2}, {{2, 1, 2, 3}, 4, 3, {4, U, U, U, U}, 1},
        {{2, 1, 2, 3}, 3, 3, {U, U, U, U, U}, 0},  // only the first n labels count
        {{2, 1, 2, 3}, 4, 5, {U, U, U, U, U}, 0}, {{-1, -1}, 2, -1, {1, 2, U}, 2},
    };
    for (const Case& c : cases) {
        std::vector<int> positions(c.labels.size() + 1, kUntouched);
        int found = kUntouched;
        findindexoflabel(c.labels.data(), c.n, c.label, positions.data(), &found);
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(found, c.found);
    }
    // Even with nothing to scan, found must be set to 0 and not left at the marker.
    int found = kUntouched;
    findindexoflabel(nullptr, 0, 1, nullptr, &found);
    EXPECT_EQ(found, 0);
}

}  // namespace
