#include "fuzz/harness.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "api/zelmo_api.h"
#include "support/dense_block_model.h"
#include "support/literal_search.h"
#include "support/stand_in_host.h"

namespace zelmo::fuzz {
namespace {

using test::stand_in;

// Starting cluster count 0: every unit and every column starts alone.
const int kAlone = 0;
const int kOneThread = 1;
const int kLogMl = 0;                     // RzelmoclustG_report ranks by log ML alone
const int kComplete = 0;                  // RzelmoclustG_report: every value observed, no mask
constexpr double kSentinel = -7.25e-77;   // fill of double outputs
constexpr int kIntSentinel = -123456789;  // fill of int outputs

std::string str(const char* fmt, double a = 0, double b = 0) {
    char line[200];
    std::snprintf(line, sizeof line, fmt, a, b);
    return line;
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || Guarded<double>::same_bits(a, b);
}

bool close(double a, double b, double rel) {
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

void expect_close(Report& report, const char* name, const std::vector<double>& got,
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
bool close_relative(double a, double b, double rel) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)) + 4 * DBL_MIN;
}

// Reference mixture term ln((1 - p) e^L0 + p e^L1) in long double, from
// ln p = -ln(1 + e^-t) and ln(1 - p) = -ln(1 + e^t).
long double reference_mixture(double l0, double l1, double logit) {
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
ReferenceStats reference_stats(const std::vector<double>& values) {
    long double total = 0;
    for (double v : values) total += v;
    const long double mean = total / static_cast<long double>(values.size());
    long double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return {static_cast<double>(mean), static_cast<double>(squares)};
}

// Splits n members into consecutive clusters of at least one each.
std::vector<int> split(Bytes& in, int n) {
    std::vector<int> sizes;
    if (n <= 0) return sizes;
    const int mode = in.in(0, 3);
    if (mode == 0) return std::vector<int>(static_cast<std::size_t>(n), 1);
    if (mode == 1) return {n};
    int left = n;
    while (left > 0) {
        const int s = in.in(1, std::min(left, mode == 2 ? 2 : left));
        sizes.push_back(s);
        left -= s;
    }
    return sizes;
}

double extreme_value(Bytes& in) {
    static const double table[] = {-800,   800,   -50, 50,   0,        1e-300,
                                   -1e300, 1e300, 700, -700, INFINITY, -INFINITY};
    return table[in.in(0, 11)];
}

struct Layout {
    int nunits = 1, ncol = 1, nrow = 1;
    std::vector<int> repno, rowsizes, colsizes;
    std::vector<double> data, hyper;
    bool moderate = true;  // data and hyperparameters where the oracles are compared
    bool finite = true;    // no NaN or infinity in the data
    bool small = true;     // small enough for the literal search
    // Data far from zero or at a scale far from 1: the data and the
    // hyperparameters are those of `base_data` and `base_hyper` with the
    // values shifted by `offset` (data and prior mean, exactly) or times
    // `scale` (the variances times scale^2, the prior mean times scale).
    double offset = 0.0;
    double scale = 1.0;
    std::vector<double> base_data, base_hyper;
    bool base_moderate = false;  // the base layout is moderate
    bool identical = false;      // the replicate rows of every unit are identical
};

Layout decode_layout(Bytes& in) {
    Layout L;
    // Mostly small layouts (the oracles are slow); now and then a large one for
    // long runs of the engine's incremental updates.
    const int size = in.chance(12) ? 2 : in.chance(40) ? 1 : 0;
    L.nunits = in.in(1, size == 2 ? 40 : size == 1 ? 12 : 6);
    L.ncol = in.in(1, size == 2 ? 24 : size == 1 ? 10 : 6);
    const int max_reps = in.chance(20) ? 8 : 3;
    L.repno.resize(static_cast<std::size_t>(L.nunits));
    L.nrow = 0;
    for (int& n : L.repno) L.nrow += (n = in.in(1, max_reps));
    const std::size_t nvalues = static_cast<std::size_t>(L.nrow) * L.ncol;
    L.data.resize(nvalues);
    const int mode = in.in(0, 12);
    const double scale = mode == 6 ? 1e6 : 1.0;
    // Offsets up to 1e12 on values of a grid of 2^-10 below 8 in size: the
    // shifted values are exact doubles.
    const double offset = mode == 10 || (mode == 12 && in.chance(100))
                              ? (in.chance(128) ? 1 : -1) * std::pow(10.0, in.in(4, 12))
                              : 0.0;
    auto grid = [&](int size) { return in.in(-size * 1024, size * 1024) / 1024.0; };
    std::vector<double> shift(static_cast<std::size_t>(L.ncol));
    for (double& s : shift) s = in.real(-3, 3);
    for (std::size_t i = 0; i < nvalues; ++i) {
        double& v = L.data[i];
        switch (mode) {
            case 4:
                v = in.in(-2, 2);
                break;  // few distinct values: ties
            case 5:
                v = 1.5;
                break;  // all equal
            case 7:
                v = in.chance(60) ? extreme_value(in) : in.real(-5, 5);
                break;
            case 8:
                v = in.chance(30) ? NAN : in.real(-2, 2);
                break;
            case 10:
                v = grid(4) + std::round(shift[i / static_cast<std::size_t>(L.nrow)]);
                break;
            case 12:
                v = 0.0;  // set below, one value per cell
                break;
            default:
                v = scale * (in.real(-2, 2) + shift[i / static_cast<std::size_t>(L.nrow)]);
        }
    }
    if (mode == 12) {
        // Identical replicates: every row of a unit holds the cell's value.
        L.identical = true;
        for (int c = 0; c < L.ncol; ++c) {
            std::size_t row = 0;
            for (int u = 0; u < L.nunits; ++u) {
                const double value = grid(5);
                for (int k = 0; k < L.repno[u]; ++k, ++row)
                    L.data[row + static_cast<std::size_t>(c) * L.nrow] = value;
            }
        }
    }
    for (double v : L.data) L.finite = L.finite && std::isfinite(v);
    L.moderate = mode != 7 && mode != 8;
    L.hyper.resize(5);
    const double lo[5] = {-3, -3, -3, -2, -3};
    const double hi[5] = {1, 2, 3, 2, 3};
    for (int i = 0; i < 5; ++i) {
        if (in.chance(30)) {
            L.hyper[i] = extreme_value(in);
            L.moderate = false;
        } else {
            L.hyper[i] = in.real(lo[i], hi[i]);
        }
    }
    // Block probabilities whose p or 1 - p is lost in double.
    if (in.chance(24)) {
        static const double logits[] = {-800, -40, 40, 800};
        L.hyper[4] = logits[in.in(0, 3)];
        // Now and then a prior mean far from the data: block-effect gains of
        // hundreds or thousands of log units, beyond what p = e^-800 can
        // weigh as a probability.
        if (in.chance(128)) L.hyper[3] += in.chance(128) ? 40 : -40;
    }
    if (mode == 6) L.hyper[0] += 2 * std::log(scale);
    if (offset != 0.0) {
        L.hyper[3] = grid(2);
        L.base_data = L.data;
        L.base_hyper = L.hyper;
        L.base_moderate = L.moderate;
        L.offset = offset;
        for (double& v : L.data) v += offset;
        L.hyper[3] += offset;
    }
    if (mode == 11) {
        // Scales 1e-300 .. 1e150.
        L.scale = std::pow(10.0, in.in(-300, 150));
        L.base_data = L.data;
        L.base_hyper = L.hyper;
        L.base_moderate = L.moderate;
        L.moderate = false;
        for (double& v : L.data) v *= L.scale;
        for (int i = 0; i < 3; ++i) L.hyper[i] += 2 * std::log(L.scale);
        L.hyper[3] *= L.scale;
    }
    L.rowsizes = split(in, L.nunits);
    L.colsizes = split(in, L.ncol);
    L.small = L.nunits <= 5 && L.ncol <= 5 && L.nrow <= 12;
    return L;
}

// ---- Reference versions of the exactly specified rearrangements and sums

template <class T>
void ref_eliminate_rows(const std::vector<T>& data, int nrow, int ncol, int s1, int l1, int s2,
                        int l2, int offset, std::vector<T>& out) {
    if (ncol <= 0) return;
    std::size_t w = static_cast<std::size_t>(offset);
    for (int i = 1; i <= nrow; ++i) {
        if ((s1 <= i && i < s1 + static_cast<std::int64_t>(l1)) ||
            (s2 <= i && i < s2 + static_cast<std::int64_t>(l2)))
            continue;
        for (int c = 0; c < ncol; ++c)
            out[w++] = data[(i - 1) + static_cast<std::size_t>(c) * nrow];
    }
}

void ref_eliminate_cols(const std::vector<double>& data, int nrow, int ncol, int s1, int l1, int s2,
                        int l2, int offset, std::vector<double>& out) {
    if (nrow <= 0) return;
    std::size_t w = static_cast<std::size_t>(offset);
    for (int i = 1; i <= ncol; ++i) {
        if ((s1 <= i && i < s1 + static_cast<std::int64_t>(l1)) ||
            (s2 <= i && i < s2 + static_cast<std::int64_t>(l2)))
            continue;
        for (int r = 0; r < nrow; ++r) out[w++] = data[static_cast<std::size_t>(i - 1) * nrow + r];
    }
}

int kept(int n, int s1, int l1, int s2, int l2) {
    int k = 0;
    for (int i = 1; i <= n; ++i) {
        if (!((s1 <= i && i < s1 + static_cast<std::int64_t>(l1)) ||
              (s2 <= i && i < s2 + static_cast<std::int64_t>(l2))))
            ++k;
    }
    return k;
}

// Members of cluster k first, then of r, then the rest; sizes in members.
std::vector<int> merged_first_order(const std::vector<int>& sizes, int k, int r) {
    std::vector<int> start(sizes.size() + 1, 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) start[i + 1] = start[i] + sizes[i];
    std::vector<int> order;
    for (int m = start[k - 1]; m < start[k]; ++m) order.push_back(m);
    for (int m = start[r - 1]; m < start[r]; ++m) order.push_back(m);
    for (int c = 1; c <= static_cast<int>(sizes.size()); ++c) {
        if (c == k || c == r) continue;
        for (int m = start[c - 1]; m < start[c]; ++m) order.push_back(m);
    }
    return order;
}

// ---- Families

void fuzz_cells(Bytes& in, const Layout& L, Report& rep) {
    const int ncells = L.nunits * L.ncol;
    Guarded<double> data(L.data), means(static_cast<std::size_t>(ncells), kSentinel),
        css(static_cast<std::size_t>(ncells), kSentinel);
    Guarded<int> repno(L.repno);
    cssofmatrix_oneside(data.data(), L.nrow * L.ncol, repno.data(), L.nunits, means.data(),
                        css.data());
    guards(rep, "cssofmatrix_oneside", data, means, css, repno);
    unchanged(rep, "cssofmatrix_oneside", data, L.data);

    const int use = in.chance(20) ? 0 : ncells;
    const double a = std::exp(L.hyper[0]), b = std::exp(L.hyper[1]), c = std::exp(L.hyper[2]);
    Guarded<double> l0(static_cast<std::size_t>(ncells), kSentinel),
        l1(static_cast<std::size_t>(ncells), kSentinel),
        lsum(static_cast<std::size_t>(ncells), kSentinel);
    logmarg0tmG(a, b, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits, l0.data());
    guards(rep, "logmarg0tmG", means, css, repno, l0);
    logmarg1tmG(a, b, c, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                l1.data());
    guards(rep, "logmarg1tmG", means, css, repno, l1);
    logmarg0tmG(a, b + c, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                lsum.data());
    ++rep.calls;
    expect_equal(rep, "logmarg1tmG (against logmarg0tmG with the summed variance)", l1.values(),
                 lsum.values());
    if (use == 0) {
        expect_equal(rep, "logmarg0tmG with no cells", l0.values(),
                     std::vector<double>(static_cast<std::size_t>(ncells), kSentinel));
    }

    Guarded<double> hyper(L.hyper), total(1, kSentinel), rtotal(1, kSentinel);
    logmargtmG(hyper.data(), means.data(), css.data(), use, repno.data(), L.nunits, total.data());
    guards(rep, "logmargtmG", hyper, means, css, repno, total);
    Guarded<int> ncells_v(std::vector<int>{use}), nunits_v(std::vector<int>{L.nunits});
    RlogmargtmG(hyper.data(), means.data(), css.data(), ncells_v.data(), repno.data(),
                nunits_v.data(), rtotal.data());
    guards(rep, "RlogmargtmG", hyper, means, css, repno, rtotal, ncells_v, nunits_v);
    expect_equal(rep, "RlogmargtmG (against logmargtmG)", rtotal.values(), total.values());
    if (L.moderate && L.finite) {
        Guarded<double> m0(static_cast<std::size_t>(ncells), 0),
            m1(static_cast<std::size_t>(ncells), 0);
        logmarg0tmG(a, b, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                    m0.data());
        logmarg0tmG(a, b + c, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                    m1.data());
        long double want = 0;
        for (int i = 0; i < use; ++i) want += reference_mixture(m0[i], m1[i], L.hyper[4]);
        expect_close(rep, "logmargtmG (against the sum of mixture terms)", total.values(),
                     {static_cast<double>(want)}, 1e-11);
    }
}

void fuzz_oneside_sums(Bytes& in, const Layout& L, Report& rep) {
    const int nvalues = in.chance(20) ? 0 : L.nrow * L.ncol;
    const std::size_t nout = static_cast<std::size_t>(L.nunits) * L.ncol;
    Guarded<double> data(L.data), sums(nout, kSentinel), means(nout, kSentinel),
        css(nout, kSentinel), rmeans(nout, kSentinel), rcss(nout, kSentinel);
    Guarded<int> repno(L.repno);
    matsum_oneside(data.data(), nvalues, repno.data(), L.nunits, sums.data());
    guards(rep, "matsum_oneside", data, repno, sums);
    std::vector<double> want(nout, kSentinel);
    std::vector<int> ints(L.data.size());
    for (int& v : ints) {
        v = in.chance(40) ? (in.chance(128) ? INT_MAX - in.in(0, 3) : INT_MIN + in.in(0, 3))
                          : in.in(-1000, 1000);
    }
    std::vector<int> want_wrap(nout, kIntSentinel), want_exact(nout, kIntSentinel);
    std::size_t e = 0, b = 0;
    while (nvalues > 0 && e < static_cast<std::size_t>(nvalues)) {
        for (int j = 0; j < L.nunits; ++j) {
            long double t = 0, ti = 0;
            std::uint32_t wrap = 0;
            for (int k = 0; k < L.repno[j]; ++k, ++e) {
                t += L.data[e];
                ti += ints[e];
                wrap += static_cast<std::uint32_t>(ints[e]);
            }
            want[b + j] = static_cast<double>(t);
            want_wrap[b + j] = static_cast<int>(wrap);
            want_exact[b + j] = (ti > INT_MAX || ti < INT_MIN) ? INT_MIN : static_cast<int>(ti);
        }
        b += static_cast<std::size_t>(L.nunits);
    }
    expect_equal(rep, "matsum_oneside", sums.values(), want);

    Guarded<int> idata(ints), isum(nout, kIntSentinel), xsum(nout, kIntSentinel);
    integermatsum_oneside(idata.data(), nvalues, repno.data(), L.nunits, isum.data());
    guards(rep, "integermatsum_oneside", idata, repno, isum);
    expect_equal(rep, "integermatsum_oneside", isum.values(), want_wrap);
    intmatsum_oneside(idata.data(), nvalues, repno.data(), L.nunits, xsum.data());
    guards(rep, "intmatsum_oneside", idata, repno, xsum);
    expect_equal(rep, "intmatsum_oneside", xsum.values(), want_exact);
    unchanged(rep, "intmatsum_oneside", idata, ints);

    cssofmatrix_oneside(data.data(), nvalues, repno.data(), L.nunits, means.data(), css.data());
    guards(rep, "cssofmatrix_oneside", data, repno, means, css);
    Guarded<int> nvalues_v(std::vector<int>{nvalues}), nunits_v(std::vector<int>{L.nunits});
    Rcssofmatrix_oneside(data.data(), nvalues_v.data(), repno.data(), nunits_v.data(),
                         rmeans.data(), rcss.data());
    guards(rep, "Rcssofmatrix_oneside", data, repno, rmeans, rcss, nvalues_v, nunits_v);
    expect_equal(rep, "Rcssofmatrix_oneside (means)", rmeans.values(), means.values());
    expect_equal(rep, "Rcssofmatrix_oneside (css)", rcss.values(), css.values());
}

void fuzz_twoside(Bytes& in, const Layout& L, Report& rep) {
    // Runs over data rows (not units), covering at most the matrix.
    const std::vector<int> rs = split(in, in.in(L.nrow > 1 ? 1 : L.nrow, L.nrow));
    const std::vector<int> cs = split(in, in.in(1, L.ncol));
    const int nr = static_cast<int>(rs.size()), nc = static_cast<int>(cs.size());
    const std::size_t nb = static_cast<std::size_t>(nr) * nc;
    Guarded<double> data(L.data), sums(nb, kSentinel), means(nb, kSentinel), css(nb, kSentinel),
        rsums(nb, kSentinel), rmeans(nb, kSentinel), rcss(nb, kSentinel);
    Guarded<int> rsz(rs), csz(cs);
    const int unused_ncol = in.in(-5, 50);
    matsum_twoside(data.data(), L.nrow, unused_ncol, rsz.data(), nr, csz.data(), nc, sums.data());
    guards(rep, "matsum_twoside", data, rsz, csz, sums);
    std::vector<double> want(nb);
    int r0 = 0;
    for (int i = 0; i < nr; ++i) {
        int c0 = 0;
        for (int j = 0; j < nc; ++j) {
            long double t = 0;
            for (int r = r0; r < r0 + rs[i]; ++r)
                for (int c = c0; c < c0 + cs[j]; ++c)
                    t += L.data[r + static_cast<std::size_t>(c) * L.nrow];
            want[i + static_cast<std::size_t>(j) * nr] = static_cast<double>(t);
            c0 += cs[j];
        }
        r0 += rs[i];
    }
    expect_equal(rep, "matsum_twoside", sums.values(), want);
    cssofmatrix_twoside(data.data(), L.nrow, unused_ncol, rsz.data(), nr, csz.data(), nc,
                        means.data(), css.data());
    guards(rep, "cssofmatrix_twoside", data, rsz, csz, means, css);
    Guarded<int> nrow_v(std::vector<int>{L.nrow}), ncol_v(std::vector<int>{in.in(-5, 50)}),
        nr_v(std::vector<int>{nr}), nc_v(std::vector<int>{nc});
    Rmatsum_twoside(data.data(), nrow_v.data(), ncol_v.data(), rsz.data(), nr_v.data(), csz.data(),
                    nc_v.data(), rsums.data());
    guards(rep, "Rmatsum_twoside", data, rsz, csz, rsums, nrow_v, ncol_v, nr_v, nc_v);
    expect_equal(rep, "Rmatsum_twoside", rsums.values(), sums.values());
    Rcssofmatrix_twoside(data.data(), nrow_v.data(), ncol_v.data(), rsz.data(), nr_v.data(),
                         csz.data(), nc_v.data(), rmeans.data(), rcss.data());
    guards(rep, "Rcssofmatrix_twoside", data, rsz, csz, rmeans, rcss, nrow_v, ncol_v, nr_v, nc_v);
    expect_equal(rep, "Rcssofmatrix_twoside", rmeans.values(), means.values());
    expect_equal(rep, "Rcssofmatrix_twoside (css)", rcss.values(), css.values());
    unchanged(rep, "Rcssofmatrix_twoside", data, L.data);

    // transpose of the data read as nrow x ncol row-major, possibly empty
    const int tr = in.chance(20) ? in.in(-1, 0) : L.nrow, tc = L.ncol;
    const std::size_t nt = tr > 0 ? static_cast<std::size_t>(tr) * tc : 0;
    Guarded<double> tin(
        std::vector<double>(L.data.begin(), L.data.begin() + static_cast<std::ptrdiff_t>(nt))),
        tout(nt, kSentinel);
    transpose(tin.data(), tr, tc, tout.data());
    guards(rep, "transpose", tin, tout);
    std::vector<double> twant(nt);
    for (int i = 0; i < tr; ++i)
        for (int j = 0; j < tc; ++j)
            twant[i + static_cast<std::size_t>(j) * tr] = tin[static_cast<std::size_t>(i) * tc + j];
    expect_equal(rep, "transpose", tout.values(), twant);
}

void fuzz_models(Bytes&, const Layout& L, Report& rep) {
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    const std::size_t nb = static_cast<std::size_t>(nr) * nc;
    Guarded<double> data(L.data), hyper(L.hyper), b0(nb, kSentinel), b1(nb, kSentinel),
        total(1, kSentinel), r0(nb, kSentinel), r1(nb, kSentinel), rtotal(1, kSentinel);
    Guarded<int> repno(L.repno), rsz(L.rowsizes), csz(L.colsizes);
    logmarg0dataG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(),
                  nc, hyper.data(), b0.data());
    guards(rep, "logmarg0dataG", data, hyper, repno, rsz, csz, b0);
    logmarg1dataG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(),
                  nc, hyper.data(), b1.data());
    guards(rep, "logmarg1dataG", data, hyper, repno, rsz, csz, b1);
    sumlogmargdataG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(),
                    nc, hyper.data(), total.data());
    guards(rep, "sumlogmargdataG", data, hyper, repno, rsz, csz, total);
    unchanged(rep, "sumlogmargdataG", data, L.data);
    unchanged(rep, "sumlogmargdataG", repno, L.repno);

    Guarded<int> nrow_v(std::vector<int>{L.nrow}), ncol_v(std::vector<int>{L.ncol}),
        nunits_v(std::vector<int>{L.nunits}), nr_v(std::vector<int>{nr}),
        nc_v(std::vector<int>{nc});
    Rlogmarg0dataG(data.data(), nrow_v.data(), ncol_v.data(), repno.data(), nunits_v.data(),
                   rsz.data(), nr_v.data(), csz.data(), nc_v.data(), hyper.data(), r0.data());
    guards(rep, "Rlogmarg0dataG", data, hyper, repno, rsz, csz, r0, nrow_v, ncol_v, nunits_v, nr_v,
           nc_v);
    Rlogmarg1dataG(data.data(), nrow_v.data(), ncol_v.data(), repno.data(), nunits_v.data(),
                   rsz.data(), nr_v.data(), csz.data(), nc_v.data(), hyper.data(), r1.data());
    guards(rep, "Rlogmarg1dataG", data, hyper, repno, rsz, csz, r1, nrow_v, ncol_v, nunits_v, nr_v,
           nc_v);
    RsumlogmargdataG(data.data(), nrow_v.data(), ncol_v.data(), repno.data(), nunits_v.data(),
                     rsz.data(), nr_v.data(), csz.data(), nc_v.data(), hyper.data(), rtotal.data());
    guards(rep, "RsumlogmargdataG", data, hyper, repno, rsz, csz, rtotal, nrow_v, ncol_v, nunits_v,
           nr_v, nc_v);
    expect_equal(rep, "Rlogmarg0dataG", r0.values(), b0.values());
    expect_equal(rep, "Rlogmarg1dataG", r1.values(), b1.values());
    expect_equal(rep, "RsumlogmargdataG", rtotal.values(), total.values());
    if (!L.moderate || !L.finite) return;

    // No-effect blocks: sums of the cell scores.
    const std::size_t ncells = static_cast<std::size_t>(L.nunits) * L.ncol;
    Guarded<double> means(ncells, 0), css(ncells, 0), cells(ncells, 0);
    cssofmatrix_oneside(data.data(), L.nrow * L.ncol, repno.data(), L.nunits, means.data(),
                        css.data());
    logmarg0tmG(std::exp(L.hyper[0]), std::exp(L.hyper[1]), L.hyper[3], means.data(), css.data(),
                static_cast<int>(ncells), repno.data(), L.nunits, cells.data());
    std::vector<double> want0(nb);
    int u0 = 0;
    for (int i = 0; i < nr; ++i) {
        int c0 = 0;
        for (int j = 0; j < nc; ++j) {
            long double t = 0;
            for (int u = u0; u < u0 + L.rowsizes[i]; ++u)
                for (int c = c0; c < c0 + L.colsizes[j]; ++c)
                    t += cells[u + static_cast<std::size_t>(c) * L.nunits];
            want0[i + static_cast<std::size_t>(j) * nr] = static_cast<double>(t);
            c0 += L.colsizes[j];
        }
        u0 += L.rowsizes[i];
    }
    // Far from zero the cell means lose digits as doubles; the library keeps
    // them as offsets from the prior mean (see fuzz_numerics).
    if (L.offset == 0.0)
        expect_close(rep, "logmarg0dataG (against summed cell scores)", b0.values(), want0, 1e-12);

    // Block-effect blocks: the dense route, where blocks are small enough.
    int max_rows = 0, u = 0;
    for (int s : L.rowsizes) {
        int rows = 0;
        for (int k = 0; k < s; ++k) rows += L.repno[u++];
        max_rows = std::max(max_rows, rows);
    }
    const int max_cols = *std::max_element(L.colsizes.begin(), L.colsizes.end());
    if (max_rows * max_cols <= 160) {
        std::vector<double> dense(nb);
        test::dense_block_effect(L.data.data(), L.nrow, L.ncol, L.repno.data(), L.nunits,
                                 L.rowsizes.data(), nr, L.colsizes.data(), nc, L.hyper.data(),
                                 dense.data());
        expect_close(rep, "logmarg1dataG (against the dense route)", b1.values(), dense, 1e-8);
        ++rep.dense;
    }
    long double want = 0;
    for (std::size_t i = 0; i < nb; ++i) want += reference_mixture(b0[i], b1[i], L.hyper[4]);
    expect_close(rep, "sumlogmargdataG (against the block mixture terms)", total.values(),
                 {static_cast<double>(want)}, 1e-11);
}

void fuzz_covariance(Bytes& in, const Layout& L, Report& rep) {
    const int ngroups = in.in(1, 4), nrepeat = in.in(0, 3);
    std::vector<int> gs(static_cast<std::size_t>(ngroups));
    for (int& g : gs) g = in.chance(20) ? 0 : in.in(1, 4);
    const int per = std::accumulate(gs.begin(), gs.end(), 0);
    const int D = per * nrepeat;
    const std::size_t dd = static_cast<std::size_t>(D) * D;
    const double a = std::exp(L.hyper[0]), b = std::exp(L.hyper[1]), c = std::exp(L.hyper[2]);
    Guarded<int> groups(gs);
    Guarded<double> sigma(dd, kSentinel), rsigma(dd, kSentinel);
    covmaker(a, b, c, groups.data(), ngroups, nrepeat, sigma.data());
    guards(rep, "covmaker", groups, sigma);
    Guarded<double> av(std::vector<double>{a}), bv(std::vector<double>{b}),
        cv(std::vector<double>{c});
    Guarded<int> ng_v(std::vector<int>{ngroups}), nrep_v(std::vector<int>{nrepeat});
    Rcovmaker(av.data(), bv.data(), cv.data(), groups.data(), ng_v.data(), nrep_v.data(),
              rsigma.data());
    guards(rep, "Rcovmaker", groups, rsigma, av, bv, cv, ng_v, nrep_v);
    expect_equal(rep, "Rcovmaker", rsigma.values(), sigma.values());
    std::vector<int> group_of;
    for (int t = 0; t < nrepeat; ++t)
        for (int g = 0; g < ngroups; ++g)
            for (int k = 0; k < gs[g]; ++k) group_of.push_back(t * ngroups + g);
    std::vector<double> want(dd);
    for (int r = 0; r < D; ++r)
        for (int q = 0; q < D; ++q)
            want[static_cast<std::size_t>(r) * D + q] = r == q                       ? a + (b + c)
                                                        : group_of[r] == group_of[q] ? b + c
                                                                                     : c;
    expect_equal(rep, "covmaker", sigma.values(), want);
    if (D < 1) return;

    std::vector<double> xv(static_cast<std::size_t>(D)), mv(static_cast<std::size_t>(D));
    for (int i = 0; i < D; ++i) {
        xv[i] = L.data[static_cast<std::size_t>(i) % L.data.size()];
        mv[i] = L.hyper[3];
    }
    Guarded<double> x(xv), mu(mv), out(1, kSentinel), rout(1, kSentinel);
    dmvnorm(x.data(), D, mu.data(), sigma.data(), out.data());
    guards(rep, "dmvnorm", x, mu, sigma, out);
    unchanged(rep, "dmvnorm", sigma, want);
    Guarded<int> n_v(std::vector<int>{D});
    Rdmvnorm(x.data(), n_v.data(), mu.data(), sigma.data(), rout.data());
    guards(rep, "Rdmvnorm", x, mu, sigma, rout, n_v);
    expect_equal(rep, "Rdmvnorm", rout.values(), out.values());
    if (!L.moderate || !L.finite) return;
    // Cholesky in long double.
    std::vector<long double> f(dd), z(static_cast<std::size_t>(D));
    for (std::size_t i = 0; i < dd; ++i) f[i] = want[i];
    long double logdet = 0, quad = 0;
    for (int j = 0; j < D; ++j) {
        long double s = f[static_cast<std::size_t>(j) * D + j];
        for (int k = 0; k < j; ++k)
            s -= f[static_cast<std::size_t>(j) * D + k] * f[static_cast<std::size_t>(j) * D + k];
        const long double d = std::sqrt(s);
        f[static_cast<std::size_t>(j) * D + j] = d;
        logdet += 2 * std::log(d);
        for (int i = j + 1; i < D; ++i) {
            long double t = f[static_cast<std::size_t>(i) * D + j];
            for (int k = 0; k < j; ++k)
                t -=
                    f[static_cast<std::size_t>(i) * D + k] * f[static_cast<std::size_t>(j) * D + k];
            f[static_cast<std::size_t>(i) * D + j] = t / d;
        }
    }
    for (int i = 0; i < D; ++i) {
        long double t = xv[i] - mv[i];
        for (int k = 0; k < i; ++k) t -= f[static_cast<std::size_t>(i) * D + k] * z[k];
        z[i] = t / f[static_cast<std::size_t>(i) * D + i];
        quad += z[i] * z[i];
    }
    const double ref = static_cast<double>(-0.5L * (D * 1.8378770664093454836L + logdet + quad));
    expect_close(rep, "dmvnorm (against a long double Cholesky)", out.values(), {ref}, 1e-8);
}

void fuzz_ldirich(Bytes& in, Report& rep) {
    const int k = in.in(1, 6);
    std::vector<int> counts(static_cast<std::size_t>(k));
    for (int& n : counts) n = in.in(1, 40);
    Guarded<int> cv(counts);
    Guarded<double> out(1, kSentinel);
    ldirich(cv.data(), k, out.data());
    guards(rep, "ldirich", cv, out);
    double s = 0, total = 0;
    for (int n : counts) {
        s += std::lgamma(static_cast<double>(n + 1));
        total += n;
    }
    const double want =
        ((std::lgamma(static_cast<double>(k)) + s) - std::log(total)) - std::lgamma(k + total);
    expect_close(rep, "ldirich", out.values(), {want}, 1e-12);
}

void fuzz_reorder(Bytes& in, const Layout& L, Report& rep) {
    Guarded<double> data(L.data);
    Guarded<int> repno(L.repno);
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    const std::size_t nv = L.data.size();
    if (nr >= 2) {
        int k = in.in(1, nr), r = in.in(1, nr - 1);
        if (r >= k) ++r;
        Guarded<int> rsz(L.rowsizes), out_repno(static_cast<std::size_t>(L.nunits), kIntSentinel);
        Guarded<double> out(nv, kSentinel);
        yrowreorder(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, k, r,
                    out.data());
        guards(rep, "yrowreorder", data, repno, rsz, out);
        repnoreorder(repno.data(), L.nunits, rsz.data(), in.in(-3, 30), k, r, out_repno.data());
        guards(rep, "repnoreorder", repno, rsz, out_repno);
        const std::vector<int> units = merged_first_order(L.rowsizes, k, r);
        std::vector<int> first(static_cast<std::size_t>(L.nunits) + 1, 0), want_repno;
        for (int i = 0; i < L.nunits; ++i) first[i + 1] = first[i] + L.repno[i];
        std::vector<int> rows;
        for (int uu : units) {
            want_repno.push_back(L.repno[uu]);
            for (int row = first[uu]; row < first[uu + 1]; ++row) rows.push_back(row);
        }
        std::vector<double> want(nv);
        for (int t = 0; t < L.nrow; ++t)
            for (int c = 0; c < L.ncol; ++c)
                want[t + static_cast<std::size_t>(c) * L.nrow] =
                    L.data[rows[t] + static_cast<std::size_t>(c) * L.nrow];
        expect_equal(rep, "yrowreorder", out.values(), want);
        expect_equal(rep, "repnoreorder", out_repno.values(), want_repno);
        unchanged(rep, "yrowreorder", data, L.data);
    }
    if (nc >= 2) {
        int k = in.in(1, nc), r = in.in(1, nc - 1);
        if (r >= k) ++r;
        Guarded<int> csz(L.colsizes);
        Guarded<double> out(nv, kSentinel), rout(nv, kSentinel);
        const int unused = in.in(-3, 30);
        ycolreorder(data.data(), L.nrow, L.ncol, csz.data(), unused, k, r, out.data());
        guards(rep, "ycolreorder", data, csz, out);
        Guarded<int> nrow_v(std::vector<int>{L.nrow}), ncol_v(std::vector<int>{L.ncol}),
            nc_v(std::vector<int>{in.in(-3, 30)}), k_v(std::vector<int>{k}),
            r_v(std::vector<int>{r});
        Rycolreorder(data.data(), nrow_v.data(), ncol_v.data(), csz.data(), nc_v.data(), k_v.data(),
                     r_v.data(), rout.data());
        guards(rep, "Rycolreorder", data, csz, rout, nrow_v, ncol_v, nc_v, k_v, r_v);
        const std::vector<int> cols = merged_first_order(L.colsizes, k, r);
        std::vector<double> want(nv);
        for (int t = 0; t < L.ncol; ++t)
            for (int row = 0; row < L.nrow; ++row)
                want[row + static_cast<std::size_t>(t) * L.nrow] =
                    L.data[row + static_cast<std::size_t>(cols[t]) * L.nrow];
        expect_equal(rep, "ycolreorder", out.values(), want);
        expect_equal(rep, "Rycolreorder", rout.values(), want);
    }
}

void fuzz_runs(Bytes& in, Report& rep) {
    const int nrow = in.chance(30) ? in.in(-2, 0) : in.in(1, 7);
    const int ncol = in.chance(30) ? in.in(-2, 0) : in.in(1, 7);
    const std::size_t nv = nrow > 0 && ncol > 0 ? static_cast<std::size_t>(nrow) * ncol : 0;
    std::vector<double> dv(nv);
    std::vector<int> iv(nv);
    for (std::size_t i = 0; i < nv; ++i) {
        dv[i] = 1 + static_cast<double>(i);
        iv[i] = static_cast<int>(i) * 7 - 3;
    }
    Guarded<double> data(dv);
    Guarded<int> idata(iv);
    auto run_arg = [&](int n) { return in.in(-2, std::max(n, 0) + 3); };
    auto len_arg = [&](int n) { return in.in(-2, std::max(n, 0) + 2); };
    {  // rows
        const int s1 = run_arg(nrow), l1 = len_arg(nrow), s2 = run_arg(nrow), l2 = len_arg(nrow);
        const int offset = in.in(0, 4);
        const int keep = ncol > 0 ? kept(nrow, s1, l1, s2, l2) : 0;
        const std::size_t n =
            static_cast<std::size_t>(offset) + static_cast<std::size_t>(keep) * std::max(ncol, 0);
        Guarded<double> out(n, kSentinel);
        Guarded<int> iout(n, kIntSentinel);
        eliminaterowsofmat(data.data(), nrow, ncol, s1, l1, s2, l2, offset, out.data());
        guards(rep, "eliminaterowsofmat", data, out);
        integereliminaterowsofmat(idata.data(), nrow, ncol, s1, l1, s2, l2, offset, iout.data());
        guards(rep, "integereliminaterowsofmat", idata, iout);
        std::vector<double> want(n, kSentinel);
        std::vector<int> iwant(n, kIntSentinel);
        ref_eliminate_rows(dv, nrow, ncol, s1, l1, s2, l2, offset, want);
        ref_eliminate_rows(iv, nrow, ncol, s1, l1, s2, l2, offset, iwant);
        expect_equal(rep, "eliminaterowsofmat", out.values(), want);
        expect_equal(rep, "integereliminaterowsofmat", iout.values(), iwant);
    }
    {  // columns
        const int s1 = run_arg(ncol), l1 = len_arg(ncol), s2 = run_arg(ncol), l2 = len_arg(ncol);
        const int offset = in.in(0, 4);
        const int keep = nrow > 0 ? kept(ncol, s1, l1, s2, l2) : 0;
        const std::size_t n =
            static_cast<std::size_t>(offset) + static_cast<std::size_t>(keep) * std::max(nrow, 0);
        Guarded<double> out(n, kSentinel), rout(n, kSentinel);
        eliminatecolsofmat(data.data(), nrow, ncol, s1, l1, s2, l2, offset, out.data());
        guards(rep, "eliminatecolsofmat", data, out);
        Guarded<int> args(std::vector<int>{nrow, ncol, s1, l1, s2, l2, offset});
        Reliminatecolsofmat(data.data(), &args[0], &args[1], &args[2], &args[3], &args[4], &args[5],
                            &args[6], rout.data());
        guards(rep, "Reliminatecolsofmat", data, rout, args);
        std::vector<double> want(n, kSentinel);
        ref_eliminate_cols(dv, nrow, ncol, s1, l1, s2, l2, offset, want);
        expect_equal(rep, "eliminatecolsofmat", out.values(), want);
        expect_equal(rep, "Reliminatecolsofmat", rout.values(), want);
    }
    {  // pick-up of rows
        const int start = in.in(1, std::max(nrow, 1));
        const int count = nrow > 0 ? in.in(-1, nrow - start + 1) : in.in(-1, 0);
        const int offset = in.in(0, 4);
        const std::size_t n = static_cast<std::size_t>(offset) +
                              (count > 0 && ncol > 0 ? static_cast<std::size_t>(count) * ncol : 0);
        Guarded<double> out(n, kSentinel);
        Guarded<int> iout(n, kIntSentinel);
        pickuprowsofmat(data.data(), nrow, ncol, start, count, offset, out.data());
        guards(rep, "pickuprowsofmat", data, out);
        integerpickuprowsofmat(idata.data(), nrow, ncol, start, count, offset, iout.data());
        guards(rep, "integerpickuprowsofmat", idata, iout);
        std::vector<double> want(n, kSentinel);
        std::vector<int> iwant(n, kIntSentinel);
        for (int k = 0; k < count && ncol > 0; ++k)
            for (int c = 0; c < ncol; ++c) {
                const std::size_t from = (start - 1 + k) + static_cast<std::size_t>(c) * nrow;
                want[offset + static_cast<std::size_t>(k) * ncol + c] = dv[from];
                iwant[offset + static_cast<std::size_t>(k) * ncol + c] = iv[from];
            }
        expect_equal(rep, "pickuprowsofmat", out.values(), want);
        expect_equal(rep, "integerpickuprowsofmat", iout.values(), iwant);
    }
    {  // pick-up of columns
        const int start = in.in(1, std::max(ncol, 1));
        const int count = ncol > 0 ? in.in(-1, ncol - start + 1) : in.in(-1, 0);
        const int offset = in.in(0, 4);
        const std::size_t n = static_cast<std::size_t>(offset) +
                              (count > 0 && nrow > 0 ? static_cast<std::size_t>(count) * nrow : 0);
        Guarded<double> out(n, kSentinel), rout(n, kSentinel);
        const int unused = in.in(-5, 50);
        pickupcolsofmat(data.data(), nrow, unused, start, count, offset, out.data());
        guards(rep, "pickupcolsofmat", data, out);
        Guarded<int> args(std::vector<int>{nrow, start, count, offset});
        Guarded<int> no_ncol(0, 0);  // never read: an empty vector
        Rpickupcolsofmat(data.data(), &args[0], no_ncol.data(), &args[1], &args[2], &args[3],
                         rout.data());
        guards(rep, "Rpickupcolsofmat", data, rout, args, no_ncol);
        std::vector<double> want(n, kSentinel);
        if (nrow > 0 && count > 0)
            for (std::size_t m = 0; m < static_cast<std::size_t>(nrow) * count; ++m)
                want[offset + m] = dv[static_cast<std::size_t>(start - 1) * nrow + m];
        expect_equal(rep, "pickupcolsofmat", out.values(), want);
        expect_equal(rep, "Rpickupcolsofmat", rout.values(), want);
    }
}

void fuzz_labels(Bytes& in, const Layout& L, Report& rep) {
    const int M = in.in(1, L.nunits + 2);
    std::vector<int> lv(static_cast<std::size_t>(L.nunits));
    for (int& l : lv) l = in.in(1, M);
    const int maxl = *std::max_element(lv.begin(), lv.end());
    const std::size_t nv = L.data.size();
    Guarded<double> data(L.data), outdata(nv, kSentinel), routdata(nv, kSentinel);
    Guarded<int> repno(L.repno), labels(lv),
        outrepno(static_cast<std::size_t>(L.nunits), kIntSentinel),
        counts(static_cast<std::size_t>(maxl), kIntSentinel), mx(1, kIntSentinel),
        routrepno(static_cast<std::size_t>(L.nunits), kIntSentinel),
        rcounts(static_cast<std::size_t>(maxl), kIntSentinel), rmx(1, kIntSentinel);
    const int unused = in.in(-3, 30);
    yarrangebyrowlabel(data.data(), L.nrow, L.ncol, repno.data(), unused, labels.data(), L.nunits,
                       outdata.data(), outrepno.data(), counts.data(), mx.data());
    guards(rep, "yarrangebyrowlabel", data, repno, labels, outdata, outrepno, counts, mx);
    Guarded<int> args(std::vector<int>{L.nrow, L.ncol, in.in(-3, 30), L.nunits});
    Ryarrangebyrowlabel(data.data(), &args[0], &args[1], repno.data(), &args[2], labels.data(),
                        &args[3], routdata.data(), routrepno.data(), rcounts.data(), rmx.data());
    guards(rep, "Ryarrangebyrowlabel", data, repno, labels, routdata, routrepno, rcounts, rmx,
           args);
    std::vector<int> first(static_cast<std::size_t>(L.nunits) + 1, 0), wrepno, wcounts;
    for (int i = 0; i < L.nunits; ++i) first[i + 1] = first[i] + L.repno[i];
    std::vector<int> rows;
    for (int k = 1; k <= maxl; ++k) {
        int n = 0;
        for (int uu = 0; uu < L.nunits; ++uu) {
            if (lv[uu] != k) continue;
            ++n;
            wrepno.push_back(L.repno[uu]);
            for (int row = first[uu]; row < first[uu + 1]; ++row) rows.push_back(row);
        }
        wcounts.push_back(n);
    }
    std::vector<double> want(nv);
    for (int t = 0; t < L.nrow; ++t)
        for (int c = 0; c < L.ncol; ++c)
            want[t + static_cast<std::size_t>(c) * L.nrow] =
                L.data[rows[t] + static_cast<std::size_t>(c) * L.nrow];
    expect_equal(rep, "yarrangebyrowlabel (data)", outdata.values(), want);
    expect_equal(rep, "yarrangebyrowlabel (repno)", outrepno.values(), wrepno);
    expect_equal(rep, "yarrangebyrowlabel (counts)", counts.values(), wcounts);
    expect_equal(rep, "yarrangebyrowlabel (max)", mx.values(), {maxl});
    expect_equal(rep, "Ryarrangebyrowlabel (data)", routdata.values(), want);
    expect_equal(rep, "Ryarrangebyrowlabel (rest)", routrepno.values(), wrepno);
    expect_equal(rep, "Ryarrangebyrowlabel (counts)", rcounts.values(), wcounts);
    expect_equal(rep, "Ryarrangebyrowlabel (max)", rmx.values(), {maxl});

    // The two building blocks on arbitrary ints.
    const int n = in.in(1, 10);
    std::vector<int> values(static_cast<std::size_t>(n));
    for (int& v : values) v = in.chance(30) ? (in.chance(128) ? INT_MIN : INT_MAX) : in.in(-4, 4);
    Guarded<int> vals(values), positions(static_cast<std::size_t>(n), kIntSentinel),
        np(1, kIntSentinel);
    const int got = maxofvector(vals.data(), n);
    guards(rep, "maxofvector", vals);
    expect_equal(rep, "maxofvector", std::vector<int>{got},
                 {*std::max_element(values.begin(), values.end())});
    const int label = in.chance(20) ? 99 : values[static_cast<std::size_t>(in.in(0, n - 1))];
    findindexoflabel(vals.data(), n, label, positions.data(), np.data());
    guards(rep, "findindexoflabel", vals, positions, np);
    std::vector<int> wpos(static_cast<std::size_t>(n), kIntSentinel);
    int found = 0;
    for (int i = 0; i < n; ++i)
        if (values[i] == label) wpos[found++] = i + 1;
    expect_equal(rep, "findindexoflabel", positions.values(), wpos);
    expect_equal(rep, "findindexoflabel (count)", np.values(), {found});
}

// Data far from zero, at any scale and with identical replicates: cell and
// block statistics against two passes in long double; scores of shifted and
// scaled layouts against those of the layout they were made from.
void fuzz_numerics(Bytes&, const Layout& L, Report& rep) {
    rep.offset_layouts += L.offset != 0.0;
    rep.scale_layouts += L.scale != 1.0;
    rep.identical_layouts += L.identical;
    rep.extreme_logit_layouts += std::fabs(L.hyper[4]) == 40 || std::fabs(L.hyper[4]) == 800;
    const std::size_t ncells = static_cast<std::size_t>(L.nunits) * L.ncol;
    Guarded<double> data(L.data), means(ncells, kSentinel), css(ncells, kSentinel);
    Guarded<int> repno(L.repno);
    cssofmatrix_oneside(data.data(), L.nrow * L.ncol, repno.data(), L.nunits, means.data(),
                        css.data());
    guards(rep, "cssofmatrix_oneside", data, repno, means, css);
    // Blocks over the data rows of the unit clusters.
    std::vector<int> block_rows;
    for (std::size_t i = 0, u = 0; i < L.rowsizes.size(); ++i) {
        int rows = 0;
        for (int k = 0; k < L.rowsizes[i]; ++k) rows += L.repno[u++];
        block_rows.push_back(rows);
    }
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    const std::size_t nb = static_cast<std::size_t>(nr) * nc;
    Guarded<double> bmeans(nb, kSentinel), bcss(nb, kSentinel);
    Guarded<int> brows(block_rows), bcols(L.colsizes);
    cssofmatrix_twoside(data.data(), L.nrow, L.ncol, brows.data(), nr, bcols.data(), nc,
                        bmeans.data(), bcss.data());
    guards(rep, "cssofmatrix_twoside", data, brows, bcols, bmeans, bcss);
    if (L.finite) {
        std::vector<double> want_means(ncells), want_css(ncells);
        for (int c = 0; c < L.ncol; ++c) {
            std::size_t row = 0;
            for (int u = 0; u < L.nunits; ++u) {
                std::vector<double> cell;
                for (int k = 0; k < L.repno[u]; ++k, ++row)
                    cell.push_back(L.data[row + static_cast<std::size_t>(c) * L.nrow]);
                const ReferenceStats s = reference_stats(cell);
                want_means[u + static_cast<std::size_t>(c) * L.nunits] = s.mean;
                want_css[u + static_cast<std::size_t>(c) * L.nunits] = s.css;
            }
        }
        std::vector<double> want_bmeans(nb), want_bcss(nb);
        for (int i = 0, r0 = 0; i < nr; r0 += block_rows[i], ++i)
            for (int j = 0, c0 = 0; j < nc; c0 += L.colsizes[j], ++j) {
                std::vector<double> block;
                for (int r = r0; r < r0 + block_rows[i]; ++r)
                    for (int c = c0; c < c0 + L.colsizes[j]; ++c)
                        block.push_back(L.data[r + static_cast<std::size_t>(c) * L.nrow]);
                const ReferenceStats s = reference_stats(block);
                want_bmeans[static_cast<std::size_t>(i) * nc + j] = s.mean;
                want_bcss[static_cast<std::size_t>(i) * nc + j] = s.css;
            }
        const std::vector<double> got_css = css.values(), got_bcss = bcss.values();
        const std::vector<double> got_means = means.values(), got_bmeans = bmeans.values();
        bool ok = true;
        for (std::size_t i = 0; i < ncells; ++i)
            ok = ok && close_relative(got_means[i], want_means[i], 1e-15) &&
                 close_relative(got_css[i], want_css[i], 1e-12);
        for (std::size_t i = 0; i < nb; ++i)
            ok = ok && close_relative(got_bmeans[i], want_bmeans[i], 1e-15) &&
                 close_relative(got_bcss[i], want_bcss[i], 1e-12);
        ++rep.comparisons;
        if (!ok) rep.fail("cssofmatrix_oneside/_twoside: differ from two passes in long double");
    }
    if (L.identical) {
        ++rep.comparisons;
        for (double s : css.values())
            if (s != 0.0) rep.fail(str("cssofmatrix_oneside: identical replicates give %.17g", s));
    }
    if (L.base_data.empty() || !L.base_moderate) return;
    const bool scaled = L.scale != 1.0;
    // Variances of the scaled layout are representable up to about 1e150.
    if (scaled && !(L.scale >= 1e-150 && L.scale <= 1e150)) return;

    // The same biclustering scored on the layout and on its base.
    Guarded<int> rsz(L.rowsizes), csz(L.colsizes);
    auto score_of = [&](const std::vector<double>& values, const std::vector<double>& h) {
        Guarded<double> d(values), hy(h), total(1, kSentinel);
        sumlogmargdataG(d.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr,
                        csz.data(), nc, hy.data(), total.data());
        guards(rep, "sumlogmargdataG", d, hy, repno, rsz, csz, total);
        return total[0];
    };
    const double got = score_of(L.data, L.hyper);
    const double base = score_of(L.base_data, L.base_hyper);
    // The density at scale s is that at scale 1 over s^D.
    const double jacobian = scaled ? static_cast<double>(L.data.size()) * std::log(L.scale) : 0.0;
    const double rel =
        std::fabs(got + jacobian - base) / std::max({1.0, std::fabs(base), std::fabs(jacobian)});
    ++rep.comparisons;
    if (L.finite && std::isfinite(base) && !(rel <= 1e-9))
        rep.fail(str(scaled ? "sumlogmargdataG: scale %g changes the score by %g relative"
                            : "sumlogmargdataG: offset %g changes the score by %g relative",
                     scaled ? L.scale : L.offset, rel));
    if (nr < 2 && nc < 2) return;
    // The best merge: the same score, and for a shift the same choice (the
    // library works on the exact differences from the prior mean).
    auto best_of = [&](const std::vector<double>& values, const std::vector<double>& h,
                       int* choice) {
        Guarded<double> d(values), hy(h), score(1, kSentinel);
        Guarded<int> pair(2, kIntSentinel), flag(1, kIntSentinel);
        distmatrixG(d.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(),
                    nc, hy.data(), score.data(), pair.data(), flag.data());
        guards(rep, "distmatrixG", d, hy, repno, rsz, csz, score, pair, flag);
        choice[0] = pair[0];
        choice[1] = pair[1];
        choice[2] = flag[0];
        return score[0];
    };
    int got_choice[3], base_choice[3];
    const double got_best = best_of(L.data, L.hyper, got_choice);
    const double base_best = best_of(L.base_data, L.base_hyper, base_choice);
    test::reset_stand_in();
    ++rep.comparisons;
    const double best_rel = std::fabs(got_best - jacobian - base_best) /
                            std::max({1.0, std::fabs(base_best), std::fabs(jacobian)});
    if (L.finite && std::isfinite(base_best) && !(best_rel <= 1e-9))
        rep.fail(str("distmatrixG: the best score moves by %g relative (scale or offset %g)",
                     best_rel, scaled ? L.scale : L.offset));
    if (!scaled && L.finite && std::isfinite(base_best) &&
        !std::equal(got_choice, got_choice + 3, base_choice))
        rep.fail(str("distmatrixG: offset %g changes the best merge", L.offset));
}

std::int64_t pairs(int n) { return n >= 2 ? static_cast<std::int64_t>(n) * (n - 1) / 2 : 0; }

void fuzz_search(Bytes& in, const Layout& L, Report& rep, const Options& opt) {
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    Guarded<double> data(L.data), hyper(L.hyper), score(1, kSentinel), rscore(1, kSentinel);
    Guarded<int> repno(L.repno), rsz(L.rowsizes), csz(L.colsizes), pair(2, kIntSentinel),
        flag(1, kIntSentinel), rpair(2, kIntSentinel), rflag(1, kIntSentinel);
    test::reset_stand_in();
    distmatrixG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(), nc,
                hyper.data(), score.data(), pair.data(), flag.data());
    guards(rep, "distmatrixG", data, hyper, repno, rsz, csz, score, pair, flag);
    ++rep.comparisons;
    if (stand_in().interrupt_checks != pairs(nr) + pairs(nc))
        rep.fail("distmatrixG: number of interrupt checks");
    unchanged(rep, "distmatrixG", data, L.data);
    unchanged(rep, "distmatrixG", repno, L.repno);
    unchanged(rep, "distmatrixG", rsz, L.rowsizes);
    unchanged(rep, "distmatrixG", csz, L.colsizes);
    Guarded<int> args(std::vector<int>{L.nrow, L.ncol, L.nunits, nr, nc});
    RdistmatrixG(data.data(), &args[0], &args[1], repno.data(), &args[2], rsz.data(), &args[3],
                 csz.data(), &args[4], hyper.data(), rscore.data(), rpair.data(), rflag.data());
    guards(rep, "RdistmatrixG", data, hyper, repno, rsz, csz, rscore, rpair, rflag, args);
    expect_equal(rep, "RdistmatrixG (score)", rscore.values(), score.values());
    expect_equal(rep, "RdistmatrixG (pair)", rpair.values(), pair.values());
    expect_equal(rep, "RdistmatrixG (flag)", rflag.values(), flag.values());

    if (opt.oracles && L.moderate && L.nrow * L.ncol <= 80 && (nr >= 2 || nc >= 2)) {
        double ls = kSentinel;
        int lp[2] = {kIntSentinel, kIntSentinel}, lf = kIntSentinel;
        const bool wrote = test::literal_distmatrix(
            L.data.data(), L.nrow, L.ncol, L.repno.data(), L.nunits, L.rowsizes.data(), nr,
            L.colsizes.data(), nc, L.hyper.data(), &ls, lp, &lf);
        ++rep.comparisons;
        ++rep.literal;
        const bool engine_wrote = flag[0] != kIntSentinel;
        if (wrote != engine_wrote) {
            rep.fail(
                "distmatrixG: writes its result where the literal search does not, or the reverse");
        } else if (wrote && (lf != flag[0] || lp[0] != pair[0] || lp[1] != pair[1])) {
            // Accept a different choice only at a tie within rounding.
            if (close(ls, score[0], 1e-9)) {
                ++rep.near_ties;
                if (opt.verbose)
                    std::printf("near tie in the search: %.17g against %.17g (literal)\n", score[0],
                                ls);
            } else {
                rep.fail("distmatrixG: chooses another merge than the literal search" +
                         str(" (%.17g vs %.17g)", score[0], ls));
            }
        } else if (wrote && !close(score[0], ls, 1e-9)) {
            rep.fail("distmatrixG: score differs from the literal search" +
                     str(" (%.17g vs %.17g)", score[0], ls));
        }
    }

    if (opt.interrupts && pairs(nr) + pairs(nc) > 0) {
        Guarded<double> s2(1, kSentinel);
        Guarded<int> p2(2, kIntSentinel), f2(1, kIntSentinel);
        test::reset_stand_in();
        stand_in().interrupt_at = in.in(1, static_cast<int>(pairs(nr) + pairs(nc)));
        distmatrixG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(),
                    nc, hyper.data(), s2.data(), p2.data(), f2.data());
        guards(rep, "distmatrixG (interrupted)", data, repno, rsz, csz, s2, p2, f2);
        ++rep.comparisons;
        if (stand_in().abandoned_calls != 1 || s2[0] != kSentinel || p2[0] != kIntSentinel ||
            p2[1] != kIntSentinel || f2[0] != kIntSentinel)
            rep.fail("distmatrixG: an interrupted search wrote output or was not abandoned");
        test::reset_stand_in();
    }
}

struct Run {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
};

void fuzz_driver(Bytes& in, const Layout& L, Report& rep, const Options& opt) {
    const std::size_t nrm = static_cast<std::size_t>(L.nunits - 1),
                      ncm = static_cast<std::size_t>(L.ncol - 1);
    Guarded<double> data(L.data), hyper(L.hyper), rh(nrm, kSentinel), ch(ncm, kSentinel),
        rrh(nrm, kSentinel), rch(ncm, kSentinel), prh(nrm, kSentinel), pch(ncm, kSentinel);
    Guarded<int> repno(L.repno), rm(2 * nrm, kIntSentinel), cm(2 * ncm, kIntSentinel),
        rrm(2 * nrm, kIntSentinel), rcm(2 * ncm, kIntSentinel), prm(2 * nrm, kIntSentinel),
        pcm(2 * ncm, kIntSentinel), steps(nrm + ncm, kIntSentinel);
    test::reset_stand_in();
    zelmoclustG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, hyper.data(), rm.data(),
                cm.data(), rh.data(), ch.data());
    guards(rep, "zelmoclustG", data, hyper, repno, rm, cm, rh, ch);
    const std::int64_t checks = stand_in().interrupt_checks;
    const int lines = stand_in().progress_lines;
    unchanged(rep, "zelmoclustG", data, L.data);
    unchanged(rep, "zelmoclustG", repno, L.repno);
    const std::vector<int> rows_done = rm.values(), cols_done = cm.values();
    const bool complete =
        std::find(rows_done.begin(), rows_done.end(), kIntSentinel) == rows_done.end() &&
        std::find(cols_done.begin(), cols_done.end(), kIntSentinel) == cols_done.end();
    ++rep.comparisons;
    if (L.finite && L.moderate && (!complete || lines != static_cast<int>(nrm + ncm)))
        rep.fail("zelmoclustG: a run on finite data left merges unwritten");

    Guarded<int> args(std::vector<int>{L.nrow, L.ncol, L.nunits, in.in(0, 2)});
    test::reset_stand_in();
    RzelmoclustG(data.data(), &args[0], &args[1], repno.data(), &args[2], hyper.data(), rrm.data(),
                 rcm.data(), rrh.data(), rch.data());
    guards(rep, "RzelmoclustG", data, hyper, repno, rrm, rcm, rrh, rch, args);
    RzelmoclustG_report(data.data(), &args[0], &args[1], repno.data(), &args[2], hyper.data(),
                        prm.data(), pcm.data(), prh.data(), pch.data(), steps.data(), &args[3],
                        &kAlone, nullptr, &kAlone, nullptr, &kLogMl, &kComplete, nullptr,
                        &kOneThread);
    guards(rep, "RzelmoclustG_report", data, hyper, repno, prm, pcm, prh, pch, steps, args);
    expect_equal(rep, "RzelmoclustG (rows)", rrm.values(), rm.values());
    expect_equal(rep, "RzelmoclustG (columns)", rcm.values(), cm.values());
    expect_equal(rep, "RzelmoclustG (heights)", rrh.values(), rh.values());
    expect_equal(rep, "RzelmoclustG (column heights)", rch.values(), ch.values());
    expect_equal(rep, "RzelmoclustG_report (rows)", prm.values(), rm.values());
    expect_equal(rep, "RzelmoclustG_report (columns)", pcm.values(), cm.values());
    expect_equal(rep, "RzelmoclustG_report (heights)", prh.values(), rh.values());
    expect_equal(rep, "RzelmoclustG_report (column heights)", pch.values(), ch.values());

    if (opt.oracles && L.moderate && L.small) {
        Run lit{std::vector<int>(2 * nrm, kIntSentinel),
                std::vector<int>(2 * ncm, kIntSentinel),
                {},
                std::vector<double>(nrm, kSentinel),
                std::vector<double>(ncm, kSentinel)};
        test::literal_zelmoclust(L.data.data(), L.nrow, L.ncol, L.repno.data(), L.nunits,
                                 L.hyper.data(), lit.rowmerge.data(), lit.colmerge.data(),
                                 lit.rowheight.data(), lit.colheight.data(), &lit.steprows);
        // Walk both paths in time order; they may part only at a tie within rounding.
        std::size_t ir = 0, ic = 0;
        const std::vector<int> es = steps.values();
        ++rep.comparisons;
        ++rep.literal;
        for (std::size_t t = 0; t < nrm + ncm; ++t) {
            const bool lit_has = t < lit.steprows.size();
            const bool eng_has = es[t] == 0 || es[t] == 1;
            if (!lit_has || !eng_has) {
                if (lit_has != eng_has)
                    rep.fail("zelmoclustG: stops at another step than the literal driver");
                break;
            }
            const bool lrow = lit.steprows[t] == 1, erow = es[t] == 1;
            const double lh = lrow ? lit.rowheight[ir] : lit.colheight[ic];
            const double eh = erow ? rh[ir] : ch[ic];
            const bool same_merge =
                lrow == erow && (lrow ? lit.rowmerge[2 * ir] == rm[2 * ir] &&
                                            lit.rowmerge[2 * ir + 1] == rm[2 * ir + 1]
                                      : lit.colmerge[2 * ic] == cm[2 * ic] &&
                                            lit.colmerge[2 * ic + 1] == cm[2 * ic + 1]);
            if (!same_merge) {
                if (close(lh, eh, 1e-9)) {
                    ++rep.near_ties;
                    if (opt.verbose)
                        std::printf("near tie at step %zu: %.17g against %.17g (literal)\n", t + 1,
                                    eh, lh);
                } else {
                    rep.fail("zelmoclustG: makes another merge than the literal driver" +
                             str(" (%.17g vs %.17g)", eh, lh));
                }
                break;
            }
            if (!close(lh, eh, 1e-9)) {
                rep.fail("zelmoclustG: height differs from the literal driver" +
                         str(" (%.17g vs %.17g)", eh, lh));
                break;
            }
            (lrow ? ir : ic)++;
        }
    }

    if (opt.interrupts && checks > 0) {
        Guarded<double> h1(nrm, kSentinel), h2(ncm, kSentinel);
        Guarded<int> m1(2 * nrm, kIntSentinel), m2(2 * ncm, kIntSentinel);
        test::reset_stand_in();
        stand_in().interrupt_at =
            1 + static_cast<std::int64_t>(in.word() % static_cast<std::uint64_t>(checks));
        zelmoclustG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, hyper.data(), m1.data(),
                    m2.data(), h1.data(), h2.data());
        guards(rep, "zelmoclustG (interrupted)", data, hyper, repno, m1, m2, h1, h2);
        ++rep.comparisons;
        bool prefix = stand_in().abandoned_calls == 1;
        // Every entry is either the full run's or untouched, and untouched ones come last.
        auto check_prefix = [&](const auto& got, const auto& full, auto sentinel) {
            bool seen_untouched = false;
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (got[i] == sentinel || (sizeof(sentinel) == 8 && same(got[i], sentinel))) {
                    seen_untouched = true;
                } else if (seen_untouched ||
                           !same(static_cast<double>(got[i]), static_cast<double>(full[i]))) {
                    prefix = false;
                }
            }
        };
        check_prefix(m1.values(), rm.values(), kIntSentinel);
        check_prefix(m2.values(), cm.values(), kIntSentinel);
        check_prefix(h1.values(), rh.values(), kSentinel);
        check_prefix(h2.values(), ch.values(), kSentinel);
        if (!prefix)
            rep.fail("zelmoclustG: an interrupted run left more than the steps it completed");
        test::reset_stand_in();
    }
}

// Missing values: a mask from the input (a share of values, whole cells now
// and then), the scores and blocks on the observed values and a masked run,
// each with guarded arrays. What sits at a missing position is never read:
// zeros and signalling NaN there give the same bits. Against the dense route
// on the observed values and the literal search where the layout is small.
void fuzz_observed(Bytes& in, const Layout& L, Report& rep, const Options& opt) {
    const std::size_t nvalues = L.data.size();
    std::vector<int> mask(nvalues, 1);
    const int share = in.in(0, 160);
    for (int& m : mask) m = in.chance(share) ? 0 : 1;
    if (in.chance(64)) {
        const int u = in.in(0, L.nunits - 1), c = in.in(0, L.ncol - 1);
        int row = 0;
        for (int k = 0; k < u; ++k) row += L.repno[k];
        for (int r = row; r < row + L.repno[u]; ++r)
            mask[r + static_cast<std::size_t>(c) * L.nrow] = 0;
    }
    std::vector<double> zeros = L.data, nans = L.data;
    for (std::size_t i = 0; i < nvalues; ++i)
        if (!mask[i]) {
            zeros[i] = 0.0;
            nans[i] = std::numeric_limits<double>::signaling_NaN();
        }
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    const std::size_t nb = static_cast<std::size_t>(nr) * nc;
    Guarded<int> observed(mask), repno(L.repno), rsz(L.rowsizes), csz(L.colsizes),
        sizes(std::vector<int>{L.nrow, L.ncol, L.nunits, nr, nc});
    Guarded<double> hyper(L.hyper);
    std::vector<double> first_blocks, first_total, first_heights;
    std::vector<int> first_merges;
    for (const std::vector<double>* values : {&zeros, &nans}) {
        Guarded<double> data(*values), count(nb, kSentinel), sum_w(nb, kSentinel),
            sum_wz(nb, kSentinel), l0(nb, kSentinel), l1(nb, kSentinel), total(1, kSentinel);
        Rzelmo_observed_blocks(data.data(), &sizes[0], &sizes[1], repno.data(), &sizes[2],
                               rsz.data(), &sizes[3], csz.data(), &sizes[4], hyper.data(),
                               observed.data(), count.data(), sum_w.data(), sum_wz.data(),
                               l0.data(), l1.data());
        guards(rep, "Rzelmo_observed_blocks", data, hyper, repno, rsz, csz, sizes, observed, count,
               sum_w, sum_wz, l0, l1);
        Rzelmo_observed_logml(data.data(), &sizes[0], &sizes[1], repno.data(), &sizes[2],
                              rsz.data(), &sizes[3], csz.data(), &sizes[4], hyper.data(),
                              observed.data(), total.data());
        guards(rep, "Rzelmo_observed_logml", data, hyper, repno, rsz, csz, sizes, observed, total);
        unchanged(rep, "Rzelmo_observed_logml", observed, mask);

        const std::size_t nrm = static_cast<std::size_t>(L.nunits - 1),
                          ncm = static_cast<std::size_t>(L.ncol - 1);
        Guarded<int> rm(2 * nrm, kIntSentinel), cm(2 * ncm, kIntSentinel),
            steps(nrm + ncm, kIntSentinel), flags(std::vector<int>{0, kLogMl, 1});
        Guarded<double> rh(nrm, kSentinel), ch(ncm, kSentinel);
        test::reset_stand_in();
        RzelmoclustG_report(data.data(), &sizes[0], &sizes[1], repno.data(), &sizes[2],
                            hyper.data(), rm.data(), cm.data(), rh.data(), ch.data(), steps.data(),
                            &flags[0], &kAlone, nullptr, &kAlone, nullptr, &flags[1], &flags[2],
                            observed.data(), &kOneThread);
        guards(rep, "RzelmoclustG_report (masked)", data, hyper, repno, sizes, observed, rm, cm, rh,
               ch, steps, flags);
        std::vector<double> blocks = count.values();
        for (const Guarded<double>* g : {&sum_w, &sum_wz, &l0, &l1}) {
            const std::vector<double> v = g->values();
            blocks.insert(blocks.end(), v.begin(), v.end());
        }
        std::vector<double> heights = rh.values();
        const std::vector<double> col_heights = ch.values();
        heights.insert(heights.end(), col_heights.begin(), col_heights.end());
        std::vector<int> merges = rm.values();
        const std::vector<int> col_merges = cm.values(), kinds = steps.values();
        merges.insert(merges.end(), col_merges.begin(), col_merges.end());
        merges.insert(merges.end(), kinds.begin(), kinds.end());
        if (values == &zeros) {
            first_blocks = blocks;
            first_total = total.values();
            first_heights = heights;
            first_merges = merges;
            continue;
        }
        expect_equal(rep, "Rzelmo_observed_blocks (values at missing positions)", blocks,
                     first_blocks);
        expect_equal(rep, "Rzelmo_observed_logml (values at missing positions)", total.values(),
                     first_total);
        expect_equal(rep, "RzelmoclustG_report (values at missing positions)", heights,
                     first_heights);
        expect_equal(rep, "RzelmoclustG_report (merges, values at missing positions)", merges,
                     first_merges);
    }
    if (!opt.oracles || !L.moderate || !L.finite || !L.small) return;
    // The dense route on the observed values, the data's NaN marking the gaps.
    std::vector<double> marked = L.data;
    for (std::size_t i = 0; i < nvalues; ++i)
        if (!mask[i]) marked[i] = std::numeric_limits<double>::quiet_NaN();
    int max_rows = 0, u = 0;
    for (int sz : L.rowsizes) {
        int rows = 0;
        for (int k = 0; k < sz; ++k) rows += L.repno[u++];
        max_rows = std::max(max_rows, rows);
    }
    const int max_cols = *std::max_element(L.colsizes.begin(), L.colsizes.end());
    if (max_rows * max_cols > 160) return;
    const double dense =
        -test::dense_observed_score(marked.data(), L.nrow, L.ncol, L.repno.data(), L.nunits,
                                    L.rowsizes.data(), nr, L.colsizes.data(), nc, L.hyper.data());
    expect_close(rep, "Rzelmo_observed_logml (against the dense route)", first_total, {dense},
                 1e-8);
    ++rep.dense;
}

}  // namespace

Report run_input(const std::uint8_t* bytes, std::size_t size, const Options& options) {
    Bytes in(bytes, size);
    Report rep;
    const Layout L = decode_layout(in);
    if (options.verbose) {
        std::printf("layout: nunits %d, nrow %d, ncol %d, moderate %d, finite %d\n  repno",
                    L.nunits, L.nrow, L.ncol, L.moderate, L.finite);
        for (int n : L.repno) std::printf(" %d", n);
        std::printf("\n  rowsizes");
        for (int n : L.rowsizes) std::printf(" %d", n);
        std::printf("\n  colsizes");
        for (int n : L.colsizes) std::printf(" %d", n);
        std::printf("\n  hyper");
        for (double h : L.hyper) std::printf(" %.17g", h);
        std::printf("\n  data");
        for (double v : L.data) std::printf(" %.17g", v);
        std::printf("\n");
    }
    // Families in order; the first that finds a fault ends the input, before a
    // corrupted heap can take the process down.
    const auto families = {
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_cells(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_oneside_sums(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_twoside(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_models(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_numerics(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_covariance(b, l, r); },
        +[](Bytes& b, const Layout&, Report& r, const Options&) { fuzz_ldirich(b, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_reorder(b, l, r); },
        +[](Bytes& b, const Layout&, Report& r, const Options&) { fuzz_runs(b, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options&) { fuzz_labels(b, l, r); },
        +[](Bytes& b, const Layout& l, Report& r, const Options& o) { fuzz_search(b, l, r, o); },
        +[](Bytes& b, const Layout& l, Report& r, const Options& o) { fuzz_driver(b, l, r, o); },
        +[](Bytes& b, const Layout& l, Report& r, const Options& o) { fuzz_observed(b, l, r, o); },
    };
    for (auto family : families) {
        family(in, L, rep, options);
        if (stand_in().failed_calls > 0)
            rep.fail("a call ended in a host error: " + stand_in().last_error);
        if (!rep.failures.empty()) break;
    }
    test::reset_stand_in();
    return rep;
}

}  // namespace zelmo::fuzz
