// Exported functions of the R interface for data with missing values: the
// two block models and the mixture score on the observed values.

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "model/observed_blocks.h"

using zelmo::at_boundary;
using zelmo::host::Session;
using zelmo::model::BlockLayout;
namespace model = zelmo::model;

extern "C" {

void Rzelmo_observed_logml(const double* data, const int* nrow, const int* ncol, const int* repno,
                           const int* nunits, const int* rowsizes, const int* nrowclust,
                           const int* colsizes, const int* ncolclust, const double* hyper,
                           const int* observed, double* out) {
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    at_boundary("Rzelmo_observed_logml",
                [&](Session&) { model::observed_mixture_score(layout, observed, hyper, out); });
}

void Rzelmo_observed_blocks(const double* data, const int* nrow, const int* ncol, const int* repno,
                            const int* nunits, const int* rowsizes, const int* nrowclust,
                            const int* colsizes, const int* ncolclust, const double* hyper,
                            const int* observed, double* nvalues, double* sum_w, double* sum_wz,
                            double* no_effect, double* block_effect) {
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    at_boundary("Rzelmo_observed_blocks", [&](Session&) {
        model::observed_blocks(layout, observed, hyper,
                               {nvalues, sum_w, sum_wz, no_effect, block_effect});
    });
}

}  // extern "C"
