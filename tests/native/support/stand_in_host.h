// A stand-in for the R host in the native tests: it defines the three R
// services the library uses and records what the library did with them.
#pragma once

#include <cstdint>
#include <string>

namespace zelmo::test {

struct StandInHost {
    std::int64_t interrupt_checks = 0;  // checks made since the last reset
    std::int64_t interrupt_at = 0;      // when > 0, this check (1-based) does not return
    std::string console;                // everything printed
    int progress_lines = 0;             // lines printed
    std::int64_t lgamma_calls = 0;
    int status_lines = 0;  // updating status lines (R interface reporting)
    int last_status_done = 0;
    int last_status_total = 0;
    int abandoned_calls = 0;  // calls the host left at an interrupt
    int failed_calls = 0;     // calls that ended in a host error
    std::string last_error;
};

StandInHost& stand_in();

// Clears all counters and disarms the interrupt.
void reset_stand_in();

}  // namespace zelmo::test
