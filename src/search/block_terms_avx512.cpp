// The block-variance model's kernel on 8-lane vectors: the 4-lane kernel of
// block_terms_avx2.cpp with its divisions, the slowest part there, replaced by
// refined reciprocal estimates wherever that keeps the result within an ulp
// or two. The two kernels agree to rounding, not bit for bit.
#include <cstdint>

#include "search/block_terms.h"
#include "search/vector_math.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only for x86-64 builds with GCC or Clang. In other builds the two getters at the end
// return null, and block_terms_select.cpp moves on to the narrower kernels.
#define ZELMO_WIDE_TERMS 1
#include <immintrin.h>
#endif

namespace zelmo::search {

namespace vm = vector_math;

#ifdef ZELMO_WIDE_TERMS

namespace {

// Enables AVX-512F per function, so the file itself needs no special flags. Each function that
// uses these intrinsics must carry it, and may run only after the CPU check below.
#define ZELMO_AVX512 __attribute__((target("avx512f")))
#define ZELMO_EACH8(j, K) _Pragma("GCC unroll 8") for (int j = 0; j < (K); ++j)

// e^x for -708 <= x <= 700, as exp_vectors() of block_terms_avx2.cpp.
template <int K>
ZELMO_AVX512 inline void exp_wide(__m512d* x) {
    __m512d k[K], r[K], p[K];
    ZELMO_EACH8(j, K) {
        // Splits x = k ln 2 + r with k the nearest integer, so |r| is at most about 0.347. For x =
        // 1, k = 1 and r = 0.307.
        k[j] = _mm512_roundscale_pd(_mm512_mul_pd(x[j], _mm512_set1_pd(vm::kLog2e)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // ln 2 is subtracted in two parts, the large one first; a single rounded constant would
        // lose digits of r when k is large.
        r[j] = _mm512_fnmadd_pd(k[j], _mm512_set1_pd(vm::kLn2Hi), x[j]);
        r[j] = _mm512_fnmadd_pd(k[j], _mm512_set1_pd(vm::kLn2Lo), r[j]);
        p[j] = _mm512_set1_pd(vm::kExpTaylor[0]);
    }
    // Horner's scheme from the highest power down, so the table must hold the coefficient of r^13
    // first.
    _Pragma("GCC unroll 16") for (int d = 1; d < 14; ++d) {
        ZELMO_EACH8(j, K) p[j] = _mm512_fmadd_pd(p[j], r[j], _mm512_set1_pd(vm::kExpTaylor[d]));
    }
    // This is 1.5 * 2^52. Adding an integer k to it leaves k in the low mantissa bits, also for
    // negative k, so subtracting the bit patterns gives k as a 64-bit integer. AVX-512F alone has
    // no direct conversion.
    const __m512d shifter = _mm512_set1_pd(6755399441055744.0);
    ZELMO_EACH8(j, K) {
        const __m512i ki = _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(k[j], shifter)),
                                            _mm512_castpd_si512(shifter));
        // Builds 2^k by writing k + 1023 into the exponent field. For x in [-708, 700], k runs
        // from -1021 to 1010 and the field from 2 to 2033, inside the normal range; a wider x
        // would spoil the bits.
        const __m512i bits = _mm512_slli_epi64(_mm512_add_epi64(ki, _mm512_set1_epi64(1023)), 52);
        x[j] = _mm512_mul_pd(p[j], _mm512_castsi512_pd(bits));
    }
}

// 1 / v for v in [1.7, 2.5] (where the logarithm below needs it): the
// 14-bit estimate refined twice by Newton's step, to within about 2^-50
// relative. A division would cost four times as much here.
ZELMO_AVX512 inline __m512d reciprocal(__m512d v) {
    const __m512d one = _mm512_set1_pd(1.0);
    __m512d r = _mm512_rcp14_pd(v);
    // r + r (1 - v r) squares the relative error: 2^-14 becomes 2^-28, then 2^-56 before rounding.
    r = _mm512_fmadd_pd(r, _mm512_fnmadd_pd(v, r, one), r);
    return _mm512_fmadd_pd(r, _mm512_fnmadd_pd(v, r, one), r);
}

// ln y for positive normal finite y, as log_vectors() of block_terms_avx2.cpp
// except for s = f / (2 + f), taken from an approximate reciprocal: s only
// enters the small correction s (hfsq + R), of size below f^3 / 4, where
// an error of 2^-50 in s stays below half an ulp of the result.
template <int K>
ZELMO_AVX512 inline void log_wide(__m512d* y) {
    const __m512d two52 = _mm512_set1_pd(4503599627370496.0);
    __m512d f[K], dk[K], hfsq[K], s[K], z[K], w[K];
    ZELMO_EACH8(j, K) {
        // The shift by 52 keeps the sign bit above the exponent, so a negative y would give a
        // wrong exponent.
        const __m512i bits = _mm512_castpd_si512(y[j]);
        const __m512i exponent = _mm512_srli_epi64(bits, 52);
        __m512d m = _mm512_castsi512_pd(
            _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL)),
                            _mm512_set1_epi64(0x3FF0000000000000LL)));
        // Or-ing the exponent into the low bits of 2^52 makes the double 2^52 + exponent;
        // subtracting 2^52 leaves the exponent exactly.
        dk[j] = _mm512_sub_pd(
            _mm512_castsi512_pd(_mm512_or_si512(exponent, _mm512_castpd_si512(two52))), two52);
        dk[j] = _mm512_sub_pd(dk[j], _mm512_set1_pd(1023.0));
        // Halving m above sqrt 2 keeps f within about [-0.293, 0.414], and so 2 + f in the range
        // reciprocal() expects. For y = 6, m = 1.5 and exponent 2 become 0.75 and 3, so f = -0.25.
        const __mmask8 high = _mm512_cmp_pd_mask(m, _mm512_set1_pd(vm::kSqrt2), _CMP_GT_OQ);
        m = _mm512_mask_mul_pd(m, high, m, _mm512_set1_pd(0.5));
        dk[j] = _mm512_mask_add_pd(dk[j], high, dk[j], _mm512_set1_pd(1.0));
        f[j] = _mm512_sub_pd(m, _mm512_set1_pd(1.0));
        hfsq[j] = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(0.5), f[j]), f[j]);
        s[j] = _mm512_mul_pd(f[j], reciprocal(_mm512_add_pd(_mm512_set1_pd(2.0), f[j])));
        z[j] = _mm512_mul_pd(s[j], s[j]);
        w[j] = _mm512_mul_pd(z[j], z[j]);
    }
    ZELMO_EACH8(j, K) {
        // R is a polynomial in z, split into even powers (t1) and odd powers (t2), both evaluated
        // in w = z^2, so the two chains can run side by side.
        __m512d t1 = _mm512_fmadd_pd(w[j], _mm512_set1_pd(vm::kLog6), _mm512_set1_pd(vm::kLog4));
        t1 = _mm512_fmadd_pd(w[j], t1, _mm512_set1_pd(vm::kLog2));
        t1 = _mm512_mul_pd(w[j], t1);
        __m512d t2 = _mm512_fmadd_pd(w[j], _mm512_set1_pd(vm::kLog7), _mm512_set1_pd(vm::kLog5));
        t2 = _mm512_fmadd_pd(w[j], t2, _mm512_set1_pd(vm::kLog3));
        t2 = _mm512_fmadd_pd(w[j], t2, _mm512_set1_pd(vm::kLog1));
        t2 = _mm512_mul_pd(z[j], t2);
        const __m512d big_r = _mm512_add_pd(t2, t1);
        // The small parts are gathered first and dk * kLn2Hi is added last, in one fused step, so
        // their low digits survive.
        const __m512d inner = _mm512_fmadd_pd(s[j], _mm512_add_pd(hfsq[j], big_r),
                                              _mm512_mul_pd(dk[j], _mm512_set1_pd(vm::kLn2Lo)));
        const __m512d rest = _mm512_sub_pd(_mm512_sub_pd(hfsq[j], inner), f[j]);
        y[j] = _mm512_fmsub_pd(dk[j], _mm512_set1_pd(vm::kLn2Hi), rest);
    }
}

// Four vectors of 8 lanes make 32 blocks, one for each bit of the 32-bit mask. More vectors would
// need a wider mask.
constexpr int kWideVectors = 4;
constexpr std::size_t kWideBatch = 8 * kWideVectors;

// The terms of 8 kWideVectors blocks; the lanes the vector form does not
// take are flagged in the returned mask (the same lanes as in the 4-lane
// kernel).
template <bool Shifted>
ZELMO_AVX512 inline std::uint32_t many_wide_terms(const TermModel& m, const double* a, double a_add,
                                                  const double* b, double b_add, const double* d,
                                                  double d_add, const double* q, double q_add,
                                                  double* out) {
    // The result is norm[D] - e ln(p / 2) + ln(stay_prob + block_prob e^g), where g = -0.5 ln u -
    // e ln s, u = 1 + c A, p = 2 scale + Q and e = shape + D / 2.
    const __m512d c = _mm512_set1_pd(m.block_var);
    const __m512d one = _mm512_set1_pd(1.0);
    __m512d logs[3 * kWideVectors], e[kWideVectors], corr[kWideVectors], norm[kWideVectors];
    std::uint32_t outside = 0;
    ZELMO_EACH8(j, kWideVectors) {
        __m512d va = _mm512_loadu_pd(a + 8 * j);
        __m512d vb = _mm512_loadu_pd(b + 8 * j);
        __m512d vd = _mm512_loadu_pd(d + 8 * j);
        __m512d vq = _mm512_loadu_pd(q + 8 * j);
        if (Shifted) {
            va = _mm512_add_pd(va, _mm512_set1_pd(a_add));
            vb = _mm512_add_pd(vb, _mm512_set1_pd(b_add));
            vd = _mm512_add_pd(vd, _mm512_set1_pd(d_add));
            vq = _mm512_add_pd(vq, _mm512_set1_pd(q_add));
        }
        const __m512d u = _mm512_fmadd_pd(c, va, one);
        const __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(2.0), _mm512_set1_pd(m.scale), vq);
        const __m512d x =
            _mm512_div_pd(_mm512_mul_pd(_mm512_mul_pd(c, vb), vb), _mm512_mul_pd(p, u));
        // corr is the first-order term that restores to ln s what rounding 1 - x took away. It
        // matters because e multiplies ln s: with D = 10000 the error would grow about 5000-fold.
        const __m512d s = _mm512_sub_pd(one, x);
        // The rounding error of s is not zero only for x < 1/2 (1 - x is
        // exact above), where s > 1/2; 14 bits of 1 / s are then plenty for
        // a correction below an ulp.
        corr[j] = _mm512_mul_pd(_mm512_sub_pd(_mm512_sub_pd(one, s), x), _mm512_rcp14_pd(s));
        e[j] = _mm512_fmadd_pd(_mm512_set1_pd(0.5), vd, _mm512_set1_pd(m.shape));
        // The ordered comparisons are false for NaN, so NaN lanes are rejected too. The bound on D
        // keeps the table lookup below norm_size.
        const __mmask8 ok =
            _mm512_cmp_pd_mask(s, _mm512_set1_pd(1e-300), _CMP_GT_OQ) &
            _mm512_cmp_pd_mask(p, _mm512_set1_pd(1e-300), _CMP_GT_OQ) &
            _mm512_cmp_pd_mask(u, _mm512_set1_pd(1e300), _CMP_LT_OQ) &
            _mm512_cmp_pd_mask(p, _mm512_set1_pd(1e300), _CMP_LT_OQ) &
            _mm512_cmp_pd_mask(vd, _mm512_set1_pd(static_cast<double>(m.norm_size)), _CMP_LT_OQ);
        // ~ok widens to int, so the cast to 8 bits must come before the shift. If lane 2 of vector
        // 1 fails, bit 10 is set.
        outside |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(~ok)) << (8 * j);
        // Rejected lanes take 1 in place of their value, so log_wide() gets valid input in every
        // lane.
        logs[j] = _mm512_mask_blend_pd(ok, one, u);
        logs[kWideVectors + j] = _mm512_mask_blend_pd(ok, one, p);
        logs[2 * kWideVectors + j] = _mm512_mask_blend_pd(ok, one, s);
        const __m256i index = _mm512_cvtpd_epi32(_mm512_maskz_mov_pd(ok, vd));
        norm[j] = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), ok, index, m.norm, 8);
    }
    // One call takes all 12 logarithms: ln u in vectors 0 to 3, ln p in 4 to 7, ln s in 8 to 11.
    log_wide<3 * kWideVectors>(logs);
    __m512d g[kWideVectors], base[kWideVectors], offset[kWideVectors];
    __mmask8 big[kWideVectors];
    const __m512d ln2 = _mm512_set1_pd(vm::kLn2);
    const __m512d log_block = _mm512_set1_pd(m.log_block);
    ZELMO_EACH8(j, kWideVectors) {
        const __m512d log_s = _mm512_add_pd(logs[2 * kWideVectors + j], corr[j]);
        g[j] = _mm512_fnmadd_pd(e[j], log_s, _mm512_mul_pd(_mm512_set1_pd(-0.5), logs[j]));
        base[j] = _mm512_fnmadd_pd(e[j], _mm512_sub_pd(logs[kWideVectors + j], ln2), norm[j]);
        // NaN must be caught before the clamp below, since the vector minimum returns its second
        // operand, 700, for a NaN.
        const __mmask8 nan = _mm512_cmp_pd_mask(g[j], g[j], _CMP_UNORD_Q);
        outside |= static_cast<std::uint32_t>(nan) << (8 * j);
        // From g = 700 on, e^g nears overflow, so the larger part is factored out: the mixture
        // becomes log_block + g + ln(1 + e^(log_stay - log_block - g)).
        big[j] = _mm512_cmp_pd_mask(g[j], _mm512_set1_pd(700.0), _CMP_GE_OQ);
        offset[j] = _mm512_maskz_mov_pd(big[j], _mm512_add_pd(log_block, g[j]));
        const __m512d tail = _mm512_max_pd(
            _mm512_sub_pd(_mm512_set1_pd(m.log_stay - m.log_block), g[j]), _mm512_set1_pd(-700.0));
        // Both branches stay inside exp_wide()'s range. Small g needs no lower clamp: u < 1e300
        // keeps -0.5 ln u above about -346, and with s at most 1 the other part is not negative.
        g[j] = _mm512_mask_blend_pd(big[j], _mm512_min_pd(g[j], _mm512_set1_pd(700.0)), tail);
    }
    exp_wide<kWideVectors>(g);
    ZELMO_EACH8(j, kWideVectors) {
        g[j] = _mm512_mask_blend_pd(
            big[j],
            _mm512_fmadd_pd(_mm512_set1_pd(m.block_prob), g[j], _mm512_set1_pd(m.stay_prob)),
            _mm512_add_pd(_mm512_set1_pd(1.0), g[j]));
    }
    log_wide<kWideVectors>(g);
    ZELMO_EACH8(j, kWideVectors) {
        // Flagged lanes are stored as well; wide_batch() overwrites them.
        _mm512_storeu_pd(out + 8 * j, _mm512_add_pd(base[j], _mm512_add_pd(g[j], offset[j])));
    }
    return outside;
}

template <bool Shifted>
ZELMO_AVX512 inline void wide_batch(const TermModel& m, const double* a, double a_add,
                                    const double* b, double b_add, const double* d, double d_add,
                                    const double* q, double q_add, double* out) {
    const std::uint32_t outside =
        many_wide_terms<Shifted>(m, a, a_add, b, b_add, d, d_add, q, q_add, out);
    if (outside == 0) return;
    // The portable kernel recomputes flagged blocks from the original inputs after out has been
    // written, so out must not overlap the inputs.
    for (std::size_t lane = 0; lane < kWideBatch; ++lane)
        if (outside & (std::uint32_t{1} << lane))
            shifted_variance_terms_portable(m, 1, a + lane, a_add, b + lane, b_add, d + lane, d_add,
                                            q + lane, q_add, out + lane);
}

template <bool Shifted>
ZELMO_AVX512 void wide_terms_run(const TermModel& m, std::size_t n, const double* a, double a_add,
                                 const double* b, double b_add, const double* d, double d_add,
                                 const double* q, double q_add, double* out) {
    if (!m.direct) {  // every block's mixture in log space
        shifted_variance_terms_portable(m, n, a, a_add, b, b_add, d, d_add, q, q_add, out);
        return;
    }
    std::size_t i = 0;
    for (; i + kWideBatch <= n; i += kWideBatch)
        wide_batch<Shifted>(m, a + i, a_add, b + i, b_add, d + i, d_add, q + i, q_add, out + i);
    if (i < n) {  // the last blocks through the same code, padded with empty blocks
        // A zero block gives u = 1, x = 0 and s = 1, so padding is harmless. With n = 70, two full
        // batches cover 64 blocks and the last 6 are copied here, which avoids reading past the
        // arrays.
        double ta[kWideBatch] = {}, tb[kWideBatch] = {}, td[kWideBatch] = {}, tq[kWideBatch] = {},
               to[kWideBatch];
        for (std::size_t j = i; j < n; ++j) {
            ta[j - i] = a[j] + a_add;
            tb[j - i] = b[j] + b_add;
            td[j - i] = d[j] + d_add;
            tq[j - i] = q[j] + q_add;
        }
        // The shifts are already in the copies, so the unshifted form runs with zero additions;
        // passing them again would count them twice.
        wide_batch<false>(m, ta, 0.0, tb, 0.0, td, 0.0, tq, 0.0, to);
        for (std::size_t j = i; j < n; ++j) out[j] = to[j - i];
    }
}

ZELMO_AVX512 void variance_terms_avx512(const TermModel& m, std::size_t n, const double* a,
                                        const double* b, const double* d, const double* q,
                                        double* out) {
    wide_terms_run<false>(m, n, a, 0.0, b, 0.0, d, 0.0, q, 0.0, out);
}

ZELMO_AVX512 void shifted_variance_terms_avx512(const TermModel& m, std::size_t n, const double* a,
                                                double a_add, const double* b, double b_add,
                                                const double* d, double d_add, const double* q,
                                                double q_add, double* out) {
    wide_terms_run<true>(m, n, a, a_add, b, b_add, d, d_add, q, q_add, out);
}

}  // namespace

// Must hold before either kernel is called, since their instructions would fault on a CPU without
// AVX-512F.
bool wide_variance_terms_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma");
}

VarianceTermsFn variance_terms_wide() {
    return wide_variance_terms_supported() ? variance_terms_avx512 : nullptr;
}

// Uses the same test as variance_terms_wide(), so the plain and shifted kernels are both wide or
// both absent.
ShiftedVarianceTermsFn shifted_variance_terms_wide() {
    return wide_variance_terms_supported() ? shifted_variance_terms_avx512 : nullptr;
}

#else

VarianceTermsFn variance_terms_wide() { return nullptr; }
ShiftedVarianceTermsFn shifted_variance_terms_wide() { return nullptr; }

#endif

}  // namespace zelmo::search
