// The refinement's screen of single moves (R/refine.R, move_gains()): the
// exact change of the criterion when each of n members moves to each of k
// clusters, from the members' sums and the clusters' block sums by cluster of
// the other dimension. The arithmetic is that of the R code operation for
// operation (the same roundings, sums of block terms over the other clusters
// in their order, row totals in long double as rowSums() forms them), so
// that both give the same bits and the refinement makes the same moves.
#pragma once

#include <cstddef>
#include <limits>

namespace zelmo::search {

// The block term of R's block_term(): its constants as R formed them.
struct RefineTerms {
    bool block_variance = false;
    double block_var = 0.0;  // c
    double log_block = 0.0;  // ln p, as R's log_mixture() forms it
    double log_stay = 0.0;   // ln(1 - p)
    // Block-variance model only: shape and scale of the prior, lgamma(shape)
    // and shape ln(scale), and lgamma(shape + D / 2) for D = 0 .. size - 1
    // (every D that occurs is a whole number below size).
    double shape = 0.0;
    double scale = 0.0;
    double log_gamma_shape = 0.0;
    double shape_log_scale = 0.0;
    const double* log_gamma = nullptr;
    std::size_t log_gamma_size = 0;
};

// One set of sums: D, Q, A, B, each a column-major matrix of `rows` rows.
struct RefineSums {
    const double* d;
    const double* q;
    const double* a;
    const double* b;
};

// gain (n x k, column-major) for members with sums `members` (n x m), their
// clusters `own` (0-based), the block sums `blocks` (k x m) and the cluster
// sizes (k). With the partition term: plus ln(n_to + 1) - ln(n_from), and
// `drop` where the member is alone. A member's own cluster gets 0. Up to
// `threads` threads share the members (the same bits for any count).
//
// screen_tol: NaN for every gain exact. Else each member's gains are first
// estimated with the engine's block-term kernel, with a bound far above its
// rounding; a member none of whose moves can gain more than screen_tol keeps
// the estimates (each at most screen_tol), every other member gets its exact
// gains. So which members have a gain above screen_tol, and those members'
// gains, are the same as without the screen.
void move_gains(const RefineTerms& terms, int n, int k, int m, const RefineSums& members,
                const RefineSums& blocks, const int* own, const int* sizes, bool with_prior,
                double drop, double* gain, int threads = 1,
                double screen_tol = std::numeric_limits<double>::quiet_NaN());

// One trial split of a cluster's n members (sums `members`, n x m) into two
// halves, as R/refine.R's improve_splits() makes it: half (n entries, 1 or
// 2) starts as the seeded split and ends as the best split seen; returns its
// gain. Up to 10 rounds move every member whose move to the other half gains
// more than tol (move_gains() with the partition term of two clusters,
// `drop_moves` where a member is alone, screened at tol), stopping when none
// does or a half empties; each new split is scored as split_gain() scores it
// (the two halves' block terms less the whole's, in R's order and long
// double sums, with the partition term: log_factorial[s] = lgamma(s + 1) for
// s = 0 .. n, less drop_split). The block-variance table must cover the
// whole cluster's counts.
double split_trial(const RefineTerms& terms, int n, int m, const RefineSums& members, int* half,
                   bool with_prior, double drop_moves, double drop_split,
                   const double* log_factorial, double tol, int threads);

// The best merge of two of k clusters (block sums `blocks`, k x m), as
// R/refine.R's best_merge() finds it: a merge's gain is the row sum (long
// double, in column order) of the merged blocks' terms less the two
// clusters' row sums, with the partition term (log_factorial[s] =
// lgamma(s + 1) for s up to the members in all, and `drop`); the first pair
// (a < b, by a then b) with the largest gain wins. The gains are estimated
// with the engine's kernel first and formed exactly only for the pairs that
// could be best. Writes the pair (0-based) and returns its gain (-Inf with
// none).
double best_merge(const RefineTerms& terms, int k, int m, const RefineSums& blocks,
                  const int* sizes, bool with_prior, const double* log_factorial, double drop,
                  int* pair);

}  // namespace zelmo::search
