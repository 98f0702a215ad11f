// Biclustering driver and its host: interrupt checks, progress and status
// lines, and the outputs of an interrupted run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/zelmo_api.h"
#include "support/compare.h"
#include "support/driver_args.h"
#include "support/literal_search.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::test::Problem;
using zelmo::test::relative_difference;
using zelmo::test::stand_in;

using zelmo::test::kAlone;
using zelmo::test::kComplete;
using zelmo::test::kLogMl;
using zelmo::test::kOneThread;

// Number of candidate pairs among n clusters: 36 for 9, and 0 for 1, so a finished dimension adds
// no checks.
std::int64_t pairs(std::int64_t n) { return n * (n - 1) / 2; }

TEST(DriverHost, ChecksPerStepAndOneLinePerMerge) {
    std::mt19937_64 rng(3);
    const Problem p = zelmo::test::planted_problem(rng, 9, 6, 2);
    zelmo::test::reset_stand_in();
    // 9 units and 6 columns give 8 + 5 = 13 merges, and steps records for each whether it joined
    // rows (1) or columns.
    std::vector<int> rm(16), cm(10), steps(13);
    std::vector<double> rh(8), ch(5);
    const int report = 1;
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        rm.data(), cm.data(), rh.data(), ch.data(), steps.data(), &report, &kAlone,
                        nullptr, &kAlone, nullptr, &kLogMl, &kComplete, nullptr, &kOneThread);
    std::int64_t expected_checks = 0;
    std::string expected_lines;
    int nr = 9, nc = 6;
    for (int s : steps) {
        // The pairs are counted before the merge and the line is built after it. The first step
        // adds 36 + 15 = 51 checks, and its line already shows the lowered count.
        expected_checks += pairs(nr) + pairs(nc);
        (s == 1 ? nr : nc)--;
        expected_lines += "nrow=" + std::to_string(nr) + ", ncol=" + std::to_string(nc) + "\n";
    }
    // Both counts ending at 1 shows that steps holds exactly 8 row merges and 5 column merges.
    EXPECT_EQ(nr, 1);
    EXPECT_EQ(nc, 1);
    // The R interface's entry point checks once per step, and within a step
    // by elapsed time (a few milliseconds), never once per pair.
    EXPECT_GE(stand_in().interrupt_checks, 13);
    EXPECT_LT(stand_in().interrupt_checks, expected_checks);
    EXPECT_EQ(stand_in().progress_lines, 8 + 5);
    EXPECT_EQ(stand_in().console, expected_lines);

    // The entry point without a report prints the same lines and checks as often.
    const std::string lines = stand_in().console;
    zelmo::test::reset_stand_in();
    RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                 rm.data(), cm.data(), rh.data(), ch.data());
    EXPECT_EQ(stand_in().console, lines);
    // This entry point checks once for each candidate pair, so its count is the full sum over all
    // steps.
    EXPECT_EQ(stand_in().interrupt_checks, expected_checks);

    // A single search step checks once per candidate pair.
    zelmo::test::reset_stand_in();
    // The sizes cover the 9 units and 6 columns in consecutive clusters. Only clusters are paired,
    // so 5 and 3 of them give 10 + 3 checks however many units they hold.
    const std::vector<int> rowsizes{2, 2, 1, 1, 3}, colsizes{1, 1, 4};
    double score;
    int pair[2], flag;
    distmatrixG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, rowsizes.data(), 5,
                colsizes.data(), 3, p.hyper.data(), &score, pair, &flag);
    EXPECT_EQ(stand_in().interrupt_checks, 10 + 3);
}

TEST(DriverHost, ReportChoices) {
    std::mt19937_64 rng(4);
    const Problem p = zelmo::test::planted_problem(rng, 6, 4, 2);
    std::vector<int> rm(10), cm(6), steps(8);
    std::vector<double> rh(5), ch(3);
    // Choice 0 is silent, while choice 2 reports through status lines and leaves the console
    // empty.
    for (int report : {0, 2}) {
        zelmo::test::reset_stand_in();
        RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits,
                            p.hyper.data(), rm.data(), cm.data(), rh.data(), ch.data(),
                            steps.data(), &report, &kAlone, nullptr, &kAlone, nullptr, &kLogMl,
                            &kComplete, nullptr, &kOneThread);
        EXPECT_EQ(stand_in().console, "");
        if (report == 0) {
            EXPECT_EQ(stand_in().status_lines, 0);
        }
        if (report == 2) {
            // How many status lines appear is left open, but the last one must show the run
            // complete, at 5 + 3 = 8 of 8 merges.
            EXPECT_GE(stand_in().status_lines, 1);
            EXPECT_EQ(stand_in().last_status_done, 8);
            EXPECT_EQ(stand_in().last_status_total, 8);
        }
    }
}

// Interrupted at check k, the outputs hold exactly the steps completed
// before the step that was being searched, as the literal driver wrote them.
TEST(DriverHost, InterruptKeepsTheCompletedSteps) {
    std::mt19937_64 rng(8);
    const Problem p = zelmo::test::planted_problem(rng, 7, 5, 2);
    const int rsteps = 6, csteps = 4;
    std::vector<int> lrm(12), lcm(8);
    std::vector<double> lrh(6), lch(4);
    std::vector<int> order;
    zelmo::test::literal_zelmoclust(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits,
                                    p.hyper.data(), lrm.data(), lcm.data(), lrh.data(), lch.data(),
                                    &order);
    // The loops below index order by step, so the test stops here unless all 6 + 4 merges were
    // recorded.
    ASSERT_EQ(order.size(), 10u);
    // Cumulative checks at the end of each step.
    std::vector<std::int64_t> cumulative;
    std::int64_t total = 0;
    int nr = 7, nc = 5;
    for (int s : order) {
        total += pairs(nr) + pairs(nc);
        cumulative.push_back(total);
        (s == 1 ? nr : nc)--;
    }
    // The first step has 21 + 10 = 31 checks, so 1 and 21 fall inside it and 32 is the first check
    // of the second. cumulative[3] and the value after it lie on either side of the end of step
    // four, and the last two fall in the final step.
    for (std::int64_t k : {std::int64_t{1}, std::int64_t{21}, std::int64_t{32}, cumulative[3],
                           cumulative[3] + 1, total - 1, total}) {
        zelmo::test::reset_stand_in();
        stand_in().interrupt_at = k;
        std::vector<int> rm(12, 99), cm(8, 99);
        std::vector<double> rh(6, 99.0), ch(4, 99.0);
        RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                     rm.data(), cm.data(), rh.data(), ch.data());
        // Counts the steps whose last check comes before k. For k = 32 the first total, 31, is
        // smaller, so one step is done. For k equal to cumulative[3] the result is 3, because an
        // interrupt at a step's last check still comes before its merge is written.
        const int done = static_cast<int>(
            std::lower_bound(cumulative.begin(), cumulative.end(), k) - cumulative.begin());
        EXPECT_EQ(stand_in().abandoned_calls, 1) << "k " << k;
        EXPECT_EQ(stand_in().progress_lines, done) << "k " << k;
        int row_done = 0, col_done = 0;
        // Splits the completed steps by dimension, since each table fills from its own start.
        for (int s = 0; s < done; ++s) (order[s] == 1 ? row_done : col_done)++;
        for (int t = 0; t < rsteps; ++t) {
            // Labels must agree exactly, heights only to 1e-9 because the two drivers compute them
            // differently, and entries beyond the completed merges must still hold 99.
            const bool written = t < row_done;
            EXPECT_EQ(rm[2 * t], written ? lrm[2 * t] : 99) << "k " << k;
            EXPECT_EQ(rm[2 * t + 1], written ? lrm[2 * t + 1] : 99) << "k " << k;
            if (written)
                EXPECT_LT(relative_difference(rh[t], lrh[t]), 1e-9);
            else
                EXPECT_EQ(rh[t], 99.0);
        }
        for (int t = 0; t < csteps; ++t) {
            const bool written = t < col_done;
            EXPECT_EQ(cm[2 * t], written ? lcm[2 * t] : 99) << "k " << k;
            EXPECT_EQ(cm[2 * t + 1], written ? lcm[2 * t + 1] : 99) << "k " << k;
            if (written)
                EXPECT_LT(relative_difference(ch[t], lch[t]), 1e-9);
            else
                EXPECT_EQ(ch[t], 99.0);
        }
    }
    // The search alone writes nothing when interrupted.
    zelmo::test::reset_stand_in();
    // With all sizes 1 the search makes 21 + 10 = 31 checks, so check 15 stops it partway, when
    // some pairs have already been scored. The outputs must still be untouched.
    stand_in().interrupt_at = 15;
    const std::vector<int> sizes(7, 1), colsizes(5, 1);
    double score = 99.0;
    int pair[2] = {99, 99}, flag = 99;
    distmatrixG(p.data.data(), p.nrow, p.ncol, p.repno.data(), p.nunits, sizes.data(), 7,
                colsizes.data(), 5, p.hyper.data(), &score, pair, &flag);
    EXPECT_EQ(stand_in().abandoned_calls, 1);
    EXPECT_EQ(score, 99.0);
    EXPECT_EQ(pair[0], 99);
    EXPECT_EQ(flag, 99);
}

}  // namespace
