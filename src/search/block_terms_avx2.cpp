// The block term's kernels on 4-lane vectors (AVX2 and FMA), with their own
// polynomial exp and log; the lanes outside their forms go through the
// scalar terms of block_terms_scalar.h.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "search/block_terms.h"
#include "search/block_terms_scalar.h"
#include "search/vector_math.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZELMO_VECTOR_TERMS 1
#include <immintrin.h>
#endif

namespace zelmo::search {

namespace vm = vector_math;

#ifdef ZELMO_VECTOR_TERMS

namespace {

#define ZELMO_AVX2 __attribute__((target("avx2,fma")))

// Each of the vector functions below works on K independent vectors at
// once, statement by statement over the K of them: the chains of dependent
// operations of different vectors then overlap in the CPU, which the long
// polynomials of exp and log need to keep it busy. Every lane goes through
// the same operations for any K, so K changes no bit.
#define ZELMO_EACH(j, K) _Pragma("GCC unroll 8") for (int j = 0; j < (K); ++j)

// e^x for -708 <= x <= 700: x = k ln 2 + r with |r| <= ln 2 / 2 (the product
// k ln2_hi is exact), e^r by its Taylor polynomial of degree 13 (truncation
// below 0.05 ulp), times 2^k built in the exponent bits. In place.
template <int K>
ZELMO_AVX2 inline void exp_vectors(__m256d* x) {
    __m256d k[K], r[K], p[K];
    ZELMO_EACH(j, K) {
        k[j] = _mm256_round_pd(_mm256_mul_pd(x[j], _mm256_set1_pd(vm::kLog2e)),
                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r[j] = _mm256_fnmadd_pd(k[j], _mm256_set1_pd(vm::kLn2Hi), x[j]);
        r[j] = _mm256_fnmadd_pd(k[j], _mm256_set1_pd(vm::kLn2Lo), r[j]);
        p[j] = _mm256_set1_pd(vm::kExpTaylor[0]);
    }
    // Horner from 1/13! down to 1/0!.
    _Pragma("GCC unroll 16") for (int d = 1; d < 14; ++d) {
        ZELMO_EACH(j, K) p[j] = _mm256_fmadd_pd(p[j], r[j], _mm256_set1_pd(vm::kExpTaylor[d]));
    }
    // 2^k: k + 1023 in the exponent field (k from -1021 to 1010 here). Adding
    // 2^52 + 2^51 puts the integer k in the low bits of the double.
    const __m256d shifter = _mm256_set1_pd(6755399441055744.0);
    ZELMO_EACH(j, K) {
        const __m256i ki = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(k[j], shifter)),
                                            _mm256_castpd_si256(shifter));
        const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(ki, _mm256_set1_epi64x(1023)), 52);
        x[j] = _mm256_mul_pd(p[j], _mm256_castsi256_pd(bits));
    }
}

ZELMO_AVX2 inline __m256d exp_vector(__m256d x) {
    exp_vectors<1>(&x);
    return x;
}

// ln y for positive normal finite y: y = 2^k m with m in [sqrt(1/2), sqrt(2)),
// ln m = ln(1 + f) by the classic rational form in s = f / (2 + f) with its
// degree-14 polynomial (error below 1 ulp). In place.
template <int K>
ZELMO_AVX2 inline void log_vectors(__m256d* y) {
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    __m256d f[K], dk[K], hfsq[K], s[K], z[K], w[K];
    ZELMO_EACH(j, K) {
        const __m256i bits = _mm256_castpd_si256(y[j]);
        const __m256i exponent = _mm256_srli_epi64(bits, 52);
        __m256d m = _mm256_castsi256_pd(
            _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                            _mm256_set1_epi64x(0x3FF0000000000000LL)));
        // The exponent as a double: its bits under the exponent of 2^52.
        dk[j] = _mm256_sub_pd(
            _mm256_castsi256_pd(_mm256_or_si256(exponent, _mm256_castpd_si256(two52))), two52);
        dk[j] = _mm256_sub_pd(dk[j], _mm256_set1_pd(1023.0));
        const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(vm::kSqrt2), _CMP_GT_OQ);
        m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), high);
        dk[j] = _mm256_add_pd(dk[j], _mm256_and_pd(high, _mm256_set1_pd(1.0)));
        f[j] = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
        hfsq[j] = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), f[j]), f[j]);
        s[j] = _mm256_div_pd(f[j], _mm256_add_pd(_mm256_set1_pd(2.0), f[j]));
        z[j] = _mm256_mul_pd(s[j], s[j]);
        w[j] = _mm256_mul_pd(z[j], z[j]);
    }
    ZELMO_EACH(j, K) {
        __m256d t1 = _mm256_fmadd_pd(w[j], _mm256_set1_pd(vm::kLog6), _mm256_set1_pd(vm::kLog4));
        t1 = _mm256_fmadd_pd(w[j], t1, _mm256_set1_pd(vm::kLog2));
        t1 = _mm256_mul_pd(w[j], t1);
        __m256d t2 = _mm256_fmadd_pd(w[j], _mm256_set1_pd(vm::kLog7), _mm256_set1_pd(vm::kLog5));
        t2 = _mm256_fmadd_pd(w[j], t2, _mm256_set1_pd(vm::kLog3));
        t2 = _mm256_fmadd_pd(w[j], t2, _mm256_set1_pd(vm::kLog1));
        t2 = _mm256_mul_pd(z[j], t2);
        const __m256d big_r = _mm256_add_pd(t2, t1);
        // dk ln2_hi - ((hfsq - (s (hfsq + R) + dk ln2_lo)) - f)
        const __m256d inner = _mm256_fmadd_pd(s[j], _mm256_add_pd(hfsq[j], big_r),
                                              _mm256_mul_pd(dk[j], _mm256_set1_pd(vm::kLn2Lo)));
        const __m256d rest = _mm256_sub_pd(_mm256_sub_pd(hfsq[j], inner), f[j]);
        y[j] = _mm256_fmsub_pd(dk[j], _mm256_set1_pd(vm::kLn2Hi), rest);
    }
}

ZELMO_AVX2 inline __m256d log_vector(__m256d y) {
    log_vectors<1>(&y);
    return y;
}

// e^d for d <= 0 (0 below -708, where the result would be subnormal).
ZELMO_AVX2 inline __m256d exp_negative(__m256d d) {
    const __m256d floor = _mm256_set1_pd(-708.0);
    const __m256d inside = _mm256_cmp_pd(d, floor, _CMP_GE_OQ);
    return _mm256_and_pd(inside, exp_vector(_mm256_max_pd(d, floor)));
}

// The log-space form for lanes with q >= 700: g = q - 0.5 ln u, then
// hi + ln(1 + e^(lo - hi)) of ln(1 - p) and ln p + g. Where lo - hi < -40 the
// last part (below 4.3e-18) is left out, as a rule of the form, so that a
// block's value still depends on its own inputs only.
ZELMO_AVX2 inline __m256d log_space_terms(const TermModel& model, __m256d u, __m256d q) {
    const __m256d g = _mm256_fnmadd_pd(_mm256_set1_pd(0.5), log_vector(u), q);
    const __m256d stay = _mm256_set1_pd(model.log_stay);
    const __m256d block = _mm256_add_pd(_mm256_set1_pd(model.log_block), g);
    const __m256d hi = _mm256_max_pd(stay, block);
    const __m256d lo = _mm256_min_pd(stay, block);
    const __m256d d = _mm256_sub_pd(lo, hi);
    const __m256d near = _mm256_cmp_pd(d, _mm256_set1_pd(-40.0), _CMP_GE_OQ);
    if (_mm256_movemask_pd(near) == 0) return hi;
    const __m256d e = exp_negative(d);
    // ln(1 + e) = ln s + (e - (s - 1)) / s with s = 1 + e rounded.
    const __m256d s = _mm256_add_pd(_mm256_set1_pd(1.0), e);
    const __m256d correction =
        _mm256_div_pd(_mm256_sub_pd(e, _mm256_sub_pd(s, _mm256_set1_pd(1.0))), s);
    const __m256d tail = _mm256_add_pd(log_vector(s), correction);
    return _mm256_add_pd(hi, _mm256_and_pd(near, tail));
}

// The direct form, ln((1 - p) + p e^q / sqrt(u)), for lanes with q < 700;
// other lanes get a harmless argument and a value the caller replaces.
ZELMO_AVX2 inline __m256d direct_terms(const TermModel& model, __m256d inverse_u, __m256d q,
                                       __m256d direct) {
    const __m256d x = _mm256_and_pd(direct, q);
    const __m256d e =
        _mm256_mul_pd(exp_vector(x), _mm256_sqrt_pd(_mm256_and_pd(direct, inverse_u)));
    const __m256d y =
        _mm256_fmadd_pd(_mm256_set1_pd(model.block_prob), e, _mm256_set1_pd(model.stay_prob));
    return log_vector(_mm256_blendv_pd(_mm256_set1_pd(1.0), y, direct));
}

// Four terms, each lane in the form its q selects. Lanes whose q is NaN are
// flagged in the returned mask bits and recomputed by the caller in scalar
// code (they only arise from overflow).
ZELMO_AVX2 inline int four_terms(const TermModel& model, const double* a, const double* b,
                                 double* out) {
    const __m256d c = _mm256_set1_pd(model.block_var);
    const __m256d u = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(c, _mm256_loadu_pd(a)));
    const __m256d vb = _mm256_loadu_pd(b);
    const __m256d inverse_u = _mm256_div_pd(_mm256_set1_pd(1.0), u);
    const __m256d q = _mm256_mul_pd(
        _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), c), vb), vb), inverse_u);
    const __m256d direct = _mm256_cmp_pd(q, _mm256_set1_pd(700.0), _CMP_LT_OQ);
    const int direct_lanes = _mm256_movemask_pd(direct);
    if (direct_lanes == 0xF) {
        _mm256_storeu_pd(out, direct_terms(model, inverse_u, q, direct));
        return 0;
    }
    // Ordered lanes out of the direct form: finite q >= 700, or +Inf.
    const __m256d ordered = _mm256_cmp_pd(q, q, _CMP_ORD_Q);
    const __m256d far = _mm256_andnot_pd(direct, ordered);
    const __m256d safe_u = _mm256_blendv_pd(_mm256_set1_pd(1.0), u, far);
    const __m256d safe_q = _mm256_blendv_pd(_mm256_set1_pd(700.0), q, far);
    __m256d h = log_space_terms(model, safe_u, safe_q);
    if (direct_lanes != 0)
        h = _mm256_blendv_pd(h, direct_terms(model, inverse_u, q, direct), direct);
    _mm256_storeu_pd(out, h);
    return 0xF & ~_mm256_movemask_pd(ordered);
}

// 4 kVectors terms when all their lanes take the direct form (the common
// case): the operations of direct_terms, kVectors vectors interleaved.
// Returns false, having written nothing, when any lane does not.
constexpr int kVectors = 8;
constexpr std::uint64_t kAllDirect = (std::uint64_t{1} << (4 * kVectors)) - 1;

// With Shifted, the inputs are a[i] + a_add and b[i] + b_add.
template <bool Shifted>
ZELMO_AVX2 inline bool many_direct_terms(const TermModel& model, const double* a, double a_add,
                                         const double* b, double b_add, double* out) {
    const __m256d c = _mm256_set1_pd(model.block_var);
    __m256d inverse_u[kVectors], x[kVectors];
    std::uint64_t direct = 0;
    ZELMO_EACH(j, kVectors) {
        __m256d va = _mm256_loadu_pd(a + 4 * j);
        __m256d vb = _mm256_loadu_pd(b + 4 * j);
        if (Shifted) {
            va = _mm256_add_pd(va, _mm256_set1_pd(a_add));
            vb = _mm256_add_pd(vb, _mm256_set1_pd(b_add));
        }
        const __m256d u = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(c, va));
        inverse_u[j] = _mm256_div_pd(_mm256_set1_pd(1.0), u);
        x[j] = _mm256_mul_pd(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), c), vb), vb),
            inverse_u[j]);
        const int lanes =
            _mm256_movemask_pd(_mm256_cmp_pd(x[j], _mm256_set1_pd(700.0), _CMP_LT_OQ));
        direct |= static_cast<std::uint64_t>(lanes) << (4 * j);
    }
    if (direct != kAllDirect) return false;
    exp_vectors<kVectors>(x);
    ZELMO_EACH(j, kVectors) {
        x[j] = _mm256_fmadd_pd(_mm256_set1_pd(model.block_prob),
                               _mm256_mul_pd(x[j], _mm256_sqrt_pd(inverse_u[j])),
                               _mm256_set1_pd(model.stay_prob));
    }
    log_vectors<kVectors>(x);
    ZELMO_EACH(j, kVectors) _mm256_storeu_pd(out + 4 * j, x[j]);
    return true;
}

// Blocks i .. i + 3 by four_terms, the lanes it leaves in scalar code.
ZELMO_AVX2 inline void four_blocks(const TermModel& model, const double* a, const double* b,
                                   double* out, std::size_t i) {
    const int outside = four_terms(model, a + i, b + i, out + i);
    if (outside != 0)
        for (int lane = 0; lane < 4; ++lane)
            if (outside & (1 << lane))
                out[i + lane] = term_in_log_space(model, a[i + lane], b[i + lane]);
}

ZELMO_AVX2 void block_terms_avx2(const TermModel& model, std::size_t n, const double* a,
                                 const double* b, double* out) {
    if (!model.direct) {  // every block in log space
        block_terms_portable(model, n, a, b, out);
        return;
    }
    std::size_t i = 0;
    for (; i + 4 * kVectors <= n; i += 4 * kVectors) {
        if (many_direct_terms<false>(model, a + i, 0.0, b + i, 0.0, out + i)) continue;
        for (std::size_t g = i; g < i + 4 * kVectors; g += 4) four_blocks(model, a, b, out, g);
    }
    for (; i + 4 <= n; i += 4) four_blocks(model, a, b, out, i);
    if (i < n) {  // the last blocks through the same four-lane code
        double ta[4] = {0.0, 0.0, 0.0, 0.0}, tb[4] = {0.0, 0.0, 0.0, 0.0}, to[4];
        for (std::size_t j = i; j < n; ++j) {
            ta[j - i] = a[j];
            tb[j - i] = b[j];
        }
        const int outside = four_terms(model, ta, tb, to);
        for (std::size_t j = i; j < n; ++j)
            out[j] = (outside & (1 << (j - i))) ? term_in_log_space(model, a[j], b[j]) : to[j - i];
    }
}

// out[i] = h(a[i] + a_add, b[i] + b_add): the sums formed in the kernel's
// registers; lanes outside the direct form go through block_terms_avx2.
ZELMO_AVX2 void shifted_terms_avx2(const TermModel& model, std::size_t n, const double* a,
                                   double a_add, const double* b, double b_add, double* out) {
    constexpr std::size_t kBatch = 4 * kVectors;
    double ta[kBatch], tb[kBatch];
    std::size_t i = 0;
    if (model.direct)
        for (; i + kBatch <= n; i += kBatch)
            if (!many_direct_terms<true>(model, a + i, a_add, b + i, b_add, out + i)) break;
    while (i < n) {
        const std::size_t m = std::min(kBatch, n - i);
        for (std::size_t j = 0; j < m; ++j) {
            ta[j] = a[i + j] + a_add;
            tb[j] = b[i + j] + b_add;
        }
        block_terms_avx2(model, m, ta, tb, out + i);
        i += m;
    }
}

// The block-variance model's terms, 4 kVarVectors at a time. With
// u = 1 + c A, P = 2 scale + Q and x = c B^2 / (P u):
//   T = norm[D] - e (ln P - ln 2) + ln((1 - p) + p e^g),
//   g = -0.5 ln u - e ln(1 - x),  e = shape + D/2,
// ln(1 - x) taken as ln s + ((1 - s) - x) / s with s = 1 - x rounded, which
// keeps its digits for small x. Lanes the vector form does not take (s near
// 0, sums out of range, NaN) are left to the scalar term; their bits are
// flagged in the returned mask.
constexpr int kVarVectors = 4;

template <bool Shifted>
ZELMO_AVX2 inline std::uint32_t many_variance_terms(const TermModel& m, const double* a,
                                                    double a_add, const double* b, double b_add,
                                                    const double* d, double d_add, const double* q,
                                                    double q_add, double* out) {
    const __m256d c = _mm256_set1_pd(m.block_var);
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d logs[3 * kVarVectors], e[kVarVectors], corr[kVarVectors], norm[kVarVectors];
    std::uint32_t outside = 0;
    ZELMO_EACH(j, kVarVectors) {
        __m256d va = _mm256_loadu_pd(a + 4 * j);
        __m256d vb = _mm256_loadu_pd(b + 4 * j);
        __m256d vd = _mm256_loadu_pd(d + 4 * j);
        __m256d vq = _mm256_loadu_pd(q + 4 * j);
        if (Shifted) {
            va = _mm256_add_pd(va, _mm256_set1_pd(a_add));
            vb = _mm256_add_pd(vb, _mm256_set1_pd(b_add));
            vd = _mm256_add_pd(vd, _mm256_set1_pd(d_add));
            vq = _mm256_add_pd(vq, _mm256_set1_pd(q_add));
        }
        const __m256d u = _mm256_fmadd_pd(c, va, one);
        const __m256d p = _mm256_fmadd_pd(_mm256_set1_pd(2.0), _mm256_set1_pd(m.scale), vq);
        const __m256d x =
            _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(c, vb), vb), _mm256_mul_pd(p, u));
        const __m256d s = _mm256_sub_pd(one, x);
        corr[j] = _mm256_div_pd(_mm256_sub_pd(_mm256_sub_pd(one, s), x), s);
        e[j] = _mm256_fmadd_pd(_mm256_set1_pd(0.5), vd, _mm256_set1_pd(m.shape));
        // Lanes with s out of the logarithm's range get 1 and are flagged.
        const __m256d fine =
            _mm256_and_pd(_mm256_cmp_pd(s, _mm256_set1_pd(1e-300), _CMP_GT_OQ),
                          _mm256_and_pd(_mm256_cmp_pd(p, _mm256_set1_pd(1e-300), _CMP_GT_OQ),
                                        _mm256_cmp_pd(u, _mm256_set1_pd(1e300), _CMP_LT_OQ)));
        // Blocks beyond the norm table (and p out of range) go to scalar code.
        const __m256d fine_p = _mm256_and_pd(
            _mm256_cmp_pd(p, _mm256_set1_pd(1e300), _CMP_LT_OQ),
            _mm256_cmp_pd(vd, _mm256_set1_pd(static_cast<double>(m.norm_size)), _CMP_LT_OQ));
        const __m256d ok = _mm256_and_pd(fine, fine_p);
        outside |= static_cast<std::uint32_t>(0xF & ~_mm256_movemask_pd(ok)) << (4 * j);
        logs[j] = _mm256_blendv_pd(one, u, ok);
        logs[kVarVectors + j] = _mm256_blendv_pd(one, p, ok);
        logs[2 * kVarVectors + j] = _mm256_blendv_pd(one, s, ok);
        // The norm of D values from the table (D a whole number; 0 outside).
        const __m128i index = _mm256_cvtpd_epi32(_mm256_and_pd(ok, vd));
        norm[j] = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), m.norm, index, ok, 8);
    }
    log_vectors<3 * kVarVectors>(logs);
    __m256d g[kVarVectors], base[kVarVectors], big[kVarVectors], offset[kVarVectors];
    const __m256d ln2 = _mm256_set1_pd(vm::kLn2);
    const __m256d log_block = _mm256_set1_pd(m.log_block);
    ZELMO_EACH(j, kVarVectors) {
        const __m256d log_s = _mm256_add_pd(logs[2 * kVarVectors + j], corr[j]);
        g[j] = _mm256_fnmadd_pd(e[j], log_s, _mm256_mul_pd(_mm256_set1_pd(-0.5), logs[j]));
        base[j] = _mm256_fnmadd_pd(e[j], _mm256_sub_pd(logs[kVarVectors + j], ln2), norm[j]);
        const __m256d nan = _mm256_cmp_pd(g[j], g[j], _CMP_UNORD_Q);
        outside |= static_cast<std::uint32_t>(0xF & _mm256_movemask_pd(nan)) << (4 * j);
        // g >= 700: ln((1 - p) + p e^g) = ln p + g + ln(1 + e^(ln(1 - p) - ln p - g)),
        // the exponent at least -700 (below that the last term is 0 in double).
        big[j] = _mm256_cmp_pd(g[j], _mm256_set1_pd(700.0), _CMP_GE_OQ);
        offset[j] = _mm256_and_pd(big[j], _mm256_add_pd(log_block, g[j]));
        const __m256d tail = _mm256_max_pd(
            _mm256_sub_pd(_mm256_set1_pd(m.log_stay - m.log_block), g[j]), _mm256_set1_pd(-700.0));
        g[j] = _mm256_blendv_pd(_mm256_min_pd(g[j], _mm256_set1_pd(700.0)), tail, big[j]);
    }
    exp_vectors<kVarVectors>(g);
    ZELMO_EACH(j, kVarVectors) {
        g[j] = _mm256_blendv_pd(
            _mm256_fmadd_pd(_mm256_set1_pd(m.block_prob), g[j], _mm256_set1_pd(m.stay_prob)),
            _mm256_add_pd(_mm256_set1_pd(1.0), g[j]), big[j]);
    }
    log_vectors<kVarVectors>(g);
    ZELMO_EACH(j, kVarVectors) {
        _mm256_storeu_pd(out + 4 * j, _mm256_add_pd(base[j], _mm256_add_pd(g[j], offset[j])));
    }
    return outside;
}

// Terms of the blocks i .. i + 4 kVarVectors; the flagged lanes in scalar code.
template <bool Shifted>
ZELMO_AVX2 inline void variance_batch(const TermModel& m, const double* a, double a_add,
                                      const double* b, double b_add, const double* d, double d_add,
                                      const double* q, double q_add, double* out) {
    const std::uint32_t outside =
        many_variance_terms<Shifted>(m, a, a_add, b, b_add, d, d_add, q, q_add, out);
    if (outside == 0) return;
    for (int lane = 0; lane < 4 * kVarVectors; ++lane)
        if (outside & (std::uint32_t{1} << lane))
            out[lane] = variance_term(m, a[lane] + a_add, b[lane] + b_add, d[lane] + d_add,
                                      q[lane] + q_add);
}

template <bool Shifted>
ZELMO_AVX2 void variance_terms_run(const TermModel& m, std::size_t n, const double* a, double a_add,
                                   const double* b, double b_add, const double* d, double d_add,
                                   const double* q, double q_add, double* out) {
    constexpr std::size_t kBatch = 4 * kVarVectors;
    if (!m.direct) {  // every block's mixture in log space
        for (std::size_t i = 0; i < n; ++i)
            out[i] = variance_term(m, a[i] + a_add, b[i] + b_add, d[i] + d_add, q[i] + q_add);
        return;
    }
    std::size_t i = 0;
    for (; i + kBatch <= n; i += kBatch)
        variance_batch<Shifted>(m, a + i, a_add, b + i, b_add, d + i, d_add, q + i, q_add, out + i);
    if (i < n) {  // the last blocks through the same code, padded with empty blocks
        double ta[kBatch] = {}, tb[kBatch] = {}, td[kBatch] = {}, tq[kBatch] = {}, to[kBatch];
        for (std::size_t j = i; j < n; ++j) {
            ta[j - i] = a[j] + a_add;
            tb[j - i] = b[j] + b_add;
            td[j - i] = d[j] + d_add;
            tq[j - i] = q[j] + q_add;
        }
        variance_batch<false>(m, ta, 0.0, tb, 0.0, td, 0.0, tq, 0.0, to);
        for (std::size_t j = i; j < n; ++j) out[j] = to[j - i];
    }
}

ZELMO_AVX2 void variance_terms_avx2(const TermModel& m, std::size_t n, const double* a,
                                    const double* b, const double* d, const double* q,
                                    double* out) {
    variance_terms_run<false>(m, n, a, 0.0, b, 0.0, d, 0.0, q, 0.0, out);
}

ZELMO_AVX2 void shifted_variance_terms_avx2(const TermModel& m, std::size_t n, const double* a,
                                            double a_add, const double* b, double b_add,
                                            const double* d, double d_add, const double* q,
                                            double q_add, double* out) {
    variance_terms_run<true>(m, n, a, a_add, b, b_add, d, d_add, q, q_add, out);
}

}  // namespace

BlockTermsFn block_terms_vector() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return block_terms_avx2;
    return nullptr;
}

ShiftedTermsFn shifted_terms_vector() {
    return block_terms_vector() != nullptr ? shifted_terms_avx2 : nullptr;
}

VarianceTermsFn variance_terms_narrow() {
    return block_terms_vector() != nullptr ? variance_terms_avx2 : nullptr;
}

ShiftedVarianceTermsFn shifted_variance_terms_narrow() {
    return block_terms_vector() != nullptr ? shifted_variance_terms_avx2 : nullptr;
}

#else

BlockTermsFn block_terms_vector() { return nullptr; }
ShiftedTermsFn shifted_terms_vector() { return nullptr; }
VarianceTermsFn variance_terms_narrow() { return nullptr; }
ShiftedVarianceTermsFn shifted_variance_terms_narrow() { return nullptr; }

#endif

}  // namespace zelmo::search
