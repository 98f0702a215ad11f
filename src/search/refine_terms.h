// What the refinement's native parts share (refine_gains.cpp, refine_steps.cpp):
// R's block_term() with its exact arithmetic, the clusters' row totals, and
// the screen's fast estimate of block terms with the engine's kernel.
#pragma once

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

// Per thread: the sums of the blocks a member's moves make, and their terms.
struct ScreenScratch {
    std::vector<double> a, b, d, q, out;
    void resize(std::size_t size) {
        a.resize(size);
        b.resize(size);
        d.resize(size);
        q.resize(size);
        out.resize(size);
    }
};

}  // namespace zelmo::search::refine_detail
