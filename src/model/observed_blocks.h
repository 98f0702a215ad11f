// The two block models on the observed values of a data matrix with gaps.
//
// A cell (unit x column) keeps its own count n of observed replicate values.
// Its no-effect score and its weight w = n / (a + n b) use that count, and a
// cell with no observed value drops out of both models. The result is the
// Gaussian marginal likelihood of the observed values alone (the missing
// entries removed from the data vector and from the covariance).
#pragma once

#include "model/block_models.h"

namespace zelmo::model {

// Per block (column-major, block (i, j) at i + j * nrowclust): the number of
// observed values, A = sum of w, B = sum of w z over the block's cells, and
// the block's value under the no-effect and the block-effect model.
struct ObservedBlockSums {
    double* nvalues;
    double* sum_w;
    double* sum_wz;
    double* no_effect;
    double* block_effect;
};

// Replicate counts add up to nrow, row sizes to nunits, column sizes to
// ncol, none negative, and there is at least one block.
bool layout_adds_up(const BlockLayout& layout);

// `observed` has one entry per data value (nrow x ncol, column-major), not 0
// where the value is observed; data at the other entries are not read.
// Returns false, writing nothing, when the sizes do not add up (replicate
// counts to nrow, row sizes to nunits, column sizes to ncol, none negative)
// or there is no block.
bool observed_blocks(const BlockLayout& layout, const int* observed, const double* hyper,
                     const ObservedBlockSums& out);

// Log marginal likelihood of the observed values under the biclustering: the
// sum over blocks of the mixture of the two models' values, into *total.
// False, writing nothing, where observed_blocks() would write nothing.
bool observed_mixture_score(const BlockLayout& layout, const int* observed, const double* hyper,
                            double* total);

}  // namespace zelmo::model
