// Copying a column-major matrix into a flat vector from position `offset`,
// either without up to two runs of rows or columns, or as one run of them.
// Run starts count from 1; a run (start, len) covers start .. start + len - 1.
#pragma once

namespace zelmo::rearrange {

// Every row outside both runs, each written as ncol consecutive values.
// Only rows 1 .. nrow are ever read, whatever the runs. T is double or int.
template <class T>
void rows_without_runs(const T* data, int nrow, int ncol, int start1, int len1, int start2,
                       int len2, int offset, T* out);

// Every column outside both runs, each written whole (nrow values).
void columns_without_runs(const double* data, int nrow, int ncol, int start1, int len1, int start2,
                          int len2, int offset, double* out);

// Rows start .. start + count - 1, each written as ncol consecutive values.
template <class T>
void pick_rows(const T* data, int nrow, int ncol, int start, int count, int offset, T* out);

// Columns start .. start + count - 1 as one stretch of nrow * count values.
void pick_columns(const double* data, int nrow, int start, int count, int offset, double* out);

}  // namespace zelmo::rearrange
