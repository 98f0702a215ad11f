#include "fuzz/layout.h"

#include <algorithm>
#include <cmath>

namespace zelmo::fuzz {
namespace {

double extreme_value(Bytes& in) {
    static const double table[] = {-800,   800,   -50, 50,   0,        1e-300,
                                   -1e300, 1e300, 700, -700, INFINITY, -INFINITY};
    return table[in.in(0, 11)];
}

}  // namespace

std::vector<int> split(Bytes& in, int n) {
    std::vector<int> sizes;
    if (n <= 0) return sizes;
    const int mode = in.in(0, 3);
    if (mode == 0) return std::vector<int>(static_cast<std::size_t>(n), 1);
    if (mode == 1) return {n};
    int left = n;
    while (left > 0) {
        const int s = in.in(1, std::min(left, mode == 2 ? 2 : left));
        sizes.push_back(s);
        left -= s;
    }
    return sizes;
}

Layout decode_layout(Bytes& in) {
    Layout L;
    // Mostly small layouts (the oracles are slow); now and then a large one for
    // long runs of the engine's incremental updates.
    const int size = in.chance(12) ? 2 : in.chance(40) ? 1 : 0;
    L.nunits = in.in(1, size == 2 ? 40 : size == 1 ? 12 : 6);
    L.ncol = in.in(1, size == 2 ? 24 : size == 1 ? 10 : 6);
    const int max_reps = in.chance(20) ? 8 : 3;
    L.repno.resize(static_cast<std::size_t>(L.nunits));
    L.nrow = 0;
    for (int& n : L.repno) L.nrow += (n = in.in(1, max_reps));
    const std::size_t nvalues = static_cast<std::size_t>(L.nrow) * L.ncol;
    L.data.resize(nvalues);
    const int mode = in.in(0, 12);
    const double scale = mode == 6 ? 1e6 : 1.0;
    // Offsets up to 1e12 on values of a grid of 2^-10 below 8 in size: the
    // shifted values are exact doubles.
    const double offset = mode == 10 || (mode == 12 && in.chance(100))
                              ? (in.chance(128) ? 1 : -1) * std::pow(10.0, in.in(4, 12))
                              : 0.0;
    auto grid = [&](int size) { return in.in(-size * 1024, size * 1024) / 1024.0; };
    std::vector<double> shift(static_cast<std::size_t>(L.ncol));
    for (double& s : shift) s = in.real(-3, 3);
    for (std::size_t i = 0; i < nvalues; ++i) {
        double& v = L.data[i];
        switch (mode) {
            case 4:
                v = in.in(-2, 2);
                break;  // few distinct values: ties
            case 5:
                v = 1.5;
                break;  // all equal
            case 7:
                v = in.chance(60) ? extreme_value(in) : in.real(-5, 5);
                break;
            case 8:
                v = in.chance(30) ? NAN : in.real(-2, 2);
                break;
            case 10:
                v = grid(4) + std::round(shift[i / static_cast<std::size_t>(L.nrow)]);
                break;
            case 12:
                v = 0.0;  // set below, one value per cell
                break;
            default:
                v = scale * (in.real(-2, 2) + shift[i / static_cast<std::size_t>(L.nrow)]);
        }
    }
    if (mode == 12) {
        // Identical replicates: every row of a unit holds the cell's value.
        L.identical = true;
        for (int c = 0; c < L.ncol; ++c) {
            std::size_t row = 0;
            for (int u = 0; u < L.nunits; ++u) {
                const double value = grid(5);
                for (int k = 0; k < L.repno[u]; ++k, ++row)
                    L.data[row + static_cast<std::size_t>(c) * L.nrow] = value;
            }
        }
    }
    for (double v : L.data) L.finite = L.finite && std::isfinite(v);
    L.moderate = mode != 7 && mode != 8;
    L.hyper.resize(5);
    const double lo[5] = {-3, -3, -3, -2, -3};
    const double hi[5] = {1, 2, 3, 2, 3};
    for (int i = 0; i < 5; ++i) {
        if (in.chance(30)) {
            L.hyper[i] = extreme_value(in);
            L.moderate = false;
        } else {
            L.hyper[i] = in.real(lo[i], hi[i]);
        }
    }
    // Block probabilities whose p or 1 - p is lost in double.
    if (in.chance(24)) {
        static const double logits[] = {-800, -40, 40, 800};
        L.hyper[4] = logits[in.in(0, 3)];
        // Now and then a prior mean far from the data: block-effect gains of
        // hundreds or thousands of log units, beyond what p = e^-800 can
        // weigh as a probability.
        if (in.chance(128)) L.hyper[3] += in.chance(128) ? 40 : -40;
    }
    if (mode == 6) L.hyper[0] += 2 * std::log(scale);
    if (offset != 0.0) {
        L.hyper[3] = grid(2);
        L.base_data = L.data;
        L.base_hyper = L.hyper;
        L.base_moderate = L.moderate;
        L.offset = offset;
        for (double& v : L.data) v += offset;
        L.hyper[3] += offset;
    }
    if (mode == 11) {
        // Scales 1e-300 .. 1e150.
        L.scale = std::pow(10.0, in.in(-300, 150));
        L.base_data = L.data;
        L.base_hyper = L.hyper;
        L.base_moderate = L.moderate;
        L.moderate = false;
        for (double& v : L.data) v *= L.scale;
        for (int i = 0; i < 3; ++i) L.hyper[i] += 2 * std::log(L.scale);
        L.hyper[3] *= L.scale;
    }
    L.rowsizes = split(in, L.nunits);
    L.colsizes = split(in, L.ncol);
    L.small = L.nunits <= 5 && L.ncol <= 5 && L.nrow <= 12;
    return L;
}

}  // namespace zelmo::fuzz
