// Differences of the cell means of every unit to those of its nearest unit,
// column by column, for the default within-block variance.
#pragma once

#include "base/chunk_runner.h"

namespace zelmo::stats {

// means and counts: nunits x ncol, column-major (cell means and their
// replicate counts). observed: nullptr when every cell has a mean, else one
// int per cell, 0 where the cell has none (its mean and count are not used).
//
// For column j the nearest unit of unit i is the unit k != i with the least
// distance over the other columns: without a mask the sum of the squared
// differences over them, with one their mean over the columns where both
// units have a mean (only units with a mean in column j take part). With one
// column, the squared difference in that column itself. Equal distances go to
// the lowest k. The sum over a pair's columns is formed once (in column
// order, in double) and each column's own term taken off; with a mask the
// remainder is divided by the number of other shared columns.
//
// Writes, column by column and in unit order, for each unit with a mean in
// column j and a nearest unit k at a finite distance, sq_diff = (m_ij -
// m_kj)^2 and inv_n = 1 / n_ij + 1 / n_kj; returns how many it wrote (at
// most nunits * ncol, the length both outputs need). Fewer than two units
// give none. Memory: nunits^2 doubles (and as many ints with a mask).
//
// runner: the threads to use, or nullptr for this one; the output is the
// same for any. portable: the scalar loops even where the CPU has vector
// units (the same output).
int nearest_unit_differences(const double* means, const double* counts, const int* observed,
                             int nunits, int ncol, double* sq_diff, double* inv_n,
                             base::ChunkRunner* runner = nullptr, bool portable = false);

}  // namespace zelmo::stats
