// The portable kernels of the block term: one block at a time with the C
// library's exp, sqrt and log.
#include "search/block_terms.h"

#include <cmath>

#include "model/variance_model.h"
#include "search/block_terms_scalar.h"

namespace zelmo::search {

namespace {

// ln(e^x + e^y); NaN if either is NaN.
double log_add_exp(double x, double y) {
    // Tested first because the comparisons below are false for NaN: with x = +Inf and y = NaN, hi
    // would be +Inf and the NaN would be lost.
    if (std::isnan(x) || std::isnan(y)) return x + y;
    const double hi = x < y ? y : x;
    const double lo = x < y ? x : y;
    // Two equal infinities would otherwise make lo - hi NaN.
    if (std::isinf(hi)) return hi;  // also both -Inf
    return hi + std::log1p(std::exp(lo - hi));
}

}  // namespace

// The log-space form, for the blocks the direct form does not take.
double term_in_log_space(const TermModel& m, double a, double b) {
    // Here q is only ever added as an exponent, so a q of 800, whose exponential overflows a
    // double, still gives a finite term.
    const double u = 1.0 + m.block_var * a;
    const double q = 0.5 * m.block_var * b * b / u;
    const double g = q - 0.5 * std::log1p(m.block_var * a);
    return log_add_exp(m.log_stay, m.log_block + g);
}

double term_portable(const TermModel& m, double a, double b) {
    const double u = 1.0 + m.block_var * a;
    const double q = 0.5 * m.block_var * b * b / u;
    // A NaN q fails this comparison too and comes out as NaN from the log-space form.
    if (q < 700.0 && m.direct)
        return std::log(m.stay_prob + m.block_prob * (std::exp(q) / std::sqrt(u)));
    return term_in_log_space(m, a, b);
}

// The block-variance fields keep their defaults, so shape and scale must be set before the model
// goes to variance_term.
TermModel term_model(double block_var, double log_block, double log_stay) {
    TermModel m;
    m.block_var = block_var;
    m.log_block = log_block;
    m.log_stay = log_stay;
    m.block_prob = std::exp(m.log_block);
    m.stay_prob = std::exp(m.log_stay);
    // e^-700 is about 1e-304, still a normal double; a log of -800 would round its probability to
    // 0 and drop that addend.
    m.direct = m.log_block > -700.0 && m.log_stay > -700.0;
    return m;
}

TermModel term_model(const Hyper& hyper) {
    return term_model(hyper.block_var, hyper.log_block_prob, hyper.log_stay_prob);
}

void block_terms_portable(const TermModel& model, std::size_t n, const double* a, const double* b,
                          double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = term_portable(model, a[i], b[i]);
}

void shifted_terms_portable(const TermModel& model, std::size_t n, const double* a, double a_add,
                            const double* b, double b_add, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = term_portable(model, a[i] + a_add, b[i] + b_add);
}

// d must be a whole number, not negative, as it indexes the table: with norm_size 100, d = 99
// reads norm[99] and d = 100 is computed. The table must come from the same shape and scale, which
// nothing here checks.
double variance_term(const TermModel& m, double a, double b, double d, double q) {
    const model::VariancePrior prior{m.shape, m.scale};
    const model::LogMixingProbs probs{m.log_block, m.log_stay};
    const double norm = d < static_cast<double>(m.norm_size) ? m.norm[static_cast<std::size_t>(d)]
                                                             : model::variance_norm(prior, d);
    // The callee takes d and q before a and b; all four are doubles, so a swap would compile.
    return model::variance_block_term(prior, m.block_var, probs, norm, d, q, a, b);
}

void variance_terms_portable(const TermModel& model, std::size_t n, const double* a,
                             const double* b, const double* d, const double* q, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = variance_term(model, a[i], b[i], d[i], q[i]);
}

void shifted_variance_terms_portable(const TermModel& model, std::size_t n, const double* a,
                                     double a_add, const double* b, double b_add, const double* d,
                                     double d_add, const double* q, double q_add, double* out) {
    // The table lookup uses the shifted count d[i] + d_add.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = variance_term(model, a[i] + a_add, b[i] + b_add, d[i] + d_add, q[i] + q_add);
}

}  // namespace zelmo::search
