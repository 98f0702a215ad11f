// Layouts of the fuzz harness: the sizes, replicate counts, data,
// hyperparameters and starting clusterings that an input decodes to.
#pragma once

#include <vector>

#include "fuzz/harness.h"

namespace zelmo::fuzz {

struct Layout {
    int nunits = 1, ncol = 1, nrow = 1;
    std::vector<int> repno, rowsizes, colsizes;
    std::vector<double> data, hyper;
    bool moderate = true;  // data and hyperparameters where the oracles are compared
    bool finite = true;    // no NaN or infinity in the data
    bool small = true;     // small enough for the literal search
    // Data far from zero or at a scale far from 1: the data and the
    // hyperparameters are those of `base_data` and `base_hyper` with the
    // values shifted by `offset` (data and prior mean, exactly) or times
    // `scale` (the variances times scale^2, the prior mean times scale).
    double offset = 0.0;
    double scale = 1.0;
    std::vector<double> base_data, base_hyper;
    bool base_moderate = false;  // the base layout is moderate
    bool identical = false;      // the replicate rows of every unit are identical
};

// Decodes the layout at the front of an input.
Layout decode_layout(Bytes& in);

// Splits n members into consecutive clusters of at least one each.
std::vector<int> split(Bytes& in, int n);

}  // namespace zelmo::fuzz
