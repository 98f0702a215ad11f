// Merged-first reordering of data rows, replicate counts and data columns.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "api/zelmo_api.h"

namespace {

// Checks the routines that move two clusters, k and then r, to the front of a matrix's rows, of
// its replicate counts or of its columns, with the others behind them in input order. Matrices are
// filled so that each entry names its origin, and expected results are built from lists of 1-based
// rows or columns. Hand-worked tables are followed by random layouts compared with an order
// written out here. Further tests cover output that shares the input's storage, positions and
// sizes out of range, and empty matrices. Where marker entries follow an output, they reveal
// writes past its end.
constexpr double kUnwritten = -1.0;
constexpr int kGuard = 3;  // entries after every output that must stay untouched

// Column c (0-based) of row i (1-based) holds 100 c + i, so every value names
// its row and column.
std::vector<double> labelled_matrix(int nrow, int ncol) {
    std::vector<double> data(static_cast<std::size_t>(nrow) * ncol);
    // Column-major: with 2 rows, index 3 is row 2 of column 1 and holds 102. The smallest value is
    // 1, so kUnwritten never occurs as data.
    for (int c = 0; c < ncol; ++c)
        for (int i = 0; i < nrow; ++i) data[i + c * nrow] = 100.0 * c + (i + 1);
    return data;
}

// The matrix whose rows are the given 1-based rows of labelled_matrix.
std::vector<double> with_rows(const std::vector<int>& rows, int ncol) {
    const int nrow = static_cast<int>(rows.size());
    std::vector<double> data(static_cast<std::size_t>(nrow) * ncol);
    // Rows {3, 1} with 2 columns give {3, 1, 103, 101}: the same row order repeats in each column.
    for (int c = 0; c < ncol; ++c)
        for (int t = 0; t < nrow; ++t) data[t + c * nrow] = 100.0 * c + rows[t];
    return data;
}

// The matrix whose columns are the given 1-based columns of labelled_matrix.
std::vector<double> with_columns(const std::vector<int>& cols, int nrow) {
    std::vector<double> data;
    // Columns {3, 1} with 2 rows give {201, 202, 1, 2}. Subtracting 1 turns the 1-based column
    // into the 0-based one that labelled_matrix encodes.
    for (int c : cols)
        for (int i = 0; i < nrow; ++i) data.push_back(100.0 * (c - 1) + (i + 1));
    return data;
}

// Output buffer of n entries followed by guard entries.
std::vector<double> guarded(std::size_t n) { return std::vector<double>(n + kGuard, kUnwritten); }

// Drops the guard entries. The buffer must come from guarded, since with fewer than kGuard entries
// the end iterator would move before the beginning.
std::vector<double> body(const std::vector<double>& out) {
    return {out.begin(), out.end() - kGuard};
}

// Looks for a changed marker, so a stray write of exactly -1 would go unnoticed.
bool guard_intact(const std::vector<double>& out) {
    for (auto it = out.end() - kGuard; it != out.end(); ++it)
        if (*it != kUnwritten) return false;
    return true;
}

// Each cluster covers the next rowsizes[c] units and each unit the next repno[u] rows, so moving a
// cluster moves a run of rows. k and r number the clusters from 1, and their order matters because
// k leads.
struct RowCase {
    std::vector<int> repno, rowsizes;
    int k, r;
    std::vector<int> rows;  // expected output rows, 1-based
    std::vector<int> repno_out;
};

TEST(MergeReorder, RowsAndReplicateCountsPutTheMergedPairFirst) {
    // Take repno {1, 2, 1, 3} with rowsizes {2, 1, 1}: cluster 1 holds units 1 and 2 (rows 1 to
    // 3), cluster 2 unit 3 (row 4) and cluster 3 unit 4 (rows 5 to 7). With k = 3 and r = 2 the
    // rows become 5, 6, 7, 4, 1, 2, 3 and the counts 3, 1, 1, 2. The pairs with k above r show
    // that the two are not sorted first.
    const RowCase cases[] = {
        {{2, 1, 3}, {1, 1, 1}, 1, 3, {1, 2, 4, 5, 6, 3}, {2, 3, 1}},
        {{2, 1, 3}, {1, 1, 1}, 3, 1, {4, 5, 6, 1, 2, 3}, {3, 2, 1}},
        {{2, 1, 3}, {1, 1, 1}, 1, 2, {1, 2, 3, 4, 5, 6}, {2, 1, 3}},
        {{1, 2, 1}, {2, 1}, 1, 2, {1, 2, 3, 4}, {1, 2, 1}},
        {{1, 2, 1}, {2, 1}, 2, 1, {4, 1, 2, 3}, {1, 1, 2}},
        // Clusters with several units; others before, between and after.
        {{1, 2, 1, 3}, {2, 1, 1}, 3, 2, {5, 6, 7, 4, 1, 2, 3}, {3, 1, 1, 2}},
        {{1, 1, 2, 1, 1}, {1, 1, 2, 1}, 2, 4, {2, 6, 1, 3, 4, 5}, {1, 1, 1, 2, 1}},
        {{1, 1, 2, 1, 1}, {1, 1, 2, 1}, 4, 2, {6, 2, 1, 3, 4, 5}, {1, 1, 1, 2, 1}},
    };
    const int ncol = 3;
    for (const RowCase& c : cases) {
        SCOPED_TRACE("k=" + std::to_string(c.k) + " r=" + std::to_string(c.r) +
                     " units=" + std::to_string(c.repno.size()));
        const int nrow = std::accumulate(c.repno.begin(), c.repno.end(), 0);
        const int nunits = static_cast<int>(c.repno.size());
        const int nclust = static_cast<int>(c.rowsizes.size());
        const std::vector<double> data = labelled_matrix(nrow, ncol);
        std::vector<double> out = guarded(data.size());
        yrowreorder(data.data(), nrow, ncol, c.repno.data(), nunits, c.rowsizes.data(), nclust, c.k,
                    c.r, out.data());
        EXPECT_EQ(body(out), with_rows(c.rows, ncol));
        EXPECT_TRUE(guard_intact(out));

        // The cluster count handed to repnoreorder must not affect its result, so wrong, negative
        // and huge values are tried next to the true one.
        for (int unused : {nclust, 0, -7, INT_MAX}) {
            std::vector<int> repno_out(nunits + kGuard, -1);
            repnoreorder(c.repno.data(), nunits, c.rowsizes.data(), unused, c.k, c.r,
                         repno_out.data());
            // The buffer is compared in two parts: the first nunits entries are the result, the
            // remaining kGuard must still be -1.
            EXPECT_EQ(std::vector<int>(repno_out.begin(), repno_out.begin() + nunits), c.repno_out);
            EXPECT_EQ(std::vector<int>(repno_out.begin() + nunits, repno_out.end()),
                      std::vector<int>(kGuard, -1));
        }
    }
}

// Here the clusters are runs of columns directly, with no replicate level between: colsizes adds
// up to the number of columns.
struct ColumnCase {
    std::vector<int> colsizes;
    int k, r;
    std::vector<int> cols;  // expected output columns, 1-based
};

TEST(MergeReorder, ColumnsPutTheMergedPairFirst) {
    // Sizes {1, 2, 1, 2} make the clusters {1}, {2, 3}, {4} and {5, 6}. With k = 2 and r = 4 the
    // columns become 2, 3, 5, 6 and then 1, 4, so the cluster lying between the pair moves behind
    // it.
    const ColumnCase cases[] = {
        {{2, 1, 1}, 2, 3, {3, 4, 1, 2}},          {{2, 1, 1}, 3, 2, {4, 3, 1, 2}},
        {{2, 1, 1}, 1, 2, {1, 2, 3, 4}},          {{2, 1, 1}, 3, 1, {4, 1, 2, 3}},
        {{1, 2, 1, 2}, 2, 4, {2, 3, 5, 6, 1, 4}},
    };
    const int nrow = 2;
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE("k=" + std::to_string(c.k) + " r=" + std::to_string(c.r));
        const int ncol = std::accumulate(c.colsizes.begin(), c.colsizes.end(), 0);
        const int nclust = static_cast<int>(c.colsizes.size());
        const std::vector<double> data = labelled_matrix(nrow, ncol);
        for (int unused : {nclust, 0, -1, INT_MIN}) {
            std::vector<double> out = guarded(data.size());
            ycolreorder(data.data(), nrow, ncol, c.colsizes.data(), unused, c.k, c.r, out.data());
            EXPECT_EQ(body(out), with_columns(c.cols, nrow));
            EXPECT_TRUE(guard_intact(out));

            std::vector<double> host_out = guarded(data.size());
            const int n = nrow, m = ncol, k = c.k, r = c.r;
            Rycolreorder(data.data(), &n, &m, c.colsizes.data(), &unused, &k, &r, host_out.data());
            // Compares the whole buffers, so the guard of the host call is checked as well.
            EXPECT_EQ(host_out, out);
        }
    }
}

// The literal merged-first order: members of k, of r, then all others.
std::vector<int> literal_order(const std::vector<int>& sizes, int k, int r) {
    // The extra last entry lets 1-based cluster c span start[c - 1] up to, but not including,
    // start[c]. Sizes {1, 2, 1} give {0, 1, 3, 4}.
    std::vector<int> start(sizes.size() + 1, 0);
    for (std::size_t c = 0; c < sizes.size(); ++c) start[c + 1] = start[c] + sizes[c];
    std::vector<int> order;
    auto in = [&](int m, int c) { return m >= start[c - 1] && m < start[c]; };
    // With those sizes, k = 3 and r = 1 the order is 3, 0, 1, 2, counted from 0. k and r must be
    // valid and different: an equal pair would list its members twice.
    for (int m = start[k - 1]; m < start[k]; ++m) order.push_back(m);
    for (int m = start[r - 1]; m < start[r]; ++m) order.push_back(m);
    for (int m = 0; m < start.back(); ++m)
        if (!in(m, k) && !in(m, r)) order.push_back(m);
    return order;
}

TEST(MergeReorder, AgreesWithTheLiteralOrderOnRandomLayouts) {
    std::mt19937 rng(20261222);
    auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 300; ++trial) {
        const int nunits = draw(2, 9);
        std::vector<int> repno(nunits);
        for (int& n : repno) n = draw(1, 3);
        std::vector<int> rowsizes;
        // Cuts the units into random clusters. Each size is between 1 and what is left, so no
        // cluster is empty and the sizes add up to nunits exactly.
        for (int left = nunits; left > 0;) {
            rowsizes.push_back(draw(1, left));
            left -= rowsizes.back();
        }
        // A single cluster offers no pair to merge, and draw(1, nclust - 1) below would get an
        // empty range.
        if (rowsizes.size() < 2) continue;
        const int nclust = static_cast<int>(rowsizes.size());
        const int k = draw(1, nclust);
        int r = draw(1, nclust - 1);
        // Stepping over k makes r differ from it and leaves the other clusters equally likely:
        // with nclust 4 and k = 2, draws 1, 2, 3 become 1, 3, 4.
        if (r >= k) ++r;
        const int nrow = std::accumulate(repno.begin(), repno.end(), 0);
        const int ncol = draw(1, 4);

        // Units in literal order, then their rows.
        const std::vector<int> units = literal_order(rowsizes, k, r);
        std::vector<int> unit_start(nunits, 0);
        for (int u = 1; u < nunits; ++u) unit_start[u] = unit_start[u - 1] + repno[u - 1];
        std::vector<int> rows, repno_expected;
        // units counts from 0 while with_rows expects rows from 1, hence the added 1. Replicates
        // of a unit stay together and in order.
        for (int u : units) {
            repno_expected.push_back(repno[u]);
            for (int i = 0; i < repno[u]; ++i) rows.push_back(unit_start[u] + i + 1);
        }
        const std::vector<double> data = labelled_matrix(nrow, ncol);
        std::vector<double> out(data.size(), kUnwritten);
        yrowreorder(data.data(), nrow, ncol, repno.data(), nunits, rowsizes.data(), nclust, k, r,
                    out.data());
        ASSERT_EQ(out, with_rows(rows, ncol)) << "trial " << trial;
        std::vector<int> repno_out(nunits, -1);
        repnoreorder(repno.data(), nunits, rowsizes.data(), nclust, k, r, repno_out.data());
        ASSERT_EQ(repno_out, repno_expected) << "trial " << trial;

        // The same sizes as column clusters of a matrix with nunits columns.
        const std::vector<double> wide = labelled_matrix(ncol, nunits);
        // The roles change here: ncol is now the number of rows and nunits the number of columns,
        // so the unit order can be reused as the column order.
        std::vector<double> wide_out(wide.size(), kUnwritten);
        ycolreorder(wide.data(), ncol, nunits, rowsizes.data(), nclust, k, r, wide_out.data());
        std::vector<int> cols;
        for (int u : units) cols.push_back(u + 1);
        ASSERT_EQ(wide_out, with_columns(cols, ncol)) << "trial " << trial;
    }
}

TEST(MergeReorder, OutputMayBeTheInputStorage) {
    const std::vector<int> repno{2, 1, 3}, sizes{1, 1, 1};
    const std::vector<double> data = labelled_matrix(6, 2);
    std::vector<double> separate(data.size()), in_place = data;
    // k = 3 and r = 1 turn rows 1 to 6 into 4, 5, 6, 1, 2, 3, so every row changes place. Copying
    // straight into shared storage would overwrite rows 1 to 3 before they were read.
    yrowreorder(data.data(), 6, 2, repno.data(), 3, sizes.data(), 3, 3, 1, separate.data());
    yrowreorder(in_place.data(), 6, 2, repno.data(), 3, sizes.data(), 3, 3, 1, in_place.data());
    EXPECT_EQ(in_place, separate);

    const std::vector<double> cols = labelled_matrix(2, 3);
    std::vector<double> cols_separate(cols.size()), cols_in_place = cols;
    // The columns become 3, 1, 2, so here too none stays where it was.
    ycolreorder(cols.data(), 2, 3, sizes.data(), 3, 3, 1, cols_separate.data());
    ycolreorder(cols_in_place.data(), 2, 3, sizes.data(), 3, 3, 1, cols_in_place.data());
    EXPECT_EQ(cols_in_place, cols_separate);

    std::vector<int> repno_separate(3), repno_in_place = repno;
    repnoreorder(repno.data(), 3, sizes.data(), 3, 3, 1, repno_separate.data());
    repnoreorder(repno_in_place.data(), 3, sizes.data(), 3, 3, 1, repno_in_place.data());
    EXPECT_EQ(repno_in_place, repno_separate);
}

// Positions the caller must never pass still write a permutation of the
// input into exactly the output's storage.
struct BadPositionCase {
    // Positions as passed to yrowreorder, some of them outside 1 to 3 or equal to each other.
    int k, r;
    std::vector<int> rows;
};

TEST(MergeReorder, OutOfContractPositionsStayInsideTheOutput) {
    const std::vector<int> repno{2, 1, 3}, sizes{1, 1, 1};
    // With one unit per cluster, cluster 2 is row 3 alone. Naming it as both k and r must place
    // that row once, followed by 1, 2, 4, 5, 6; an empty cluster adds nothing and its rows are not
    // lost.
    const BadPositionCase cases[] = {
        {2, 2, {3, 1, 2, 4, 5, 6}},   // the same cluster twice
        {0, 3, {4, 5, 6, 1, 2, 3}},   // k below 1 is an empty cluster
        {2, -4, {3, 1, 2, 4, 5, 6}},  // so is r
        {4, 2, {3, 1, 2, 4, 5, 6}},   // rows: k past the last cluster is empty
    };
    const std::vector<double> data = labelled_matrix(6, 2);
    for (const BadPositionCase& c : cases) {
        SCOPED_TRACE("k=" + std::to_string(c.k) + " r=" + std::to_string(c.r));
        std::vector<double> out = guarded(data.size());
        yrowreorder(data.data(), 6, 2, repno.data(), 3, sizes.data(), 3, c.k, c.r, out.data());
        EXPECT_EQ(body(out), with_rows(c.rows, 2));
        EXPECT_TRUE(guard_intact(out));
    }
    // Sizes that overrun the units or the columns are clipped to what exists.
    const std::vector<int> long_sizes{2, 5};
    std::vector<double> out = guarded(data.size());
    yrowreorder(data.data(), 6, 2, repno.data(), 3, long_sizes.data(), 2, 2, 1, out.data());
    EXPECT_EQ(body(out), with_rows({4, 5, 6, 1, 2, 3}, 2));
    EXPECT_TRUE(guard_intact(out));
    std::vector<int> repno_out(3 + kGuard, -1);
    repnoreorder(repno.data(), 3, long_sizes.data(), 2, 2, 1, repno_out.data());
    // The first three entries are the counts of units 3, 1 and 2; the three -1 entries are the
    // guard.
    EXPECT_EQ(repno_out, (std::vector<int>{3, 2, 1, -1, -1, -1}));
    const std::vector<double> cols = labelled_matrix(2, 3);
    std::vector<double> cols_out = guarded(cols.size());
    // Combines both irregularities: cluster 2 overruns the 3 columns and is named twice, so column
    // 3 comes first, once, and columns 1 and 2 follow.
    ycolreorder(cols.data(), 2, 3, long_sizes.data(), 2, 2, 2, cols_out.data());
    EXPECT_EQ(body(cols_out), with_columns({3, 1, 2}, 2));
    EXPECT_TRUE(guard_intact(cols_out));
}

TEST(MergeReorder, EmptyMatrixWritesNothing) {
    const std::vector<int> repno{1, 1}, sizes{1, 1};
    const double data[2] = {1, 2};
    // The buffer consists of guard entries only, so a write to its very first element already
    // shows. Rows are tried with no columns and columns with no rows.
    std::vector<double> out = guarded(0);
    yrowreorder(data, 2, 0, repno.data(), 2, sizes.data(), 2, 1, 2, out.data());
    ycolreorder(data, 0, 2, sizes.data(), 2, 2, 1, out.data());
    EXPECT_TRUE(guard_intact(out));
}

}  // namespace
