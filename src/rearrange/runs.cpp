/*
 * Copies chosen rows or columns of a column-major matrix into a flat vector, starting at a given
 * offset. The two "without" functions walk all members and skip those in either run, while the two
 * "pick" functions go straight to one run. Rows are gathered with a stride and come out as
 * consecutive values, whereas columns are copied whole. The caller must give out enough room after
 * offset.
 */
#include "rearrange/runs.h"

#include <algorithm>
#include <cstdint>

namespace zelmo::rearrange {

namespace {

// Whether member i (1-based) lies in the run (start, len); computed in 64-bit
// so that start + len cannot overflow.
bool in_run(std::int64_t i, int start, int len) {
    return len > 0 && i >= start && i < static_cast<std::int64_t>(start) + len;
}

// Runs may overlap or repeat; a member in both is still skipped just once.
bool left_out(std::int64_t i, int start1, int len1, int start2, int len2) {
    return in_run(i, start1, len1) || in_run(i, start2, len2);
}

}  // namespace

// Example: a 3 x 2 matrix holding 1..6 by column, without row 2, is written as 1, 4, 3, 6.
template <class T>
void rows_without_runs(const T* data, int nrow, int ncol, int start1, int len1, int start2,
                       int len2, int offset, T* out) {
    if (ncol <= 0) return;
    const std::int64_t stride = nrow;
    std::int64_t w = offset;
    for (std::int64_t i = 1; i <= nrow; ++i) {
        if (left_out(i, start1, len1, start2, len2)) continue;
        const T* row = data + (i - 1);
        for (std::int64_t c = 0; c < ncol; ++c) out[w++] = row[c * stride];
    }
}

void columns_without_runs(const double* data, int nrow, int ncol, int start1, int len1, int start2,
                          int len2, int offset, double* out) {
    // A negative nrow would hand std::copy a range whose end lies before its start.
    if (nrow <= 0) return;
    const std::int64_t rows = nrow;
    double* to = out + offset;
    for (std::int64_t i = 1; i <= ncol; ++i) {
        if (left_out(i, start1, len1, start2, len2)) continue;
        const double* column = data + (i - 1) * rows;
        to = std::copy(column, column + rows, to);
    }
}

// Unlike rows_without_runs(), the run is not clipped: start .. start + count - 1 must lie within 1
// .. nrow.
template <class T>
void pick_rows(const T* data, int nrow, int ncol, int start, int count, int offset, T* out) {
    if (count <= 0 || ncol <= 0 || nrow <= 0) return;
    const std::int64_t stride = nrow;
    std::int64_t w = offset;
    for (std::int64_t k = 0; k < count; ++k) {
        const T* row = data + (static_cast<std::int64_t>(start) - 1 + k);
        for (std::int64_t c = 0; c < ncol; ++c) out[w++] = row[c * stride];
    }
}

void pick_columns(const double* data, int nrow, int start, int count, int offset, double* out) {
    // Both factors must be positive: two negative counts make a positive product.
    if (nrow <= 0 || count <= 0) return;
    const std::int64_t rows = nrow;
    // Widening start before the product keeps the position of a late column from overflowing int.
    const double* from = data + (static_cast<std::int64_t>(start) - 1) * rows;
    std::copy(from, from + rows * count, out + offset);
}

// The template bodies are visible only here, so another element type needs its own instantiation
// below.
template void rows_without_runs<double>(const double*, int, int, int, int, int, int, int, double*);
template void rows_without_runs<int>(const int*, int, int, int, int, int, int, int, int*);
template void pick_rows<double>(const double*, int, int, int, int, int, double*);
template void pick_rows<int>(const int*, int, int, int, int, int, int*);

}  // namespace zelmo::rearrange
