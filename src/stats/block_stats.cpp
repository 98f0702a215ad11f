/*
 * Reduces each block of a column-major matrix, cut by consecutive row and column sizes, to a mean
 * with centred sum of squares, or to a sum. Both reductions pass a per-block callback to one
 * walker, which turns the sizes into starting offsets. The sizes are not checked against the
 * matrix, so their totals must fit within it. Sums are gathered row-major and then transposed into
 * the column-major output.
 */
#include "stats/block_stats.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stats/centred_squares.h"

namespace zelmo::stats {

namespace {

// Visits every block in row-major block order; within a block the rows
// outer and the columns inner. Calls visit(i, j, row0, rows, col0, cols).
template <class Visit>
void walk_blocks(const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                 Visit&& visit) {
    if (nrowclust <= 0 || ncolclust <= 0) return;
    std::int64_t row0 = 0;
    for (int i = 0; i < nrowclust; ++i) {
        std::int64_t col0 = 0;
        for (int j = 0; j < ncolclust; ++j) {
            visit(i, j, row0, rowsizes[i], col0, colsizes[j]);
            col0 += colsizes[j];
        }
        // Offsets are running totals of the sizes: row sizes {2, 3} start blocks at rows 0 and 2.
        row0 += rowsizes[i];
    }
}

}  // namespace

void block_means_and_css(const double* data, int nrow, const int* rowsizes, int nrowclust,
                         const int* colsizes, int ncolclust, double* means, double* css) {
    const std::int64_t stride = nrow;
    walk_blocks(rowsizes, nrowclust, colsizes, ncolclust,
                [&](int i, int j, std::int64_t row0, int rows, std::int64_t col0, int cols) {
                    // Widened before multiplying, since 50000 x 50000 cells would overflow a
                    // 32-bit int.
                    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
                    // The lambda may be run twice, for the mean and then the deviations, and must
                    // visit exactly `count` values. An empty block gives NaN for both results.
                    const CentredSquares stats = centred_squares(count, [&](auto&& visit) {
                        for (std::int64_t r = row0; r < row0 + rows; ++r)
                            for (std::int64_t c = col0; c < col0 + cols; ++c)
                                visit(static_cast<long double>(data[r + c * stride]));
                    });
                    const std::int64_t at = static_cast<std::int64_t>(i) * ncolclust + j;
                    means[at] = stats.mean;
                    css[at] = stats.css;
                });
}

void block_sums(const double* data, int nrow, const int* rowsizes, int nrowclust,
                const int* colsizes, int ncolclust, double* sums) {
    if (nrowclust <= 0 || ncolclust <= 0) return;
    // Every total is formed before `sums` is written, since it may alias `data`.
    std::vector<double> row_major(static_cast<std::size_t>(nrowclust) *
                                  static_cast<std::size_t>(ncolclust));
    const std::int64_t stride = nrow;
    walk_blocks(rowsizes, nrowclust, colsizes, ncolclust,
                [&](int i, int j, std::int64_t row0, int rows, std::int64_t col0, int cols) {
                    // Accumulated in long double and rounded to double once per block; an empty
                    // block sums to 0.
                    long double total = 0.0L;
                    for (std::int64_t r = row0; r < row0 + rows; ++r)
                        for (std::int64_t c = col0; c < col0 + cols; ++c)
                            total += data[r + c * stride];
                    row_major[static_cast<std::size_t>(i) * ncolclust + j] =
                        static_cast<double>(total);
                });
    transpose_row_major(row_major.data(), nrowclust, ncolclust, sums);
}

void transpose_row_major(const double* data, int nrow, int ncol, double* out) {
    if (nrow <= 0 || ncol <= 0) return;
    // `out` must not overlap `data`, as writes would clobber cells still to be read. For 2 x 3,
    // cell (0, 1) goes from data[1] to out[2].
    for (std::int64_t i = 0; i < nrow; ++i)
        for (std::int64_t j = 0; j < ncol; ++j) out[i + j * nrow] = data[i * ncol + j];
}

}  // namespace zelmo::stats
