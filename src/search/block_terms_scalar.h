// The block term of one block in scalar code, as the portable kernels
// compute it; the vector kernels use it for the lanes their own form does
// not take.
#pragma once

#include "search/block_terms.h"

namespace zelmo::search {

// h of a block with sums a = A, b = B: the direct form where it holds, else
// the log-space form.
double term_portable(const TermModel& m, double a, double b);

// The log-space form, for the blocks the direct form does not take.
double term_in_log_space(const TermModel& m, double a, double b);

// The block-variance model's term T of a block with sums a = A, b = B,
// d = D and q = Q.
double variance_term(const TermModel& m, double a, double b, double d, double q);

}  // namespace zelmo::search
