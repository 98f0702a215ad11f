#include "support/random_inputs.h"

#include <cstddef>

namespace zelmo::test {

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
        p.nrow += n;
    }
    const int row_groups = uniform_int(rng, 1, 4);
    const int col_groups = uniform_int(rng, 1, 3);
    std::vector<int> unit_group(static_cast<std::size_t>(nunits));
    std::vector<int> col_group(static_cast<std::size_t>(ncol));
    for (int& g : unit_group) g = uniform_int(rng, 0, row_groups - 1);
    for (int& g : col_group) g = uniform_int(rng, 0, col_groups - 1);
    std::vector<double> shift(static_cast<std::size_t>(row_groups * col_groups));
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& s : shift) s = 2.0 * normal(rng);
    const double cell_sd = uniform_real(rng, 0.1, 0.6);
    const double noise_sd = uniform_real(rng, 0.2, 0.8);
    p.data.resize(static_cast<std::size_t>(p.nrow) * static_cast<std::size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
        int row = 0;
        for (int u = 0; u < nunits; ++u) {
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
        const int size = uniform_int(rng, 1, left < 4 ? left : 4);
        sizes.push_back(size);
        left -= size;
    }
    return sizes;
}

}  // namespace zelmo::test
