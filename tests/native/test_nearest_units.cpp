// Nearest-unit differences of the default hyperparameters, against a
// literal search that forms every distance from scratch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "api/zelmo_api.h"

namespace {

struct Differences {
    std::vector<double> sq_diff;
    std::vector<double> inv_n;
};

Differences native(const std::vector<double>& means, const std::vector<double>& counts,
                   const std::vector<int>& observed, int nunits, int ncol, int threads = 1,
                   int portable = 0) {
    const int masked = observed.empty() ? 0 : 1;
    const std::size_t size = means.size();
    Differences out{std::vector<double>(size, -1.0), std::vector<double>(size, -1.0)};
    int ndiff = -1;
    Rzelmo_nearest_differences(means.data(), &nunits, &ncol, counts.data(), &masked,
                               observed.data(), out.sq_diff.data(), out.inv_n.data(), &ndiff,
                               &threads, &portable);
    EXPECT_GE(ndiff, 0);
    out.sq_diff.resize(static_cast<std::size_t>(ndiff));
    out.inv_n.resize(static_cast<std::size_t>(ndiff));
    return out;
}

// For each column j and unit i with a mean there, the first unit k with a
// mean there at the least distance over the other columns (the sum of the
// squared differences; with a mask their mean over the shared columns; with
// one column that column itself).
Differences literal(const std::vector<double>& means, const std::vector<double>& counts,
                    const std::vector<int>& observed, int nunits, int ncol) {
    auto seen = [&](int i, int j) { return observed.empty() || observed[j * nunits + i] != 0; };
    auto at = [&](int i, int j) { return means[j * nunits + i]; };
    Differences out;
    for (int j = 0; j < ncol; ++j) {
        for (int i = 0; i < nunits; ++i) {
            if (!seen(i, j)) continue;
            double best = std::numeric_limits<double>::infinity();
            int nearest = -1;
            for (int k = 0; k < nunits; ++k) {
                if (k == i || !seen(k, j)) continue;
                double distance = 0;
                if (ncol == 1) {
                    distance = (at(i, j) - at(k, j)) * (at(i, j) - at(k, j));
                } else {
                    long double sum = 0;
                    int shared = 0;
                    for (int l = 0; l < ncol; ++l) {
                        if (l == j || !seen(i, l) || !seen(k, l)) continue;
                        sum += (at(i, l) - at(k, l)) * (at(i, l) - at(k, l));
                        ++shared;
                    }
                    if (observed.empty()) {
                        distance = static_cast<double>(sum);
                    } else {
                        distance = shared > 0 ? static_cast<double>(sum / shared)
                                              : std::numeric_limits<double>::infinity();
                    }
                }
                if (distance < best) {
                    best = distance;
                    nearest = k;
                }
            }
            if (nearest < 0) continue;
            const double d = at(i, j) - at(nearest, j);
            out.sq_diff.push_back(d * d);
            out.inv_n.push_back(1.0 / counts[j * nunits + i] + 1.0 / counts[j * nunits + nearest]);
        }
    }
    return out;
}

TEST(NearestUnits, NearestOverTheOtherColumnsFirstAmongEqual) {
    // Units (0, 0), (1, 0), (0, 3). In column 1 unit 3 is as far from both
    // others (9): the first, unit 1, is taken; in column 2 likewise unit 2.
    const std::vector<double> means{0, 1, 0, 0, 0, 3};
    const std::vector<double> counts{1, 2, 1, 1, 2, 4};
    const Differences out = native(means, counts, {}, 3, 2);
    EXPECT_EQ(out.sq_diff, (std::vector<double>{1, 1, 0, 9, 0, 9}));
    EXPECT_EQ(out.inv_n, (std::vector<double>{1.5, 1.5, 2, 1.25, 1.5, 1.25}));
}

TEST(NearestUnits, MissingMeansTakeNoPartAndNoPartnerGivesNoDifference) {
    // Unit 3 has a mean in column 1 only: it shares no other column with
    // anyone, so it has no nearest unit and is nobody's nearest there.
    const std::vector<double> means{0, 1, 5, 0, 0, 0, 0, 2, 0};
    const std::vector<double> counts(9, 1.0);
    const std::vector<int> observed{1, 1, 1, 1, 1, 0, 1, 1, 0};
    const Differences out = native(means, counts, observed, 3, 3);
    EXPECT_EQ(out.sq_diff, (std::vector<double>{1, 1, 0, 0, 4, 4}));
    EXPECT_EQ(out.inv_n, literal(means, counts, observed, 3, 3).inv_n);
}

TEST(NearestUnits, FewerThanTwoUnitsOrNoSharedColumnGiveNone) {
    EXPECT_TRUE(native({1, 2, 3}, {1, 1, 1}, {}, 1, 3).sq_diff.empty());
    // Two units that share no column.
    EXPECT_TRUE(native({1, 0, 0, 2}, {1, 1, 1, 1}, {1, 0, 0, 1}, 2, 2).sq_diff.empty());
}

struct RandomCase {
    int nunits;
    int ncol;
    bool integers;   // values 0, 1, 2: many equal distances
    double missing;  // share of missing cells; 0: no mask
};

class NearestUnitsRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(NearestUnitsRandom, AsTheLiteralSearch) {
    const RandomCase c = GetParam();
    std::mt19937 gen(1000u + static_cast<unsigned>(c.nunits * 31 + c.ncol));
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> small(0, 2);
    std::uniform_int_distribution<int> reps(1, 3);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::size_t cells = static_cast<std::size_t>(c.nunits) * c.ncol;
    std::vector<double> means(cells), counts(cells);
    std::vector<int> observed;
    for (std::size_t i = 0; i < cells; ++i) {
        means[i] = c.integers ? small(gen) : normal(gen) * 3.0 + 100.0;
        counts[i] = reps(gen);
    }
    if (c.missing > 0) {
        observed.resize(cells);
        for (std::size_t i = 0; i < cells; ++i) observed[i] = uniform(gen) >= c.missing;
    }
    const Differences want = literal(means, counts, observed, c.nunits, c.ncol);
    // Any thread count, with the vector loops or the portable ones, gives the
    // literal search's output.
    for (int portable : {0, 1}) {
        for (int threads : {1, 3, 8}) {
            const Differences out =
                native(means, counts, observed, c.nunits, c.ncol, threads, portable);
            EXPECT_EQ(out.sq_diff, want.sq_diff) << threads << " threads, portable " << portable;
            EXPECT_EQ(out.inv_n, want.inv_n) << threads << " threads, portable " << portable;
            if (c.missing == 0) {
                EXPECT_EQ(out.sq_diff.size(), cells);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearestUnitsRandom,
    ::testing::Values(RandomCase{2, 3, false, 0}, RandomCase{3, 1, true, 0},
                      RandomCase{17, 5, false, 0}, RandomCase{60, 12, false, 0},
                      RandomCase{60, 12, true, 0}, RandomCase{45, 70, true, 0},
                      RandomCase{9, 1, false, 0.3}, RandomCase{40, 6, false, 0.2},
                      RandomCase{40, 6, true, 0.2}, RandomCase{50, 70, true, 0.1},
                      RandomCase{30, 4, true, 0.6},
                      // enough units for several threads
                      RandomCase{130, 9, true, 0}, RandomCase{130, 9, false, 0},
                      RandomCase{130, 9, true, 0.2}, RandomCase{100, 40, false, 0.1}));

TEST(NearestUnits, AFullMaskGivesTheSameUnits) {
    // The mean over the other columns orders units as their sum does.
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> small(0, 3);
    const int nunits = 30, ncol = 7;
    std::vector<double> means(nunits * ncol), counts(nunits * ncol, 2.0);
    for (double& v : means) v = small(gen);
    const std::vector<int> all(means.size(), 1);
    EXPECT_EQ(native(means, counts, all, nunits, ncol).sq_diff,
              native(means, counts, {}, nunits, ncol).sq_diff);
}

}  // namespace
