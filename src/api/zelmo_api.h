// Every exported function of the library, by its plain C name.
//
// By-value functions take scalars by value and arrays by pointer. Host entry
// points (leading R) take every argument by pointer, as R's .C() passes them,
// read each scalar once and forward. Nothing is validated at this level: the
// caller guarantees the layouts (see docs/internals.md, "Calling the library from R").
#pragma once

// Marks a function for the shared library's dynamic symbol table; the build
// hides every other symbol (-fvisibility=hidden).
#if defined(__GNUC__) || defined(__clang__)
#define ZELMO_EXPORT __attribute__((visibility("default")))
#else
#define ZELMO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Cell marginal likelihood from summaries
ZELMO_EXPORT void logmarg0tmG(double noise_var, double mean_var, double prior_mean,
                              const double* means, const double* css, int ncells, const int* repno,
                              int nunits, double* out);
ZELMO_EXPORT void logmarg1tmG(double noise_var, double cell_var, double block_var,
                              double prior_mean, const double* means, const double* css, int ncells,
                              const int* repno, int nunits, double* out);
ZELMO_EXPORT void logmargtmG(const double* hyper, const double* means, const double* css,
                             int ncells, const int* repno, int nunits, double* out);
ZELMO_EXPORT void RlogmargtmG(const double* hyper, const double* means, const double* css,
                              const int* ncells, const int* repno, const int* nunits, double* out);

// ---- Replicate-run statistics
ZELMO_EXPORT void cssofmatrix_oneside(const double* data, int nvalues, const int* repno, int nunits,
                                      double* means, double* css);
ZELMO_EXPORT void matsum_oneside(const double* data, int nvalues, const int* repno, int nunits,
                                 double* sums);
ZELMO_EXPORT void integermatsum_oneside(const int* data, int nvalues, const int* repno, int nunits,
                                        int* sums);
ZELMO_EXPORT void intmatsum_oneside(const int* data, int nvalues, const int* repno, int nunits,
                                    int* sums);
ZELMO_EXPORT void Rcssofmatrix_oneside(const double* data, const int* nvalues, const int* repno,
                                       const int* nunits, double* means, double* css);

// ---- Block statistics and transpose (ncol is accepted and not read)
ZELMO_EXPORT void cssofmatrix_twoside(const double* data, int nrow, int ncol, const int* rowsizes,
                                      int nrowclust, const int* colsizes, int ncolclust,
                                      double* means, double* css);
ZELMO_EXPORT void matsum_twoside(const double* data, int nrow, int ncol, const int* rowsizes,
                                 int nrowclust, const int* colsizes, int ncolclust, double* sums);
ZELMO_EXPORT void transpose(const double* data, int nrow, int ncol, double* out);
ZELMO_EXPORT void Rcssofmatrix_twoside(const double* data, const int* nrow, const int* ncol,
                                       const int* rowsizes, const int* nrowclust,
                                       const int* colsizes, const int* ncolclust, double* means,
                                       double* css);
ZELMO_EXPORT void Rmatsum_twoside(const double* data, const int* nrow, const int* ncol,
                                  const int* rowsizes, const int* nrowclust, const int* colsizes,
                                  const int* ncolclust, double* sums);

// ---- Block models and mixture score (shared argument list)
ZELMO_EXPORT void logmarg0dataG(const double* data, int nrow, int ncol, const int* repno,
                                int nunits, const int* rowsizes, int nrowclust, const int* colsizes,
                                int ncolclust, const double* hyper, double* out);
ZELMO_EXPORT void logmarg1dataG(const double* data, int nrow, int ncol, const int* repno,
                                int nunits, const int* rowsizes, int nrowclust, const int* colsizes,
                                int ncolclust, const double* hyper, double* out);
ZELMO_EXPORT void sumlogmargdataG(const double* data, int nrow, int ncol, const int* repno,
                                  int nunits, const int* rowsizes, int nrowclust,
                                  const int* colsizes, int ncolclust, const double* hyper,
                                  double* out);
ZELMO_EXPORT void Rlogmarg0dataG(const double* data, const int* nrow, const int* ncol,
                                 const int* repno, const int* nunits, const int* rowsizes,
                                 const int* nrowclust, const int* colsizes, const int* ncolclust,
                                 const double* hyper, double* out);
ZELMO_EXPORT void Rlogmarg1dataG(const double* data, const int* nrow, const int* ncol,
                                 const int* repno, const int* nunits, const int* rowsizes,
                                 const int* nrowclust, const int* colsizes, const int* ncolclust,
                                 const double* hyper, double* out);
ZELMO_EXPORT void RsumlogmargdataG(const double* data, const int* nrow, const int* ncol,
                                   const int* repno, const int* nunits, const int* rowsizes,
                                   const int* nrowclust, const int* colsizes, const int* ncolclust,
                                   const double* hyper, double* out);
ZELMO_EXPORT void ldirich(const int* counts, int nclust, double* out);
// For the R interface: ldirich with every argument by pointer.
ZELMO_EXPORT void Rldirich_zelmo(const int* counts, const int* nclust, double* out);

// ---- Block covariance and normal density
ZELMO_EXPORT void covmaker(double noise_var, double cell_var, double block_var,
                           const int* groupsizes, int ngroups, int nrepeat, double* sigma);
ZELMO_EXPORT void dmvnorm(const double* x, int n, const double* mu, const double* sigma,
                          double* out);
ZELMO_EXPORT void Rcovmaker(const double* noise_var, const double* cell_var,
                            const double* block_var, const int* groupsizes, const int* ngroups,
                            const int* nrepeat, double* sigma);
ZELMO_EXPORT void Rdmvnorm(const double* x, const int* n, const double* mu, const double* sigma,
                           double* out);

// ---- Merge reordering (repnoreorder: nrowclust unused; ycolreorder: ncolclust unused)
ZELMO_EXPORT void yrowreorder(const double* data, int nrow, int ncol, const int* repno, int nunits,
                              const int* rowsizes, int nrowclust, int k, int r, double* out);
ZELMO_EXPORT void repnoreorder(const int* repno, int nunits, const int* rowsizes, int nrowclust,
                               int k, int r, int* out);
ZELMO_EXPORT void ycolreorder(const double* data, int nrow, int ncol, const int* colsizes,
                              int ncolclust, int k, int r, double* out);
ZELMO_EXPORT void Rycolreorder(const double* data, const int* nrow, const int* ncol,
                               const int* colsizes, const int* ncolclust, const int* k,
                               const int* r, double* out);

// ---- Elimination and pick-up of runs (pickupcolsofmat: ncol unused)
ZELMO_EXPORT void eliminaterowsofmat(const double* data, int nrow, int ncol, int start1, int len1,
                                     int start2, int len2, int offset, double* out);
ZELMO_EXPORT void integereliminaterowsofmat(const int* data, int nrow, int ncol, int start1,
                                            int len1, int start2, int len2, int offset, int* out);
ZELMO_EXPORT void eliminatecolsofmat(const double* data, int nrow, int ncol, int start1, int len1,
                                     int start2, int len2, int offset, double* out);
ZELMO_EXPORT void pickuprowsofmat(const double* data, int nrow, int ncol, int start, int count,
                                  int offset, double* out);
ZELMO_EXPORT void integerpickuprowsofmat(const int* data, int nrow, int ncol, int start, int count,
                                         int offset, int* out);
ZELMO_EXPORT void pickupcolsofmat(const double* data, int nrow, int ncol, int start, int count,
                                  int offset, double* out);
ZELMO_EXPORT void Reliminatecolsofmat(const double* data, const int* nrow, const int* ncol,
                                      const int* start1, const int* len1, const int* start2,
                                      const int* len2, const int* offset, double* out);
ZELMO_EXPORT void Rpickupcolsofmat(const double* data, const int* nrow, const int* ncol,
                                   const int* start, const int* count, const int* offset,
                                   double* out);

// ---- Arrangement by row label (nrepno unused)
ZELMO_EXPORT void yarrangebyrowlabel(const double* data, int nrow, int ncol, const int* repno,
                                     int nrepno, const int* labels, int nunits, double* outdata,
                                     int* outrepno, int* labelcounts, int* maxlabel);
ZELMO_EXPORT void findindexoflabel(const int* labels, int n, int label, int* positions,
                                   int* npositions);
ZELMO_EXPORT int maxofvector(const int* values, int n);
ZELMO_EXPORT void Ryarrangebyrowlabel(const double* data, const int* nrow, const int* ncol,
                                      const int* repno, const int* nrepno, const int* labels,
                                      const int* nunits, double* outdata, int* outrepno,
                                      int* labelcounts, int* maxlabel);

// ---- Best-merge search and biclustering driver
ZELMO_EXPORT void distmatrixG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                              const int* rowsizes, int nrowclust, const int* colsizes,
                              int ncolclust, const double* hyper, double* bestscore, int* bestpair,
                              int* rowflag);
ZELMO_EXPORT void zelmoclustG(const double* data, int nrow, int ncol, const int* repno, int nunits,
                              const double* hyper, int* rowmerge, int* colmerge, double* rowheight,
                              double* colheight);
ZELMO_EXPORT void RdistmatrixG(const double* data, const int* nrow, const int* ncol,
                               const int* repno, const int* nunits, const int* rowsizes,
                               const int* nrowclust, const int* colsizes, const int* ncolclust,
                               const double* hyper, double* bestscore, int* bestpair, int* rowflag);
ZELMO_EXPORT void RzelmoclustG(const double* data, const int* nrow, const int* ncol,
                               const int* repno, const int* nunits, const double* hyper,
                               int* rowmerge, int* colmerge, double* rowheight, double* colheight);

// For the R interface: RzelmoclustG with the kind of each step (steprows,
// (nrowclust - 1) + (ncolclust - 1) ints, 1 for a row merge, 0 for a column
// merge, in time order), a choice of report (0 nothing, 1 the progress line
// per merge, 2 an updating status line) and starting clusters: consecutive
// runs of start_rowsizes (start_nrowclust of them) over the units and of
// start_colsizes over the columns; a count of 0 starts every unit or column
// alone. The merge tables are over the starting clusters (-i: the cluster at
// position i), so rowmerge holds 2 (nrowclust - 1) ints, nrowclust the
// starting row cluster count, and so on. Last, a choice of ranking: 0 the
// log marginal likelihood after the merge (the run of RzelmoclustG), 1 that
// plus the partition term (ldirich) of the row-unit and the column cluster
// sizes. Heights are minus the log marginal likelihood after the merge
// either way. masked 0: every value is observed (observed is not read);
// masked 1: observed holds one int per data value (nrow x ncol,
// column-major), 0 where the value is missing (the data there are not read).
// threads: 1 or more. This entry point checks for an interrupt every few
// milliseconds of work and at least once per step, not once per candidate
// pair; its run is the same for every thread count and, with the defaults
// above, the same as RzelmoclustG's.
ZELMO_EXPORT void RzelmoclustG_report(const double* data, const int* nrow, const int* ncol,
                                      const int* repno, const int* nunits, const double* hyper,
                                      int* rowmerge, int* colmerge, double* rowheight,
                                      double* colheight, int* steprows, const int* report,
                                      const int* start_nrowclust, const int* start_rowsizes,
                                      const int* start_ncolclust, const int* start_colsizes,
                                      const int* ranking, const int* masked, const int* observed,
                                      const int* threads);

// For the R interface, on the observed values of data with gaps (observed as
// above, always read): the log marginal likelihood of a biclustering (the
// arguments of RsumlogmargdataG, then observed, then out) ...
ZELMO_EXPORT void Rzelmo_observed_logml(const double* data, const int* nrow, const int* ncol,
                                        const int* repno, const int* nunits, const int* rowsizes,
                                        const int* nrowclust, const int* colsizes,
                                        const int* ncolclust, const double* hyper,
                                        const int* observed, double* out);
// ... and per block (nrowclust x ncolclust, column-major) the number of
// observed values, the sums A = sum w and B = sum w z over its cells, and its
// no-effect and block-effect values. Both write nothing when the sizes do not
// add up.
ZELMO_EXPORT void Rzelmo_observed_blocks(const double* data, const int* nrow, const int* ncol,
                                         const int* repno, const int* nunits, const int* rowsizes,
                                         const int* nrowclust, const int* colsizes,
                                         const int* ncolclust, const double* hyper,
                                         const int* observed, double* nvalues, double* sum_w,
                                         double* sum_wz, double* no_effect, double* block_effect);

// For the R interface, under a choice of block model (model 0: the shared
// variance of the entry points above, hyper of five values; 1: a variance
// per block, hyper of seven values, the five then the shape and scale of the
// inverse-gamma prior of the block scale). masked and observed as above.
// The run of RzelmoclustG_report, its arguments then model and kernel (0 the
// kernel of this CPU, 1 the portable kernel), and start_logml: the log
// marginal likelihood of the starting clusters as the run scores them (NaN
// when it cannot), left as it is when the run ends early:
ZELMO_EXPORT void Rzelmo_model_run(const double* data, const int* nrow, const int* ncol,
                                   const int* repno, const int* nunits, const double* hyper,
                                   int* rowmerge, int* colmerge, double* rowheight,
                                   double* colheight, int* steprows, const int* report,
                                   const int* start_nrowclust, const int* start_rowsizes,
                                   const int* start_ncolclust, const int* start_colsizes,
                                   const int* ranking, const int* masked, const int* observed,
                                   const int* threads, const int* model, const int* kernel,
                                   double* start_logml);
// The log marginal likelihood of a biclustering (nothing written when the
// sizes do not add up) ...
ZELMO_EXPORT void Rzelmo_model_logml(const double* data, const int* nrow, const int* ncol,
                                     const int* repno, const int* nunits, const int* rowsizes,
                                     const int* nrowclust, const int* colsizes,
                                     const int* ncolclust, const double* hyper, const int* masked,
                                     const int* observed, const int* model, double* out);
// ... and per block (column-major) D, A, B, Q and g, the block-effect value
// minus the no-effect value.
ZELMO_EXPORT void Rzelmo_model_blocks(const double* data, const int* nrow, const int* ncol,
                                      const int* repno, const int* nunits, const int* rowsizes,
                                      const int* nrowclust, const int* colsizes,
                                      const int* ncolclust, const double* hyper, const int* masked,
                                      const int* observed, const int* model, double* nvalues,
                                      double* sum_w, double* sum_wz, double* sum_q, double* gain);

// The same run from cells given by their sums, nunits x ncol of each
// (column-major): w = sum n / (a + n b), wz = sum w z, n = observed values,
// q = sum (S / a + w z^2), over the cells a given cell stands for (for
// example every cell of one start cluster in one column), and constant the
// clustering-free part of the log marginal likelihood (the sum of the cell
// scores under the shared model, of the cells' constants under the block
// variance one). Starting sizes, report, ranking, threads, model and kernel
// as for Rzelmo_model_run; the merge tables are over the given cells' units.
ZELMO_EXPORT void Rzelmo_cells_run(const int* nunits, const int* ncol, const double* w,
                                   const double* wz, const double* n, const double* q,
                                   const double* constant, const double* hyper, int* rowmerge,
                                   int* colmerge, double* rowheight, double* colheight,
                                   int* steprows, const int* report, const int* start_nrowclust,
                                   const int* start_rowsizes, const int* start_ncolclust,
                                   const int* start_colsizes, const int* ranking,
                                   const int* threads, const int* model, const int* kernel);

// For the R interface: the sums behind the default hyperparameters
// (stats/default_sums.h) of data (nrow x ncol, rows in consecutive runs of
// repno[u] per unit). masked: 0 when every value is observed (observed not
// read), else observed holds one int per value, 0 where missing. counts and
// means: nunits x ncol; totals: the 8 totals of stats::default_sums().
ZELMO_EXPORT void Rzelmo_default_sums(const double* data, const int* nrow, const int* ncol,
                                      const int* repno, const int* nunits, const int* masked,
                                      const int* observed, double* counts, double* means,
                                      double* totals);

// For the R interface: the per-cell sums of the R-side scores
// (stats/cell_summaries.h) of data (nrow x ncol) whose row i belongs to unit
// unit[i] in 1 .. nunits. settings: the noise and cell variances on the
// divided scale, the prior mean and the power of two the data are divided
// by. n, w, wz and q: nunits x ncol; totals: the sums of the cells'
// constants, of q and of n.
ZELMO_EXPORT void Rzelmo_cell_summaries(const double* data, const int* nrow, const int* ncol,
                                        const int* unit, const int* nunits, const double* settings,
                                        double* n, double* w, double* wz, double* q,
                                        double* totals);

// For the R interface: the sums of the cell matrices n, q, w and wz
// (nunits x ncol) over the members of each of k clusters
// (stats::member_sums()): by_columns not 0, the columns grouped (group:
// ncol values in 1 .. k) into nunits x k outputs; else the units (nunits
// values) into ncol x k outputs.
ZELMO_EXPORT void Rzelmo_member_sums(const int* nunits, const int* ncol, const int* group,
                                     const int* k, const int* by_columns, const double* n,
                                     const double* q, const double* w, const double* wz,
                                     double* n_out, double* q_out, double* w_out, double* wz_out);

// For the R interface: the exponent k of the power of two 2^k the package
// scales data by (stats::scale_exponent()); nvalues as a double, so that
// long vectors pass.
ZELMO_EXPORT void Rzelmo_scale_exponent(const double* data, const double* nvalues, int* exponent);

// For the R interface: the squared differences of the cell means of every
// unit to those of its nearest unit, column by column, and 1/n_u + 1/n_v
// for each (stats/nearest_units.h). means and counts: nunits x ncol,
// column-major; masked and observed as above (a cell, not a value: one int
// per cell). sq_diff and inv_n hold nunits x ncol doubles; ndiff gets the
// number written. threads: how many to use (below 1: one); portable: not 0
// for the scalar loops on any CPU. The output is the same for any of either.
ZELMO_EXPORT void Rzelmo_nearest_differences(const double* means, const int* nunits,
                                             const int* ncol, const double* counts,
                                             const int* masked, const int* observed,
                                             double* sq_diff, double* inv_n, int* ndiff,
                                             const int* threads, const int* portable);

// The refinement's screen of single moves (search/refine_gains.h): model 0
// shared, 1 block-variance; constants c, ln p, ln(1 - p), shape, scale,
// lgamma(shape), shape ln(scale); log_gamma[D] = lgamma(shape + D / 2) for
// D below log_gamma_size; members (n x m) and blocks (k x m) the sums D, Q,
// A, B one after another; own (n, 0-based) and sizes (k); gain n x k;
// threads (at least 1) share the members. screen_tol: NaN for exact gains,
// else the screen of search::move_gains() (members that cannot gain more than
// it may keep estimates).
ZELMO_EXPORT void Rzelmo_move_gains(const int* model, const double* constants,
                                    const double* log_gamma, const int* log_gamma_size,
                                    const int* n, const int* k, const int* m, const double* members,
                                    const double* blocks, const int* own, const int* sizes,
                                    const int* with_prior, const double* drop, double* gain,
                                    const int* threads, const double* screen_tol);

// One trial split of a cluster in two (search::split_trial): model,
// constants and log_gamma as for Rzelmo_move_gains (the table covering the
// cluster's counts); members (n x m) the sums D, Q, A, B one after another;
// half (n, 1 or 2) the seeded split in, the best split seen out; drops: the
// partition term's change for a member alone among two clusters, and of the
// split itself; log_factorial[s] = lgamma(s + 1) for s = 0 .. n; gain: the
// best split's gain.
ZELMO_EXPORT void Rzelmo_split_trial(const int* model, const double* constants,
                                     const double* log_gamma, const int* log_gamma_size,
                                     const int* n, const int* m, const double* members, int* half,
                                     const int* with_prior, const double* drops,
                                     const double* log_factorial, const double* tol,
                                     const int* threads, double* gain);

// The best merge of two clusters (search::best_merge): model, constants and
// log_gamma as for Rzelmo_move_gains; blocks (k x m) the sums D, Q, A, B one
// after another; sizes (k); log_factorial[s] = lgamma(s + 1) up to the
// members in all; drop the partition term's change for one cluster less;
// pair gets the two clusters (0-based, -1 with none), gain their gain.
ZELMO_EXPORT void Rzelmo_best_merge(const int* model, const double* constants,
                                    const double* log_gamma, const int* log_gamma_size,
                                    const int* k, const int* m, const double* blocks,
                                    const int* sizes, const int* with_prior,
                                    const double* log_factorial, const double* drop, int* pair,
                                    double* gain);

// For the R interface: the cores this process may run on (its CPU affinity
// where the system reports one), at least 1.
ZELMO_EXPORT void Rzelmo_cores(int* cores);

#ifdef __cplusplus
}
#endif
