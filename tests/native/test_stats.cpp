// Replicate-run statistics, block statistics and transpose.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "api/zelmo_api.h"

namespace {

// The run lengths start again for each column: the six values are two columns of three, so the
// runs are 1+3, 5, 10+20 and 7, and the four sums come out one column after the other.
TEST(ReplicateRuns, SumsFollowRunsColumnByColumn) {
    const std::vector<double> data{1, 3, 5, 10, 20, 7};
    const std::vector<int> repno{2, 1};
    std::vector<double> sums(4, -1);
    matsum_oneside(data.data(), 6, repno.data(), 2, sums.data());
    EXPECT_EQ(sums, (std::vector<double>{4, 5, 30, 7}));
}

// The first run 1, 2, 3 has mean 2 and squared deviations 1 + 0 + 1 = 2. The expected values are
// small whole numbers or an exact binary fraction, so they are compared without a tolerance.
TEST(ReplicateRuns, MeansAndCentredSumsOfSquares) {
    const std::vector<double> data{1, 2, 3, 7.5};
    const std::vector<int> repno{3, 1};
    std::vector<double> means(2), css(2);
    cssofmatrix_oneside(data.data(), 4, repno.data(), 2, means.data(), css.data());
    EXPECT_EQ(means[0], 2.0);
    EXPECT_EQ(css[0], 2.0);
    EXPECT_EQ(means[1], 7.5);
    EXPECT_EQ(css[1], 0.0);  // a single value has exactly zero spread
}

TEST(ReplicateRuns, ExtendedPrecisionChangesTheAnswer) {
    // In double, 1e16 + 1 + 1 - 1e16 loses both ones; long double keeps them.
    const std::vector<double> data{1e16, 1.0, 1.0, -1e16};
    const std::vector<int> repno{4};
    double in_double = 0;
    for (double x : data) in_double += x;
    // Shows that adding in double, in the same order, really gives 0. If it kept the ones, the 2.0
    // expected below would say nothing about the precision used inside the sums.
    ASSERT_EQ(in_double, 0.0);
    double sum = -1;
    matsum_oneside(data.data(), 4, repno.data(), 1, &sum);
    EXPECT_EQ(sum, 2.0);
    double mean = 0, css = 0;
    cssofmatrix_oneside(data.data(), 4, repno.data(), 1, &mean, &css);
    // The mean rests on the same extended total: 2 over 4 values.
    EXPECT_EQ(mean, 0.5);
}

// Centred sums of squares of values far from zero: the reference is formed
// from the deviations x - offset, which are exact (Sterbenz) and small.
struct OffsetCase {
    double offset;
    // Added to the offset in double, so the stored values are rounded and their deviations may
    // differ slightly from these numbers.
    std::vector<double> steps;
};

// Takes the mean of the small deviations rather than of the values, so no large total is formed.
// The values must not be empty, since their count is a divisor.
long double reference_css(const std::vector<double>& values, double offset) {
    long double total = 0.0L;
    for (double x : values) total += x - offset;
    const long double mean = total / values.size();
    long double squares = 0.0L;
    for (double x : values) squares += (x - offset - mean) * (x - offset - mean);
    return squares;
}

// With offset -1e12 and steps 3, 4, 5, 6 the answer is 5, while each raw square is near 1e24,
// where even a 64-bit significand moves in steps of 65536. Subtracting a squared total from a sum
// of squares would therefore lose the answer.
TEST(CentredSquares, AccurateFarFromZero) {
    const std::vector<OffsetCase> cases{{1e8, {0.1, 0.2, 0.4}},   {1e10, {1.5, -2.25, 3.0, 0.5}},
                                        {1e12, {0.25, 0.5, 1.0}}, {-1e12, {3, 4, 5, 6}},
                                        {1e150, {1e140, 2e140}},  {1e-300, {1e-310, 3e-310}}};
    for (const OffsetCase& c : cases) {
        std::vector<double> values;
        for (double step : c.steps) values.push_back(c.offset + step);
        // For the offset 1e-300 the squared deviations are near 1e-620, below the range of double.
        // The expected value becomes 0, and so does the tolerance, which makes that case an exact
        // check.
        const double expected = static_cast<double>(reference_css(values, c.offset));
        const int n = static_cast<int>(values.size());
        double mean = 0, css = -1;
        cssofmatrix_oneside(values.data(), n, &n, 1, &mean, &css);
        EXPECT_NEAR(css, expected, 1e-12 * expected) << "offset " << c.offset;
        // The same values as one block of a 1 x n matrix.
        const int one = 1;
        double block_mean = 0, block_css = -1;
        cssofmatrix_twoside(values.data(), 1, n, &one, 1, &n, 1, &block_mean, &block_css);
        EXPECT_NEAR(block_css, expected, 1e-12 * expected) << "offset " << c.offset;
        EXPECT_EQ(block_mean, mean);
    }
}

TEST(CentredSquares, IdenticalValuesGiveExactlyZero) {
    // 5000 copies need more than 64 bits for their total, so the total over
    // the count need not give the value back.
    for (const double value : {1e8 + 0.1, 1e12 + 0.3, -3.7e150, 1e-300, 0.1}) {
        for (const int copies : {2, 3, 5, 5000}) {
            const std::vector<double> values(copies, value);
            // Starts at -1 because 0 is the expected answer: a call that wrote nothing would
            // otherwise pass.
            double mean = 0, css = -1;
            cssofmatrix_oneside(values.data(), copies, &copies, 1, &mean, &css);
            EXPECT_EQ(css, 0.0) << value << " x " << copies;
            EXPECT_EQ(mean, value);
            // The 5000 copies form a 50 x 100 block, so the two-sided walk crosses both rows and
            // columns; the smaller counts form a single row.
            const int rows = copies == 5000 ? 50 : 1;
            const int cols = copies / rows;
            double block_mean = 0, block_css = -1;
            cssofmatrix_twoside(values.data(), rows, cols, &rows, 1, &cols, 1, &block_mean,
                                &block_css);
            EXPECT_EQ(block_css, 0.0) << value << " x " << copies;
            EXPECT_EQ(block_mean, value);
        }
    }
}

// The value count of 0 wins over the run length of 1, so the outputs keep their -7.
TEST(ReplicateRuns, NothingWrittenForNoValues) {
    const std::vector<int> repno{1};
    double data = 1, out = -7, out2 = -7;
    matsum_oneside(&data, 0, repno.data(), 1, &out);
    cssofmatrix_oneside(&data, 0, repno.data(), 1, &out, &out2);
    EXPECT_EQ(out, -7);
    EXPECT_EQ(out2, -7);
}

// An empty run has sum 0 but mean 0/0, which is NaN. The next run still starts at the first value,
// giving (4 + 6) / 2 = 5.
TEST(ReplicateRuns, ZeroRunLengthConsumesNothing) {
    const std::vector<double> data{4, 6};
    const std::vector<int> repno{0, 2};
    std::vector<double> means(2), css(2), sums(2, -1);
    cssofmatrix_oneside(data.data(), 2, repno.data(), 2, means.data(), css.data());
    EXPECT_TRUE(std::isnan(means[0]));
    EXPECT_TRUE(std::isnan(css[0]));
    EXPECT_EQ(means[1], 5.0);
    matsum_oneside(data.data(), 2, repno.data(), 2, sums.data());
    EXPECT_EQ(sums, (std::vector<double>{0, 10}));
}

// One value is waiting but no run takes it, so a loop that ends only when the values are used up
// would never return.
TEST(ReplicateRuns, NoInfiniteWalkWhenEveryRunIsEmpty) {
    const std::vector<int> repno{0, 0};
    double data = 1, sums[2] = {-1, -1};
    matsum_oneside(&data, 1, repno.data(), 2, sums);
    EXPECT_EQ(sums[0], -1);
}

struct IntSumCase {
    std::vector<int> run;
    // The total modulo 2^32 as a signed int: 2147483647 + 2 becomes 2147483649 - 4294967296 =
    // -2147483647.
    int wrapping;
    // The true total, or INT_MIN when that total does not fit in an int.
    int exact;
};

TEST(ReplicateRuns, IntegerOverflowRules) {
    const std::vector<IntSumCase> cases{
        {{2147483647, 1}, INT_MIN, INT_MIN},  {{2147483647, 2}, -2147483647, INT_MIN},
        {{INT_MIN, -1}, INT_MAX, INT_MIN},    {{-5, 12, 3}, 10, 10},
        {{INT_MAX, -1, 1}, INT_MAX, INT_MAX},  // in range at the end, not on the way
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.run.size());
        int wrapping = 0, exact = 0;
        integermatsum_oneside(c.run.data(), n, &n, 1, &wrapping);
        intmatsum_oneside(c.run.data(), n, &n, 1, &exact);
        EXPECT_EQ(wrapping, c.wrapping) << "run starting " << c.run[0];
        EXPECT_EQ(exact, c.exact) << "run starting " << c.run[0];
    }
}

// The data are column-major, so block (0, 0) is 1 + 5 = 6 and block (1, 0) is 2+3+4+6+7+8 = 30.
TEST(BlockStats, FourByThreeExample) {
    std::vector<double> data(12);
    for (int i = 0; i < 12; ++i) data[i] = i + 1;
    const std::vector<int> rowsizes{1, 3}, colsizes{2, 1};
    std::vector<double> sums(4), means(4), css(4);
    matsum_twoside(data.data(), 4, 3, rowsizes.data(), 2, colsizes.data(), 2, sums.data());
    EXPECT_EQ(sums, (std::vector<double>{6, 30, 9, 33}));
    cssofmatrix_twoside(data.data(), 4, 3, rowsizes.data(), 2, colsizes.data(), 2, means.data(),
                        css.data());
    // Block order differs between the two functions: the sums above run down the row blocks first,
    // while means and sums of squares run across the column blocks first. The mean 9 of block (0,
    // 1) thus comes before the mean 5 of block (1, 0).
    EXPECT_EQ(means, (std::vector<double>{3, 9, 5, 11}));
    // Block (1, 0): rows 1..3 of columns 0..1 = {2,3,4,6,7,8}, mean 5.
    EXPECT_DOUBLE_EQ(css[2], 9 + 4 + 1 + 1 + 4 + 9);
}

// The columns visited follow from the column sizes, 1 + 2 = 3, so even a negative column count
// leaves the sums alone.
TEST(BlockStats, UnusedColumnCountHasNoEffect) {
    std::vector<double> data(12);
    for (int i = 0; i < 12; ++i) data[i] = i * i;
    const std::vector<int> rowsizes{2, 2}, colsizes{1, 2};
    std::vector<double> a(4), b(4);
    matsum_twoside(data.data(), 4, 3, rowsizes.data(), 2, colsizes.data(), 2, a.data());
    matsum_twoside(data.data(), 4, -123456, rowsizes.data(), 2, colsizes.data(), 2, b.data());
    EXPECT_EQ(a, b);
}

// Output and input share the same start, so clearing the four output slots first would wipe out
// the whole first column before it was read.
TEST(BlockStats, SumsMayOverwriteTheirInput) {
    std::vector<double> data(12);
    for (int i = 0; i < 12; ++i) data[i] = i + 1;
    const std::vector<int> rowsizes{1, 3}, colsizes{2, 1};
    matsum_twoside(data.data(), 4, 3, rowsizes.data(), 2, colsizes.data(), 2, data.data());
    EXPECT_EQ(std::vector<double>(data.begin(), data.begin() + 4),
              (std::vector<double>{6, 30, 9, 33}));
}

TEST(BlockStats, EmptyRunGivesZeroSumAndNaNMean) {
    const std::vector<double> data{1, 2};
    const std::vector<int> rowsizes{0, 2}, colsizes{1};
    std::vector<double> sums(2), means(2), css(2);
    matsum_twoside(data.data(), 2, 1, rowsizes.data(), 2, colsizes.data(), 1, sums.data());
    EXPECT_EQ(sums, (std::vector<double>{0, 3}));
    cssofmatrix_twoside(data.data(), 2, 1, rowsizes.data(), 2, colsizes.data(), 1, means.data(),
                        css.data());
    EXPECT_TRUE(std::isnan(means[0]) && std::isnan(css[0]));
    EXPECT_EQ(means[1], 1.5);
}

// The sums get no row blocks and the centred squares no column blocks, so a zero count on either
// side is covered.
TEST(BlockStats, NoBlocksNothingWritten) {
    const std::vector<double> data{1};
    const int one = 1;
    double out = -3, out2 = -3;
    matsum_twoside(data.data(), 1, 1, &one, 0, &one, 1, &out);
    cssofmatrix_twoside(data.data(), 1, 1, &one, 1, &one, 0, &out, &out2);
    EXPECT_EQ(out, -3);
    EXPECT_EQ(out2, -3);
}

// The input is read as rows 1 2 3 and 4 5 6, and the output lists the columns 1 4, 2 5 and 3 6. A
// zero or negative dimension leaves the output as it was.
TEST(Transpose, RowMajorToColumnMajor) {
    const std::vector<double> data{1, 2, 3, 4, 5, 6};
    std::vector<double> out(6);
    transpose(data.data(), 2, 3, out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    std::vector<double> untouched(6, -1);
    transpose(data.data(), 0, 3, untouched.data());
    transpose(data.data(), 2, -1, untouched.data());
    EXPECT_EQ(untouched, std::vector<double>(6, -1));
}

}  // namespace
