#include "stats/nearest_units.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/chunk_runner.h"
#include "stats/nearest_units_vector.h"

namespace zelmo::stats {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Squared difference of two cell means, as a double.
inline double squared_difference(double a, double b) {
    const double d = a - b;
    return d * d;
}

// Per pair of units (n x n, row by row) the sum of the squared differences
// of their cell means over the columns where both have one, in column order;
// with a mask also the number of those columns. Per unit the least distance
// over all columns to another unit and that unit (-1 when there is none):
// the sum itself without a mask, with one the sum over the shared columns
// less one, times the reciprocal of that count (within three rounding
// errors of the quotient); equal distances go to the lowest unit.
struct PairTotals {
    std::vector<double> sum;
    std::vector<int> shared;  // empty without a mask
    std::vector<double> closest;
    std::vector<std::ptrdiff_t> closest_unit;

    PairTotals() = default;
    explicit PairTotals(std::size_t n)
        : sum(n * n, 0.0), closest(n, kInfinity), closest_unit(n, -1) {}
};

// Row bounds of about `pieces` chunks of equal work, row i costing
// cost(i).
template <class Cost>
std::vector<std::size_t> row_chunks(std::size_t n, std::size_t pieces, Cost&& cost) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += cost(i);
    const double per_chunk = total / static_cast<double>(std::max<std::size_t>(pieces, 1));
    std::vector<std::size_t> bounds{0};
    double piece = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        piece += cost(i);
        if (piece >= per_chunk && i + 1 < n) {
            bounds.push_back(i + 1);
            piece = 0.0;
        }
    }
    bounds.push_back(n);
    return bounds;
}

// Chunks per thread: enough to even out rows of unequal cost.
constexpr std::size_t kChunksPerThread = 8;

std::size_t chunk_count(base::ChunkRunner* runner) {
    return runner == nullptr ? 1 : kChunksPerThread * static_cast<std::size_t>(runner->threads());
}

// The upper triangle, row by row over the runner (row i from unit i + 1 on,
// pair(i, k) its sum), then the lower one mirrored and each unit's closest
// from its whole row, in unit order.
template <class Pair, class Distance>
void fill_pairs(PairTotals& pairs, std::size_t n, base::ChunkRunner* runner, Pair&& pair,
                Distance&& distance) {
    const std::vector<std::size_t> upper = row_chunks(
        n, chunk_count(runner), [&](std::size_t i) { return static_cast<double>(n - 1 - i); });
    base::run_chunks(runner, static_cast<std::int64_t>(upper.size() - 1), [&](std::int64_t c, int) {
        const std::size_t at = static_cast<std::size_t>(c);
        for (std::size_t i = upper[at]; i < upper[at + 1]; ++i) pair(i);
    });
    const std::vector<std::size_t> rows =
        row_chunks(n, chunk_count(runner), [](std::size_t) { return 1.0; });
    base::run_chunks(runner, static_cast<std::int64_t>(rows.size() - 1), [&](std::int64_t c, int) {
        const std::size_t at = static_cast<std::size_t>(c);
        for (std::size_t k = rows[at]; k < rows[at + 1]; ++k) {
            for (std::size_t i = 0; i < k; ++i) {
                pairs.sum[k * n + i] = pairs.sum[i * n + k];
                if (!pairs.shared.empty()) pairs.shared[k * n + i] = pairs.shared[i * n + k];
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (i == k) continue;
                const double d = distance(k, i);
                if (d < pairs.closest[k]) {
                    pairs.closest[k] = d;
                    pairs.closest_unit[k] = static_cast<std::ptrdiff_t>(i);
                }
            }
        }
    });
}

// Without a mask: row i from units i + 1 on, four at a time (or by the
// vector kernel, with the same sums).
PairTotals pair_totals(const double* means, std::size_t n, int ncol, base::ChunkRunner* runner,
                       const NearestKernels& kernels) {
    PairTotals pairs(n);
    auto row = [&](std::size_t i) {
        double* out = pairs.sum.data() + i * n;
        if (kernels.pair_row != nullptr) {
            kernels.pair_row(means, n, ncol, i, out);
            return;
        }
        std::size_t k = i + 1;
        // Four sums in registers.
        for (; k + 4 <= n; k += 4) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (int j = 0; j < ncol; ++j) {
                const double* column = means + static_cast<std::size_t>(j) * n;
                const double mine = column[i];
                s0 += squared_difference(mine, column[k]);
                s1 += squared_difference(mine, column[k + 1]);
                s2 += squared_difference(mine, column[k + 2]);
                s3 += squared_difference(mine, column[k + 3]);
            }
            out[k] = s0;
            out[k + 1] = s1;
            out[k + 2] = s2;
            out[k + 3] = s3;
        }
        for (; k < n; ++k) {
            double sum = 0.0;
            for (int j = 0; j < ncol; ++j) {
                const double* column = means + static_cast<std::size_t>(j) * n;
                sum += squared_difference(column[i], column[k]);
            }
            out[k] = sum;
        }
    };
    fill_pairs(pairs, n, runner, row,
               [&](std::size_t k, std::size_t i) { return pairs.sum[k * n + i]; });
    return pairs;
}

// With a mask. filled: the means with 0 where missing; weight: 1 where a
// cell has a mean, 0 where not (both n x ncol, column-major); bits: per unit
// `words` words of bits, bit j set where it has a mean in column j;
// reciprocal[c] = 1 / c.
PairTotals observed_pair_totals(const double* filled, const double* weight,
                                const std::vector<std::uint64_t>& bits, std::size_t words,
                                const std::vector<double>& reciprocal, std::size_t n, int ncol,
                                base::ChunkRunner* runner, const NearestKernels& kernels) {
    PairTotals pairs(n);
    pairs.shared.assign(n * n, 0);
    auto store = [&](std::size_t i, std::size_t k, double sum) {
        int shared = 0;
        for (std::size_t w = 0; w < words; ++w)
            shared += __builtin_popcountll(bits[i * words + w] & bits[k * words + w]);
        pairs.sum[i * n + k] = sum;
        pairs.shared[i * n + k] = shared;
    };
    auto row = [&](std::size_t i) {
        if (kernels.masked_pair_row != nullptr) {
            kernels.masked_pair_row(filled, weight, bits.data(), words, n, ncol, i,
                                    pairs.sum.data() + i * n, pairs.shared.data() + i * n);
            return;
        }
        std::size_t k = i + 1;
        for (; k + 4 <= n; k += 4) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (int j = 0; j < ncol; ++j) {
                const std::size_t at = static_cast<std::size_t>(j) * n;
                const double* column = filled + at;
                const double* seen = weight + at;
                const double mine = column[i];
                const double both = seen[i];
                s0 += both * seen[k] * squared_difference(mine, column[k]);
                s1 += both * seen[k + 1] * squared_difference(mine, column[k + 1]);
                s2 += both * seen[k + 2] * squared_difference(mine, column[k + 2]);
                s3 += both * seen[k + 3] * squared_difference(mine, column[k + 3]);
            }
            store(i, k, s0);
            store(i, k + 1, s1);
            store(i, k + 2, s2);
            store(i, k + 3, s3);
        }
        for (; k < n; ++k) {
            double sum = 0.0;
            for (int j = 0; j < ncol; ++j) {
                const std::size_t at = static_cast<std::size_t>(j) * n;
                sum += weight[at + i] * weight[at + k] *
                       squared_difference(filled[at + i], filled[at + k]);
            }
            store(i, k, sum);
        }
    };
    fill_pairs(pairs, n, runner, row, [&](std::size_t k, std::size_t i) {
        const int shared = pairs.shared[k * n + i];
        return shared >= 2 ? pairs.sum[k * n + i] * reciprocal[shared - 1] : kInfinity;
    });
    return pairs;
}

// The first p in [0, count) with the least distance(p), or -1 when none is
// finite: four interleaved chains, each keeping its first least; the first
// of the lanes' least wins.
template <class Distance>
std::ptrdiff_t first_least(std::size_t count, Distance&& distance) {
    double least[4] = {kInfinity, kInfinity, kInfinity, kInfinity};
    std::ptrdiff_t at[4] = {-1, -1, -1, -1};
    auto take = [&](int lane, std::size_t p) {
        const double value = distance(p);
        if (value < least[lane]) {
            least[lane] = value;
            at[lane] = static_cast<std::ptrdiff_t>(p);
        }
    };
    std::size_t p = 0;
    for (; p + 4 <= count; p += 4) {
        take(0, p);
        take(1, p + 1);
        take(2, p + 2);
        take(3, p + 3);
    }
    for (int lane = 0; p < count; ++p, ++lane) take(lane, p);
    int best = 0;
    for (int lane = 1; lane < 4; ++lane) {
        if (least[lane] < least[best] || (least[lane] == least[best] && at[lane] < at[best]))
            best = lane;
    }
    return least[best] < kInfinity ? at[best] : -1;
}

// For each unit the largest squared difference of its cell mean to any
// other unit's in the same column (that to the column's least or greatest
// mean), over all columns where it has one.
std::vector<double> largest_own_terms(const double* means, const int* observed, std::size_t n,
                                      int ncol) {
    std::vector<double> largest(n, 0.0);
    for (int j = 0; j < ncol; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * n;
        const double* column = means + at;
        double low = kInfinity;
        double high = -kInfinity;
        for (std::size_t k = 0; k < n; ++k) {
            if (observed != nullptr && observed[at + k] == 0) continue;
            low = std::min(low, column[k]);
            high = std::max(high, column[k]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (observed != nullptr && observed[at + i] == 0) continue;
            const double own =
                std::max(squared_difference(column[i], low), squared_difference(column[i], high));
            largest[i] = std::max(largest[i], own);
        }
    }
    return largest;
}

// Finds the nearest units of each unit i in every column, into
// nearest[j * n + i]. The unit closest to i over all columns, `ref`, lies
// at most that distance (`reference`) from i in every column where it has
// a mean: a column's distance leaves out one term. A unit whose distance
// less i's largest own term is beyond `reference` is farther than `ref` in
// every such column, and is not searched there. The units are taken in
// increasing order, each against every column at once (the cell means unit
// by unit), and replace the best so far only when nearer: equal distances
// keep the first unit.
class UnitSearch {
  public:
    // Per thread: the best distance and unit so far per column, and the
    // columns searched again.
    struct Scratch {
        std::vector<double> best;
        std::vector<std::ptrdiff_t> unit;
        std::vector<std::size_t> unbounded;
    };

    UnitSearch(const double* means, const int* observed, std::size_t n, int ncol,
               base::ChunkRunner* runner, const NearestKernels& kernels)
        : kernels_(kernels),
          observed_(observed),
          n_(n),
          m_(static_cast<std::size_t>(ncol)),
          reciprocal_(m_ + 1, kInfinity),
          largest_own_(largest_own_terms(means, observed, n, ncol)),
          rows_(n * m_) {
        for (std::size_t c = 1; c <= m_; ++c) reciprocal_[c] = 1.0 / static_cast<double>(c);
        for (std::size_t j = 0; j < m_; ++j)
            for (std::size_t k = 0; k < n; ++k) rows_[k * m_ + j] = means[j * n + k];
        if (observed == nullptr) {
            pairs_ = pair_totals(means, n, ncol, runner, kernels_);
            return;
        }
        // Missing means as 0 with weight 0 for the pair totals, and as +Inf
        // for the search.
        const std::size_t cells = n * m_;
        const std::size_t words = (m_ + 63) / 64;
        std::vector<double> filled(cells);
        std::vector<double> weight(cells);
        std::vector<std::uint64_t> bits(n * words, 0);
        missing_.assign(cells, 0.0);
        for (std::size_t c = 0; c < cells; ++c) {
            const bool seen = observed[c] != 0;
            const std::size_t unit = c % n;
            const std::size_t column = c / n;
            weight[c] = seen ? 1.0 : 0.0;
            filled[c] = seen ? means[c] : 0.0;
            if (seen) {
                bits[unit * words + column / 64] |= std::uint64_t{1} << (column % 64);
            } else {
                rows_[unit * m_ + column] = 0.0;
                missing_[unit * m_ + column] = kInfinity;
            }
        }
        pairs_ = observed_pair_totals(filled.data(), weight.data(), bits, words, reciprocal_, n,
                                      ncol, runner, kernels_);
    }

    Scratch scratch() const {
        return Scratch{std::vector<double>(m_), std::vector<std::ptrdiff_t>(m_), {}};
    }

    // Writes nearest[j * n + i] for unit i only.
    void nearest_of(std::size_t i, int* nearest, Scratch& scratch) const {
        if (observed_ == nullptr) {
            complete(i, nearest, scratch);
        } else {
            masked(i, nearest, scratch);
        }
    }

  private:
    void complete(std::size_t i, int* nearest, Scratch& scratch) const {
        std::vector<double>& best = scratch.best;
        std::vector<std::ptrdiff_t>& best_unit = scratch.unit;
        const double* row = pairs_.sum.data() + i * n_;
        const double* mine = rows_.data() + i * m_;
        std::fill(best.begin(), best.end(), kInfinity);
        std::fill(best_unit.begin(), best_unit.end(), -1);
        for (std::size_t k = 0; k < n_; ++k) {
            if (k == i || row[k] - largest_own_[i] > pairs_.closest[i]) continue;
            const double total = row[k];
            const double* theirs = rows_.data() + k * m_;
            if (kernels_.nearest_columns != nullptr) {
                kernels_.nearest_columns(mine, theirs, m_, total, static_cast<std::ptrdiff_t>(k),
                                         best.data(), best_unit.data());
                continue;
            }
            for_columns([&](std::size_t j) {
                const double value = total - squared_difference(mine[j], theirs[j]);
                if (value < best[j]) {
                    best[j] = value;
                    best_unit[j] = static_cast<std::ptrdiff_t>(k);
                }
            });
        }
        for (std::size_t j = 0; j < m_; ++j)
            if (best_unit[j] >= 0) nearest[j * n_ + i] = static_cast<int>(best_unit[j]);
    }

    // The distance is the mean over the other shared columns: a unit with
    // no other shared column is never the nearest. A quotient is formed only
    // where it can be below the best so far (its dividend at most the best
    // times the divisor, as rounded). Where `ref` has no mean every unit is
    // searched.
    void masked(std::size_t i, int* nearest, Scratch& scratch) const {
        std::vector<double>& best = scratch.best;
        std::vector<std::ptrdiff_t>& best_unit = scratch.unit;
        std::vector<std::size_t>& unbounded = scratch.unbounded;
        const std::ptrdiff_t ref = pairs_.closest_unit[i];
        if (ref < 0) return;
        const double* row = pairs_.sum.data() + i * n_;
        const int* shared = pairs_.shared.data() + i * n_;
        const double* mine = rows_.data() + i * m_;
        // Units are left out by products with the reciprocal, within three
        // rounding errors of the quotients: a unit stays unless its product
        // is well beyond the reference.
        const double reference = row[ref] / (shared[ref] - 1);
        const double reach = reference * (1.0 + 1e-12) + 1e-300;
        auto search = [&](std::size_t k, auto&& columns) {
            if (k == i || shared[k] < 2) return;
            const double total = row[k];
            const double others = shared[k] - 1;
            const double* theirs = rows_.data() + k * m_;
            const double* gone = missing_.data() + k * m_;
            columns([&](std::size_t j) {
                const double excess = total - squared_difference(mine[j], theirs[j]) + gone[j];
                if (!(excess <= best[j] * others)) return;
                const double value = excess / others;
                if (value < best[j]) {
                    best[j] = value;
                    best_unit[j] = static_cast<std::ptrdiff_t>(k);
                }
            });
        };
        std::fill(best.begin(), best.end(), kInfinity);
        std::fill(best_unit.begin(), best_unit.end(), -1);
        for (std::size_t k = 0; k < n_; ++k) {
            if (k == i || shared[k] < 2) continue;
            if ((row[k] - largest_own_[i]) * reciprocal_[shared[k] - 1] > reach) continue;
            if (kernels_.masked_columns != nullptr) {
                kernels_.masked_columns(mine, rows_.data() + k * m_, missing_.data() + k * m_, m_,
                                        row[k], shared[k] - 1, static_cast<std::ptrdiff_t>(k),
                                        best.data(), best_unit.data());
                continue;
            }
            search(k, [&](auto&& visit) { for_columns(visit); });
        }
        // The columns where `ref` has no mean but i has, searched again over
        // every unit.
        unbounded.clear();
        for (std::size_t j = 0; j < m_; ++j) {
            const std::size_t at = j * n_;
            if (observed_[at + i] != 0 && observed_[at + static_cast<std::size_t>(ref)] == 0) {
                unbounded.push_back(j);
                best[j] = kInfinity;
                best_unit[j] = -1;
            }
        }
        if (!unbounded.empty()) {
            for (std::size_t k = 0; k < n_; ++k) {
                search(k, [&](auto&& visit) {
                    for (std::size_t j : unbounded) visit(j);
                });
            }
        }
        for (std::size_t j = 0; j < m_; ++j) {
            const std::size_t at = j * n_;
            if (observed_[at + i] != 0 && best_unit[j] >= 0)
                nearest[at + i] = static_cast<int>(best_unit[j]);
        }
    }

    // Calls visit(j) for every column, four at a time.
    template <class Visit>
    void for_columns(Visit&& visit) const {
        std::size_t j = 0;
        for (; j + 4 <= m_; j += 4) {
            visit(j);
            visit(j + 1);
            visit(j + 2);
            visit(j + 3);
        }
        for (; j < m_; ++j) visit(j);
    }

    NearestKernels kernels_;
    const int* observed_;
    std::size_t n_;
    std::size_t m_;
    std::vector<double> reciprocal_;  // 1 / c for c = 0 to ncol
    std::vector<double> largest_own_;
    std::vector<double> rows_;     // the cell means unit by unit (0 where missing)
    std::vector<double> missing_;  // with a mask: +Inf where a cell has no mean, else 0
    PairTotals pairs_;
};

// With one column the distance is the squared difference in it.
void nearest_in_one_column(const double* means, const int* observed, std::size_t n, int* nearest) {
    for (std::size_t i = 0; i < n; ++i) {
        if (observed != nullptr && observed[i] == 0) continue;
        nearest[i] = static_cast<int>(first_least(n, [&](std::size_t k) {
            if (k == i || (observed != nullptr && observed[k] == 0)) return kInfinity;
            return squared_difference(means[i], means[k]);
        }));
    }
}

}  // namespace

int nearest_unit_differences(const double* means, const double* counts, const int* observed,
                             int nunits, int ncol, double* sq_diff, double* inv_n,
                             base::ChunkRunner* runner, bool portable) {
    if (nunits < 2 || ncol < 1) return 0;
    const std::size_t n = static_cast<std::size_t>(nunits);
    // nearest[j * n + i]: the nearest unit of unit i for column j, or -1.
    std::vector<int> nearest(n * static_cast<std::size_t>(ncol), -1);
    if (ncol == 1) {
        nearest_in_one_column(means, observed, n, nearest.data());
    } else {
        const UnitSearch search(means, observed, n, ncol, runner,
                                portable ? NearestKernels{} : nearest_kernels_vector());
        const int threads = runner == nullptr ? 1 : runner->threads();
        std::vector<UnitSearch::Scratch> scratch;
        for (int t = 0; t < threads; ++t) scratch.push_back(search.scratch());
        const std::vector<std::size_t> rows =
            row_chunks(n, chunk_count(runner), [](std::size_t) { return 1.0; });
        base::run_chunks(
            runner, static_cast<std::int64_t>(rows.size() - 1), [&](std::int64_t c, int thread) {
                const std::size_t at = static_cast<std::size_t>(c);
                for (std::size_t i = rows[at]; i < rows[at + 1]; ++i)
                    search.nearest_of(i, nearest.data(), scratch[static_cast<std::size_t>(thread)]);
            });
    }
    int written = 0;
    for (int j = 0; j < ncol; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * n;
        for (std::size_t i = 0; i < n; ++i) {
            const int k = nearest[at + i];
            if (k < 0) continue;
            sq_diff[written] = squared_difference(means[at + i], means[at + k]);
            inv_n[written] = 1.0 / counts[at + i] + 1.0 / counts[at + k];
            ++written;
        }
    }
    return written;
}

}  // namespace zelmo::stats
