// Mean and centred sum of squares of a sequence of values, in two passes:
// the mean first, then the squared deviations from it, both in long double.
// The one-pass form sum x^2 - (sum x)^2 / n cancels catastrophically when the
// values lie far from zero (three copies of 1e8 + 0.1 give 0.002, not 0).
#pragma once

#include <cmath>
#include <cstdint>

namespace zelmo::stats {

struct CentredSquares {
    double mean;
    double css;
};

// `values(visit)` calls visit(x) for every value (a long double), in the
// same order each time; `count` is their number, converted exactly to long
// double. Identical finite values give their value and exactly 0, whatever
// their number (the rounded total over the count need not give the value
// back once the total needs more than 64 bits). No values (count 0) give NaN
// for both.
template <class Values>
CentredSquares centred_squares(std::int64_t count, Values&& values) {
    long double total = 0.0L;
    bool identical = true;
    bool started = false;
    long double first = 0.0L;
    values([&](long double x) {
        if (!started) {
            first = x;
            started = true;
        }
        identical = identical && x == first;
        total += x;
    });
    if (started && identical && std::isfinite(first))
        return CentredSquares{static_cast<double>(first), 0.0};
    const long double mean = total / static_cast<long double>(count);
    if (!started) return CentredSquares{static_cast<double>(mean), count == 0 ? NAN : 0.0};
    long double squares = 0.0L;
    values([&](long double x) {
        const long double deviation = x - mean;
        squares += deviation * deviation;
    });
    return CentredSquares{static_cast<double>(mean), static_cast<double>(squares)};
}

}  // namespace zelmo::stats
