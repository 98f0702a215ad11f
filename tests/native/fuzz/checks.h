// Checks of the fuzz harness: the fills of the output arrays, comparisons
// that treat NaN and infinity alike on both sides, the guard and oracle
// checks that record into a Report, and long double references.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "support/driver_args.h"

namespace zelmo::fuzz {

using zelmo::test::kAlone;
using zelmo::test::kComplete;
using zelmo::test::kLogMl;
using zelmo::test::kOneThread;
constexpr double kSentinel = -7.25e-77;   // fill of double outputs
constexpr int kIntSentinel = -123456789;  // fill of int outputs

inline std::string str(const char* fmt, double a = 0, double b = 0) {
    char line[200];
    std::snprintf(line, sizeof line, fmt, a, b);
    return line;
}

inline bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || Guarded<double>::same_bits(a, b);
}

inline bool close(double a, double b, double rel) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= rel * std::max({1.0, std::fabs(a), std::fabs(b)});
}

template <class T>
bool same_values(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if constexpr (sizeof(T) == 8) {
            if (!same(a[i], b[i])) return false;
        } else if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Checks the guard zones of every buffer after a call to `name`.
template <class... Buffers>
void guards(Report& report, const char* name, const Buffers&... buffers) {
    ++report.calls;
    const bool ok = (buffers.intact() && ...);
    if (!ok) report.fail(std::string(name) + ": wrote outside an array");
}

template <class T>
void unchanged(Report& report, const char* name, const Guarded<T>& buffer,
               const std::vector<T>& original) {
    if (!same_values(buffer.values(), original)) {
        report.fail(std::string(name) + ": changed an input array");
    }
}

template <class T>
void expect_equal(Report& report, const char* name, const std::vector<T>& got,
                  const std::vector<T>& want) {
    ++report.comparisons;
    if (!same_values(got, want)) report.fail(std::string(name) + ": differs from its oracle");
}

inline void expect_close(Report& report, const char* name, const std::vector<double>& got,
                         const std::vector<double>& want, double rel) {
    ++report.comparisons;
    bool ok = got.size() == want.size();
    for (std::size_t i = 0; ok && i < got.size(); ++i) ok = close(got[i], want[i], rel);
    if (!ok) {
        std::size_t i = 0;
        while (i + 1 < got.size() && i < want.size() && close(got[i], want[i], rel)) ++i;
        report.fail(std::string(name) + ": differs from its oracle" +
                    (i < got.size() && i < want.size() ? str(" (%.17g vs %.17g)", got[i], want[i])
                                                       : std::string()));
    }
}

// |a - b| within rel of the larger, for values of any size (values below the
// smallest normal double compare absolutely).
inline bool close_relative(double a, double b, double rel) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)) + 4 * DBL_MIN;
}

// Reference mixture term ln((1 - p) e^L0 + p e^L1) in long double, from
// ln p = -ln(1 + e^-t) and ln(1 - p) = -ln(1 + e^t).
inline long double reference_mixture(double l0, double l1, double logit) {
    const long double t = logit;
    const long double log_p = t < 0 ? t - std::log1p(std::exp(t)) : -std::log1p(std::exp(-t));
    const long double log_q = t > 0 ? -t - std::log1p(std::exp(-t)) : -std::log1p(std::exp(t));
    const long double x = log_q + l0, y = log_p + l1;
    const long double hi = std::max(x, y), lo = std::min(x, y);
    return hi + std::log1p(std::exp(lo - hi));
}

// Reference mean and centred sum of squares in two passes in long double.
struct ReferenceStats {
    double mean, css;
};
inline ReferenceStats reference_stats(const std::vector<double>& values) {
    long double total = 0;
    for (double v : values) total += v;
    const long double mean = total / static_cast<long double>(values.size());
    long double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return {static_cast<double>(mean), static_cast<double>(squares)};
}

}  // namespace zelmo::fuzz
