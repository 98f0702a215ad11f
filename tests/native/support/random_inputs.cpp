/*
 * Draws reproducible test inputs from a generator the caller owns and passes by reference, so the
 * seed and the order of calls fix the values on a given standard library. planted_problem builds
 * replicate counts, group shifts and a column-major matrix from one stream of draws, and
 * random_sizes splits units or columns into clusters. with_gaps takes a finished problem, decides
 * a mask first and only then writes NaN into the data. Adding, removing or reordering a draw
 * changes what later calls get from the same generator.
 */
#include "support/random_inputs.h"

#include <cstddef>
#include <limits>

namespace zelmo::test {

// Both ends can be drawn, and lo must not exceed hi. The distribution is built anew for each call,
// so the generator carries the state from one call to the next.
int uniform_int(std::mt19937_64& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

namespace {

double uniform_real(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

std::vector<double> random_hyper(std::mt19937_64& rng) {
    return {uniform_real(rng, -1.5, 0.5), uniform_real(rng, -2.0, 0.5),
            uniform_real(rng, -1.0, 1.5), uniform_real(rng, -0.5, 0.5),
            uniform_real(rng, -2.0, 2.0)};
}

Problem planted_problem(std::mt19937_64& rng, int nunits, int ncol, int max_reps) {
    Problem p;
    p.nunits = nunits;
    p.ncol = ncol;
    p.repno.resize(static_cast<std::size_t>(nunits));
    for (int& n : p.repno) {
        n = uniform_int(rng, 1, max_reps);
        // nrow starts at 0 and grows to the sum of the replicate counts; the data can be sized
        // only after this loop.
        p.nrow += n;
    }
    const int row_groups = uniform_int(rng, 1, 4);
    const int col_groups = uniform_int(rng, 1, 3);
    std::vector<int> unit_group(static_cast<std::size_t>(nunits));
    std::vector<int> col_group(static_cast<std::size_t>(ncol));
    for (int& g : unit_group) g = uniform_int(rng, 0, row_groups - 1);
    for (int& g : col_group) g = uniform_int(rng, 0, col_groups - 1);
    // One shift per pair of groups, with the row group running fastest: with 3 row groups, row
    // group 2 and column group 1 use entry 2 + 3 * 1 = 5.
    std::vector<double> shift(static_cast<std::size_t>(row_groups * col_groups));
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& s : shift) s = 2.0 * normal(rng);
    const double cell_sd = uniform_real(rng, 0.1, 0.6);
    const double noise_sd = uniform_real(rng, 0.2, 0.8);
    p.data.resize(static_cast<std::size_t>(p.nrow) * static_cast<std::size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
        // The row restarts for each column and runs on across the units, so it reaches nrow at the
        // end of a column.
        int row = 0;
        for (int u = 0; u < nunits; ++u) {
            // Drawn once per unit and column, so the replicates of a cell share this offset and
            // differ by the noise alone.
            const double cell =
                shift[static_cast<std::size_t>(unit_group[u] + row_groups * col_group[c])] +
                cell_sd * normal(rng);
            for (int i = 0; i < p.repno[u]; ++i, ++row)
                p.data[static_cast<std::size_t>(row) +
                       static_cast<std::size_t>(c) * static_cast<std::size_t>(p.nrow)] =
                    cell + noise_sd * normal(rng);
        }
    }
    p.hyper = random_hyper(rng);
    return p;
}

std::vector<int> random_sizes(std::mt19937_64& rng, int n) {
    std::vector<int> sizes;
    int left = n;
    while (left > 0) {
        // The cap keeps the last cluster from overshooting: with n = 6 and a first size of 4, at
        // most 2 can follow. For n of 0 the loop never runs and the split is empty.
        const int size = uniform_int(rng, 1, left < 4 ? left : 4);
        sizes.push_back(size);
        left -= size;
    }
    return sizes;
}

// Gaps at random (a share of the values, whole cells now and then, and a
// block-wise pattern: one group of columns missing for some units), keeping
// at least one observed value in every unit and in every column.
Gapped with_gaps(std::mt19937_64& rng, Problem p) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    Gapped g{p, std::vector<int>(p.data.size(), 1)};
    const double share = std::uniform_real_distribution<double>(0.0, 0.5)(rng);
    std::bernoulli_distribution drop(share);
    // Running sums of the replicate counts: repno {2, 1, 3} gives {0, 2, 3, 6}, so unit u owns
    // rows first_row[u] up to but not including first_row[u + 1].
    std::vector<int> first_row(static_cast<std::size_t>(p.nunits) + 1, 0);
    for (int u = 0; u < p.nunits; ++u) first_row[u + 1] = first_row[u] + p.repno[u];
    auto at = [&](int row, int col) {
        return static_cast<std::size_t>(row) + static_cast<std::size_t>(col) * p.nrow;
    };
    for (std::size_t i = 0; i < g.observed.size(); ++i)
        if (drop(rng)) g.observed[i] = 0;
    for (int u = 0; u < p.nunits; ++u)
        for (int c = 0; c < p.ncol; ++c)
            if (uniform_int(rng, 0, 9) == 0)
                for (int r = first_row[u]; r < first_row[u + 1]; ++r) g.observed[at(r, c)] = 0;
    if (uniform_int(rng, 0, 2) == 0 && p.ncol > 1) {
        // c1 is drawn from c0 upwards, so the group of columns holds at least one column.
        const int c0 = uniform_int(rng, 0, p.ncol - 1);
        const int c1 = uniform_int(rng, c0, p.ncol - 1);
        for (int u = 0; u < p.nunits; ++u)
            if (uniform_int(rng, 0, 2) == 0)
                for (int c = c0; c <= c1; ++c)
                    for (int r = first_row[u]; r < first_row[u + 1]; ++r) g.observed[at(r, c)] = 0;
    }
    // One observed value back in every empty unit and every empty column.
    for (int u = 0; u < p.nunits; ++u) {
        bool any = false;
        for (int c = 0; c < p.ncol; ++c)
            for (int r = first_row[u]; r < first_row[u + 1]; ++r) any = any || g.observed[at(r, c)];
        if (!any) g.observed[at(first_row[u], uniform_int(rng, 0, p.ncol - 1))] = 1;
    }
    // This pass only turns values back on, so it cannot empty a unit that the pass before has
    // filled.
    for (int c = 0; c < p.ncol; ++c) {
        bool any = false;
        for (int r = 0; r < p.nrow; ++r) any = any || g.observed[at(r, c)];
        if (!any) g.observed[at(uniform_int(rng, 0, p.nrow - 1), c)] = 1;
    }
    // NaN goes in last, once the mask is final, so that data and mask agree on every value.
    for (std::size_t i = 0; i < g.observed.size(); ++i)
        if (!g.observed[i]) g.p.data[i] = kNaN;
    return g;
}

}  // namespace zelmo::test
