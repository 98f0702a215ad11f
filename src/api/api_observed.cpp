// Exported functions of the R interface for data with missing values: the
// two block models and the mixture score on the observed values.

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "model/model_blocks.h"
#include "model/observed_blocks.h"

using zelmo::at_boundary;
using zelmo::host::Session;
using zelmo::model::BlockLayout;
namespace model = zelmo::model;

extern "C" {

// Scores blocks when some data values may be missing, and can return either totals or the sums
// behind them. Two entries go to the observed-value routines and take the observed vector as it
// is; the other two go to model_blocks, where a flag decides whether that vector is used and a
// model number selects the variance model. Each reads its scalars into a BlockLayout and locals
// first, then computes inside at_boundary.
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
        // The five output arrays are bound by position and share one type, so a changed order
        // would put results in the wrong vectors without a compile error. The last two hold the
        // two models' results.
        model::observed_blocks(layout, observed, hyper,
                               {nvalues, sum_w, sum_wz, no_effect, block_effect});
    });
}

void Rzelmo_model_logml(const double* data, const int* nrow, const int* ncol, const int* repno,
                        const int* nunits, const int* rowsizes, const int* nrowclust,
                        const int* colsizes, const int* ncolclust, const double* hyper,
                        const int* masked, const int* observed, const int* model, double* out) {
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    // Just the value 1 turns the mask on. With 0, 2 or another number a null mask is passed and
    // the contents of observed are never consulted, so the caller may then supply a placeholder
    // vector.
    const int* mask = *masked == 1 ? observed : nullptr;
    const int kind = *model;
    at_boundary("Rzelmo_model_logml", [&](Session&) {
        // The per-block outputs are all null and out is given, so this call asks for the overall
        // result alone. The model specification is built from hyper inside the boundary body, just
        // before the blocks are computed.
        model::model_blocks(layout, mask, model::read_model_spec(hyper, kind),
                            {nullptr, nullptr, nullptr, nullptr, nullptr}, out);
    });
}

void Rzelmo_model_blocks(const double* data, const int* nrow, const int* ncol, const int* repno,
                         const int* nunits, const int* rowsizes, const int* nrowclust,
                         const int* colsizes, const int* ncolclust, const double* hyper,
                         const int* masked, const int* observed, const int* model, double* nvalues,
                         double* sum_w, double* sum_wz, double* sum_q, double* gain) {
    // Same layout order as in Rzelmo_model_logml, so both entries describe the same blocks for the
    // same arguments.
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    const int* mask = *masked == 1 ? observed : nullptr;
    const int kind = *model;
    at_boundary("Rzelmo_model_blocks", [&](Session&) {
        // The reverse request: the five per-block arrays are given and the overall output is null.
        // The fourth and fifth arrays are sum_q and gain here, not the two model results that
        // Rzelmo_observed_blocks returns in those places.
        model::model_blocks(layout, mask, model::read_model_spec(hyper, kind),
                            {nvalues, sum_w, sum_wz, sum_q, gain}, nullptr);
    });
}

}  // extern "C"
