// The engine's block term for many blocks at once: h of a block with sums
// A = sum w and B = sum w z is its mixture term minus its no-effect value,
//   h = ln((1 - p) + p e^g),  g = q - 0.5 ln(1 + c A),  q = 0.5 c B^2 / (1 + c A).
// While p and 1 - p are both at least e^-700 and q < 700 the sum is formed
// directly, ln((1 - p) + p e^q / sqrt(1 + c A)): one exponential, one square
// root and one logarithm, no cancellation (both addends are positive). Else
// it is formed in log space from ln p and ln(1 - p) (taken from the logit,
// never from 1 - p), the larger exponent factored out, which gives the limits
// 0 (p -> 0) and g (p -> 1) for any g, never -Inf or NaN.
//
// Two kernels compute it: a portable one (the C library's exp, sqrt and log,
// one block at a time) and, on x86-64 CPUs with AVX2 and FMA, one that does
// four blocks at a time with its own polynomial exp and log (within a few
// units in the last place of the portable one). The kernel is chosen once per
// process from the CPU (select_block_terms), so every term of a run, on every
// thread and in every entry point, comes from the same code; each lane
// depends only on its own inputs, so a term has the same bits wherever it is
// computed.
#pragma once

#include <cstddef>

#include "base/hyper.h"

namespace zelmo::search {

// What the block term needs from the hyperparameters.
struct TermModel {
    double block_var = 0.0;   // c
    double block_prob = 0.0;  // p = e^ln p
    double stay_prob = 1.0;   // 1 - p = e^ln(1 - p)
    double log_block = 0.0;   // ln p
    double log_stay = 0.0;    // ln(1 - p)
    bool direct = true;       // p and 1 - p both at least e^-700
    // The block-variance model (model/variance_model.h): its prior and, per
    // count D of values below norm_size, the block's norm ln G(shape + D/2) -
    // ln G(shape) + shape ln scale (a table the caller owns); larger blocks
    // have theirs computed.
    bool block_variance = false;
    double shape = 0.0;
    double scale = 0.0;
    const double* norm = nullptr;
    std::size_t norm_size = 0;
};

TermModel term_model(const Hyper& hyper);
// The same from c, ln p and ln(1 - p) themselves.
TermModel term_model(double block_var, double log_block, double log_stay);

// out[i] = h(a[i], b[i]) for i < n; out aliases neither input.
using BlockTermsFn = void (*)(const TermModel& model, std::size_t n, const double* a,
                              const double* b, double* out);

void block_terms_portable(const TermModel& model, std::size_t n, const double* a, const double* b,
                          double* out);

// The vector kernel, or null when this build or this CPU has none.
BlockTermsFn block_terms_vector();

// The kernel of this process: the vector kernel where the CPU has one.
BlockTermsFn select_block_terms();

// out[i] = h(a[i] + a_add, b[i] + b_add) for i < n, the same bits as the
// kernel of the same family on the sums: for a run of pairs that share one
// of their two blocks, without writing the sums out first.
using ShiftedTermsFn = void (*)(const TermModel& model, std::size_t n, const double* a,
                                double a_add, const double* b, double b_add, double* out);

void shifted_terms_portable(const TermModel& model, std::size_t n, const double* a, double a_add,
                            const double* b, double b_add, double* out);
ShiftedTermsFn shifted_terms_vector();  // null where block_terms_vector() is
ShiftedTermsFn select_shifted_terms();  // the family of select_block_terms()

// The block-variance model's term T of blocks with sums a = A, b = B,
// d = D (a whole number) and q = Q, and the same on shifted sums.
using VarianceTermsFn = void (*)(const TermModel& model, std::size_t n, const double* a,
                                 const double* b, const double* d, const double* q, double* out);
using ShiftedVarianceTermsFn = void (*)(const TermModel& model, std::size_t n, const double* a,
                                        double a_add, const double* b, double b_add,
                                        const double* d, double d_add, const double* q,
                                        double q_add, double* out);

void variance_terms_portable(const TermModel& model, std::size_t n, const double* a,
                             const double* b, const double* d, const double* q, double* out);
void shifted_variance_terms_portable(const TermModel& model, std::size_t n, const double* a,
                                     double a_add, const double* b, double b_add, const double* d,
                                     double d_add, const double* q, double q_add, double* out);

// The vector kernels of the block-variance model (null where
// block_terms_vector() is) and the kernels of this process, of the family of
// select_block_terms().
VarianceTermsFn variance_terms_vector();
ShiftedVarianceTermsFn shifted_variance_terms_vector();
// The vector kernels by width: 4 lanes (AVX2) and 8 lanes (AVX-512), each
// null where this build or CPU lacks it. Both give the same bits;
// variance_terms_vector() is the wider one the CPU has.
VarianceTermsFn variance_terms_narrow();
ShiftedVarianceTermsFn shifted_variance_terms_narrow();
VarianceTermsFn variance_terms_wide();
ShiftedVarianceTermsFn shifted_variance_terms_wide();
VarianceTermsFn select_variance_terms();
ShiftedVarianceTermsFn select_shifted_variance_terms();

}  // namespace zelmo::search
