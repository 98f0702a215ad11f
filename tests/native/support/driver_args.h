// Argument codes of the driver's entry points, shared by the tests that call
// them.
#pragma once

namespace zelmo::test {

// Starting cluster count 0: every unit and every column starts alone.
inline constexpr int kAlone = 0;
inline constexpr int kOneThread = 1;
inline constexpr int kLogMl = 0;     // RzelmoclustG_report ranks by log ML alone
inline constexpr int kComplete = 0;  // RzelmoclustG_report: every value observed, no mask

}  // namespace zelmo::test
