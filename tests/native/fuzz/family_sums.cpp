// Fuzz families of the sums: over the replicate rows of each unit, over the
// blocks of runs of rows and columns, and the transpose.
#include <climits>
#include <cstdint>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/checks.h"
#include "fuzz/families.h"

namespace zelmo::fuzz {

// Checks block sums, the means and css routines and a transpose, either against values recomputed
// with plain loops or against a second entry point of the same routine. Inputs are copied from the
// decoded layout into guarded arrays, outputs start as sentinels, and after a call the guards are
// examined before the values are compared. The layout's matrix is column-major with L.nrow rows.
// Both functions draw from one shared byte stream, so adding or moving a draw changes what the
// later draws of an input mean.
void fuzz_oneside_sums(Bytes& in, const Layout& L, Report& rep) {
    const int nvalues = in.chance(20) ? 0 : L.nrow * L.ncol;
    const std::size_t nout = static_cast<std::size_t>(L.nunits) * L.ncol;
    Guarded<double> data(L.data), sums(nout, kSentinel), means(nout, kSentinel),
        css(nout, kSentinel), rmeans(nout, kSentinel), rcss(nout, kSentinel);
    Guarded<int> repno(L.repno);
    matsum_oneside(data.data(), nvalues, repno.data(), L.nunits, sums.data());
    guards(rep, "matsum_oneside", data, repno, sums);
    // Starts as sentinels because the loop below is skipped when nvalues is 0: the routine is then
    // expected to leave its output untouched.
    std::vector<double> want(nout, kSentinel);
    std::vector<int> ints(L.data.size());
    for (int& v : ints) {
        v = in.chance(40) ? (in.chance(128) ? INT_MAX - in.in(0, 3) : INT_MIN + in.in(0, 3))
                          : in.in(-1000, 1000);
    }
    std::vector<int> want_wrap(nout, kIntSentinel), want_exact(nout, kIntSentinel);
    std::size_t e = 0, b = 0;
    // The replicate counts add up to L.nrow, so one pass over the units consumes exactly one
    // column, e ends on nvalues, and b moves to the next column of results.
    while (nvalues > 0 && e < static_cast<std::size_t>(nvalues)) {
        for (int j = 0; j < L.nunits; ++j) {
            long double t = 0, ti = 0;
            // Unsigned, since overflow of a signed int is undefined while this sum wraps modulo
            // 2^32. Two values of INT_MAX give 0xFFFFFFFE, which is -2 as an int.
            std::uint32_t wrap = 0;
            for (int k = 0; k < L.repno[j]; ++k, ++e) {
                t += L.data[e];
                ti += ints[e];
                wrap += static_cast<std::uint32_t>(ints[e]);
            }
            want[b + j] = static_cast<double>(t);
            want_wrap[b + j] = static_cast<int>(wrap);
            // The exact variant reports a sum outside the int range as INT_MIN instead of
            // wrapping, so the same two values of INT_MAX give INT_MIN here.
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
    // This entry point takes its counts by pointer, so each sits in a guarded array of one
    // element, where a write beside it disturbs a canary.
    Guarded<int> nvalues_v(std::vector<int>{nvalues}), nunits_v(std::vector<int>{L.nunits});
    Rcssofmatrix_oneside(data.data(), nvalues_v.data(), repno.data(), nunits_v.data(),
                         rmeans.data(), rcss.data());
    guards(rep, "Rcssofmatrix_oneside", data, repno, rmeans, rcss, nvalues_v, nunits_v);
    expect_equal(rep, "Rcssofmatrix_oneside (means)", rmeans.values(), means.values());
    expect_equal(rep, "Rcssofmatrix_oneside (css)", rcss.values(), css.values());
}

// Crosses runs of rows with runs of columns and sums each block. The row runs ignore repno, and
// both sets of runs may stop short of the matrix edge, so trailing rows or columns can belong to
// no block.
void fuzz_twoside(Bytes& in, const Layout& L, Report& rep) {
    // Runs over data rows (not units), covering at most the matrix.
    const std::vector<int> rs = split(in, in.in(L.nrow > 1 ? 1 : L.nrow, L.nrow));
    const std::vector<int> cs = split(in, in.in(1, L.ncol));
    const int nr = static_cast<int>(rs.size()), nc = static_cast<int>(cs.size());
    const std::size_t nb = static_cast<std::size_t>(nr) * nc;
    Guarded<double> data(L.data), sums(nb, kSentinel), means(nb, kSentinel), css(nb, kSentinel),
        rsums(nb, kSentinel), rmeans(nb, kSentinel), rcss(nb, kSentinel);
    Guarded<int> rsz(rs), csz(cs);
    // An arbitrary count, possibly negative or zero. The expected sums never use it, so a routine
    // that relied on it would fail the comparison.
    const int unused_ncol = in.in(-5, 50);
    matsum_twoside(data.data(), L.nrow, unused_ncol, rsz.data(), nr, csz.data(), nc, sums.data());
    guards(rep, "matsum_twoside", data, rsz, csz, sums);
    std::vector<double> want(nb);
    int r0 = 0;
    for (int i = 0; i < nr; ++i) {
        int c0 = 0;
        for (int j = 0; j < nc; ++j) {
            long double t = 0;
            // r0 and c0 are the first row and column of the block. With L.nrow 5, row runs {2, 1}
            // and column runs {1, 3}, block i = 1, j = 1 reads entries 7, 12 and 17 and lands in
            // want[3].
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
    // The same guarded data went through all four calls above, so a change made by an earlier one
    // also surfaces here, under this name.
    unchanged(rep, "Rcssofmatrix_twoside", data, L.data);

    // transpose of the data read as nrow x ncol row-major, possibly empty
    const int tr = in.chance(20) ? in.in(-1, 0) : L.nrow, tc = L.ncol;
    // A tr of 0 or -1 must give no elements; casting -1 to size_t directly would ask for a huge
    // array.
    const std::size_t nt = tr > 0 ? static_cast<std::size_t>(tr) * tc : 0;
    Guarded<double> tin(
        std::vector<double>(L.data.begin(), L.data.begin() + static_cast<std::ptrdiff_t>(nt))),
        tout(nt, kSentinel);
    transpose(tin.data(), tr, tc, tout.data());
    guards(rep, "transpose", tin, tout);
    std::vector<double> twant(nt);
    // With tr 2 and tc 3, the input 1 2 3 4 5 6 is expected to become 1 4 2 5 3 6. For tr of 0 or
    // -1 the loop does not run.
    for (int i = 0; i < tr; ++i)
        for (int j = 0; j < tc; ++j)
            twant[i + static_cast<std::size_t>(j) * tr] = tin[static_cast<std::size_t>(i) * tc + j];
    expect_equal(rep, "transpose", tout.values(), twant);
}

}  // namespace zelmo::fuzz
