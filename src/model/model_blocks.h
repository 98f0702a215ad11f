// Block sums and the log marginal likelihood of a biclustering under either
// block model, on complete data or on the observed values of data with gaps.
#pragma once

#include "base/hyper.h"
#include "model/block_models.h"
#include "model/variance_model.h"

namespace zelmo::model {

struct ModelSpec {
    BlockModel kind = BlockModel::shared;
    Hyper hyper{};
    VariancePrior prior{};  // read only under the block-variance model
};

// hyper: five values, seven under the block-variance model (shape, scale).
ModelSpec read_model_spec(const double* hyper, int model);

// Per block (column-major, block (i, j) at i + j * nrowclust): D (observed
// values), A = sum w, B = sum w z, Q = sum (S / a + w z^2) over its cells and
// g, the block-effect value minus the no-effect value under the model.
struct ModelBlockSums {
    double* nvalues;
    double* sum_w;
    double* sum_wz;
    double* sum_q;
    double* gain;
};

// `observed` null: every value observed; else one entry per data value,
// 0 where missing (data there not read). Writes the block sums (any of the
// outputs may be null) and the log marginal likelihood into *total (may be
// null). Returns false, writing nothing, when the sizes do not add up.
bool model_blocks(const BlockLayout& layout, const int* observed, const ModelSpec& spec,
                  const ModelBlockSums& out, double* total);

}  // namespace zelmo::model
