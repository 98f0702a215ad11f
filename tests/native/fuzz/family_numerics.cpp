// Fuzz family of the numerics: layouts far from zero, at extreme scales and
// with identical replicates.
#include <algorithm>
#include <cmath>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/checks.h"
#include "fuzz/families.h"
#include "support/stand_in_host.h"

namespace zelmo::fuzz {

// Data far from zero, at any scale and with identical replicates: cell and
// block statistics against two passes in long double; scores of shifted and
// scaled layouts against those of the layout they were made from.
void fuzz_numerics(Bytes&, const Layout& L, Report& rep) {
    // Each bool adds 0 or 1, so these count the layouts of each kind; one layout can raise several
    // of them.
    rep.offset_layouts += L.offset != 0.0;
    rep.scale_layouts += L.scale != 1.0;
    rep.identical_layouts += L.identical;
    rep.extreme_logit_layouts += std::fabs(L.hyper[4]) == 40 || std::fabs(L.hyper[4]) == 800;
    // One factor is widened before multiplying, so the product is formed in size_t and not in int.
    const std::size_t ncells = static_cast<std::size_t>(L.nunits) * L.ncol;
    // Outputs start as kSentinel, so a cell the call never writes keeps a value that the
    // comparison below can tell from a result.
    Guarded<double> data(L.data), means(ncells, kSentinel), css(ncells, kSentinel);
    Guarded<int> repno(L.repno);
    cssofmatrix_oneside(data.data(), L.nrow * L.ncol, repno.data(), L.nunits, means.data(),
                        css.data());
    guards(rep, "cssofmatrix_oneside", data, repno, means, css);
    // Blocks over the data rows of the unit clusters.
    std::vector<int> block_rows;
    // u is not reset between clusters, because a cluster is a run of consecutive units. With repno
    // {3, 1, 2} and rowsizes {2, 1}, the first block takes 3 + 1 = 4 data rows and the second
    // takes 2.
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
    // The guard checks above ran for every layout; values are compared with the references only
    // when L.finite is set.
    if (L.finite) {
        std::vector<double> want_means(ncells), want_css(ncells);
        for (int c = 0; c < L.ncol; ++c) {
            // row restarts for each column and then runs on through all units, so each cell picks
            // up where the previous one ended. The data are column-major with L.nrow rows, the
            // cell results column-major with L.nunits rows.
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
        // The start must move before the index: r0 grows by the size of the block just finished.
        // With block_rows {4, 2} the blocks start at rows 0 and 4; incrementing i first would add
        // the wrong block's size.
        for (int i = 0, r0 = 0; i < nr; r0 += block_rows[i], ++i)
            for (int j = 0, c0 = 0; j < nc; c0 += L.colsizes[j], ++j) {
                std::vector<double> block;
                for (int r = r0; r < r0 + block_rows[i]; ++r)
                    for (int c = c0; c < c0 + L.colsizes[j]; ++c)
                        block.push_back(L.data[r + static_cast<std::size_t>(c) * L.nrow]);
                const ReferenceStats s = reference_stats(block);
                // Block results are stored row by row, unlike the cell results: with nc = 3, block
                // (1, 2) is at 1 * 3 + 2 = 5.
                want_bmeans[static_cast<std::size_t>(i) * nc + j] = s.mean;
                want_bcss[static_cast<std::size_t>(i) * nc + j] = s.css;
            }
        const std::vector<double> got_css = css.values(), got_bcss = bcss.values();
        const std::vector<double> got_means = means.values(), got_bmeans = bmeans.values();
        bool ok = true;
        // close_relative has no floor of 1, so tiny statistics of scaled layouts are still tested
        // to relative precision. It also catches an unwritten output: against a wanted 0,
        // kSentinel is off by 7.25e-77, far above the 4 * DBL_MIN allowance. The centred squares
        // get a wider tolerance than the means.
        for (std::size_t i = 0; i < ncells; ++i)
            ok = ok && close_relative(got_means[i], want_means[i], 1e-15) &&
                 close_relative(got_css[i], want_css[i], 1e-12);
        for (std::size_t i = 0; i < nb; ++i)
            ok = ok && close_relative(got_bmeans[i], want_bmeans[i], 1e-15) &&
                 close_relative(got_bcss[i], want_bcss[i], 1e-12);
        ++rep.comparisons;
        if (!ok) rep.fail("cssofmatrix_oneside/_twoside: differ from two passes in long double");
    }
    // The test is for exactly zero, without a tolerance. A NaN fails as well, since NaN != 0.0
    // holds.
    if (L.identical) {
        ++rep.comparisons;
        for (double s : css.values())
            if (s != 0.0) rep.fail(str("cssofmatrix_oneside: identical replicates give %.17g", s));
    }
    // The rest needs a base layout to compare with, so a layout without one, or whose base is not
    // marked moderate, ends here.
    if (L.base_data.empty() || !L.base_moderate) return;
    // A scale other than 1 selects the scaling rules below; otherwise the layout is treated as a
    // shift, with a jacobian of 0. At the limits, 1e150 squared is 1e300 and 1e-150 squared is
    // 1e-300, both normal doubles.
    const bool scaled = L.scale != 1.0;
    // Variances of the scaled layout are representable up to about 1e150.
    if (scaled && !(L.scale >= 1e-150 && L.scale <= 1e150)) return;

    // The same biclustering scored on the layout and on its base.
    Guarded<int> rsz(L.rowsizes), csz(L.colsizes);
    // Values and hyperparameters are copied afresh for each call, while repno, rsz and csz are
    // shared, as the biclustering is the same for both scores.
    auto score_of = [&](const std::vector<double>& values, const std::vector<double>& h) {
        Guarded<double> d(values), hy(h), total(1, kSentinel);
        sumlogmargdataG(d.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr,
                        csz.data(), nc, hy.data(), total.data());
        guards(rep, "sumlogmargdataG", d, hy, repno, rsz, csz, total);
        return total[0];
    };
    // Each data set is scored with its own hyperparameters; the comparison holds only for these
    // pairs.
    const double got = score_of(L.data, L.hyper);
    const double base = score_of(L.base_data, L.base_hyper);
    // The density at scale s is that at scale 1 over s^D.
    const double jacobian = scaled ? static_cast<double>(L.data.size()) * std::log(L.scale) : 0.0;
    // The jacobian is part of the divisor because rounding grows with it. For 6 values at scale
    // 1e100 it is 6 * 230.26 = 1381.6, so 1e-9 relative allows a difference of about 1.4e-6 when
    // the base score is smaller than that.
    const double rel =
        std::fabs(got + jacobian - base) / std::max({1.0, std::fabs(base), std::fabs(jacobian)});
    ++rep.comparisons;
    // Written as !(rel <= 1e-9) so that a NaN score fails; rel > 1e-9 would let it through.
    if (L.finite && std::isfinite(base) && !(rel <= 1e-9))
        rep.fail(str(scaled ? "sumlogmargdataG: scale %g changes the score by %g relative"
                            : "sumlogmargdataG: offset %g changes the score by %g relative",
                     scaled ? L.scale : L.offset, rel));
    // With one row cluster and one column cluster there is nothing left to merge.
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
    // The three ints are the two entries of pair and then the flag, in the order best_of stores
    // them.
    int got_choice[3], base_choice[3];
    const double got_best = best_of(L.data, L.hyper, got_choice);
    const double base_best = best_of(L.base_data, L.base_hyper, base_choice);
    test::reset_stand_in();
    ++rep.comparisons;
    // The jacobian is taken off here but added for sumlogmargdataG, because this score has the
    // opposite sign: it rises by the jacobian where the log density falls by it.
    const double best_rel = std::fabs(got_best - jacobian - base_best) /
                            std::max({1.0, std::fabs(base_best), std::fabs(jacobian)});
    if (L.finite && std::isfinite(base_best) && !(best_rel <= 1e-9))
        rep.fail(str("distmatrixG: the best score moves by %g relative (scale or offset %g)",
                     best_rel, scaled ? L.scale : L.offset));
    // Only a shift must keep the choice; for a scaled layout the score alone is compared.
    if (!scaled && L.finite && std::isfinite(base_best) &&
        !std::equal(got_choice, got_choice + 3, base_choice))
        rep.fail(str("distmatrixG: offset %g changes the best merge", L.offset));
}

}  // namespace zelmo::fuzz
