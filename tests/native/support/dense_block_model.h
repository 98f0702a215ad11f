// The block-effect model by its dense route: every block's values gathered
// into one vector, its D x D covariance built with covmaker and its log
// density taken with dmvnorm (both through the exported functions). Same
// arguments, outputs and layout as logmarg1dataG; the oracle for its closed
// form. Memory grows with D^2, so keep blocks small.
#pragma once

namespace zelmo::test {

void dense_block_effect(const double* data, int nrow, int ncol, const int* repno, int nunits,
                        const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                        const double* hyper, double* out);

// Both block models on the observed values only, densely: a NaN in data is a
// missing value. Per block, the covariance of all its values is built with
// covmaker (block variance 0 for the no-effect model), the rows and columns
// of the missing values are dropped, and dmvnorm takes the log density of the
// observed values. A block with no observed value scores 0 under both models.
void dense_observed_blocks(const double* data, int nrow, int ncol, const int* repno, int nunits,
                           const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                           const double* hyper, double* no_effect, double* block_effect);

// Minus the log marginal likelihood of the observed values under the
// biclustering (blocks mixed with the block probability), by the dense route.
double dense_observed_score(const double* data, int nrow, int ncol, const int* repno, int nunits,
                            const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                            const double* hyper);

// Minus the log marginal likelihood under the block-variance model (hyper:
// the five values, then the shape and scale of the block scale's prior), by
// the dense route: per block the multivariate t of its observed values (NaN
// is missing) with covmaker's covariance, mixed with the block probability.
double dense_variance_score(const double* data, int nrow, int ncol, const int* repno, int nunits,
                            const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                            const double* hyper);

}  // namespace zelmo::test
