// The nearest-unit search's inner loops on 4-lane vectors (AVX2, no FMA):
// every lane does the scalar loop's operations in its order, so the sums,
// distances and choices are the scalar code's bit for bit.
#include "stats/nearest_units_vector.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Set only for x86-64 under GCC or Clang, because the code below relies on their target attribute
// and CPU builtins; other builds take the #else branch at the end.
#define ZELMO_NEAREST_VECTOR 1
#include <immintrin.h>
#endif

namespace zelmo::stats {

#ifdef ZELMO_NEAREST_VECTOR

// AVX2 only: with FMA enabled the compiler could fuse d * d into the sum.
// POPCNT (which every AVX2 CPU has) for the shared-column counts.
#define ZELMO_NEAREST_AVX2 __attribute__((target("avx2,popcnt")))

namespace {

// Fills out[k] for k above i only and leaves out[0..i] untouched, since a pair's sum is the same
// from either side. With n = 11 and i = 0, one vector round covers k = 1 to 8 and the scalar loop
// takes 9 and 10.
ZELMO_NEAREST_AVX2 void pair_row_avx2(const double* means, std::size_t n, int ncol, std::size_t i,
                                      double* out) {
    std::size_t k = i + 1;
    // Eight partners at a time, two independent sums of four.
    for (; k + 8 <= n; k += 8) {
        // Each lane belongs to one partner, not to one column, so the columns are added in order
        // within a lane and no sum across lanes, which would round differently, is needed.
        __m256d s0 = _mm256_setzero_pd();
        __m256d s1 = _mm256_setzero_pd();
        for (int j = 0; j < ncol; ++j) {
            const double* column = means + static_cast<std::size_t>(j) * n;
            const __m256d mine = _mm256_set1_pd(column[i]);
            // Unaligned loads, because k starts at i + 1 and column + k can fall on any double.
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

// Where `nearer` is set, value and unit replace the best so far of four
// columns.
ZELMO_NEAREST_AVX2 inline void keep_nearer(double* best, std::ptrdiff_t* best_unit, __m256d so_far,
                                           __m256d value, __m256i unit, __m256d nearer) {
    // All four lanes are stored back; those where the mask is clear get their old value again.
    _mm256_storeu_pd(best, _mm256_blendv_pd(so_far, value, nearer));
    // Relies on std::ptrdiff_t being 64 bits wide, so that four unit numbers line up with the four
    // doubles of the mask.
    __m256i* units = reinterpret_cast<__m256i*>(best_unit);
    const __m256i held = _mm256_loadu_si256(units);
    // The casts only relabel the bits, so the unit numbers pass through the double blend without
    // conversion.
    _mm256_storeu_si256(units, _mm256_castpd_si256(_mm256_blendv_pd(
                                   _mm256_castsi256_pd(held), _mm256_castsi256_pd(unit), nearer)));
}

// Offers unit k to m columns at once, taking each column's own term off the pair's total. With
// total 10, mine 5 and theirs 3 the value is 6: it replaces a best of 7 but not a best of 6.
// Because a tie keeps the unit already held, the lowest k wins only if units are offered in
// ascending order.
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
        // The ordered compare is false for NaN, just as the scalar < below is.
        const __m256d nearer = _mm256_cmp_pd(value, so_far, _CMP_LT_OQ);
        keep_nearer(best + j, best_unit + j, so_far, value, unit, nearer);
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

// A weight product of 0 drops a column from the sum without a branch. The filled values must still
// be finite where the weight is 0, since 0 times infinity or NaN is NaN and would spoil the pair's
// whole sum.
ZELMO_NEAREST_AVX2 void masked_pair_row_avx2(const double* filled, const double* weight,
                                             const std::uint64_t* bits, std::size_t words,
                                             std::size_t n, int ncol, std::size_t i, double* sum,
                                             int* shared) {
    std::size_t k = i + 1;
    for (; k + 8 <= n; k += 8) {
        __m256d s0 = _mm256_setzero_pd();
        __m256d s1 = _mm256_setzero_pd();
        for (int j = 0; j < ncol; ++j) {
            const std::size_t at = static_cast<std::size_t>(j) * n;
            const double* column = filled + at;
            const double* seen = weight + at;
            const __m256d mine = _mm256_set1_pd(column[i]);
            const __m256d both = _mm256_set1_pd(seen[i]);
            const __m256d d0 = _mm256_sub_pd(mine, _mm256_loadu_pd(column + k));
            const __m256d d1 = _mm256_sub_pd(mine, _mm256_loadu_pd(column + k + 4));
            const __m256d w0 = _mm256_mul_pd(both, _mm256_loadu_pd(seen + k));
            const __m256d w1 = _mm256_mul_pd(both, _mm256_loadu_pd(seen + k + 4));
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(w0, _mm256_mul_pd(d0, d0)));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(w1, _mm256_mul_pd(d1, d1)));
        }
        _mm256_storeu_pd(sum + k, s0);
        _mm256_storeu_pd(sum + k + 4, s1);
    }
    for (; k < n; ++k) {
        double total = 0.0;
        for (int j = 0; j < ncol; ++j) {
            const std::size_t at = static_cast<std::size_t>(j) * n;
            const double d = filled[at + i] - filled[at + k];
            total += weight[at + i] * weight[at + k] * (d * d);
        }
        sum[k] = total;
    }
    // The loops above leave k at n, so the count starts again from i + 1. ANDing the two units'
    // words keeps the columns set in both: 1011 and 0110 share 0010, a count of 1.
    const std::uint64_t* mine = bits + i * words;
    for (k = i + 1; k < n; ++k) {
        const std::uint64_t* theirs = bits + k * words;
        int count = 0;
        for (std::size_t w = 0; w < words; ++w) count += __builtin_popcountll(mine[w] & theirs[w]);
        shared[k] = count;
    }
}

// With total 12, a difference of 2, gone 0 and others 4, excess is 8; against a best of 3 it
// passes 8 <= 12, and the value 2 is kept. An infinite gone[j] keeps k out of column j, as
// infinity is below no best. If excess and others are both 0, nothing is kept either.
ZELMO_NEAREST_AVX2 void masked_columns_avx2(const double* mine, const double* theirs,
                                            const double* gone, std::size_t m, double total,
                                            double others, std::ptrdiff_t k, double* best,
                                            std::ptrdiff_t* best_unit) {
    const __m256d sum = _mm256_set1_pd(total);
    const __m256d count = _mm256_set1_pd(others);
    const __m256i unit = _mm256_set1_epi64x(static_cast<long long>(k));
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(mine + j), _mm256_loadu_pd(theirs + j));
        const __m256d excess =
            _mm256_add_pd(_mm256_sub_pd(sum, _mm256_mul_pd(d, d)), _mm256_loadu_pd(gone + j));
        const __m256d so_far = _mm256_loadu_pd(best + j);
        // The scalar loop uses this product test to avoid needless divisions. Here every lane is
        // divided anyway, but the test must stay in the mask: the rounded product and the rounded
        // quotient can disagree near a tie, and the two paths would then choose differently.
        const __m256d within = _mm256_cmp_pd(excess, _mm256_mul_pd(so_far, count), _CMP_LE_OQ);
        const __m256d value = _mm256_div_pd(excess, count);
        const __m256d nearer = _mm256_and_pd(within, _mm256_cmp_pd(value, so_far, _CMP_LT_OQ));
        keep_nearer(best + j, best_unit + j, so_far, value, unit, nearer);
    }
    for (; j < m; ++j) {
        const double d = mine[j] - theirs[j];
        const double excess = total - d * d + gone[j];
        // Written as a negated <= so that a NaN on either side skips the column, as the ordered
        // compare does in the vector loop.
        if (!(excess <= best[j] * others)) continue;
        const double value = excess / others;
        if (value < best[j]) {
            best[j] = value;
            best_unit[j] = k;
        }
    }
}

}  // namespace

NearestKernels nearest_kernels_vector() {
    // Makes the CPU queries valid even if this runs during static initialisation, before the
    // runtime has set them up.
    __builtin_cpu_init();
    // Both features are required, because the kernels are compiled for both and would hit an
    // illegal instruction on a CPU lacking one. The table is therefore all set or all null.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return NearestKernels{pair_row_avx2, nearest_columns_avx2, masked_pair_row_avx2,
                              masked_columns_avx2};
    return NearestKernels{};
}

#else

// The same null table as on a CPU without AVX2, so a caller needs no platform test of its own.
NearestKernels nearest_kernels_vector() { return NearestKernels{}; }

#endif

}  // namespace zelmo::stats
