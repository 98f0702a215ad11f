// Fuzz families of the scores: cell statistics and cell scores, block scores
// of a biclustering, covariance matrices and the normal density, the
// Dirichlet term.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/checks.h"
#include "fuzz/families.h"
#include "support/dense_block_model.h"

namespace zelmo::fuzz {

// The first call writes the means and css that the later score calls read, so it has to come
// first. The scores are then checked against each other: one function must reproduce another with
// changed arguments, and the total must match a sum of mixture terms built here.
void fuzz_cells(Bytes& in, const Layout& L, Report& rep) {
    // There is one cell for each unit in each column, whatever the number of replicate rows behind
    // it.
    const int ncells = L.nunits * L.ncol;
    Guarded<double> data(L.data), means(static_cast<std::size_t>(ncells), kSentinel),
        css(static_cast<std::size_t>(ncells), kSentinel);
    Guarded<int> repno(L.repno);
    // The second argument is the number of values in the whole matrix, not the number of rows.
    cssofmatrix_oneside(data.data(), L.nrow * L.ncol, repno.data(), L.nunits, means.data(),
                        css.data());
    guards(rep, "cssofmatrix_oneside", data, means, css, repno);
    unchanged(rep, "cssofmatrix_oneside", data, L.data);

    // Sometimes the score functions are told there are no cells. The buffers keep their full size,
    // so a write made in spite of that would be noticed.
    const int use = in.chance(20) ? 0 : ncells;
    // The first three hyperparameters are stored as logarithms and exponentiated here, while
    // hyper[3] and hyper[4] are used as they are. logmargtmG below gets the stored vector itself.
    const double a = std::exp(L.hyper[0]), b = std::exp(L.hyper[1]), c = std::exp(L.hyper[2]);
    Guarded<double> l0(static_cast<std::size_t>(ncells), kSentinel),
        l1(static_cast<std::size_t>(ncells), kSentinel),
        lsum(static_cast<std::size_t>(ncells), kSentinel);
    logmarg0tmG(a, b, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits, l0.data());
    guards(rep, "logmarg0tmG", means, css, repno, l0);
    logmarg1tmG(a, b, c, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                l1.data());
    guards(rep, "logmarg1tmG", means, css, repno, l1);
    // The score with b and c apart must equal the other function's score with b + c in place of b,
    // so this call supplies the expected values for l1, and no tolerance is passed.
    logmarg0tmG(a, b + c, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                lsum.data());
    ++rep.calls;
    expect_equal(rep, "logmarg1tmG (against logmarg0tmG with the summed variance)", l1.values(),
                 lsum.values());
    // With zero cells the output must still consist of sentinels. The comparison above would also
    // hold if both functions wrote the same values.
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
    // Comparisons with a tolerance are kept to finite, moderate layouts; those above have none and
    // run for each layout.
    if (L.moderate && L.finite) {
        Guarded<double> m0(static_cast<std::size_t>(ncells), 0),
            m1(static_cast<std::size_t>(ncells), 0);
        logmarg0tmG(a, b, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                    m0.data());
        logmarg0tmG(a, b + c, L.hyper[3], means.data(), css.data(), use, repno.data(), L.nunits,
                    m1.data());
        // The terms are added in long double to keep the rounding of the reference sum small. With
        // use = 0 the loop adds nothing and the expected total is 0.
        long double want = 0;
        for (int i = 0; i < use; ++i) want += reference_mixture(m0[i], m1[i], L.hyper[4]);
        expect_close(rep, "logmargtmG (against the sum of mixture terms)", total.values(),
                     {static_cast<double>(want)}, 1e-11);
    }
}

// Takes nothing from the input bytes; the layout alone determines the calls. The direct entries
// run first because their outputs are the expected values for the pointer-taking ones and, further
// down, the input of the mixture check.
void fuzz_models(Bytes&, const Layout& L, Report& rep) {
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    // One score for each pair of a row and a column cluster, stored column by column: block (i, j)
    // is at i + j * nr.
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
    // From here on the references take a different arithmetic route and need a tolerance, so other
    // layouts stop after the checks above.
    if (!L.moderate || !L.finite) return;

    // No-effect blocks: sums of the cell scores.
    const std::size_t ncells = static_cast<std::size_t>(L.nunits) * L.ncol;
    // These hold one entry per unit and column, so cells has L.nunits rows, not L.nrow.
    Guarded<double> means(ncells, 0), css(ncells, 0), cells(ncells, 0);
    cssofmatrix_oneside(data.data(), L.nrow * L.ncol, repno.data(), L.nunits, means.data(),
                        css.data());
    logmarg0tmG(std::exp(L.hyper[0]), std::exp(L.hyper[1]), L.hyper[3], means.data(), css.data(),
                static_cast<int>(ncells), repno.data(), L.nunits, cells.data());
    std::vector<double> want0(nb);
    // u0 and c0 are the first unit and first column of the current block. c0 restarts for each row
    // cluster, while u0 moves on by the size of the cluster just finished.
    int u0 = 0;
    for (int i = 0; i < nr; ++i) {
        int c0 = 0;
        for (int j = 0; j < nc; ++j) {
            long double t = 0;
            // Without a block effect a block's score is the sum over its cells. With row sizes {2,
            // 1} and column sizes {1, 2}, block (1, 1) adds the cells of unit 2 in columns 1 and
            // 2, counted from 0.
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
    // Finds the largest row cluster in data rows, not units. u is not reset between clusters
    // because repno follows the units in order: sizes {2, 1} with repno {3, 1, 2} give 4 and 2, so
    // the maximum is 4.
    for (int s : L.rowsizes) {
        int rows = 0;
        for (int k = 0; k < s; ++k) rows += L.repno[u++];
        max_rows = std::max(max_rows, rows);
    }
    const int max_cols = *std::max_element(L.colsizes.begin(), L.colsizes.end());
    // Each row cluster meets each column cluster, so this product is the size of the largest block
    // that really occurs. 16 rows by 10 columns just qualifies; one block above the limit skips
    // the dense check for the whole layout.
    if (max_rows * max_cols <= 160) {
        std::vector<double> dense(nb);
        test::dense_block_effect(L.data.data(), L.nrow, L.ncol, L.repno.data(), L.nunits,
                                 L.rowsizes.data(), nr, L.colsizes.data(), nc, L.hyper.data(),
                                 dense.data());
        expect_close(rep, "logmarg1dataG (against the dense route)", b1.values(), dense, 1e-8);
        ++rep.dense;
    }
    // The terms use the library's own block scores, so this checks how they are combined and added
    // up; the block scores themselves are checked above.
    long double want = 0;
    for (std::size_t i = 0; i < nb; ++i) want += reference_mixture(b0[i], b1[i], L.hyper[4]);
    expect_close(rep, "sumlogmargdataG (against the block mixture terms)", total.values(),
                 {static_cast<double>(want)}, 1e-11);
}

// Checks the covariance matrix against one written out from group membership, then feeds that same
// matrix to the normal density and compares the result with a separate factorisation.
void fuzz_covariance(Bytes& in, const Layout& L, Report& rep) {
    const int ngroups = in.in(1, 4), nrepeat = in.in(0, 3);
    std::vector<int> gs(static_cast<std::size_t>(ngroups));
    // Groups may be empty. If they all are, or nrepeat is 0, D is 0 and covmaker is still called,
    // with an empty matrix.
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
    // Numbers the groups across repeats, so that the same group in another repeat counts as a
    // different one. Sizes {2, 1} with two repeats give 0, 0, 1, 2, 2, 3. An empty group uses up a
    // number but adds no entry.
    for (int t = 0; t < nrepeat; ++t)
        for (int g = 0; g < ngroups; ++g)
            for (int k = 0; k < gs[g]; ++k) group_of.push_back(t * ngroups + g);
    std::vector<double> want(dd);
    // With a = 1, b = 2 and c = 3 the diagonal is 6, entries within a group are 5 and the others
    // 3. The parentheses in a + (b + c) matter: another order of addition can round differently,
    // and the comparison has no tolerance.
    for (int r = 0; r < D; ++r)
        for (int q = 0; q < D; ++q)
            want[static_cast<std::size_t>(r) * D + q] = r == q                       ? a + (b + c)
                                                        : group_of[r] == group_of[q] ? b + c
                                                                                     : c;
    expect_equal(rep, "covmaker", sigma.values(), want);
    if (D < 1) return;

    std::vector<double> xv(static_cast<std::size_t>(D)), mv(static_cast<std::size_t>(D));
    for (int i = 0; i < D; ++i) {
        // The data values are reused from the start when D exceeds their number, which requires
        // L.data not to be empty.
        xv[i] = L.data[static_cast<std::size_t>(i) % L.data.size()];
        mv[i] = L.hyper[3];
    }
    Guarded<double> x(xv), mu(mv), out(1, kSentinel), rout(1, kSentinel);
    dmvnorm(x.data(), D, mu.data(), sigma.data(), out.data());
    guards(rep, "dmvnorm", x, mu, sigma, out);
    // want has just been shown to match sigma, so it can serve as the copy from before the call.
    // The next call reads sigma again and relies on it being unchanged.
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
    // Builds the lower factor column by column in place. Column j uses only the finished columns
    // to its left, so the order of j cannot change. Entries above the diagonal keep their old
    // values and are not read. In exact arithmetic s is at least a, which is positive, so the root
    // and the division are defined.
    for (int j = 0; j < D; ++j) {
        long double s = f[static_cast<std::size_t>(j) * D + j];
        for (int k = 0; k < j; ++k)
            s -= f[static_cast<std::size_t>(j) * D + k] * f[static_cast<std::size_t>(j) * D + k];
        const long double d = std::sqrt(s);
        f[static_cast<std::size_t>(j) * D + j] = d;
        // The determinant is the product of the squared diagonal entries of the factor, hence
        // twice each logarithm.
        logdet += 2 * std::log(d);
        for (int i = j + 1; i < D; ++i) {
            long double t = f[static_cast<std::size_t>(i) * D + j];
            for (int k = 0; k < j; ++k)
                t -=
                    f[static_cast<std::size_t>(i) * D + k] * f[static_cast<std::size_t>(j) * D + k];
            f[static_cast<std::size_t>(i) * D + j] = t / d;
        }
    }
    // Forward substitution solves f z = x - mu. The sum of the squares of z is then the quadratic
    // form with the inverse covariance, without the inverse being formed.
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
    // Counts start at 1, so the total is positive and its logarithm finite.
    for (int& n : counts) n = in.in(1, 40);
    Guarded<int> cv(counts);
    Guarded<double> out(1, kSentinel);
    ldirich(cv.data(), k, out.data());
    guards(rep, "ldirich", cv, out);
    double s = 0, total = 0;
    for (int n : counts) {
        // lgamma(n + 1) is the logarithm of n factorial, which stays small where the factorial
        // itself would grow very large.
        s += std::lgamma(static_cast<double>(n + 1));
        total += n;
    }
    // For counts {1, 2}, k is 2, s is log 2 and total is 3, so the value is 0 + log 2 - log 3 -
    // log 24, which is log(1/36).
    const double want =
        ((std::lgamma(static_cast<double>(k)) + s) - std::log(total)) - std::lgamma(k + total);
    expect_close(rep, "ldirich", out.values(), {want}, 1e-12);
}

}  // namespace zelmo::fuzz
