// Exported functions: replicate-run and block statistics, transpose, and the
// nearest-unit differences of the default hyperparameters.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "search/work_pool.h"
#include "stats/block_stats.h"
#include "stats/cell_summaries.h"
#include "stats/default_sums.h"
#include "stats/nearest_units.h"
#include "stats/replicate_runs.h"

using zelmo::at_boundary;
using zelmo::host::Session;
namespace search = zelmo::search;
namespace stats = zelmo::stats;

namespace {

// 1-based indices from R (each in 1 .. limit) as 0-based ones; an index out
// of range ends the call with an error naming `what`.
std::vector<int> zero_based(const int* index, int count, int limit, const char* what) {
    // A negative count gives an empty vector. Cast directly to size_t, -1 would become a huge
    // length instead.
    std::vector<int> out(static_cast<std::size_t>(count < 0 ? 0 : count));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Each index is checked before it is stored, so a returned vector holds only values in 0
        // .. limit - 1. With limit 3, {1, 3} becomes {0, 2}, while 0 or 4 throws. Callers run this
        // inside their at_boundary body, so both the exception and the vector arise there and not
        // in the exported function's frame.
        if (index[i] < 1 || index[i] > limit)
            throw std::invalid_argument(std::string(what) + " is outside 1 .. " +
                                        std::to_string(limit));
        out[i] = index[i] - 1;
    }
    return out;
}

}  // namespace

extern "C" {

void cssofmatrix_oneside(const double* data, int nvalues, const int* repno, int nunits,
                         double* means, double* css) {
    // The lambda holds references to this function's parameters, and at_boundary passes on just
    // its address, so nothing here is copied or needs a destructor.
    at_boundary("cssofmatrix_oneside", [&](Session&) {
        stats::run_means_and_css(data, nvalues, repno, nunits, means, css);
    });
}

void Rcssofmatrix_oneside(const double* data, const int* nvalues, const int* repno,
                          const int* nunits, double* means, double* css) {
    // The scalars are read through their pointers once, before the boundary is entered; the body
    // then works from these local copies.
    const int nvalues_value = *nvalues;
    const int nunits_value = *nunits;
    at_boundary("Rcssofmatrix_oneside", [&](Session&) {
        stats::run_means_and_css(data, nvalues_value, repno, nunits_value, means, css);
    });
}

void matsum_oneside(const double* data, int nvalues, const int* repno, int nunits, double* sums) {
    at_boundary("matsum_oneside",
                [&](Session&) { stats::run_sums(data, nvalues, repno, nunits, sums); });
}

// Shares its signature with intmatsum_oneside and differs only in the routine it forwards to,
// run_sums_wrapping here and run_sums_exact there. Swapping the two would compile without
// complaint.
void integermatsum_oneside(const int* data, int nvalues, const int* repno, int nunits, int* sums) {
    at_boundary("integermatsum_oneside",
                [&](Session&) { stats::run_sums_wrapping(data, nvalues, repno, nunits, sums); });
}

void intmatsum_oneside(const int* data, int nvalues, const int* repno, int nunits, int* sums) {
    at_boundary("intmatsum_oneside",
                [&](Session&) { stats::run_sums_exact(data, nvalues, repno, nunits, sums); });
}

void cssofmatrix_twoside(const double* data, int nrow, int /*ncol*/, const int* rowsizes,
                         int nrowclust, const int* colsizes, int ncolclust, double* means,
                         double* css) {
    // The callee gets nrow and the cluster sizes but no column count, so the columns covered
    // follow from colsizes alone; its entries must add up to the columns really present in data.
    at_boundary("cssofmatrix_twoside", [&](Session&) {
        stats::block_means_and_css(data, nrow, rowsizes, nrowclust, colsizes, ncolclust, means,
                                   css);
    });
}

void Rcssofmatrix_twoside(const double* data, const int* nrow, const int* ncol, const int* rowsizes,
                          const int* nrowclust, const int* colsizes, const int* ncolclust,
                          double* means, double* css) {
    const int nrow_value = *nrow;
    // Although the value goes nowhere, the pointer is dereferenced, so a caller must still pass a
    // valid ncol.
    [[maybe_unused]] const int ncol_value = *ncol;  // read, not used
    const int nrowclust_value = *nrowclust;
    const int ncolclust_value = *ncolclust;
    at_boundary("Rcssofmatrix_twoside", [&](Session&) {
        stats::block_means_and_css(data, nrow_value, rowsizes, nrowclust_value, colsizes,
                                   ncolclust_value, means, css);
    });
}

void matsum_twoside(const double* data, int nrow, int /*ncol*/, const int* rowsizes, int nrowclust,
                    const int* colsizes, int ncolclust, double* sums) {
    at_boundary("matsum_twoside", [&](Session&) {
        stats::block_sums(data, nrow, rowsizes, nrowclust, colsizes, ncolclust, sums);
    });
}

void Rmatsum_twoside(const double* data, const int* nrow, const int* ncol, const int* rowsizes,
                     const int* nrowclust, const int* colsizes, const int* ncolclust,
                     double* sums) {
    const int nrow_value = *nrow;
    [[maybe_unused]] const int ncol_value = *ncol;  // read, not used
    const int nrowclust_value = *nrowclust;
    const int ncolclust_value = *ncolclust;
    at_boundary("Rmatsum_twoside", [&](Session&) {
        stats::block_sums(data, nrow_value, rowsizes, nrowclust_value, colsizes, ncolclust_value,
                          sums);
    });
}

void transpose(const double* data, int nrow, int ncol, double* out) {
    at_boundary("transpose", [&](Session&) { stats::transpose_row_major(data, nrow, ncol, out); });
}

// Threads are used only from 64 units up: a request for 8 gives 1 thread at 63 units and 8 at 64,
// and a request below 1 gives 1. ndiff is assigned after the search returns, so a search that ends
// in an exception leaves it as it was.
void Rzelmo_nearest_differences(const double* means, const int* nunits, const int* ncol,
                                const double* counts, const int* masked, const int* observed,
                                double* sq_diff, double* inv_n, int* ndiff, const int* threads,
                                const int* portable) {
    const int nunits_value = *nunits;
    const int ncol_value = *ncol;
    // Below a few dozen units the search takes microseconds: one thread.
    const int thread_count = *threads < 1 || nunits_value < 64 ? 1 : *threads;
    // A null pointer stands for "every cell observed", so with masked 0 the contents of observed
    // don't matter. The flags here are per cell, nunits x ncol.
    const int* observed_cells = *masked != 0 ? observed : nullptr;
    const bool scalar = *portable != 0;
    at_boundary("Rzelmo_nearest_differences", [&](Session&) {
        // The pool and its runner live inside the body to keep the exported function's frame free
        // of destructors. The runner is built on the pool, so it must be declared second and is
        // destroyed first.
        search::WorkPool pool(thread_count);
        search::PoolChunkRunner runner(pool);
        *ndiff = stats::nearest_unit_differences(means, counts, observed_cells, nunits_value,
                                                 ncol_value, sq_diff, inv_n, &runner, scalar);
    });
}

void Rzelmo_default_sums(const double* data, const int* nrow, const int* ncol, const int* repno,
                         const int* nunits, const int* masked, const int* observed, double* counts,
                         double* means, double* totals) {
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    const int nunits_value = *nunits;
    // Same null convention as in Rzelmo_nearest_differences, but here the flags are per data
    // value, nrow x ncol, not per cell.
    const int* observed_values = *masked != 0 ? observed : nullptr;
    at_boundary("Rzelmo_default_sums", [&](Session&) {
        stats::default_sums(data, nrow_value, ncol_value, repno, nunits_value, observed_values,
                            counts, means, totals);
    });
}

void Rzelmo_cell_summaries(const double* data, const int* nrow, const int* ncol, const int* unit,
                           const int* nunits, const double* settings, double* n, double* w,
                           double* wz, double* q, double* totals) {
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    const int nunits_value = *nunits;
    at_boundary("Rzelmo_cell_summaries", [&](Session&) {
        // All nrow labels are converted before any sum is formed, so a bad label ends the call
        // with the outputs untouched.
        const std::vector<int> unit_index =
            zero_based(unit, nrow_value, nunits_value, "a row's unit");
        // Filled by position: noise variance, cell variance, prior mean, then the power of two the
        // data are divided by. Reordering the members of CellSummarySettings would silently mix
        // these up.
        const stats::CellSummarySettings with{settings[0], settings[1], settings[2], settings[3]};
        const stats::CellSummaryTotals sums = stats::cell_summaries(
            data, nrow_value, ncol_value, unit_index.data(), nunits_value, with, n, w, wz, q);
        // The order of these three slots is part of the interface, since the caller sees only
        // positions.
        totals[0] = sums.constants;
        totals[1] = sums.quads;
        totals[2] = sums.counts;
    });
}

void Rzelmo_member_sums(const int* nunits, const int* ncol, const int* group, const int* k,
                        const int* by_columns, const double* n, const double* q, const double* w,
                        const double* wz, double* n_out, double* q_out, double* w_out,
                        double* wz_out) {
    const int nunits_value = *nunits;
    const int ncol_value = *ncol;
    const int k_value = *k;
    // This flag decides both the length of group and the output shape. With 5 units, 3 columns and
    // k = 2, grouping columns reads 3 labels and fills 5 x 2 outputs; grouping units reads 5
    // labels and fills 3 x 2.
    const bool columns = *by_columns != 0;
    at_boundary("Rzelmo_member_sums", [&](Session&) {
        // Checked once, before the loop, so the four sums share one index and none is written if a
        // label is out of range.
        const std::vector<int> index =
            zero_based(group, columns ? ncol_value : nunits_value, k_value, "a member's cluster");
        // Inputs and outputs are paired by position, so both arrays must keep the same order. It
        // is n, q, w, wz here, unlike the n, w, wz, q of Rzelmo_cell_summaries.
        const double* fields[4] = {n, q, w, wz};
        double* outs[4] = {n_out, q_out, w_out, wz_out};
        for (int f = 0; f < 4; ++f)
            stats::member_sums(fields[f], nunits_value, ncol_value, index.data(), k_value, columns,
                               outs[f]);
    });
}

void Rzelmo_scale_exponent(const double* data, const double* nvalues, int* exponent) {
    // A double holds whole counts exactly up to 2^53, well past the int limit of 2^31 - 1. The
    // cast drops any fraction, and the caller must pass a finite count that is not negative.
    const std::size_t n = static_cast<std::size_t>(*nvalues);
    at_boundary("Rzelmo_scale_exponent",
                [&](Session&) { *exponent = stats::scale_exponent(data, n); });
}

}  // extern "C"
