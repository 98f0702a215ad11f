// Statistics over the blocks of a column-major matrix cut into consecutive
// row runs and column runs.
#pragma once

namespace zelmo::stats {

// Block means and centred sums of squares, written row-major
// (block (i, j) at i * ncolclust + j).
void block_means_and_css(const double* data, int nrow, const int* rowsizes, int nrowclust,
                         const int* colsizes, int ncolclust, double* means, double* css);

// Block sums, written column-major (block (i, j) at i + j * nrowclust). `sums`
// may be the same storage as `data`.
void block_sums(const double* data, int nrow, const int* rowsizes, int nrowclust,
                const int* colsizes, int ncolclust, double* sums);

// out (column-major nrow x ncol) from data read as row-major nrow x ncol.
void transpose_row_major(const double* data, int nrow, int ncol, double* out);

}  // namespace zelmo::stats
