// Regrouping the row units of a data matrix by a label per unit.
#pragma once

namespace zelmo::rearrange {

// The largest of values[0 .. n - 1]; INT_MIN (R's NA) when n < 1, without
// reading any value.
int largest_value(const int* values, int n);

// Appends every 1-based i with labels[i - 1] == label to `positions` and
// writes how many were found to npositions[0].
void positions_of_label(const int* labels, int n, int label, int* positions, int* npositions);

// Units with label 1 first, then label 2, ... up to the largest label M; equal
// labels keep their order. Writes the rows (column-major nrow x ncol), the
// replicate counts in the new order, the number of units per label (M entries)
// and M. Units labelled below 1 are not placed; the rows of outdata left
// over then hold NaN. Never reads or writes outside the arrays, even when
// repno does not sum to nrow; `outdata` may be the same storage as `data`.
void arrange_by_row_label(const double* data, int nrow, int ncol, const int* repno,
                          const int* labels, int nunits, double* outdata, int* outrepno,
                          int* labelcounts, int* maxlabel);

}  // namespace zelmo::rearrange
