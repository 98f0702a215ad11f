// Merged-first reordering: the members of cluster k, then those of cluster r,
// then every other member in its current order. Clusters are runs of
// consecutive members given by a size vector; k and r are 1-based positions.
//
// Out-of-range input never moves a write outside `out`: a position below 1
// (or, for rows, above nrowclust) counts as an empty cluster, r == k adds
// nothing after k, and cluster runs are clipped to the members that exist, so
// `out` always receives a permutation of the input members.
#pragma once

namespace zelmo::rearrange {

// Data rows (column-major nrow x ncol) for a merge of row clusters k and r;
// rowsizes counts units, repno the rows of each unit. `out` is nrow x ncol and
// may be the same storage as `data`.
void rows_merged_first(const double* data, int nrow, int ncol, const int* repno, int nunits,
                       const int* rowsizes, int nrowclust, int k, int r, double* out);

// repno in the order of rows_merged_first; `out` holds nunits entries.
void repno_merged_first(const int* repno, int nunits, const int* rowsizes, int k, int r, int* out);

// Whole data columns for a merge of column clusters k and r; colsizes counts
// columns. `out` is nrow x ncol and may be the same storage as `data`.
void columns_merged_first(const double* data, int nrow, int ncol, const int* colsizes, int k, int r,
                          double* out);

}  // namespace zelmo::rearrange
