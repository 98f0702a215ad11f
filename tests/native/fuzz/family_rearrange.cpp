// Fuzz families of the rearrangements: the two merged clusters moved to the
// front, runs of rows or columns taken out or picked up, units arranged by
// label; against reference versions written out here.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/checks.h"
#include "fuzz/families.h"

namespace zelmo::fuzz {

namespace {

// ---- Reference versions of the exactly defined rearrangements and sums

template <class T>
void ref_eliminate_rows(const std::vector<T>& data, int nrow, int ncol, int s1, int l1, int s2,
                        int l2, int offset, std::vector<T>& out) {
    if (ncol <= 0) return;
    // Writing starts at offset, so the places before it keep whatever out held, and w then
    // advances by one for each value written.
    std::size_t w = static_cast<std::size_t>(offset);
    for (int i = 1; i <= nrow; ++i) {
        // A run covers the 1-based rows s to s + l - 1. Widening l to 64 bits keeps the sum from
        // overflowing int. A length of zero or less drops nothing, and a run that starts below 1
        // drops only its part inside the matrix: s1 = -1 with l1 = 3 covers -1, 0 and 1, so just
        // row 1 goes. A row in both runs is dropped once.
        if ((s1 <= i && i < s1 + static_cast<std::int64_t>(l1)) ||
            (s2 <= i && i < s2 + static_cast<std::int64_t>(l2)))
            continue;
        // The input is stored column by column, but a kept row is written as ncol neighbouring
        // values. With nrow = 2, ncol = 3, data 1 to 6 and row 1 dropped, the output is 2, 4, 6.
        for (int c = 0; c < ncol; ++c)
            out[w++] = data[(i - 1) + static_cast<std::size_t>(c) * nrow];
    }
}

// Column counterpart of ref_eliminate_rows: the runs now count columns, and the output stays
// column by column.
void ref_eliminate_cols(const std::vector<double>& data, int nrow, int ncol, int s1, int l1, int s2,
                        int l2, int offset, std::vector<double>& out) {
    if (nrow <= 0) return;
    std::size_t w = static_cast<std::size_t>(offset);
    for (int i = 1; i <= ncol; ++i) {
        if ((s1 <= i && i < s1 + static_cast<std::int64_t>(l1)) ||
            (s2 <= i && i < s2 + static_cast<std::int64_t>(l2)))
            continue;
        // A column is already contiguous in data, so it is copied as one block of nrow values,
        // without the transposition of the row version.
        for (int r = 0; r < nrow; ++r) out[w++] = data[static_cast<std::size_t>(i - 1) * nrow + r];
    }
}

// Counts the indices from 1 to n that neither run covers. The condition must stay the same as in
// the two reference functions: callers size the output from this count, and the references write
// without checking bounds. For n of zero or less the result is 0.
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
    // start holds running sums, so the 1-based cluster c owns the 0-based members start[c - 1] up
    // to but not including start[c]. Sizes {2, 1, 3} give {0, 2, 3, 6}; with k = 3 and r = 1 the
    // order becomes 3, 4, 5, 0, 1, 2.
    std::vector<int> start(sizes.size() + 1, 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) start[i + 1] = start[i] + sizes[i];
    std::vector<int> order;
    // Cluster k leads even when r has the smaller number, so swapping k and r gives a different
    // order.
    for (int m = start[k - 1]; m < start[k]; ++m) order.push_back(m);
    for (int m = start[r - 1]; m < start[r]; ++m) order.push_back(m);
    for (int c = 1; c <= static_cast<int>(sizes.size()); ++c) {
        // k and r are already placed; without this skip their members would appear twice. The
        // other clusters keep their original order.
        if (c == k || c == r) continue;
        for (int m = start[c - 1]; m < start[c]; ++m) order.push_back(m);
    }
    return order;
}

}  // namespace

// Rows and columns are tested independently, each only when there are at least two clusters to
// merge. The expected result is built as a list of source indices, which is then used to copy from
// the untouched layout.
void fuzz_reorder(Bytes& in, const Layout& L, Report& rep) {
    Guarded<double> data(L.data);
    Guarded<int> repno(L.repno);
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    const std::size_t nv = L.data.size();
    if (nr >= 2) {
        // r is drawn from one value fewer and then stepped over k, so the two always differ and
        // each other cluster can be hit. With nr = 4 and k = 2 the draws 1, 2, 3 become 1, 3, 4.
        int k = in.in(1, nr), r = in.in(1, nr - 1);
        if (r >= k) ++r;
        // Outputs start as sentinels, so a place the library fails to write shows up in the
        // comparison with the expected values.
        Guarded<int> rsz(L.rowsizes), out_repno(static_cast<std::size_t>(L.nunits), kIntSentinel);
        Guarded<double> out(nv, kSentinel);
        yrowreorder(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, k, r,
                    out.data());
        guards(rep, "yrowreorder", data, repno, rsz, out);
        // The argument after the sizes gets an arbitrary number from -3 to 30 instead of nr. The
        // expected result does not depend on it, so neither may the output.
        repnoreorder(repno.data(), L.nunits, rsz.data(), in.in(-3, 30), k, r, out_repno.data());
        guards(rep, "repnoreorder", repno, rsz, out_repno);
        // Row cluster sizes count units, not data rows, so this order is one of units and has to
        // be expanded into rows below.
        const std::vector<int> units = merged_first_order(L.rowsizes, k, r);
        std::vector<int> first(static_cast<std::size_t>(L.nunits) + 1, 0), want_repno;
        // first[i] is the 0-based data row where unit i begins: repno {2, 1, 3} gives {0, 2, 3,
        // 6}.
        for (int i = 0; i < L.nunits; ++i) first[i + 1] = first[i] + L.repno[i];
        std::vector<int> rows;
        for (int uu : units) {
            want_repno.push_back(L.repno[uu]);
            // The rows of a unit move together and keep their order.
            for (int row = first[uu]; row < first[uu + 1]; ++row) rows.push_back(row);
        }
        std::vector<double> want(nv);
        // t is the destination row and rows[t] its source. This needs the unit sizes to add up to
        // L.nrow and the cluster sizes to L.nunits, otherwise rows is too short.
        for (int t = 0; t < L.nrow; ++t)
            for (int c = 0; c < L.ncol; ++c)
                want[t + static_cast<std::size_t>(c) * L.nrow] =
                    L.data[rows[t] + static_cast<std::size_t>(c) * L.nrow];
        // Values are only moved, never computed, so no tolerance is passed.
        expect_equal(rep, "yrowreorder", out.values(), want);
        expect_equal(rep, "repnoreorder", out_repno.values(), want_repno);
        unchanged(rep, "yrowreorder", data, L.data);
    }
    if (nc >= 2) {
        int k = in.in(1, nc), r = in.in(1, nc - 1);
        if (r >= k) ++r;
        Guarded<int> csz(L.colsizes);
        Guarded<double> out(nv, kSentinel), rout(nv, kSentinel);
        // Takes the place of the column cluster count and is unrelated to nc; the expected order
        // is the same whatever it is.
        const int unused = in.in(-3, 30);
        ycolreorder(data.data(), L.nrow, L.ncol, csz.data(), unused, k, r, out.data());
        guards(rep, "ycolreorder", data, csz, out);
        // The pointer-taking entry receives its scalars by address. Each sits in its own guarded
        // vector so that the guards call after it can cover it, and the cluster count is again
        // arbitrary.
        Guarded<int> nrow_v(std::vector<int>{L.nrow}), ncol_v(std::vector<int>{L.ncol}),
            nc_v(std::vector<int>{in.in(-3, 30)}), k_v(std::vector<int>{k}),
            r_v(std::vector<int>{r});
        Rycolreorder(data.data(), nrow_v.data(), ncol_v.data(), csz.data(), nc_v.data(), k_v.data(),
                     r_v.data(), rout.data());
        guards(rep, "Rycolreorder", data, csz, rout, nrow_v, ncol_v, nc_v, k_v, r_v);
        // Column cluster sizes count columns directly, so this order needs no expansion of the
        // kind the rows need.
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

// Tests taking out and picking up runs, for rows and for columns, on one small matrix. Dimensions
// are sometimes zero or negative, in which case the only correct behaviour is to write nothing.
void fuzz_runs(Bytes& in, Report& rep) {
    const int nrow = in.chance(30) ? in.in(-2, 0) : in.in(1, 7);
    const int ncol = in.chance(30) ? in.in(-2, 0) : in.in(1, 7);
    // The signs are tested before the cast, because a negative dimension turned into std::size_t
    // would ask for an enormous vector.
    const std::size_t nv = nrow > 0 && ncol > 0 ? static_cast<std::size_t>(nrow) * ncol : 0;
    std::vector<double> dv(nv);
    std::vector<int> iv(nv);
    for (std::size_t i = 0; i < nv; ++i) {
        // The values are distinct (1, 2, 3 and so on here, -3, 4, 11 and so on for the ints), so a
        // value taken from the wrong place cannot pass for the right one.
        dv[i] = 1 + static_cast<double>(i);
        iv[i] = static_cast<int>(i) * 7 - 3;
    }
    Guarded<double> data(dv);
    Guarded<int> idata(iv);
    // Starts run from -2 to n + 3 and lengths from -2 to n + 2, so runs may begin before the
    // matrix or behind it, be empty, reach past the end or overlap.
    auto run_arg = [&](int n) { return in.in(-2, std::max(n, 0) + 3); };
    auto len_arg = [&](int n) { return in.in(-2, std::max(n, 0) + 2); };
    {  // rows
        // Separate declarators are initialised from left to right, so the same input bytes give
        // the same runs everywhere. Drawn inside a call's argument list, their order would be
        // unspecified.
        const int s1 = run_arg(nrow), l1 = len_arg(nrow), s2 = run_arg(nrow), l2 = len_arg(nrow);
        const int offset = in.in(0, 4);
        const int keep = ncol > 0 ? kept(nrow, s1, l1, s2, l2) : 0;
        // The buffer has exactly the size needed: offset 2 with three kept rows of four columns
        // gives 14. std::max keeps a negative ncol from being converted to a huge unsigned factor.
        const std::size_t n =
            static_cast<std::size_t>(offset) + static_cast<std::size_t>(keep) * std::max(ncol, 0);
        Guarded<double> out(n, kSentinel);
        Guarded<int> iout(n, kIntSentinel);
        eliminaterowsofmat(data.data(), nrow, ncol, s1, l1, s2, l2, offset, out.data());
        guards(rep, "eliminaterowsofmat", data, out);
        integereliminaterowsofmat(idata.data(), nrow, ncol, s1, l1, s2, l2, offset, iout.data());
        guards(rep, "integereliminaterowsofmat", idata, iout);
        // Starting from sentinels makes the comparison also demand that the first offset places
        // stay untouched.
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
        // The roles swap: the runs now count against ncol, and each kept column contributes nrow
        // values.
        const int keep = nrow > 0 ? kept(ncol, s1, l1, s2, l2) : 0;
        const std::size_t n =
            static_cast<std::size_t>(offset) + static_cast<std::size_t>(keep) * std::max(nrow, 0);
        Guarded<double> out(n, kSentinel), rout(n, kSentinel);
        eliminatecolsofmat(data.data(), nrow, ncol, s1, l1, s2, l2, offset, out.data());
        guards(rep, "eliminatecolsofmat", data, out);
        // The int arguments share one vector, in the order in which the call takes their
        // addresses.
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
        // Unlike the runs taken out, a picked-up run always lies inside the matrix: with nrow = 5
        // and start = 4 the count is at most 2. Without rows the count is 0 or -1, so nothing is
        // picked up.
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
                // The source is column by column, the destination row by row behind offset. With
                // nrow = 5, ncol = 2 and start = 4, the step k = 1, c = 1 reads index 9 and writes
                // offset + 3.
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
        // Passed where the number of columns would go; the expected result uses only nrow, start,
        // count and offset.
        const int unused = in.in(-5, 50);
        pickupcolsofmat(data.data(), nrow, unused, start, count, offset, out.data());
        guards(rep, "pickupcolsofmat", data, out);
        Guarded<int> args(std::vector<int>{nrow, start, count, offset});
        Guarded<int> no_ncol(0, 0);  // never read: an empty vector
        Rpickupcolsofmat(data.data(), &args[0], no_ncol.data(), &args[1], &args[2], &args[3],
                         rout.data());
        guards(rep, "Rpickupcolsofmat", data, rout, args, no_ncol);
        std::vector<double> want(n, kSentinel);
        // Neighbouring columns are contiguous, so the whole pick-up is one block of nrow * count
        // values. Testing the signs first keeps a count of -1 out of the unsigned product.
        if (nrow > 0 && count > 0)
            for (std::size_t m = 0; m < static_cast<std::size_t>(nrow) * count; ++m)
                want[offset + m] = dv[static_cast<std::size_t>(start - 1) * nrow + m];
        expect_equal(rep, "pickupcolsofmat", out.values(), want);
        expect_equal(rep, "Rpickupcolsofmat", rout.values(), want);
    }
}

void fuzz_labels(Bytes& in, const Layout& L, Report& rep) {
    // Labels may go up to two beyond the number of units, so some label values can be left without
    // units.
    const int M = in.in(1, L.nunits + 2);
    std::vector<int> lv(static_cast<std::size_t>(L.nunits));
    for (int& l : lv) l = in.in(1, M);
    // The count vectors are sized by the largest label that occurs, not by M. Dereferencing the
    // result needs at least one unit.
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
    // Units are grouped by ascending label and keep their order within a label. Labels {3, 1, 3}
    // with repno {2, 1, 1} give rows 2, 0, 1, 3, wrepno {1, 2, 1} and wcounts {1, 0, 2}.
    for (int k = 1; k <= maxl; ++k) {
        int n = 0;
        for (int uu = 0; uu < L.nunits; ++uu) {
            if (lv[uu] != k) continue;
            ++n;
            wrepno.push_back(L.repno[uu]);
            for (int row = first[uu]; row < first[uu + 1]; ++row) rows.push_back(row);
        }
        // A label that no unit carries still gets its zero, which keeps wcounts at maxl entries.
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
    // Extreme ints are mixed with small ones of both signs; a maximum that started from 0, for
    // instance, would fail on a vector of negatives.
    for (int& v : values) v = in.chance(30) ? (in.chance(128) ? INT_MIN : INT_MAX) : in.in(-4, 4);
    Guarded<int> vals(values), positions(static_cast<std::size_t>(n), kIntSentinel),
        np(1, kIntSentinel);
    const int got = maxofvector(vals.data(), n);
    guards(rep, "maxofvector", vals);
    expect_equal(rep, "maxofvector", std::vector<int>{got},
                 {*std::max_element(values.begin(), values.end())});
    // 99 cannot occur among the values, so it tests a label that is not found. Otherwise the label
    // is taken from the vector and has at least one match.
    const int label = in.chance(20) ? 99 : values[static_cast<std::size_t>(in.in(0, n - 1))];
    findindexoflabel(vals.data(), n, label, positions.data(), np.data());
    guards(rep, "findindexoflabel", vals, positions, np);
    // Positions are 1-based and packed at the front, with the rest left as sentinels: values {4,
    // -1, 4} and label 4 give 1, 3, sentinel, and a count of 2.
    std::vector<int> wpos(static_cast<std::size_t>(n), kIntSentinel);
    int found = 0;
    for (int i = 0; i < n; ++i)
        if (values[i] == label) wpos[found++] = i + 1;
    expect_equal(rep, "findindexoflabel", positions.values(), wpos);
    expect_equal(rep, "findindexoflabel (count)", np.values(), {found});
}

}  // namespace zelmo::fuzz
