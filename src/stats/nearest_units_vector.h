// The nearest-unit search's inner loops on the CPU's vector units, where it
// has them (nearest_units_avx2.cpp); the same values as the scalar loops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmo::stats {

struct NearestKernels {
    // out[k] for k in (i, n): the sum over the columns, in order, of the
    // squared differences of unit i's and unit k's means (column-major, n
    // units a column).
    void (*pair_row)(const double* means, std::size_t n, int ncol, std::size_t i,
                     double* out) = nullptr;
    // For every column j: value = total - (mine[j] - theirs[j])^2, and where
    // value < best[j], best[j] = value and best_unit[j] = k.
    void (*nearest_columns)(const double* mine, const double* theirs, std::size_t m, double total,
                            std::ptrdiff_t k, double* best, std::ptrdiff_t* best_unit) = nullptr;
    // With a mask, for k in (i, n): sum[k] = the sum over the columns, in
    // order, of (weight_i * weight_k) * (filled_i - filled_k)^2 (weights 1
    // where a cell has a mean, 0 where not), and shared[k] = the number of
    // columns where both have one (`bits`: `words` words per unit).
    void (*masked_pair_row)(const double* filled, const double* weight, const std::uint64_t* bits,
                            std::size_t words, std::size_t n, int ncol, std::size_t i, double* sum,
                            int* shared) = nullptr;
    // With a mask, for every column j: excess = total - (mine[j] -
    // theirs[j])^2 + gone[j]; where excess <= best[j] * others and
    // value = excess / others < best[j], best[j] = value and best_unit[j] = k.
    void (*masked_columns)(const double* mine, const double* theirs, const double* gone,
                           std::size_t m, double total, double others, std::ptrdiff_t k,
                           double* best, std::ptrdiff_t* best_unit) = nullptr;
};

// The vector kernels of this CPU, or none (null members).
NearestKernels nearest_kernels_vector();

}  // namespace zelmo::stats
