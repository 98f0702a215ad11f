// Exported functions: the two block models, block covariance and normal
// density, mixture score and partition term.

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "model/block_models.h"
#include "model/normal_density.h"

using zelmo::at_boundary;
using zelmo::host::Session;
using zelmo::model::BlockLayout;
namespace model = zelmo::model;

extern "C" {

// Gives the block models, their mixture score, the partition term, the block covariance and the
// normal density a C interface. Data, dimensions and cluster sizes are gathered into a
// BlockLayout, which the three scoring functions share, so a data entry differs from its
// neighbours mainly in the function it calls. Entries whose names start with R take scalars by
// pointer, read them ahead of at_boundary and then make the same model call as their by-value
// twins. Results go to arrays supplied by the caller.
void logmarg0dataG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                   const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                   const double* hyper, double* out) {
    at_boundary("logmarg0dataG", [&](Session&) {
        // The initialiser is positional and mixes several ints and int pointers, so two swapped
        // counts or two swapped size vectors would still compile. Keep the order: data, rows,
        // columns, repno with its count, row sizes with their count, column sizes with their
        // count.
        const BlockLayout layout{data,     nrow,      ncol,     repno,    nunits,
                                 rowsizes, nrowclust, colsizes, ncolclust};
        model::no_effect_blocks(layout, hyper, out);
    });
}

void Rlogmarg0dataG(const double* data, const int* nrow, const int* ncol, const int* repno,
                    const int* nunits, const int* rowsizes, const int* nrowclust,
                    const int* colsizes, const int* ncolclust, const double* hyper, double* out) {
    // The five counts are dereferenced here, ahead of the boundary call, so each pointer must
    // refer to a readable int. The arrays are passed on as pointers and have to stay alive until
    // the call ends.
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    at_boundary("Rlogmarg0dataG", [&](Session&) { model::no_effect_blocks(layout, hyper, out); });
}

void logmarg1dataG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                   const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                   const double* hyper, double* out) {
    at_boundary("logmarg1dataG", [&](Session&) {
        const BlockLayout layout{data,     nrow,      ncol,     repno,    nunits,
                                 rowsizes, nrowclust, colsizes, ncolclust};
        // Takes the same layout and hyper as no_effect_blocks; out goes down whole, so its length
        // must suit what this model writes.
        model::block_effect_blocks(layout, hyper, out);
    });
}

void Rlogmarg1dataG(const double* data, const int* nrow, const int* ncol, const int* repno,
                    const int* nunits, const int* rowsizes, const int* nrowclust,
                    const int* colsizes, const int* ncolclust, const double* hyper, double* out) {
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    at_boundary("Rlogmarg1dataG",
                [&](Session&) { model::block_effect_blocks(layout, hyper, out); });
}

void sumlogmargdataG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                     const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                     const double* hyper, double* out) {
    at_boundary("sumlogmargdataG", [&](Session&) {
        const BlockLayout layout{data,     nrow,      ncol,     repno,    nunits,
                                 rowsizes, nrowclust, colsizes, ncolclust};
        // The score is a single return value, so one double of room in out is enough here, unlike
        // in the two block entries, which pass the array itself down.
        out[0] = model::mixture_score(layout, hyper);
    });
}

void RsumlogmargdataG(const double* data, const int* nrow, const int* ncol, const int* repno,
                      const int* nunits, const int* rowsizes, const int* nrowclust,
                      const int* colsizes, const int* ncolclust, const double* hyper, double* out) {
    // The layout is complete before out[0] is assigned, so the counts are already taken when the
    // result is stored.
    const BlockLayout layout{data,     *nrow,      *ncol,    repno,     *nunits,
                             rowsizes, *nrowclust, colsizes, *ncolclust};
    at_boundary("RsumlogmargdataG",
                [&](Session&) { out[0] = model::mixture_score(layout, hyper); });
}

void ldirich(const int* counts, int nclust, double* out) {
    // The partition term needs the session, which the other entries in this group ignore; it
    // therefore has to be computed inside the boundary body, where the session is available.
    at_boundary("ldirich",
                [&](Session& session) { out[0] = model::log_partition(session, counts, nclust); });
}

// For the R interface: ldirich with its arguments by pointer.
void Rldirich_zelmo(const int* counts, const int* nclust, double* out) {
    // Taken by value first, so the lambda works on a local count and not on the caller's pointer.
    const int nclust_value = *nclust;
    at_boundary("Rldirich_zelmo", [&](Session& session) {
        out[0] = model::log_partition(session, counts, nclust_value);
    });
}

void covmaker(double noise_var, double cell_var, double block_var, const int* groupsizes,
              int ngroups, int nrepeat, double* sigma) {
    at_boundary("covmaker", [&](Session&) {
        // The three variances are neighbouring doubles and the order noise, cell, block is the
        // sole thing telling them apart. The matrix is written straight into sigma, which the
        // caller must have sized for the groups and repeats it asks for.
        model::block_covariance(noise_var, cell_var, block_var, groupsizes, ngroups, nrepeat,
                                sigma);
    });
}

void Rcovmaker(const double* noise_var, const double* cell_var, const double* block_var,
               const int* groupsizes, const int* ngroups, const int* nrepeat, double* sigma) {
    // All five scalars are copied before sigma is filled, so writing the matrix cannot alter a
    // variance or a count that is still needed.
    const double noise_var_value = *noise_var;
    const double cell_var_value = *cell_var;
    const double block_var_value = *block_var;
    const int ngroups_value = *ngroups;
    const int nrepeat_value = *nrepeat;
    at_boundary("Rcovmaker", [&](Session&) {
        model::block_covariance(noise_var_value, cell_var_value, block_var_value, groupsizes,
                                ngroups_value, nrepeat_value, sigma);
    });
}

void dmvnorm(const double* x, int n, const double* mu, const double* sigma, double* out) {
    // Returns the density on the log scale, in out[0]; n goes down once and serves x, mu and sigma
    // together.
    at_boundary("dmvnorm", [&](Session&) { out[0] = model::normal_log_density(x, n, mu, sigma); });
}

void Rdmvnorm(const double* x, const int* n, const double* mu, const double* sigma, double* out) {
    const int n_value = *n;
    at_boundary("Rdmvnorm",
                [&](Session&) { out[0] = model::normal_log_density(x, n_value, mu, sigma); });
}

}  // extern "C"
