// Exported functions: best-merge search and biclustering driver.

#include <cstddef>
#include <limits>

#include "api/boundary.h"
#include "api/zelmo_api.h"
#include "model/variance_model.h"
#include "search/biclustering.h"
#include "search/refine_gains.h"
#include "search/work_pool.h"

using zelmo::at_boundary;
using zelmo::host::Session;
namespace search = zelmo::search;

extern "C" {

// Counts arrive by value here, so nothing is dereferenced before the boundary. The Session that
// at_boundary hands to the lambda goes on to best_merge, which gets the three output pointers
// directly; this function returns nothing itself.
void distmatrixG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                 const int* rowsizes, int nrowclust, const int* colsizes, int ncolclust,
                 const double* hyper, double* bestscore, int* bestpair, int* rowflag) {
    at_boundary("distmatrixG", [&](Session& s) {
        search::best_merge(s, data, nrow, ncol, repno, nunits, rowsizes, nrowclust, colsizes,
                           ncolclust, hyper, bestscore, bestpair, rowflag);
    });
}

// The pointer form of distmatrixG: R's .C interface passes every argument as a pointer, scalars
// included. It passes its own name to the boundary rather than calling distmatrixG.
void RdistmatrixG(const double* data, const int* nrow, const int* ncol, const int* repno,
                  const int* nunits, const int* rowsizes, const int* nrowclust, const int* colsizes,
                  const int* ncolclust, const double* hyper, double* bestscore, int* bestpair,
                  int* rowflag) {
    // The five counts are read without a null check and before at_boundary is entered, so each
    // pointer must refer to a readable int. The lambda then works with the copies.
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    const int nunits_value = *nunits;
    const int nrowclust_value = *nrowclust;
    const int ncolclust_value = *ncolclust;
    at_boundary("RdistmatrixG", [&](Session& s) {
        search::best_merge(s, data, nrow_value, ncol_value, repno, nunits_value, rowsizes,
                           nrowclust_value, colsizes, ncolclust_value, hyper, bestscore, bestpair,
                           rowflag);
    });
}

void zelmoclustG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                 const double* hyper, int* rowmerge, int* colmerge, double* rowheight,
                 double* colheight) {
    at_boundary("zelmoclustG", [&](Session& s) {
        // The null fifth output means that no steprows are asked for, and start_logml is left out
        // of the list, so it takes its default. The empty braces give default RunSettings: none of
        // the choices made in run_settings apply to this run.
        search::biclustering(s, data, nrow, ncol, repno, nunits, hyper,
                             {rowmerge, colmerge, rowheight, colheight, nullptr}, {});
    });
}

// Same run as zelmoclustG with the counts behind pointers. Starting sizes, ranking, mask and
// threads can't be chosen here; RzelmoclustG_report takes them.
void RzelmoclustG(const double* data, const int* nrow, const int* ncol, const int* repno,
                  const int* nunits, const double* hyper, int* rowmerge, int* colmerge,
                  double* rowheight, double* colheight) {
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    const int nunits_value = *nunits;
    at_boundary("RzelmoclustG", [&](Session& s) {
        search::biclustering(s, data, nrow_value, ncol_value, repno, nunits_value, hyper,
                             {rowmerge, colmerge, rowheight, colheight, nullptr}, {});
    });
}

namespace {

// The settings of the R interface's runs: report (0 nothing, 1 a line per
// merge, 2 a status line), starting sizes, ranking (1 log posterior, else
// log ML), checks by time on the given threads, and the kernel.
search::RunSettings run_settings(const int* report, const int* start_nrowclust,
                                 const int* start_rowsizes, const int* start_ncolclust,
                                 const int* start_colsizes, const int* ranking, const int* threads,
                                 bool portable_kernel) {
    // The fields observed and block_variance are not set here. They keep their defaults until the
    // caller fills them in, because they depend on arguments this function doesn't get.
    search::RunSettings settings;
    // Values other than 1 and 2 fall through to none, so a report of 3 or -1 is silent, just like
    // 0.
    settings.progress = *report == 1   ? search::Progress::lines
                        : *report == 2 ? search::Progress::status
                                       : search::Progress::none;
    settings.start_nrowclust = *start_nrowclust;
    // Only the pointer is kept, here and for start_colsizes, so the caller's arrays must stay
    // alive until the run ends. The pointer may be null when the matching count is 0, which is how
    // the search benchmark starts every unit and column alone.
    settings.start_rowsizes = start_rowsizes;
    settings.start_ncolclust = *start_ncolclust;
    settings.start_colsizes = start_colsizes;
    settings.ranking = *ranking == 1 ? search::Ranking::log_posterior : search::Ranking::log_ml;
    settings.checks_by_time = true;
    settings.threads = *threads;
    settings.portable_kernel = portable_kernel;
    return settings;
}

// The run of the R interface under either block model (0 shared, 1 block
// variance: hyper then holds shape and scale after the five).
void report_run(const char* entry, const double* data, const int* nrow, const int* ncol,
                const int* repno, const int* nunits, const double* hyper, int* rowmerge,
                int* colmerge, double* rowheight, double* colheight, int* steprows,
                const int* report, const int* start_nrowclust, const int* start_rowsizes,
                const int* start_ncolclust, const int* start_colsizes, const int* ranking,
                const int* masked, const int* observed, const int* threads, int model,
                bool portable_kernel, double* start_logml = nullptr) {
    // Left NaN where no run scores the start (nothing to merge, an error).
    if (start_logml != nullptr) *start_logml = std::numeric_limits<double>::quiet_NaN();
    const int nrow_value = *nrow;
    const int ncol_value = *ncol;
    const int nunits_value = *nunits;
    search::RunSettings settings =
        run_settings(report, start_nrowclust, start_rowsizes, start_ncolclust, start_colsizes,
                     ranking, threads, portable_kernel);
    // The mask counts only when masked is exactly 1. Otherwise observed is dropped whatever it
    // points to, so a caller with complete data can pass null for it.
    settings.observed = *masked == 1 ? observed : nullptr;
    // The prior is read only under model 1, because only then does hyper hold shape and scale
    // after its first five values. Reading it under model 0 would run past the end of a five-value
    // array.
    const zelmo::model::VariancePrior prior =
        model == 1 ? zelmo::model::read_variance_prior(hyper) : zelmo::model::VariancePrior{};
    // The settings keep the address of this local, so prior has to be declared in the function's
    // scope, outside any inner block, to live through the at_boundary call below. Under model 0
    // the pointer keeps its default.
    if (model == 1) settings.block_variance = &prior;
    at_boundary(entry, [&](Session& s) {
        search::biclustering(s, data, nrow_value, ncol_value, repno, nunits_value, hyper,
                             {rowmerge, colmerge, rowheight, colheight, steprows, start_logml},
                             settings);
    });
}

}  // namespace

void RzelmoclustG_report(const double* data, const int* nrow, const int* ncol, const int* repno,
                         const int* nunits, const double* hyper, int* rowmerge, int* colmerge,
                         double* rowheight, double* colheight, int* steprows, const int* report,
                         const int* start_nrowclust, const int* start_rowsizes,
                         const int* start_ncolclust, const int* start_colsizes, const int* ranking,
                         const int* masked, const int* observed, const int* threads) {
    // The trailing 0 and false fix the shared model and leave the portable kernel off. With
    // start_logml omitted it defaults to null, so report_run skips the NaN it would otherwise
    // store there first.
    report_run("RzelmoclustG_report", data, nrow, ncol, repno, nunits, hyper, rowmerge, colmerge,
               rowheight, colheight, steprows, report, start_nrowclust, start_rowsizes,
               start_ncolclust, start_colsizes, ranking, masked, observed, threads, 0, false);
}

void Rzelmo_model_run(const double* data, const int* nrow, const int* ncol, const int* repno,
                      const int* nunits, const double* hyper, int* rowmerge, int* colmerge,
                      double* rowheight, double* colheight, int* steprows, const int* report,
                      const int* start_nrowclust, const int* start_rowsizes,
                      const int* start_ncolclust, const int* start_colsizes, const int* ranking,
                      const int* masked, const int* observed, const int* threads, const int* model,
                      const int* kernel, double* start_logml) {
    // A model other than 1 is turned into 0, so a value of 2 runs the shared model and hyper then
    // needs just five values. Likewise only a kernel of exactly 1 selects the portable kernel.
    report_run("Rzelmo_model_run", data, nrow, ncol, repno, nunits, hyper, rowmerge, colmerge,
               rowheight, colheight, steprows, report, start_nrowclust, start_rowsizes,
               start_ncolclust, start_colsizes, ranking, masked, observed, threads,
               *model == 1 ? 1 : 0, *kernel == 1, start_logml);
}

// Starts from sums already made per cell instead of raw data, so it takes no nrow, repno or mask,
// and settings.observed stays at its default. Otherwise the settings and the variance prior are
// built as in report_run.
void Rzelmo_cells_run(const int* nunits, const int* ncol, const double* w, const double* wz,
                      const double* n, const double* q, const double* constant, const double* hyper,
                      int* rowmerge, int* colmerge, double* rowheight, double* colheight,
                      int* steprows, const int* report, const int* start_nrowclust,
                      const int* start_rowsizes, const int* start_ncolclust,
                      const int* start_colsizes, const int* ranking, const int* threads,
                      const int* model, const int* kernel) {
    // The cells borrow the four arrays w, wz, n and q, which must outlive the run; nunits, ncol
    // and constant are copied.
    search::MergeEngine::GivenCells cells;
    cells.nunits = *nunits;
    cells.ncol = *ncol;
    cells.w = w;
    cells.wz = wz;
    cells.n = n;
    cells.q = q;
    cells.constant = *constant;
    search::RunSettings settings =
        run_settings(report, start_nrowclust, start_rowsizes, start_ncolclust, start_colsizes,
                     ranking, threads, *kernel == 1);
    const zelmo::model::VariancePrior prior =
        *model == 1 ? zelmo::model::read_variance_prior(hyper) : zelmo::model::VariancePrior{};
    if (*model == 1) settings.block_variance = &prior;
    // No start_logml is handed over: the output list stops at steprows, so callers of this entry
    // get no score of the starting state.
    at_boundary("Rzelmo_cells_run", [&](Session& s) {
        search::biclustering_from_cells(
            s, cells, hyper, {rowmerge, colmerge, rowheight, colheight, steprows}, settings);
    });
}

namespace {

// The refinement's block-term constants as R passes them (see
// Rzelmo_move_gains in api/zelmo_api.h).
search::RefineTerms refine_terms(const int* model, const double* constants, const double* log_gamma,
                                 const int* log_gamma_size) {
    // The order of constants is a contract with the caller: indexes 0 to 6 are read by position.
    // All seven are read under either model, so the array must hold seven values even when
    // block_variance is false.
    search::RefineTerms terms;
    terms.block_variance = *model == 1;
    terms.block_var = constants[0];
    terms.log_block = constants[1];
    terms.log_stay = constants[2];
    terms.shape = constants[3];
    terms.scale = constants[4];
    terms.log_gamma_shape = constants[5];
    terms.shape_log_scale = constants[6];
    terms.log_gamma = log_gamma;
    // The size must not be negative: the cast would turn -1 into the largest size_t and make the
    // table look almost endless.
    terms.log_gamma_size = static_cast<std::size_t>(*log_gamma_size);
    return terms;
}

}  // namespace

void Rzelmo_move_gains(const int* model, const double* constants, const double* log_gamma,
                       const int* log_gamma_size, const int* n, const int* k, const int* m,
                       const double* members, const double* blocks, const int* own,
                       const int* sizes, const int* with_prior, const double* drop, double* gain,
                       const int* threads, const double* screen_tol) {
    const search::RefineTerms terms = refine_terms(model, constants, log_gamma, log_gamma_size);
    const int n_value = *n;
    const int k_value = *k;
    const int m_value = *m;
    // Both factors are widened before the product. With n = m = 50000 the result is 2,500,000,000,
    // beyond a 32-bit int.
    const std::size_t nm = static_cast<std::size_t>(n_value) * static_cast<std::size_t>(m_value);
    const std::size_t km = static_cast<std::size_t>(k_value) * static_cast<std::size_t>(m_value);
    // One array holds four n x m tables back to back. With n = 3 and m = 2, nm is 6, the tables
    // start at 0, 6, 12 and 18, and members must hold 24 doubles.
    const search::RefineSums member_sums{members, members + nm, members + 2 * nm, members + 3 * nm};
    // Same layout with k rows in place of n: for k = 2 and m = 2 the tables start at 0, 4, 8 and
    // 12.
    const search::RefineSums block_sums{blocks, blocks + km, blocks + 2 * km, blocks + 3 * km};
    // Any nonzero value switches the prior on, unlike model, where only 1 counts.
    const bool prior = *with_prior != 0;
    const double drop_value = *drop;
    // A thread count of 0 or below becomes 1, so move_gains is given at least one thread.
    const int thread_count = *threads < 1 ? 1 : *threads;
    const double screen = *screen_tol;
    // The Session goes unnamed because move_gains takes none. The gains are written straight into
    // the caller's array.
    at_boundary("Rzelmo_move_gains", [&](Session&) {
        search::move_gains(terms, n_value, k_value, m_value, member_sums, block_sums, own, sizes,
                           prior, drop_value, gain, thread_count, screen);
    });
}

// The array half is passed on without const, so split_trial can change it in place; a caller that
// still needs the initial split must keep a copy. The array drops must hold two values, passed on
// as separate arguments.
void Rzelmo_split_trial(const int* model, const double* constants, const double* log_gamma,
                        const int* log_gamma_size, const int* n, const int* m,
                        const double* members, int* half, const int* with_prior,
                        const double* drops, const double* log_factorial, const double* tol,
                        const int* threads, double* gain) {
    const search::RefineTerms terms = refine_terms(model, constants, log_gamma, log_gamma_size);
    const int n_value = *n;
    const int m_value = *m;
    const std::size_t nm = static_cast<std::size_t>(n_value) * static_cast<std::size_t>(m_value);
    const search::RefineSums member_sums{members, members + nm, members + 2 * nm, members + 3 * nm};
    const bool prior = *with_prior != 0;
    const double tol_value = *tol;
    const int thread_count = *threads < 1 ? 1 : *threads;
    // The gain is the return value, stored inside the lambda. If split_trial throws, the
    // assignment doesn't happen and *gain keeps what the caller had put there.
    at_boundary("Rzelmo_split_trial", [&](Session&) {
        *gain = search::split_trial(terms, n_value, m_value, member_sums, half, prior, drops[0],
                                    drops[1], log_factorial, tol_value, thread_count);
    });
}

// Calls the overload of best_merge that takes RefineTerms, not the one behind distmatrixG. It
// works from block sums alone, with no member sums and no thread count. The pair is filled through
// the pointer, while the gain comes back as the return value.
void Rzelmo_best_merge(const int* model, const double* constants, const double* log_gamma,
                       const int* log_gamma_size, const int* k, const int* m, const double* blocks,
                       const int* sizes, const int* with_prior, const double* log_factorial,
                       const double* drop, int* pair, double* gain) {
    const search::RefineTerms terms = refine_terms(model, constants, log_gamma, log_gamma_size);
    const int k_value = *k;
    const int m_value = *m;
    const std::size_t km = static_cast<std::size_t>(k_value) * static_cast<std::size_t>(m_value);
    const search::RefineSums block_sums{blocks, blocks + km, blocks + 2 * km, blocks + 3 * km};
    const bool prior = *with_prior != 0;
    const double drop_value = *drop;
    at_boundary("Rzelmo_best_merge", [&](Session&) {
        *gain = search::best_merge(terms, k_value, m_value, block_sums, sizes, prior, log_factorial,
                                   drop_value, pair);
    });
}

// Runs outside at_boundary, with no Session, and writes a single int.
void Rzelmo_cores(int* cores) { *cores = search::available_cores(); }

}  // extern "C"
