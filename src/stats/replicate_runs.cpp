#include "stats/replicate_runs.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "stats/centred_squares.h"

namespace zelmo::stats {

namespace {

// Walks the runs pass by pass and calls stat(first, length, index) for each.
// Only whole passes are walked, so nothing past data[nvalues - 1] is read;
// run lengths of zero or less consume no values.
template <class Stat>
void walk_runs(int nvalues, const int* repno, int nunits, Stat&& stat) {
    if (nvalues <= 0 || nunits < 1) return;
    std::int64_t pass_length = 0;
    for (int j = 0; j < nunits; ++j)
        if (repno[j] > 0) pass_length += repno[j];
    if (pass_length == 0) return;
    const std::int64_t passes = nvalues / pass_length;
    std::int64_t first = 0;
    for (std::int64_t p = 0; p < passes; ++p) {
        const std::int64_t base = p * nunits;
        for (int j = 0; j < nunits; ++j) {
            const int length = repno[j];
            stat(first, length, base + j);
            if (length > 0) first += length;
        }
    }
}

}  // namespace

void run_means_and_css(const double* data, int nvalues, const int* repno, int nunits, double* means,
                       double* css) {
    run_offsets_and_css(data, nvalues, repno, nunits, 0.0, means, css);
}

void run_offsets_and_css(const double* data, int nvalues, const int* repno, int nunits,
                         double centre, double* offsets, double* css) {
    // A centre that is not finite would turn every spread into NaN; then the
    // offsets are formed from the means instead, as IEEE arithmetic has them.
    const long double shift = std::isfinite(centre) ? centre : 0.0L;
    walk_runs(nvalues, repno, nunits, [&](std::int64_t first, int length, std::int64_t at) {
        const CentredSquares stats = centred_squares(length, [&](auto&& visit) {
            for (int i = 0; i < length; ++i)
                visit(static_cast<long double>(data[first + i]) - shift);
        });
        offsets[at] = std::isfinite(centre) ? stats.mean : stats.mean - centre;
        css[at] = stats.css;
    });
}

void observed_run_stats(const double* data, const int* observed, const int* repno, int nunits,
                        double centre, int* counts, double* offsets, double* css) {
    // As run_offsets_and_css over the observed values, so that a complete
    // mask gives the same bits.
    const long double shift = std::isfinite(centre) ? centre : 0.0L;
    std::int64_t first = 0;
    for (int j = 0; j < nunits; ++j) {
        const int length = repno[j] > 0 ? repno[j] : 0;
        int n = 0;
        for (int i = 0; i < length; ++i)
            if (observed[first + i] != 0) ++n;
        counts[j] = n;
        offsets[j] = 0.0;
        css[j] = 0.0;
        if (n > 0) {
            const CentredSquares stats = centred_squares(n, [&](auto&& visit) {
                for (int i = 0; i < length; ++i)
                    if (observed[first + i] != 0)
                        visit(static_cast<long double>(data[first + i]) - shift);
            });
            offsets[j] = std::isfinite(centre) ? stats.mean : stats.mean - centre;
            css[j] = stats.css;
        }
        first += length;
    }
}

void run_sums(const double* data, int nvalues, const int* repno, int nunits, double* sums) {
    walk_runs(nvalues, repno, nunits, [&](std::int64_t first, int length, std::int64_t at) {
        long double total = 0.0L;
        for (int i = 0; i < length; ++i) total += data[first + i];
        sums[at] = static_cast<double>(total);
    });
}

void run_sums_wrapping(const int* data, int nvalues, const int* repno, int nunits, int* sums) {
    walk_runs(nvalues, repno, nunits, [&](std::int64_t first, int length, std::int64_t at) {
        // Unsigned arithmetic wraps without undefined behaviour.
        std::uint32_t total = 0;
        for (int i = 0; i < length; ++i) total += static_cast<std::uint32_t>(data[first + i]);
        sums[at] = static_cast<std::int32_t>(total);
    });
}

void run_sums_exact(const int* data, int nvalues, const int* repno, int nunits, int* sums) {
    walk_runs(nvalues, repno, nunits, [&](std::int64_t first, int length, std::int64_t at) {
        long double total = 0.0L;
        for (int i = 0; i < length; ++i) total += static_cast<long double>(data[first + i]);
        const bool in_range = total >= static_cast<long double>(INT_MIN) &&
                              total <= static_cast<long double>(INT_MAX);
        sums[at] = in_range ? static_cast<int>(total) : INT_MIN;
    });
}

}  // namespace zelmo::stats
