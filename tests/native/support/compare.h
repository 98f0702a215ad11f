// Comparison of computed values for the native tests.
#pragma once

#include <algorithm>
#include <cmath>

namespace zelmo::test {

// |a - b| relative to the larger magnitude of the two (a NaN on either side
// gives NaN, which fails every bound). Two zeros differ by 0.
inline double relative_difference(double a, double b) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1e-300});
}

}  // namespace zelmo::test
