// Fuzz family of the missing values: scores, blocks and a run with a mask.
#include <algorithm>
#include <limits>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/checks.h"
#include "fuzz/families.h"
#include "support/dense_block_model.h"
#include "support/stand_in_host.h"

namespace zelmo::fuzz {

// Missing values: a mask from the input (a share of values, whole cells now
// and then), the scores and blocks on the observed values and a masked run,
// each with guarded arrays. What sits at a missing position is never read:
// zeros and signalling NaN there give the same bits. Against the dense route
// on the observed values and the literal search where the layout is small.
void fuzz_observed(Bytes& in, const Layout& L, Report& rep, const Options& opt) {
    const std::size_t nvalues = L.data.size();
    // 1 marks an observed value and 0 a missing one, at the same column-major positions as the
    // data.
    std::vector<int> mask(nvalues, 1);
    const int share = in.in(0, 160);
    for (int& m : mask) m = in.chance(share) ? 0 : 1;
    // Random gaps seldom empty a cell with many replicates, so one is cleared outright to reach
    // the case of a cell with no observed value. With repno {2, 3, 1}, unit 1 and column 1, rows 2
    // to 4 are cleared, which are mask entries 8 to 10 when nrow is 6.
    if (in.chance(64)) {
        const int u = in.in(0, L.nunits - 1), c = in.in(0, L.ncol - 1);
        int row = 0;
        for (int k = 0; k < u; ++k) row += L.repno[k];
        for (int r = row; r < row + L.repno[u]; ++r)
            mask[r + static_cast<std::size_t>(c) * L.nrow] = 0;
    }
    // The two copies differ only where the mask is 0. A NaN that enters a sum spreads to the
    // result, so using a missing value shows up as a difference between the passes.
    std::vector<double> zeros = L.data, nans = L.data;
    for (std::size_t i = 0; i < nvalues; ++i)
        if (!mask[i]) {
            zeros[i] = 0.0;
            nans[i] = std::numeric_limits<double>::signaling_NaN();
        }
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    const std::size_t nb = static_cast<std::size_t>(nr) * nc;
    // The sizes are passed by address, so they sit in a guarded array too, in the order rows,
    // columns, units, row clusters, column clusters.
    Guarded<int> observed(mask), repno(L.repno), rsz(L.rowsizes), csz(L.colsizes),
        sizes(std::vector<int>{L.nrow, L.ncol, L.nunits, nr, nc});
    Guarded<double> hyper(L.hyper);
    std::vector<double> first_blocks, first_total, first_heights;
    std::vector<int> first_merges;
    // The zeros must come first: that pass stores its results and the NaN pass is compared with
    // them.
    for (const std::vector<double>* values : {&zeros, &nans}) {
        // Outputs are made anew in each pass, so results left from the first cannot make the
        // second look right.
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
        // Guard zones show only writes outside an array, so the mask's own contents are compared
        // with the original.
        unchanged(rep, "Rzelmo_observed_logml", observed, mask);

        // Joining n items into one takes n - 1 merges. With 4 units and 3 columns there are 3 + 2
        // = 5 steps, and rm holds two ints for each of its 3 merges.
        const std::size_t nrm = static_cast<std::size_t>(L.nunits - 1),
                          ncm = static_cast<std::size_t>(L.ncol - 1);
        Guarded<int> rm(2 * nrm, kIntSentinel), cm(2 * ncm, kIntSentinel),
            steps(nrm + ncm, kIntSentinel), flags(std::vector<int>{0, kLogMl, 1});
        Guarded<double> rh(nrm, kSentinel), ch(ncm, kSentinel);
        // Reset before each run, so that both passes start from the same host state.
        test::reset_stand_in();
        RzelmoclustG_report(data.data(), &sizes[0], &sizes[1], repno.data(), &sizes[2],
                            hyper.data(), rm.data(), cm.data(), rh.data(), ch.data(), steps.data(),
                            &flags[0], &kAlone, nullptr, &kAlone, nullptr, &flags[1], &flags[2],
                            observed.data(), &kOneThread);
        guards(rep, "RzelmoclustG_report (masked)", data, hyper, repno, sizes, observed, rm, cm, rh,
               ch, steps, flags);
        // The five block arrays are joined end to end, so one comparison covers them all; a
        // failure does not tell which array differs.
        std::vector<double> blocks = count.values();
        for (const Guarded<double>* g : {&sum_w, &sum_wz, &l0, &l1}) {
            const std::vector<double> v = g->values();
            blocks.insert(blocks.end(), v.begin(), v.end());
        }
        std::vector<double> heights = rh.values();
        const std::vector<double> col_heights = ch.values();
        heights.insert(heights.end(), col_heights.begin(), col_heights.end());
        // Row merges, column merges and steps are joined in the same way, so the order of the
        // merges is checked along with the pairs.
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
    // L.finite matters for more than the scores: the dense route takes NaN as a gap, so a NaN in
    // the data themselves would be mistaken for a missing value.
    if (!opt.oracles || !L.moderate || !L.finite || !L.small) return;
    // The dense route on the observed values, the data's NaN marking the gaps.
    std::vector<double> marked = L.data;
    for (std::size_t i = 0; i < nvalues; ++i)
        if (!mask[i]) marked[i] = std::numeric_limits<double>::quiet_NaN();
    // Cluster sizes count units, but the dense route works on data rows, so the replicates are
    // added up. With repno {3, 1, 2} and rowsizes {2, 1} the clusters have 4 and 2 rows, and
    // max_rows is 4.
    int max_rows = 0, u = 0;
    for (int sz : L.rowsizes) {
        int rows = 0;
        for (int k = 0; k < sz; ++k) rows += L.repno[u++];
        max_rows = std::max(max_rows, rows);
    }
    const int max_cols = *std::max_element(L.colsizes.begin(), L.colsizes.end());
    // Every row cluster meets every column cluster, so this product is the size of the largest
    // block, gaps included. A block of 20 by 8 is still compared; one of 23 by 7 is not.
    if (max_rows * max_cols > 160) return;
    // The dense score has the opposite sign to the library's log marginal likelihood, hence the
    // minus.
    const double dense =
        -test::dense_observed_score(marked.data(), L.nrow, L.ncol, L.repno.data(), L.nunits,
                                    L.rowsizes.data(), nr, L.colsizes.data(), nc, L.hyper.data());
    // The total of the zeros pass is enough here, as the NaN pass was already compared with it.
    // The tolerance is relative above 1 and absolute below: a score of -250 may differ by 2.5e-6.
    expect_close(rep, "Rzelmo_observed_logml (against the dense route)", first_total, {dense},
                 1e-8);
    // Counts only the layouts that passed all the limits above and were compared with the dense
    // route.
    ++rep.dense;
}

}  // namespace zelmo::fuzz
