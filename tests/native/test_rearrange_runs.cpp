// Elimination and pick-up of runs of rows or columns.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "api/zelmo_api.h"

namespace {

// Runs the functions that drop or copy runs of rows and columns through tables of cases, pairing
// 1-based arguments with the values that must come out. Matrices are stored column by column, but
// the row functions write their result row by row, so row 1 of the 6 x 2 input comes out as 1, 11.
// A check fills the output with -1, calls the function at an offset and compares the whole buffer
// with expected_buffer, which shows missing, misplaced and surplus values alike. The column tests
// repeat each case through an entry point that takes its integers by address.
constexpr int kGuard = 2;  // entries after the expected output that must stay untouched

// 6 x 2, row i (1-based) holding i and 10 + i.
template <class T>
std::vector<T> six_by_two() {
    // The first six places are column 1 and the next six column 2: i = 2 puts 3 at index 2 and 13
    // at index 8.
    std::vector<T> data(12);
    for (int i = 0; i < 6; ++i) {
        data[i] = static_cast<T>(i + 1);
        data[i + 6] = static_cast<T>(11 + i);
    }
    return data;
}

// The whole output buffer expected: `offset` untouched entries, the written
// values, then guard entries, all untouched ones holding `unwritten`.
template <class T>
std::vector<T> expected_buffer(int offset, const std::vector<T>& written, T unwritten) {
    // Offset 1, written {7} and unwritten -1 give {-1, 7, -1, -1}. The marker must be a value the
    // inputs never hold, or a stray write could pass as an untouched entry.
    std::vector<T> out(offset, unwritten);
    out.insert(out.end(), written.begin(), written.end());
    out.insert(out.end(), kGuard, unwritten);
    return out;
}

// A run covers rows start to start + len - 1, and a row in either run is dropped. The values are
// kept as int and converted by the check, so one table serves both element types.
struct RowEliminationCase {
    int start1, len1, start2, len2, offset;
    std::vector<int> written;
};

std::string describe(const RowEliminationCase& c) {
    return "runs (" + std::to_string(c.start1) + ", " + std::to_string(c.len1) + ", " +
           std::to_string(c.start2) + ", " + std::to_string(c.len2) + ") offset " +
           std::to_string(c.offset);
}

// {2, 1, 4, 2} drops row 2 and rows 4 and 5, leaving 1, 3 and 6. Runs are clipped to the matrix:
// start -1 with length 3 covers -1, 0 and 1, so it drops row 1 alone. INT_MIN + INT_MAX is -1, so
// that run ends before row 1, while 3 + INT_MAX does not fit an int and must still reach the last
// row.
std::vector<RowEliminationCase> row_elimination_cases() {
    return {
        {2, 1, 4, 2, 0, {1, 11, 3, 13, 6, 16}},
        {4, 2, 2, 1, 1, {1, 11, 3, 13, 6, 16}},                // runs in the opposite order
        {2, 3, 3, 2, 0, {1, 11, 5, 15, 6, 16}},                // overlapping runs
        {1, 0, 6, 1, 2, {1, 11, 2, 12, 3, 13, 4, 14, 5, 15}},  // first run empty
        {-1, 3, 6, 5, 0, {2, 12, 3, 13, 4, 14, 5, 15}},        // runs reaching outside the rows
        {-5, 3, 9, 4, 0, {1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16}},  // runs outside entirely
        {2, -4, 5, 0, 0, {1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16}},  // negative lengths
        {3, INT_MAX, 0, 0, 0, {1, 11, 2, 12}},                         // start + len past INT_MAX
        {INT_MIN, INT_MAX, INT_MAX, INT_MAX, 0, {1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16}},
        {INT_MIN, INT_MAX, 1, 6, 0, {}},  // every row left out
    };
}

template <class T, class Eliminate>
void check_row_elimination(Eliminate eliminate) {
    const std::vector<T> data = six_by_two<T>();
    const T unwritten = static_cast<T>(-1);
    for (const RowEliminationCase& c : row_elimination_cases()) {
        SCOPED_TRACE(describe(c));
        const std::vector<T> written(c.written.begin(), c.written.end());
        // Up to kGuard surplus values still land inside the buffer, where the comparison finds
        // them. With every row dropped, the buffer is just the offset and the guard.
        std::vector<T> out(c.offset + written.size() + kGuard, unwritten);
        eliminate(data.data(), 6, 2, c.start1, c.len1, c.start2, c.len2, c.offset, out.data());
        EXPECT_EQ(out, expected_buffer(c.offset, written, unwritten));
    }
}

TEST(EliminateRuns, RowsOfDoubleAndIntMatrices) {
    check_row_elimination<double>(eliminaterowsofmat);
    check_row_elimination<int>(integereliminaterowsofmat);
}

TEST(EliminateRuns, NoColumnsOrNoRowsWritesNothing) {
    const std::vector<double> data = six_by_two<double>();
    // A negative column count must act like zero and not turn into a huge loop bound or size.
    for (int ncol : {0, -3}) {
        std::vector<double> out(4, -1);
        eliminaterowsofmat(data.data(), 6, ncol, 0, 0, 0, 0, 0, out.data());
        EXPECT_EQ(out, std::vector<double>(4, -1));
    }
    std::vector<int> out(4, -1);
    // With no rows the data pointer may be null, even though the first run names row 1.
    integereliminaterowsofmat(nullptr, 0, 2, 1, 1, 0, 0, 0, out.data());
    EXPECT_EQ(out, std::vector<int>(4, -1));
}

// The matrix shape varies per case here, so the same eight values are read as 3 x 2 or 2 x 4; a 3
// x 2 case uses the first six.
struct ColumnEliminationCase {
    int nrow, ncol, start1, len1, start2, len2, offset;
    std::vector<double> written;
};

TEST(EliminateRuns, ColumnsByValueAndFromTheHost) {
    // A 3 x 2 matrix and a 2 x 4 matrix holding 1, 2, ... in storage order.
    const std::vector<double> data{1, 2, 3, 4, 5, 6, 7, 8};
    const ColumnEliminationCase cases[] = {
        {3, 2, 0, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6}},  // both runs empty
        {3, 2, 5, -1, 1, 0, 3, {1, 2, 3, 4, 5, 6}},
        {2, 4, 2, 1, 0, 0, 0, {1, 2, 5, 6, 7, 8}},
        {2, 4, 4, 1, 2, 1, 1, {1, 2, 5, 6}},
        {2, 4, 3, 2, 2, 2, 0, {1, 2}},              // overlapping, reaching past the end
        {2, 4, 0, 2, 4, INT_MAX, 0, {3, 4, 5, 6}},  // start <= 0; start + len past INT_MAX
        {2, 4, INT_MIN, INT_MAX, 5, 9, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0, 4, 0, 0, 0, 0, 0, {}},  // no rows: nothing written
        {-2, 4, 0, 0, 0, 0, 1, {}},
        {2, 0, 0, 0, 0, 0, 0, {}},  // no columns
    };
    for (const ColumnEliminationCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.nrow) + " x " + std::to_string(c.ncol) + ", runs (" +
                     std::to_string(c.start1) + ", " + std::to_string(c.len1) + ", " +
                     std::to_string(c.start2) + ", " + std::to_string(c.len2) + ")");
        // Columns come out whole, in storage order: for 2 x 4, dropping column 2 removes 3 and 4
        // and leaves 1, 2, 5, 6, 7, 8.
        const std::vector<double> expected = expected_buffer(c.offset, c.written, -1.0);
        std::vector<double> out(expected.size(), -1);
        eliminatecolsofmat(data.data(), c.nrow, c.ncol, c.start1, c.len1, c.start2, c.len2,
                           c.offset, out.data());
        EXPECT_EQ(out, expected);

        // A fresh buffer, so that values left by the first call cannot make the second one pass.
        std::vector<double> host_out(expected.size(), -1);
        Reliminatecolsofmat(data.data(), &c.nrow, &c.ncol, &c.start1, &c.len1, &c.start2, &c.len2,
                            &c.offset, host_out.data());
        EXPECT_EQ(host_out, expected);
    }
}

struct PickRowsCase {
    int start, count, offset;
    std::vector<int> written;
};

// Row 2 of this matrix is 2, 5 and row 3 is 3, 6, so start 2 with count 2 gives 2, 5, 3, 6. A zero
// or negative count writes nothing.
template <class T, class Pick>
void check_row_pickup(Pick pick) {
    // 3 x 2 holding 1 .. 6 in storage order.
    const std::vector<T> data{1, 2, 3, 4, 5, 6};
    const PickRowsCase cases[] = {
        {2, 2, 0, {2, 5, 3, 6}}, {1, 1, 3, {1, 4}}, {1, 3, 1, {1, 4, 2, 5, 3, 6}},
        {3, 0, 0, {}},           {2, -1, 0, {}},
    };
    const T unwritten = static_cast<T>(-1);
    for (const PickRowsCase& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " count " + std::to_string(c.count));
        const std::vector<T> written(c.written.begin(), c.written.end());
        std::vector<T> out(c.offset + written.size() + kGuard, unwritten);
        pick(data.data(), 3, 2, c.start, c.count, c.offset, out.data());
        EXPECT_EQ(out, expected_buffer(c.offset, written, unwritten));
    }
    std::vector<T> out(3, unwritten);
    pick(data.data(), 3, 0, 1, 2, 0, out.data());  // no columns
    EXPECT_EQ(out, std::vector<T>(3, unwritten));
}

TEST(PickUpRuns, RowsOfDoubleAndIntMatrices) {
    check_row_pickup<double>(pickuprowsofmat);
    check_row_pickup<int>(integerpickuprowsofmat);
}

// There is no column count here because the result must not depend on it; the test supplies
// several.
struct PickColumnsCase {
    int nrow, start, count, offset;
    std::vector<double> written;
};

TEST(PickUpRuns, ColumnsByValueAndFromTheHost) {
    const std::vector<double> data{1, 2, 3, 4, 5, 6};
    const PickColumnsCase cases[] = {
        {3, 2, 1, 0, {4, 5, 6}},
        {3, 1, 2, 2, {1, 2, 3, 4, 5, 6}},
        {2, 2, 2, 1, {3, 4, 5, 6}},
        {3, 1, 0, 0, {}},
        {0, 1, 2, 0, {}},
        {-3, 1, -2, 0, {}},  // a positive product of two negative counts writes nothing
    };
    for (const PickColumnsCase& c : cases) {
        SCOPED_TRACE("nrow " + std::to_string(c.nrow) + " start " + std::to_string(c.start) +
                     " count " + std::to_string(c.count));
        const std::vector<double> expected = expected_buffer(c.offset, c.written, -1.0);
        // The case with nrow 2 shows this best: it picks columns 2 and 3, the values 3 to 6,
        // although the counts passed are 2, 0 and INT_MIN.
        for (int ncol : {2, 0, INT_MIN}) {  // the column count is not read
            std::vector<double> out(expected.size(), -1);
            pickupcolsofmat(data.data(), c.nrow, ncol, c.start, c.count, c.offset, out.data());
            EXPECT_EQ(out, expected);
        }
        // The host entry point never touches its third argument.
        std::vector<double> host_out(expected.size(), -1);
        Rpickupcolsofmat(data.data(), &c.nrow, nullptr, &c.start, &c.count, &c.offset,
                         host_out.data());
        EXPECT_EQ(host_out, expected);
    }
}

}  // namespace
