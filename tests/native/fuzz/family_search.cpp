// Fuzz families of the search: the best merge of one step and the whole run
// through both entry points, against the literal search and driver, and
// abandoned at an interrupt.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/checks.h"
#include "fuzz/families.h"
#include "support/literal_search.h"
#include "support/stand_in_host.h"

namespace zelmo::fuzz {

using test::stand_in;

namespace {

// Number of unordered pairs among n clusters, 6 for n = 4. Fewer than two clusters give 0, and
// widening before the product avoids int overflow.
std::int64_t pairs(int n) { return n >= 2 ? static_cast<std::int64_t>(n) * (n - 1) / 2 : 0; }

// Results of a whole run of the literal driver. A merge takes two ints and one height in the
// arrays of its kind; steprows tells, step by step, whether rows (1) or columns were merged, which
// links the two lists in time.
struct Run {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
};

}  // namespace

// One search step is run through both entries, compared with the literal search where that is
// affordable, and finally repeated with an interrupt. The input buffers are shared by these calls,
// which is why they are checked for changes after the first.
void fuzz_search(Bytes& in, const Layout& L, Report& rep, const Options& opt) {
    const int nr = static_cast<int>(L.rowsizes.size()), nc = static_cast<int>(L.colsizes.size());
    Guarded<double> data(L.data), hyper(L.hyper), score(1, kSentinel), rscore(1, kSentinel);
    Guarded<int> repno(L.repno), rsz(L.rowsizes), csz(L.colsizes), pair(2, kIntSentinel),
        flag(1, kIntSentinel), rpair(2, kIntSentinel), rflag(1, kIntSentinel);
    // Clears the host's counters, so that the number of interrupt checks read below belongs to
    // this call alone.
    test::reset_stand_in();
    distmatrixG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(), nc,
                hyper.data(), score.data(), pair.data(), flag.data());
    guards(rep, "distmatrixG", data, hyper, repno, rsz, csz, score, pair, flag);
    ++rep.comparisons;
    // The search must check for an interrupt once per candidate pair, rows and columns together:
    // four row and three column clusters make 6 + 3 = 9.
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

    // The literal search runs only on matrices of up to 80 values, and only if at least one side
    // has a pair to merge.
    if (opt.oracles && L.moderate && L.nrow * L.ncol <= 80 && (nr >= 2 || nc >= 2)) {
        double ls = kSentinel;
        int lp[2] = {kIntSentinel, kIntSentinel}, lf = kIntSentinel;
        const bool wrote = test::literal_distmatrix(
            L.data.data(), L.nrow, L.ncol, L.repno.data(), L.nunits, L.rowsizes.data(), nr,
            L.colsizes.data(), nc, L.hyper.data(), &ls, lp, &lf);
        ++rep.comparisons;
        ++rep.literal;
        // The engine's call returns nothing that is used here, so a flag still at its sentinel is
        // taken to mean that no result was written.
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
            // Reached when both chose the same merge; then the scores themselves have to agree
            // within the same tolerance.
            rep.fail("distmatrixG: score differs from the literal search" +
                     str(" (%.17g vs %.17g)", score[0], ls));
        }
    }

    // Without a candidate pair there is no interrupt check at which the search could be stopped.
    if (opt.interrupts && pairs(nr) + pairs(nc) > 0) {
        Guarded<double> s2(1, kSentinel);
        Guarded<int> p2(2, kIntSentinel), f2(1, kIntSentinel);
        test::reset_stand_in();
        // The point lies between 1 and the number of checks in a full search, so the interrupt is
        // bound to fall within it.
        stand_in().interrupt_at = in.in(1, static_cast<int>(pairs(nr) + pairs(nc)));
        distmatrixG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, rsz.data(), nr, csz.data(),
                    nc, hyper.data(), s2.data(), p2.data(), f2.data());
        guards(rep, "distmatrixG (interrupted)", data, repno, rsz, csz, s2, p2, f2);
        ++rep.comparisons;
        // An interrupted search is all or nothing: it must be abandoned exactly once and leave
        // score, pair and flag at their sentinels, even if it had already seen good candidates.
        if (stand_in().abandoned_calls != 1 || s2[0] != kSentinel || p2[0] != kIntSentinel ||
            p2[1] != kIntSentinel || f2[0] != kIntSentinel)
            rep.fail("distmatrixG: an interrupted search wrote output or was not abandoned");
        // Clears interrupt_at, which would otherwise stop a later call that is meant to finish.
        test::reset_stand_in();
    }
}

// Runs the whole clustering through three entries and requires equal results, then follows the
// literal driver step by step, and last checks what an interrupted run leaves behind. The first
// run's outputs stay the yardstick throughout, so the other runs write to arrays of their own.
void fuzz_driver(Bytes& in, const Layout& L, Report& rep, const Options& opt) {
    // Merging n items down to one takes n - 1 merges, so 4 units and 3 columns give 3 row and 2
    // column merges. The merge arrays hold two ints for each. There must be at least one unit and
    // one column, or the subtraction would give a huge size.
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
    // Saved now because the next reset clears the counters; checks later bounds the point of the
    // interrupt.
    const std::int64_t checks = stand_in().interrupt_checks;
    const int lines = stand_in().progress_lines;
    unchanged(rep, "zelmoclustG", data, L.data);
    unchanged(rep, "zelmoclustG", repno, L.repno);
    const std::vector<int> rows_done = rm.values(), cols_done = cm.values();
    // A sentinel left in either merge array means that the run stopped early.
    const bool complete =
        std::find(rows_done.begin(), rows_done.end(), kIntSentinel) == rows_done.end() &&
        std::find(cols_done.begin(), cols_done.end(), kIntSentinel) == cols_done.end();
    ++rep.comparisons;
    // A complete run also prints one progress line per merge. Layouts that are not finite and
    // moderate may end early, so nothing is demanded of them here.
    if (L.finite && L.moderate && (!complete || lines != static_cast<int>(nrm + ncm)))
        rep.fail("zelmoclustG: a run on finite data left merges unwritten");

    Guarded<int> args(std::vector<int>{L.nrow, L.ncol, L.nunits, in.in(0, 2)});
    test::reset_stand_in();
    RzelmoclustG(data.data(), &args[0], &args[1], repno.data(), &args[2], hyper.data(), rrm.data(),
                 rcm.data(), rrh.data(), rch.data());
    guards(rep, "RzelmoclustG", data, hyper, repno, rrm, rcm, rrh, rch, args);
    // Of the three entries only this one is given steps, the order in which row and column merges
    // alternate. The walk below depends on it.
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
        // The initialisers follow the member order of Run: both merge arrays, an empty steprows,
        // then both height arrays.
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
            // Only 0 and 1 mark a step that was made; another value, such as the sentinel, means
            // the engine had stopped by then.
            const bool eng_has = es[t] == 0 || es[t] == 1;
            if (!lit_has || !eng_has) {
                // Both paths ending at the same step is agreement; just one of them ending is a
                // failure.
                if (lit_has != eng_has)
                    rep.fail("zelmoclustG: stops at another step than the literal driver");
                break;
            }
            const bool lrow = lit.steprows[t] == 1, erow = es[t] == 1;
            // ir and ic count the row and column merges so far and index the list of the matching
            // kind. One pair of counters serves both paths, because the walk ends at the first
            // step where they differ.
            const double lh = lrow ? lit.rowheight[ir] : lit.colheight[ic];
            const double eh = erow ? rh[ir] : ch[ic];
            const bool same_merge =
                lrow == erow && (lrow ? lit.rowmerge[2 * ir] == rm[2 * ir] &&
                                            lit.rowmerge[2 * ir + 1] == rm[2 * ir + 1]
                                      : lit.colmerge[2 * ic] == cm[2 * ic] &&
                                            lit.colmerge[2 * ic + 1] == cm[2 * ic + 1]);
            if (!same_merge) {
                // The heights decide whether a different merge is a tie within rounding or a real
                // disagreement.
                if (close(lh, eh, 1e-9)) {
                    ++rep.near_ties;
                    if (opt.verbose)
                        std::printf("near tie at step %zu: %.17g against %.17g (literal)\n", t + 1,
                                    eh, lh);
                } else {
                    rep.fail("zelmoclustG: makes another merge than the literal driver" +
                             str(" (%.17g vs %.17g)", eh, lh));
                }
                // After parting, the two paths work on different clusterings, so later steps
                // cannot be compared, even if the cause was a tie.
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
        // The full run made this many checks on the same data, so a point from 1 to checks is
        // certain to be reached. Adding 1 shifts the remainder away from 0.
        stand_in().interrupt_at =
            1 + static_cast<std::int64_t>(in.word() % static_cast<std::uint64_t>(checks));
        zelmoclustG(data.data(), L.nrow, L.ncol, repno.data(), L.nunits, hyper.data(), m1.data(),
                    m2.data(), h1.data(), h2.data());
        guards(rep, "zelmoclustG (interrupted)", data, hyper, repno, m1, m2, h1, h2);
        ++rep.comparisons;
        bool prefix = stand_in().abandoned_calls == 1;
        // Every entry is either the full run's or untouched, and untouched ones come last.
        auto check_prefix = [&](const auto& got, const auto& full, auto sentinel) {
            // Once one untouched entry has been seen, no written one may follow. If the full run
            // gave {5, 6, 7, 8}, then 5, 6 and two sentinels pass, while 5, sentinel, 7, sentinel
            // fails.
            bool seen_untouched = false;
            for (std::size_t i = 0; i < got.size(); ++i) {
                // The size test picks out the double arrays, for which same() is tried as well as
                // ==; the int arrays use == alone.
                if (got[i] == sentinel || (sizeof(sentinel) == 8 && same(got[i], sentinel))) {
                    seen_untouched = true;
                } else if (seen_untouched ||
                           !same(static_cast<double>(got[i]), static_cast<double>(full[i]))) {
                    prefix = false;
                }
            }
        };
        // Each array is checked by itself, since row and column merges fill up at different rates.
        check_prefix(m1.values(), rm.values(), kIntSentinel);
        check_prefix(m2.values(), cm.values(), kIntSentinel);
        check_prefix(h1.values(), rh.values(), kSentinel);
        check_prefix(h2.values(), ch.values(), kSentinel);
        if (!prefix)
            rep.fail("zelmoclustG: an interrupted run left more than the steps it completed");
        // Leaves the host without a pending interrupt for whatever runs next.
        test::reset_stand_in();
    }
}

}  // namespace zelmo::fuzz
