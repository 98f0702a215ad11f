// The R interface's run at scale: the same run for every thread count and
// as the specified driver, interrupt checks by time, the worker pool's
// exceptions, and the block-term kernels.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/zelmo_api.h"
#include "model/variance_model.h"
#include "search/block_terms.h"
#include "search/pair_array.h"
#include "search/work_pool.h"
#include "support/random_inputs.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::test::Problem;
using zelmo::test::stand_in;

struct Outputs {
    std::vector<int> rowmerge, colmerge, steprows;
    std::vector<double> rowheight, colheight;
    Outputs(int nrowclust, int ncolclust)
        : rowmerge(2 * static_cast<std::size_t>(nrowclust - 1), 0),
          colmerge(2 * static_cast<std::size_t>(ncolclust - 1), 0),
          steprows(static_cast<std::size_t>(nrowclust - 1 + ncolclust - 1), -1),
          rowheight(static_cast<std::size_t>(nrowclust - 1), 0.0),
          colheight(static_cast<std::size_t>(ncolclust - 1), 0.0) {}
};

// A run of the R interface's entry point: starting clusters (empty: every
// unit and column alone), ranking 1 for the posterior, and a mask of
// observed values (empty: none).
Outputs report_run(const Problem& p, int threads, const std::vector<int>& rowsizes = {},
                   const std::vector<int>& colsizes = {}, int ranking = 0,
                   const std::vector<int>& observed = {}) {
    const int nr = static_cast<int>(rowsizes.size());
    const int nc = static_cast<int>(colsizes.size());
    Outputs r(nr > 0 ? nr : p.nunits, nc > 0 ? nc : p.ncol);
    const int report = 0;
    const int masked = observed.empty() ? 0 : 1;
    RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                        r.rowmerge.data(), r.colmerge.data(), r.rowheight.data(),
                        r.colheight.data(), r.steprows.data(), &report, &nr, rowsizes.data(), &nc,
                        colsizes.data(), &ranking, &masked, observed.data(), &threads);
    return r;
}

// Bitwise equality of heights (memcmp also tells -0 from 0 and NaN payloads).
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The specified driver writes no step kinds: compare them only if both have.
void expect_same_run(const Outputs& a, const Outputs& b, const char* what, bool steps = true) {
    EXPECT_EQ(a.rowmerge, b.rowmerge) << what;
    EXPECT_EQ(a.colmerge, b.colmerge) << what;
    if (steps) {
        EXPECT_EQ(a.steprows, b.steprows) << what;
    }
    EXPECT_TRUE(same_bits(a.rowheight, b.rowheight)) << what;
    EXPECT_TRUE(same_bits(a.colheight, b.colheight)) << what;
}

// Planted data, symmetric data with exact ties, and a run from starting
// clusters: one and two threads give the run of the specified driver.
TEST(ScaleThreads, EveryThreadCountGivesTheSpecifiedRun) {
    std::mt19937_64 rng(31);
    struct Case {
        Problem p;
        const char* what;
    };
    std::vector<Case> cases;
    cases.push_back({zelmo::test::planted_problem(rng, 260, 14, 3), "planted 260 x 14"});
    cases.push_back({zelmo::test::planted_problem(rng, 40, 90, 2), "planted 40 x 90"});
    {
        // Two identical halves of units and of columns: exact ties throughout.
        Problem p = zelmo::test::planted_problem(rng, 30, 8, 1);
        for (int c = 0; c < p.ncol; ++c)
            for (int u = 15; u < 30; ++u) p.data[u + 30 * c] = p.data[u - 15 + 30 * (c % 4)];
        cases.push_back({p, "symmetric 30 x 8"});
    }
    for (const Case& c : cases) {
        const Problem& p = c.p;
        zelmo::test::reset_stand_in();
        Outputs specified(p.nunits, p.ncol);
        RzelmoclustG(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits, p.hyper.data(),
                     specified.rowmerge.data(), specified.colmerge.data(),
                     specified.rowheight.data(), specified.colheight.data());
        const Outputs one = report_run(p, 1);
        const Outputs two = report_run(p, 2);
        EXPECT_EQ(stand_in().failed_calls, 0) << c.what;
        expect_same_run(one, specified, c.what, false);
        expect_same_run(two, one, c.what);
    }
    // From starting clusters, ranked by the posterior, and with missing
    // values, one and two threads agree.
    const Problem& p = cases[0].p;
    const std::vector<int> rowsizes = zelmo::test::random_sizes(rng, p.nunits);
    const std::vector<int> colsizes = zelmo::test::random_sizes(rng, p.ncol);
    expect_same_run(report_run(p, 1, rowsizes, colsizes), report_run(p, 2, rowsizes, colsizes),
                    "starting clusters");
    expect_same_run(report_run(p, 1, {}, {}, 1), report_run(p, 2, {}, {}, 1), "posterior");
    std::vector<int> observed(p.data.size(), 1);
    for (std::size_t i = 0; i < observed.size(); i += 7) observed[i] = 0;
    expect_same_run(report_run(p, 1, {}, {}, 0, observed), report_run(p, 2, {}, {}, 0, observed),
                    "missing values");
}

// The first step of a large run (its scoring of every pair) is stopped by
// a check made during that scoring, before any step is written: the checks
// come by time, not only between steps.
TEST(ScaleInterrupts, ALongFirstStepIsStoppedWithinIt) {
    std::mt19937_64 rng(32);
    const Problem p = zelmo::test::planted_problem(rng, 1500, 30, 1);
    for (int threads : {1, 2}) {
        zelmo::test::reset_stand_in();
        stand_in().interrupt_at = 1;
        Outputs r(p.nunits, p.ncol);
        const int report = 0, alone = 0, ranking = 0, masked = 0;
        RzelmoclustG_report(p.data.data(), &p.nrow, &p.ncol, p.repno.data(), &p.nunits,
                            p.hyper.data(), r.rowmerge.data(), r.colmerge.data(),
                            r.rowheight.data(), r.colheight.data(), r.steprows.data(), &report,
                            &alone, nullptr, &alone, nullptr, &ranking, &masked, nullptr, &threads);
        EXPECT_EQ(stand_in().abandoned_calls, 1);
        EXPECT_EQ(stand_in().interrupt_checks, 1);
        EXPECT_EQ(r.steprows, std::vector<int>(r.steprows.size(), -1));
        EXPECT_EQ(r.rowmerge, std::vector<int>(r.rowmerge.size(), 0));
    }
}

// An exception in any chunk, on a worker or on the calling thread, and one
// from between(), stops the phase and reaches the caller; the pool then runs
// the next phase in full.
TEST(ScaleThreads, WorkPoolCarriesExceptionsBack) {
    zelmo::search::WorkPool pool(2);
    ASSERT_EQ(pool.size(), 2);
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{1}, std::int64_t{57}}) {
        EXPECT_THROW(pool.run(
                         200,
                         [&](std::int64_t c, int) {
                             if (c == bad) throw std::runtime_error("chunk");
                         },
                         [](std::int64_t) {}),
                     std::runtime_error);
    }
    // The caller's first between() throws; the workers wait until the caller
    // has done a chunk, so that it surely reaches between().
    std::atomic<bool> caller_did_one{false};
    EXPECT_THROW(pool.run(
                     200,
                     [&](std::int64_t, int thread) {
                         if (thread == 0) caller_did_one.store(true);
                         while (!caller_did_one.load()) std::this_thread::yield();
                     },
                     [](std::int64_t) { throw std::logic_error("between"); }),
                 std::logic_error);
    std::vector<int> done(1000, 0);
    pool.run(
        1000, [&](std::int64_t c, int) { done[static_cast<std::size_t>(c)] += 1; },
        [](std::int64_t) {});
    EXPECT_EQ(done, std::vector<int>(1000, 1));
    EXPECT_GE(zelmo::search::available_cores(), 1);
}

// The vector kernel (where the CPU has one) agrees with the portable kernel
// to a few units in the last place, in the direct and the log-space forms,
// and a block's term does not depend on its place in the batch.
TEST(ScaleKernel, VectorKernelAgreesWithThePortableOne) {
    const zelmo::search::BlockTermsFn vector = zelmo::search::block_terms_vector();
    if (vector == nullptr) GTEST_SKIP() << "no vector kernel on this CPU";
    std::mt19937_64 rng(33);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double logit : {0.0, -3.0, 5.0, -720.0, 720.0}) {
        for (double log_c : {-6.0, 0.0, 4.0}) {
            const double raw[5] = {0.0, 0.0, log_c, 0.0, logit};
            const zelmo::search::TermModel model =
                zelmo::search::term_model(zelmo::read_hyper(raw));
            const std::size_t n = 1003;
            std::vector<double> a(n), b(n), portable(n), fast(n);
            for (std::size_t i = 0; i < n; ++i) {
                a[i] = std::pow(10.0, 6.0 * unit(rng) - 2.0);
                b[i] = (unit(rng) - 0.5) * std::pow(10.0, 4.0 * unit(rng) - 1.0);
            }
            a[0] = 0.0;  // u = 1
            b[0] = 0.0;
            b[1] = std::sqrt(2.0 * 700.0 * (1.0 + model.block_var * a[1]) / model.block_var);
            zelmo::search::block_terms_portable(model, n, a.data(), b.data(), portable.data());
            vector(model, n, a.data(), b.data(), fast.data());
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(std::isfinite(fast[i])) << i;
                const double tolerance = 8.0 * DBL_EPSILON * std::max(1.0, std::fabs(portable[i]));
                EXPECT_NEAR(fast[i], portable[i], tolerance)
                    << "logit " << logit << " a " << a[i] << " b " << b[i];
            }
            // Shifted by one place: the same bits.
            std::vector<double> shifted(n - 1);
            vector(model, n - 1, a.data() + 1, b.data() + 1, shifted.data());
            EXPECT_EQ(std::memcmp(shifted.data(), fast.data() + 1, (n - 1) * sizeof(double)), 0);
        }
    }
}

// The kernels that form the sums a[i] + a_add, b[i] + b_add themselves give
// the bits of their family's kernel on the sums, for any length and for
// lanes in either form.
TEST(ScaleKernel, ShiftedKernelsGiveTheBitsOfTheKernelOnTheSums) {
    struct Family {
        zelmo::search::BlockTermsFn terms;
        zelmo::search::ShiftedTermsFn shifted;
    };
    std::vector<Family> families = {
        {zelmo::search::block_terms_portable, zelmo::search::shifted_terms_portable}};
    if (zelmo::search::block_terms_vector() != nullptr)
        families.push_back(
            {zelmo::search::block_terms_vector(), zelmo::search::shifted_terms_vector()});
    ASSERT_EQ(zelmo::search::shifted_terms_vector() == nullptr,
              zelmo::search::block_terms_vector() == nullptr);
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Family& family : families) {
        for (double logit : {-2.0, 720.0}) {
            const double raw[5] = {0.0, 0.0, 1.0, 0.0, logit};
            const zelmo::search::TermModel model =
                zelmo::search::term_model(zelmo::read_hyper(raw));
            for (std::size_t n : {1u, 5u, 31u, 32u, 33u, 100u, 257u}) {
                std::vector<double> a(n), b(n), sum_a(n), sum_b(n), direct(n), shifted(n);
                const double a_add = 3.0 * unit(rng);
                const double b_add = unit(rng) - 0.5;
                for (std::size_t i = 0; i < n; ++i) {
                    a[i] = std::pow(10.0, 4.0 * unit(rng) - 2.0);
                    // Every seventh block far out, in the log-space form.
                    b[i] = i % 7 == 3 ? 1e3 * (1.0 + a[i]) : 4.0 * (unit(rng) - 0.5);
                    sum_a[i] = a[i] + a_add;
                    sum_b[i] = b[i] + b_add;
                }
                family.terms(model, n, sum_a.data(), sum_b.data(), direct.data());
                family.shifted(model, n, a.data(), a_add, b.data(), b_add, shifted.data());
                EXPECT_EQ(std::memcmp(direct.data(), shifted.data(), n * sizeof(double)), 0)
                    << "n " << n << " logit " << logit;
            }
        }
    }
}

// The block-variance kernels: the vector one agrees with the portable one
// to rounding, and in either family the shifted kernel gives the bits of the
// kernel on the sums, wherever a block sits in the batch.
TEST(ScaleKernel, VarianceKernelsAgreeAndShiftExactly) {
    std::mt19937_64 rng(57);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> norm(20001);
    const zelmo::model::VariancePrior prior{2.5, 0.7};
    for (std::size_t d = 0; d < norm.size(); ++d)
        norm[d] = zelmo::model::variance_norm(prior, static_cast<double>(d));
    struct Family {
        zelmo::search::VarianceTermsFn terms;
        zelmo::search::ShiftedVarianceTermsFn shifted;
    };
    std::vector<Family> families = {
        {zelmo::search::variance_terms_portable, zelmo::search::shifted_variance_terms_portable}};
    if (zelmo::search::variance_terms_narrow() != nullptr)
        families.push_back({zelmo::search::variance_terms_narrow(),
                            zelmo::search::shifted_variance_terms_narrow()});
    if (zelmo::search::variance_terms_wide() != nullptr)
        families.push_back(
            {zelmo::search::variance_terms_wide(), zelmo::search::shifted_variance_terms_wide()});
    for (double logit : {0.0, -4.0, -650.0, 720.0}) {
        for (double log_c : {-5.0, 0.0, 3.0}) {
            const double raw[5] = {0.0, 0.0, log_c, 0.0, logit};
            zelmo::search::TermModel model = zelmo::search::term_model(zelmo::read_hyper(raw));
            model.block_variance = true;
            model.shape = prior.shape;
            model.scale = prior.scale;
            model.norm = norm.data();
            // blocks above 5000 values have their norm computed, not looked up
            model.norm_size = 5001;
            const std::size_t n = 517;
            std::vector<double> a(n), b(n), d(n), q(n), portable(n);
            for (std::size_t i = 0; i < n; ++i) {
                d[i] = std::floor(std::pow(10.0, 4.0 * unit(rng)));
                a[i] = d[i] * std::pow(10.0, 2.0 * unit(rng) - 1.0);
                q[i] = d[i] * std::pow(10.0, 3.0 * unit(rng) - 1.5);
                // B^2 <= A Q, up to nearly all of it (x near 1)
                const double share = i % 11 == 5 ? 1.0 - 1e-12 : unit(rng);
                b[i] = (unit(rng) < 0.5 ? -1.0 : 1.0) * std::sqrt(share * a[i] * q[i]);
            }
            a[0] = b[0] = d[0] = q[0] = 0.0;  // an empty block: T = 0
            zelmo::search::variance_terms_portable(model, n, a.data(), b.data(), d.data(), q.data(),
                                                   portable.data());
            EXPECT_NEAR(portable[0], 0.0, 1e-15);
            for (const Family& family : families) {
                std::vector<double> out(n), later(n - 3);
                family.terms(model, n, a.data(), b.data(), d.data(), q.data(), out.data());
                for (std::size_t i = 0; i < n; ++i) {
                    const double scale = 1.0 + std::fabs(portable[i]) + d[i];
                    ASSERT_NEAR(out[i], portable[i], 1e-13 * scale)
                        << "logit " << logit << " block " << i;
                }
                family.terms(model, n - 3, a.data() + 3, b.data() + 3, d.data() + 3, q.data() + 3,
                             later.data());
                EXPECT_EQ(std::memcmp(later.data(), out.data() + 3, (n - 3) * sizeof(double)), 0);
                for (std::size_t len : {1u, 15u, 16u, 17u, 100u}) {
                    const double add[4] = {2.0 * unit(rng), unit(rng) - 0.5, 3.0, 4.0 * unit(rng)};
                    std::vector<double> sa(len), sb(len), sd(len), sq(len), on_sums(len),
                        shifted(len);
                    for (std::size_t i = 0; i < len; ++i) {
                        sa[i] = a[i] + add[0];
                        sb[i] = b[i] + add[1];
                        sd[i] = d[i] + add[2];
                        sq[i] = q[i] + add[3];
                    }
                    family.terms(model, len, sa.data(), sb.data(), sd.data(), sq.data(),
                                 on_sums.data());
                    family.shifted(model, len, a.data(), add[0], b.data(), add[1], d.data(), add[2],
                                   q.data(), add[3], shifted.data());
                    EXPECT_EQ(std::memcmp(on_sums.data(), shifted.data(), len * sizeof(double)), 0)
                        << "length " << len;
                }
            }
        }
    }
}

// Pair storage starts as zeros, small (ordinary allocation) and large (its
// own mapping), and a reset replaces what it held.
TEST(ScalePairArray, ResetHoldsZerosOfTheGivenCount) {
    zelmo::search::PairArray pairs;
    EXPECT_EQ(pairs.size(), 0u);
    for (std::size_t count : {std::size_t{10}, std::size_t{3} << 20, std::size_t{7}}) {
        pairs.reset(count);
        ASSERT_EQ(pairs.size(), count);
        for (std::size_t i = 0; i < count; i += 4099) EXPECT_EQ(pairs[i], 0) << i;
        EXPECT_EQ(pairs[count - 1], 0);
        for (std::size_t i = 0; i < count; ++i) pairs[i] = static_cast<std::int64_t>(i) - 5;
        EXPECT_EQ(pairs.data()[count - 1], static_cast<std::int64_t>(count) - 6);
    }
    pairs.reset(0);
    EXPECT_EQ(pairs.size(), 0u);
    EXPECT_EQ(pairs.data(), nullptr);
}

}  // namespace
