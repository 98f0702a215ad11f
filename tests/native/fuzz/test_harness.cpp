// The fuzz harness's guards catch an out-of-bounds write: the canaries in any
// build, AddressSanitizer (poisoned guard zones) in the sanitizer build. The
// faults are injected by calling real library functions with an output array
// one entry too short, or one entry past its start.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "api/zelmo_api.h"
#include "fuzz/harness.h"

namespace zelmo::fuzz {
namespace {

#ifdef ZELMO_FUZZ_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// transpose of an n x 2 matrix into an output of n * 2 - short_by entries,
// placed `shift` entries after the guarded array's start.
template <class Buffer>
void transpose_into(Buffer& out, int n, std::ptrdiff_t shift) {
    std::vector<double> data(static_cast<std::size_t>(2 * n), 1.0);
    transpose(data.data(), n, 2, out.data() + shift);
}

struct Case {
    int n;                 // rows of the transposed matrix
    int short_by;          // output entries missing at the end
    std::ptrdiff_t shift;  // output placed this far from the array start
};

class GuardCatches : public ::testing::TestWithParam<Case> {};

TEST_P(GuardCatches, WriteOutsideTheArray) {
    const Case c = GetParam();
    auto faulty = [&] {
        Guarded<double> out(static_cast<std::size_t>(2 * c.n - c.short_by), 0.0);
        transpose_into(out, c.n, c.shift);
        return out.intact();
    };
    if (kAsan) {
        EXPECT_DEATH(faulty(), "AddressSanitizer: use-after-poison");
    } else {
        EXPECT_FALSE(faulty());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, GuardCatches,
                         ::testing::Values(Case{3, 1, 0}, Case{4, 1, 0}, Case{1, 2, 0},
                                           Case{5, 0, -1}, Case{2, 0, 1}));

TEST(GuardedArray, ExactSizeWriteKeepsTheGuards) {
    for (int n : {1, 2, 3, 8}) {
        Guarded<double> out(static_cast<std::size_t>(2 * n), 0.0);
        transpose_into(out, n, 0);
        EXPECT_TRUE(out.intact()) << n;
    }
}

TEST(GuardedArray, IntArrayOfOddLengthGuardsItsEnd) {
    // An int array of odd length ends on an 8-byte boundary, so that ASan sees
    // the first int past the end exactly.
    auto faulty = [] {
        Guarded<int> sums(3, 0);
        const std::vector<int> data(8, 1);
        const int repno[] = {2, 2};
        integermatsum_oneside(data.data(), 8, repno, 2, sums.data());  // writes 4 sums
        return sums.intact();
    };
    if (kAsan) {
        EXPECT_DEATH(faulty(), "AddressSanitizer: use-after-poison");
    } else {
        EXPECT_FALSE(faulty());
    }
}

TEST(GuardedArray, ExactSizeHeapArrayUnderAsan) {
    if (!kAsan) GTEST_SKIP() << "needs the sanitizer build";
    auto faulty = [] {
        std::vector<double> out(5);  // transpose of 3 x 2 needs 6
        const std::vector<double> data(6, 2.0);
        transpose(data.data(), 3, 2, out.data());
        return out[0];
    };
    EXPECT_DEATH(faulty(), "AddressSanitizer: (heap-buffer-overflow|container-overflow)");
}

TEST(Bytes, AnyInputDecodesAndRunsWithoutFault) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> bytes(rng() % 300);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const Report r = run_input(bytes.data(), bytes.size());
        EXPECT_TRUE(r.failures.empty()) << i << ": " << (r.failures.empty() ? "" : r.failures[0]);
        EXPECT_GE(r.calls, 40);
    }
    const Report empty = run_input(nullptr, 0);
    EXPECT_TRUE(empty.failures.empty());
}

}  // namespace
}  // namespace zelmo::fuzz
