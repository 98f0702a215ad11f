// The nearest-unit search's two inner loops on 4-lane vectors (AVX2, no
// FMA): every lane does the scalar loop's operations in its order, so the
// sums, distances and choices are the scalar code's bit for bit.
#include "stats/nearest_units_vector.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZELMO_NEAREST_VECTOR 1
#include <immintrin.h>
#endif

namespace zelmo::stats {

#ifdef ZELMO_NEAREST_VECTOR

// AVX2 only: with FMA enabled the compiler could fuse d * d into the sum.
#define ZELMO_NEAREST_AVX2 __attribute__((target("avx2")))

namespace {

ZELMO_NEAREST_AVX2 void pair_row_avx2(const double* means, std::size_t n, int ncol, std::size_t i,
                                      double* out) {
    std::size_t k = i + 1;
    // Eight partners at a time, two independent sums of four.
    for (; k + 8 <= n; k += 8) {
        __m256d s0 = _mm256_setzero_pd();
        __m256d s1 = _mm256_setzero_pd();
        for (int j = 0; j < ncol; ++j) {
            const double* column = means + static_cast<std::size_t>(j) * n;
            const __m256d mine = _mm256_set1_pd(column[i]);
            const __m256d d0 = _mm256_sub_pd(mine, _mm256_loadu_pd(column + k));
            const __m256d d1 = _mm256_sub_pd(mine, _mm256_loadu_pd(column + k + 4));
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
        }
        _mm256_storeu_pd(out + k, s0);
        _mm256_storeu_pd(out + k + 4, s1);
    }
    for (; k < n; ++k) {
        double sum = 0.0;
        for (int j = 0; j < ncol; ++j) {
            const double* column = means + static_cast<std::size_t>(j) * n;
            const double d = column[i] - column[k];
            sum += d * d;
        }
        out[k] = sum;
    }
}

ZELMO_NEAREST_AVX2 void nearest_columns_avx2(const double* mine, const double* theirs,
                                             std::size_t m, double total, std::ptrdiff_t k,
                                             double* best, std::ptrdiff_t* best_unit) {
    const __m256d sum = _mm256_set1_pd(total);
    const __m256i unit = _mm256_set1_epi64x(static_cast<long long>(k));
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(mine + j), _mm256_loadu_pd(theirs + j));
        const __m256d value = _mm256_sub_pd(sum, _mm256_mul_pd(d, d));
        const __m256d so_far = _mm256_loadu_pd(best + j);
        const __m256d nearer = _mm256_cmp_pd(value, so_far, _CMP_LT_OQ);
        _mm256_storeu_pd(best + j, _mm256_blendv_pd(so_far, value, nearer));
        __m256i* units = reinterpret_cast<__m256i*>(best_unit + j);
        const __m256i held = _mm256_loadu_si256(units);
        _mm256_storeu_si256(
            units, _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(held),
                                                        _mm256_castsi256_pd(unit), nearer)));
    }
    for (; j < m; ++j) {
        const double d = mine[j] - theirs[j];
        const double value = total - d * d;
        if (value < best[j]) {
            best[j] = value;
            best_unit[j] = k;
        }
    }
}

}  // namespace

NearestKernels nearest_kernels_vector() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return NearestKernels{pair_row_avx2, nearest_columns_avx2};
    return NearestKernels{};
}

#else

NearestKernels nearest_kernels_vector() { return NearestKernels{}; }

#endif

}  // namespace zelmo::stats
