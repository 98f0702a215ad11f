// What the refinement's native parts share (refine_gains.cpp, refine_steps.cpp):
// R's block_term() with its exact arithmetic, the clusters' row totals, and
// the screen's fast estimate of block terms with the engine's kernel.
#pragma once

// Every product and sum rounded on its own, as in R: no fused multiply-add.
// Each file of the refinement includes this before its first function, so
// that it covers all of them.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstddef>
#include <vector>

#include "search/block_terms.h"
#include "search/refine_gains.h"

namespace zelmo::search::refine_detail {

// block_term() of one block, as R evaluates it.
double block_term(const RefineTerms& t, double d, double q, double a, double b);

// rowSums() of the k clusters' block terms (blocks k x m): long double sums
// in column order.
std::vector<double> cluster_totals(const RefineTerms& terms, std::size_t k, std::size_t m,
                                   const RefineSums& blocks);

// The screen's estimate: the engine's kernel (search/block_terms.h) on the
// refinement's constants. Its terms agree with block_term() to a few units
// in the last place of their parts.
struct ScreenKernel {
    TermModel model;
    std::vector<double> norm;  // ln G(shape + D/2) - ln G(shape) + shape ln scale
    BlockTermsFn shared = nullptr;
    VarianceTermsFn variance = nullptr;

    // model.norm points into norm: not copied
    ScreenKernel(const ScreenKernel&) = delete;
    ScreenKernel& operator=(const ScreenKernel&) = delete;

    explicit ScreenKernel(const RefineTerms& t)
        : model(term_model(t.block_var, t.log_block, t.log_stay)) {
        if (t.block_variance) {
            model.block_variance = true;
            model.shape = t.shape;
            model.scale = t.scale;
            norm.resize(t.log_gamma_size);
            for (std::size_t d = 0; d < norm.size(); ++d)
                norm[d] = (t.log_gamma[d] - t.log_gamma_shape) + t.shape_log_scale;
            model.norm = norm.data();
            model.norm_size = norm.size();
            variance = select_variance_terms();
        } else {
            shared = select_block_terms();
        }
    }

    // out[t] for blocks of sums (a, b, d, q). A block without values (all
    // four 0, or near it after a member is taken off) gets about 0, as
    // block_term() gives exactly.
    void terms(std::size_t count, const double* a, const double* b, const double* d,
               const double* q, double* out) const {
        if (variance != nullptr) {
            variance(model, count, a, b, d, q, out);
        } else {
            shared(model, count, a, b, out);
        }
    }
};

// The sums of the blocks a screen estimates, and their terms.
struct ScreenScratch {
    std::vector<double> a, b, d, q, out;
    void resize(std::size_t size) {
        a.resize(size);
        b.resize(size);
        d.resize(size);
        q.resize(size);
        out.resize(size);
    }
    // Slot t: block x_at of x plus (or, with minus, less) block y_at of y.
    void combine(std::size_t t, const RefineSums& x, std::size_t x_at, const RefineSums& y,
                 std::size_t y_at, bool minus = false) {
        const double sign = minus ? -1.0 : 1.0;
        a[t] = x.a[x_at] + sign * y.a[y_at];
        b[t] = x.b[x_at] + sign * y.b[y_at];
        d[t] = x.d[x_at] + sign * y.d[y_at];
        q[t] = x.q[x_at] + sign * y.q[y_at];
    }
    // The terms of the first `count` slots.
    void estimate(const ScreenKernel& kernel, std::size_t count) {
        kernel.terms(count, a.data(), b.data(), d.data(), q.data(), out.data());
    }
    // The sum of the terms of slots [first, first + count), and their share
    // of the bound: |term| + D + 1 each (see estimate_member()).
    void run_total(std::size_t first, std::size_t count, double& sum, double& bound) const {
        for (std::size_t t = first; t < first + count; ++t) {
            sum += out[t];
            bound += std::fabs(out[t]) + d[t] + 1.0;
        }
    }
};

}  // namespace zelmo::search::refine_detail
