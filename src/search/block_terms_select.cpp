// The kernels of this process: the widest vector kernel the build and the
// CPU have, else the portable one. Chosen once, so that every term of a run
// comes from the same code.
#include "search/block_terms.h"

namespace zelmo::search {

BlockTermsFn select_block_terms() {
    const BlockTermsFn vector = block_terms_vector();
    return vector != nullptr ? vector : block_terms_portable;
}

ShiftedTermsFn select_shifted_terms() {
    const ShiftedTermsFn vector = shifted_terms_vector();
    return vector != nullptr ? vector : shifted_terms_portable;
}

VarianceTermsFn variance_terms_vector() {
    const VarianceTermsFn wide = variance_terms_wide();
    return wide != nullptr ? wide : variance_terms_narrow();
}

ShiftedVarianceTermsFn shifted_variance_terms_vector() {
    const ShiftedVarianceTermsFn wide = shifted_variance_terms_wide();
    return wide != nullptr ? wide : shifted_variance_terms_narrow();
}

VarianceTermsFn select_variance_terms() {
    const VarianceTermsFn vector = variance_terms_vector();
    return vector != nullptr ? vector : variance_terms_portable;
}

ShiftedVarianceTermsFn select_shifted_variance_terms() {
    const ShiftedVarianceTermsFn vector = shifted_variance_terms_vector();
    return vector != nullptr ? vector : shifted_variance_terms_portable;
}

}  // namespace zelmo::search
