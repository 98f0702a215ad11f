// A gtest check shared by the differential tests: two runs' merge heights
// agree step by step to 1e-9 relative.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "support/compare.h"

namespace zelmo::test {

inline void expect_heights_close(const std::vector<double>& engine,
                                 const std::vector<double>& literal, int seed) {
    ASSERT_EQ(engine.size(), literal.size());
    for (std::size_t t = 0; t < engine.size(); ++t)
        EXPECT_LT(relative_difference(engine[t], literal[t]), 1e-9)
            << "seed " << seed << " step " << t + 1 << ": " << engine[t] << " vs " << literal[t];
}

}  // namespace zelmo::test
