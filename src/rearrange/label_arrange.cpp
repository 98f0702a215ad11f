/*
 * Sorts the units of a matrix by label and copies their rows, replicate counts and label tallies
 * out in that order. arrange_by_row_label() works in two phases: it first turns labels and repno
 * into a list of row spans plus saved counts and labels, then writes the outputs from those. The
 * split lets the outputs share storage with the inputs. Two small helpers find the largest label
 * and the positions of one label.
 */
#include "rearrange/label_arrange.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <vector>

#include "rearrange/spans.h"

namespace zelmo::rearrange {

int largest_value(const int* values, int n) {
    if (n < 1) return INT_MIN;
    int best = values[0];
    for (int i = 1; i < n; ++i)
        if (values[i] > best) best = values[i];
    return best;
}

// positions needs room for every match, up to n entries; entries past the number found are left as
// they were.
void positions_of_label(const int* labels, int n, int label, int* positions, int* npositions) {
    int found = 0;
    for (int i = 0; i < n; ++i)
        if (labels[i] == label) positions[found++] = i + 1;
    npositions[0] = found;
}

void arrange_by_row_label(const double* data, int nrow, int ncol, const int* repno,
                          const int* labels, int nunits, double* outdata, int* outrepno,
                          int* labelcounts, int* maxlabel) {
    const int largest = largest_value(labels, nunits);
    // A negative dimension becomes 0, which leaves no rows or columns to copy.
    const std::int64_t rows = std::max(nrow, 0);
    const std::int64_t cols = std::max(ncol, 0);

    // Placed units in output order: by label, then by unit (a stable sort).
    std::vector<int> placed;
    for (int u = 0; u < nunits; ++u)
        if (labels[u] >= 1) placed.push_back(u);
    std::stable_sort(placed.begin(), placed.end(),
                     [labels](int a, int b) { return labels[a] < labels[b]; });

    // The data rows of each placed unit, clipped to the matrix and to what
    // is left of outdata, with its replicate count.
    std::vector<std::int64_t> unit_first(nunits > 0 ? nunits : 0);
    // Running sum of repno: {2, 1, 3} gives first rows 0, 2 and 3.
    std::int64_t first = 0;
    for (int u = 0; u < nunits; ++u) {
        unit_first[u] = first;
        first += repno[u];
    }
    std::vector<Span> pieces;
    std::vector<int> counts;
    std::vector<int> placed_labels;
    pieces.reserve(placed.size());
    counts.reserve(placed.size());
    placed_labels.reserve(placed.size());
    std::int64_t filled = 0;
    for (int u : placed) {
        // The count is stored as given, even when the span below is clipped shorter.
        counts.push_back(repno[u]);
        placed_labels.push_back(labels[u]);
        Span s = clip(unit_first[u], repno[u], rows);
        // Negative counts can make spans overlap. With 4 rows and repno {3, -3, 3}, units 0 and 2
        // both start at row 0, so under equal labels the second is cut to 1 row.
        s.count = std::min(s.count, rows - filled);
        if (s.count > 0) {
            pieces.push_back(s);
            filled += s.count;
        }
    }

    // Outputs, written only after every input has been read.
    std::vector<double> copy;
    const double* source = unaliased_input(data, outdata, rows * cols, copy);
    const double missing = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t c = 0; c < cols; ++c) {
        const double* from = source + c * rows;
        double* to = outdata + c * rows;
        for (const Span& s : pieces) to = std::copy(from + s.first, from + s.end(), to);
        std::fill(to, outdata + (c + 1) * rows, missing);
    }
    // Writes one entry per placed unit; later entries of outrepno stay untouched.
    std::copy(counts.begin(), counts.end(), outrepno);
    // Placed labels lie in 1 .. largest, so label - 1 is in range. With no label above 0,
    // labelcounts is not touched.
    if (largest >= 1) {
        std::fill(labelcounts, labelcounts + largest, 0);
        for (int label : placed_labels) ++labelcounts[label - 1];
    }
    maxlabel[0] = largest;
}

}  // namespace zelmo::rearrange
