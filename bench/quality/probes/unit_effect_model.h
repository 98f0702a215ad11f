// The unit-effect block model of the probes (unit_effect.cpp,
// unit_effect_refine.cpp): a block's term from its sums, and a unit's sums in
// one column cluster turned into the block's sums with its effect integrated
// out. Not part of the package.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

struct Hyp {
    double c, logp, lognp, alpha, beta, tau;
};
static inline double lae(double a, double b) {
    double m = std::max(a, b);
    return m + std::log1p(std::exp(-std::fabs(a - b)));
}
// A block's term from its sums: D values, Q their no-effect quadratic form,
// A and B the sums of the block effect, E the units' log determinants.
static inline double term(const Hyp& h, double D, double Q, double A, double B, double E) {
    if (D == 0) return 0.0;
    double cA = h.c * A;
    double shrunk = (h.c * B) * (B / (1 + cA));
    double sh = h.alpha + D / 2;
    double x = shrunk / (2 * h.beta + Q);
    double g = -0.5 * std::log1p(cA) - sh * std::log1p(-x);
    return std::lgamma(sh) - std::lgamma(h.alpha) + h.alpha * std::log(h.beta) -
           sh * std::log(h.beta + Q / 2) + lae(h.lognp, h.logp + g) + E;
}
struct S5 {
    double D = 0, Q = 0, A = 0, B = 0, E = 0;
    void add(const S5& o, double s = 1) {
        D += s * o.D;
        Q += s * o.Q;
        A += s * o.A;
        B += s * o.B;
        E += s * o.E;
    }
};
struct Raw {
    double N = 0, W = 0, Z = 0, Q = 0;
    void add(const Raw& o, double s = 1) {
        N += s * o.N;
        W += s * o.W;
        Z += s * o.Z;
        Q += s * o.Q;
    }
};
// A unit's sums in one column cluster, its effect integrated out.
static inline S5 tr(const Hyp& h, const Raw& r) {
    S5 s;
    if (r.N == 0) return s;
    double f = 1.0 / (1.0 + h.tau * r.W);
    s.D = r.N;
    s.A = r.W * f;
    s.B = r.Z * f;
    s.Q = r.Q - h.tau * r.Z * r.Z * f;
    s.E = -0.5 * std::log1p(h.tau * r.W);
    return s;
}
// The prior term of a partition with these cluster sizes.
static double ldir(const std::vector<int>& sz, int N) {
    int k = 0;
    double s = 0;
    for (int v : sz)
        if (v > 0) {
            k++;
            s += std::lgamma(v + 1.0);
        }
    return std::lgamma((double)k) + s - std::log((double)N) - std::lgamma((double)k + N);
}
