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

TEST(HostBoundary, ExceptionsBecomeHostErrors) {
    reset_stand_in();
    at_boundary("alloc", [&](Session&) { throw std::bad_alloc(); });
    at_boundary("logic", [&](Session&) { throw std::runtime_error("broken"); });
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
    EXPECT_DOUBLE_EQ(g, std::log(24.0));
    EXPECT_EQ(stand_in().console, "nrow=3, ncol=2\n");
    EXPECT_EQ(stand_in().lgamma_calls, 1);
}

}  // namespace
