/*
 * Rewrites a data matrix or its replicate counts so that the two clusters of a merge come first.
 * Each function turns k and r into spans, lets merged_first() build a span order covering every
 * member once, and copies the spans in that order. Row clusters need two steps, from cluster to
 * units and from units to data rows, which row_span() does. Input that overlaps the output is
 * copied beforehand, as writing would otherwise destroy members not yet moved.
 */
#include "rearrange/merge_reorder.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rearrange/spans.h"

namespace zelmo::rearrange {

namespace {

// The data rows of row cluster `position` (1-based): its units are found from
// rowsizes, their rows from repno. Units and rows outside the input are
// skipped; a position outside 1 .. nrowclust is empty.
Span row_span(const int* repno, int nunits, const int* rowsizes, int nrowclust, int position,
              std::int64_t nrow) {
    // The upper bound is tested here because cluster_span() reads sizes[position - 1] without
    // knowing the length.
    if (position < 1 || position > nrowclust) return {};
    const Span units = cluster_span(rowsizes, position, nunits);
    // Example: rowsizes {1, 2}, repno {2, 3, 1} and position 2 select units 1..2, so first = 2,
    // count = 4 and the rows are 2..5.
    std::int64_t first = 0;
    for (std::int64_t u = 0; u < units.first; ++u) first += repno[u];
    std::int64_t count = 0;
    for (std::int64_t u = units.first; u < units.end(); ++u) count += repno[u];
    return clip(first, count, nrow);
}

}  // namespace

void rows_merged_first(const double* data, int nrow, int ncol, const int* repno, int nunits,
                       const int* rowsizes, int nrowclust, int k, int r, double* out) {
    if (nrow <= 0 || ncol <= 0) return;
    const std::int64_t rows = nrow;
    const std::int64_t size = rows * ncol;
    const Span first = row_span(repno, nunits, rowsizes, nrowclust, k, rows);
    const Span second = r == k ? Span{} : row_span(repno, nunits, rowsizes, nrowclust, r, rows);
    const SpanList order = merged_first(rows, first, second);

    std::vector<double> copy;
    const double* source = unaliased_input(data, out, size, copy);
    for (std::int64_t c = 0; c < ncol; ++c) {
        const double* from = source + c * rows;
        double* to = out + c * rows;
        // The spans cover all rows of a column exactly once, so the same order serves each column
        // and fills it completely.
        for (const Span& s : order) to = std::copy(from + s.first, from + s.end(), to);
    }
}

// There is no cluster count to test against, so k and r must not exceed the number of entries in
// rowsizes.
void repno_merged_first(const int* repno, int nunits, const int* rowsizes, int k, int r, int* out) {
    if (nunits <= 0) return;
    const std::int64_t units = nunits;
    const Span first = cluster_span(rowsizes, k, units);
    const Span second = r == k ? Span{} : cluster_span(rowsizes, r, units);
    const SpanList order = merged_first(units, first, second);

    std::vector<int> copy;
    const int* source = unaliased_input(repno, out, units, copy);
    for (const Span& s : order) out = std::copy(source + s.first, source + s.end(), out);
}

void columns_merged_first(const double* data, int nrow, int ncol, const int* colsizes, int k, int r,
                          double* out) {
    if (nrow <= 0 || ncol <= 0) return;
    const std::int64_t rows = nrow;
    const std::int64_t size = rows * ncol;
    const Span first = cluster_span(colsizes, k, ncol);
    const Span second = r == k ? Span{} : cluster_span(colsizes, r, ncol);
    const SpanList order = merged_first(ncol, first, second);

    std::vector<double> copy;
    const double* source = unaliased_input(data, out, size, copy);
    // Columns are contiguous, so a span moves as one stretch: with 5 rows, the span of column 2
    // alone copies values 10..14.
    for (const Span& s : order)
        out = std::copy(source + s.first * rows, source + s.end() * rows, out);
}

}  // namespace zelmo::rearrange
