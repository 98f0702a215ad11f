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

}  // namespace zelmo::test
