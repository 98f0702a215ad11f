// Exported functions: cell marginal likelihood from summaries.

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "model/cell_score.h"

using zelmo::at_boundary;
using zelmo::host::Session;

extern "C" {

// Scores cells from their means, css and repno, and returns the results in memory owned by the
// caller. Two entries hand out straight to a shared scoring routine and differ in how they form
// the variance of the mean; the two mixture entries store one total in out[0]. The model call runs
// inside at_boundary under the entry's own name.
void logmarg0tmG(double noise_var, double mean_var, double prior_mean, const double* means,
                 const double* css, int ncells, const int* repno, int nunits, double* out) {
    at_boundary("logmarg0tmG", [&](Session&) {
        zelmo::model::cell_scores(noise_var, mean_var, prior_mean, means, css, ncells, repno,
                                  nunits, out);
    });
}

void logmarg1tmG(double noise_var, double cell_var, double block_var, double prior_mean,
                 const double* means, const double* css, int ncells, const int* repno, int nunits,
                 double* out) {
    at_boundary("logmarg1tmG", [&](Session&) {
        // The two variances enter as their sum, so this is the logmarg0tmG calculation with
        // another mean variance: 0.5 and 0.25 give 0.75.
        zelmo::model::cell_scores(noise_var, cell_var + block_var, prior_mean, means, css, ncells,
                                  repno, nunits, out);
    });
}

void logmargtmG(const double* hyper, const double* means, const double* css, int ncells,
                const int* repno, int nunits, double* out) {
    at_boundary("logmargtmG", [&](Session&) {
        out[0] = zelmo::model::cell_mixture_total(hyper, means, css, ncells, repno, nunits);
    });
}

void RlogmargtmG(const double* hyper, const double* means, const double* css, const int* ncells,
                 const int* repno, const int* nunits, double* out) {
    // Both counts are copied before the body runs, so the later write to out[0] cannot change
    // them.
    const int ncells_value = *ncells;
    const int nunits_value = *nunits;
    at_boundary("RlogmargtmG", [&](Session&) {
        out[0] =
            zelmo::model::cell_mixture_total(hyper, means, css, ncells_value, repno, nunits_value);
    });
}

}  // extern "C"
