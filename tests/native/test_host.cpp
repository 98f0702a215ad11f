// The entry boundary against the stand-in host.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "api/boundary.h"
#include "support/stand_in_host.h"

namespace {

using zelmo::at_boundary;
using zelmo::host::Session;
using zelmo::test::reset_stand_in;
using zelmo::test::stand_in;

// The first batch of 5 leaves the counter at 5, and the second is cut off two checks in, at 7
// rather than 10. The interrupt unwinds the lambda, so after stays 0, yet at_boundary itself
// returns and the expectations can run.
TEST(HostBoundary, ArmedInterruptAbandonsTheCallAtThatCheck) {
    reset_stand_in();
    stand_in().interrupt_at = 7;
    int after = 0;
    at_boundary("test", [&](Session& session) {
        std::vector<double> scratch(1000, 1.0);  // freed by the unwind
        zelmo::host::check_interrupts(session, 5);
        zelmo::host::check_interrupts(session, 5);
        after = 1;
    });
    EXPECT_EQ(after, 0);
    EXPECT_EQ(stand_in().interrupt_checks, 7);
    EXPECT_EQ(stand_in().abandoned_calls, 1);
}

// A batch of checks stops at the armed check wherever it falls: at a batch's
// first or last check, between batches, or never when already passed.
TEST(HostBoundary, BatchedChecksStopAtTheArmedCheck) {
    struct Case {
        std::int64_t armed_at;
        // A start of 2 shifts the window: {13, 2, 13} stops at the last check, since 2 + 11 = 13,
        // while {14, 2, 0} is never reached and {2, 2, 0} is already behind the counter.
        std::int64_t checks_before;  // checks made by earlier calls
        std::int64_t stopped_at;     // 0 = the call completes
    };
    // Batches of 4, 0, 1 and 6 checks.
    const Case cases[] = {
        {0, 0, 0},  {1, 0, 1}, {4, 0, 4}, {5, 0, 5}, {6, 0, 6},   {11, 0, 11},
        {12, 0, 0}, {2, 2, 0}, {3, 2, 3}, {1, 2, 0}, {13, 2, 13}, {14, 2, 0},
    };
    for (const Case& c : cases) {
        // abandoned_calls is compared with 0 or 1 per case, so the counts must start afresh before
        // the two fields are set.
        reset_stand_in();
        stand_in().interrupt_at = c.armed_at;
        stand_in().interrupt_checks = c.checks_before;
        int completed = 0;
        at_boundary("batches", [&](Session& session) {
            for (std::int64_t batch : {4, 0, 1, 6}) zelmo::host::check_interrupts(session, batch);
            completed = 1;
        });
        SCOPED_TRACE(c.armed_at);
        SCOPED_TRACE(c.checks_before);
        EXPECT_EQ(completed, c.stopped_at == 0 ? 1 : 0);
        EXPECT_EQ(stand_in().abandoned_calls, c.stopped_at == 0 ? 0 : 1);
        EXPECT_EQ(stand_in().interrupt_checks,
                  c.stopped_at == 0 ? c.checks_before + 11 : c.stopped_at);
    }
}

TEST(HostBoundary, ExceptionsBecomeHostErrors) {
    reset_stand_in();
    at_boundary("alloc", [&](Session&) { throw std::bad_alloc(); });
    at_boundary("logic", [&](Session&) { throw std::runtime_error("broken"); });
    // The bad_alloc is counted too, but its message is replaced by the second failure's, which
    // joins the boundary's name and the exception text.
    EXPECT_EQ(stand_in().failed_calls, 2);
    EXPECT_EQ(stand_in().last_error, "logic: broken");
}

TEST(HostBoundary, ServicesReachTheHost) {
    reset_stand_in();
    double g = 0;
    at_boundary("services", [&](Session& session) {
        g = zelmo::host::lgamma(session, 5.0);
        zelmo::host::print_progress(session, 3, 2);
    });
    // The log-gamma of 5 is log(4!) = log(24).
    EXPECT_DOUBLE_EQ(g, std::log(24.0));
    EXPECT_EQ(stand_in().console, "nrow=3, ncol=2\n");
    EXPECT_EQ(stand_in().lgamma_calls, 1);
}

}  // namespace
