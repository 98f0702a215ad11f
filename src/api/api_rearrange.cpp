// Exported functions: merge reordering, elimination and pick-up of runs,
// arrangement by row label.

#include <climits>

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "rearrange/label_arrange.h"
#include "rearrange/merge_reorder.h"
#include "rearrange/runs.h"

using zelmo::at_boundary;
using zelmo::host::Session;
namespace rearrange = zelmo::rearrange;

extern "C" {

// ---- Merge reordering

void yrowreorder(const double* data, int nrow, int ncol, const int* repno, int nunits,
                 const int* rowsizes, int nrowclust, int k, int r, double* out) {
    // The row sizes travel with both nunits and nrowclust here, while the matching repno and
    // column entries drop their cluster count. The pair k and r must be the same in the data call
    // and the repnoreorder call, or the reordered data and repno will no longer describe the same
    // units.
    at_boundary("yrowreorder", [&](Session&) {
        rearrange::rows_merged_first(data, nrow, ncol, repno, nunits, rowsizes, nrowclust, k, r,
                                     out);
    });
}

// The cluster count is left unnamed, so its value has no effect and rowsizes goes down without its
// length. It is up to the caller that k and r suit that vector.
void repnoreorder(const int* repno, int nunits, const int* rowsizes, int /*nrowclust*/, int k,
                  int r, int* out) {
    at_boundary("repnoreorder", [&](Session&) {
        rearrange::repno_merged_first(repno, nunits, rowsizes, k, r, out);
    });
}

void ycolreorder(const double* data, int nrow, int ncol, const int* colsizes, int /*ncolclust*/,
                 int k, int r, double* out) {
    // Columns need no repno, so colsizes alone describes the grouping and one call completes the
    // reordering for this direction.
    at_boundary("ycolreorder", [&](Session&) {
        rearrange::columns_merged_first(data, nrow, ncol, colsizes, k, r, out);
    });
}

void Rycolreorder(const double* data, const int* nrow, const int* ncol, const int* colsizes,
                  const int* ncolclust, const int* k, const int* r, double* out) {
    // The scalars are copied before out is written, so reordering cannot disturb a size or a
    // cluster number. The ncolclust pointer is dereferenced too, so it must be readable although
    // its value is not needed.
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    [[maybe_unused]] const int ncolclust_value = *ncolclust;  // read, not used
    const int k_value = *k;
    const int r_value = *r;
    at_boundary("Rycolreorder", [&](Session&) {
        rearrange::columns_merged_first(data, nrow_value, ncol_value, colsizes, k_value, r_value,
                                        out);
    });
}

// ---- Elimination and pick-up of runs

void eliminaterowsofmat(const double* data, int nrow, int ncol, int start1, int len1, int start2,
                        int len2, int offset, double* out) {
    at_boundary("eliminaterowsofmat", [&](Session&) {
        // Both runs are described by a start and a length, and the one offset goes with both.
        // These are adjacent ints, so keep start1, len1, start2, len2, offset in exactly this
        // order.
        rearrange::rows_without_runs(data, nrow, ncol, start1, len1, start2, len2, offset, out);
    });
}

void integereliminaterowsofmat(const int* data, int nrow, int ncol, int start1, int len1,
                               int start2, int len2, int offset, int* out) {
    at_boundary("integereliminaterowsofmat", [&](Session&) {
        // The call is spelled as in the double version; the int pointers select the integer form.
        // Cutting the same runs from data and from an integer matrix beside it needs identical run
        // arguments in both calls.
        rearrange::rows_without_runs(data, nrow, ncol, start1, len1, start2, len2, offset, out);
    });
}

void eliminatecolsofmat(const double* data, int nrow, int ncol, int start1, int len1, int start2,
                        int len2, int offset, double* out) {
    at_boundary("eliminatecolsofmat", [&](Session&) {
        // Takes the same run description as the row version, but applied to columns; nrow and ncol
        // still come in that order and are not exchanged.
        rearrange::columns_without_runs(data, nrow, ncol, start1, len1, start2, len2, offset, out);
    });
}

void Reliminatecolsofmat(const double* data, const int* nrow, const int* ncol, const int* start1,
                         const int* len1, const int* start2, const int* len2, const int* offset,
                         double* out) {
    // Every scalar is read before anything is written: out may share a
    // vector with them.
    const int nrow_value = *nrow;
    // These copies also keep the pointers out of the lambda, which then works on fixed values for
    // the whole call.
    const int ncol_value = *ncol;
    const int start1_value = *start1;
    const int len1_value = *len1;
    const int start2_value = *start2;
    const int len2_value = *len2;
    const int offset_value = *offset;
    at_boundary("Reliminatecolsofmat", [&](Session&) {
        rearrange::columns_without_runs(data, nrow_value, ncol_value, start1_value, len1_value,
                                        start2_value, len2_value, offset_value, out);
    });
}

void pickuprowsofmat(const double* data, int nrow, int ncol, int start, int count, int offset,
                     double* out) {
    at_boundary("pickuprowsofmat", [&](Session&) {
        // Picking is the counterpart of elimination but takes one run, so collecting two separate
        // runs takes two calls with different output positions.
        rearrange::pick_rows(data, nrow, ncol, start, count, offset, out);
    });
}

void integerpickuprowsofmat(const int* data, int nrow, int ncol, int start, int count, int offset,
                            int* out) {
    at_boundary("integerpickuprowsofmat", [&](Session&) {
        // Integer form of the same pick. Data and integer rows that belong together need the same
        // start, count and offset.
        rearrange::pick_rows(data, nrow, ncol, start, count, offset, out);
    });
}

// The column count is ignored, so the routine cannot compare the requested run with the width of
// the matrix; start and count have to fit the data the caller passes.
void pickupcolsofmat(const double* data, int nrow, int /*ncol*/, int start, int count, int offset,
                     double* out) {
    at_boundary("pickupcolsofmat",
                [&](Session&) { rearrange::pick_columns(data, nrow, start, count, offset, out); });
}

// Unlike Rycolreorder with its ncolclust, this entry does not dereference the unneeded count, so
// that pointer's target does not matter.
void Rpickupcolsofmat(const double* data, const int* nrow, const int* /*ncol: never read*/,
                      const int* start, const int* count, const int* offset, double* out) {
    // Four scalars are fixed here before the picked columns are written to out.
    const int nrow_value = *nrow;
    const int start_value = *start;
    const int count_value = *count;
    const int offset_value = *offset;
    at_boundary("Rpickupcolsofmat", [&](Session&) {
        rearrange::pick_columns(data, nrow_value, start_value, count_value, offset_value, out);
    });
}

// ---- Arrangement by row label

void yarrangebyrowlabel(const double* data, int nrow, int ncol, const int* repno, int /*nrepno*/,
                        const int* labels, int nunits, double* outdata, int* outrepno,
                        int* labelcounts, int* maxlabel) {
    at_boundary("yarrangebyrowlabel", [&](Session&) {
        // One call fills four outputs: the arranged data, the matching repno, the label counts and
        // the largest label. They describe one arrangement and should be used together. The length
        // given for repno is not passed on; nunits serves for both repno and labels.
        rearrange::arrange_by_row_label(data, nrow, ncol, repno, labels, nunits, outdata, outrepno,
                                        labelcounts, maxlabel);
    });
}

void Ryarrangebyrowlabel(const double* data, const int* nrow, const int* ncol, const int* repno,
                         const int* nrepno, const int* labels, const int* nunits, double* outdata,
                         int* outrepno, int* labelcounts, int* maxlabel) {
    // Copied first because the call writes to three integer outputs, any of which could otherwise
    // overwrite a count still to be read.
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    [[maybe_unused]] const int nrepno_value = *nrepno;  // read, not used
    const int nunits_value = *nunits;
    at_boundary("Ryarrangebyrowlabel", [&](Session&) {
        rearrange::arrange_by_row_label(data, nrow_value, ncol_value, repno, labels, nunits_value,
                                        outdata, outrepno, labelcounts, maxlabel);
    });
}

void findindexoflabel(const int* labels, int n, int label, int* positions, int* npositions) {
    at_boundary("findindexoflabel", [&](Session&) {
        // Both the positions and their number come back through pointers, so the caller reads
        // npositions to know how much of positions is filled. Room for n entries covers the case
        // where every label matches.
        rearrange::positions_of_label(labels, n, label, positions, npositions);
    });
}

int maxofvector(const int* values, int n) {
    // The value returned if the body ends without assigning a result. A caller cannot tell it from
    // a vector whose largest value really is INT_MIN.
    int result = INT_MIN;
    at_boundary("maxofvector", [&](Session&) { result = rearrange::largest_value(values, n); });
    return result;
}

}  // extern "C"
