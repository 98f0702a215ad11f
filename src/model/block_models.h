// Block values of a biclustering under the two block models, the mixture
// score over blocks, and the log partition term over cluster sizes.
//
// Blocks are row cluster i by column cluster j, clusters being consecutive
// runs of units (rowsizes) and of columns (colsizes). Block values are written
// column-major: block (i, j) at i + j * nrowclust. With no row cluster or no
// column cluster nothing is written.
#pragma once

#include "base/host.h"

namespace zelmo::model {

// Layout of a biclustered data matrix, as the block models take it.
struct BlockLayout {
    const double* data;  // nrow x ncol, column-major
    int nrow;
    int ncol;
    const int* repno;  // replicate rows per unit
    int nunits;
    const int* rowsizes;  // units per row cluster
    int nrowclust;
    const int* colsizes;  // columns per column cluster
    int ncolclust;
};

// No-effect model: each block's value is the sum of its cells' scores with
// the cell variance. Reads hyper fields 1, 2 and 4.
void no_effect_blocks(const BlockLayout& layout, const double* hyper, double* out);

// Block-effect model in closed form: the no-effect value of the block plus
// block_gain over the block's sums of cell weights. One pass over the
// block's cells and no storage of the dense covariance. Reads hyper fields
// 1 to 4.
void block_effect_blocks(const BlockLayout& layout, const double* hyper, double* out);

// Log marginal likelihood of the biclustering: the sum over blocks of the
// mixture of the two models' values with the block probability (field 5).
double mixture_score(const BlockLayout& layout, const double* hyper);

// ln[(1/N) Gamma(k) n_1! ... n_k! / Gamma(k + N)] for k = nclust cluster
// sizes n_i summing to N, with log-gamma from the host.
double log_partition(host::Session& session, const int* counts, int nclust);

}  // namespace zelmo::model
