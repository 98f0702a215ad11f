// Generated inputs for the search tests and benchmarks: data with planted
// blocks of shifted means plus noise, replicate counts, hyperparameters and
// random biclusterings.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zelmo::test {

struct Problem {
    int nrow = 0;
    int ncol = 0;
    int nunits = 0;
    std::vector<int> repno;
    std::vector<double> data;   // nrow x ncol, column-major
    std::vector<double> hyper;  // five values
};

// nunits units with 1..max_reps replicates each, ncol columns. Units and
// columns fall into a few planted groups; each block of groups gets its own
// shifted mean, each cell its own offset, each value noise.
Problem planted_problem(std::mt19937_64& rng, int nunits, int ncol, int max_reps);

// Hyperparameters drawn from ranges where block effects matter.
std::vector<double> random_hyper(std::mt19937_64& rng);

// A random split of n members into consecutive clusters (sizes sum to n).
std::vector<int> random_sizes(std::mt19937_64& rng, int n);

// Uniform integer in [lo, hi].
int uniform_int(std::mt19937_64& rng, int lo, int hi);

// A problem whose data hold NaN where a value is missing, and the mask.
struct Gapped {
    Problem p;
    std::vector<int> observed;  // per value, 0 where missing
};

// Gaps at random (a share of the values, whole cells now and then, and a
// block-wise pattern: one group of columns missing for some units), keeping
// at least one observed value in every unit and in every column.
Gapped with_gaps(std::mt19937_64& rng, Problem p);

}  // namespace zelmo::test
