// The constants of the vector kernels' own exp and log (block_terms_avx2.cpp,
// block_terms_avx512.cpp), shared so that both widths use the same numbers.
#pragma once

namespace zelmo::search::vector_math {

// Taylor coefficients of e^r from 1/13! down to 1/0!, for Horner's scheme.
inline constexpr double kExpTaylor[14] = {1.0 / 6227020800.0,
                                          1.0 / 479001600.0,
                                          1.0 / 39916800.0,
                                          1.0 / 3628800.0,
                                          1.0 / 362880.0,
                                          1.0 / 40320.0,
                                          1.0 / 5040.0,
                                          1.0 / 720.0,
                                          1.0 / 120.0,
                                          1.0 / 24.0,
                                          1.0 / 6.0,
                                          0.5,
                                          1.0,
                                          1.0};

inline constexpr double kLog2e = 1.44269504088896338700e+00;
// ln 2 split so that k ln2_hi is exact for the exponents in use.
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kLn2 = 0.69314718055994530942;
inline constexpr double kSqrt2 = 1.41421356237309504880;

// The log's polynomial in s^2 (odd and even halves in w = s^4).
inline constexpr double kLog1 = 6.666666666666735130e-01;
inline constexpr double kLog2 = 3.999999999940941908e-01;
inline constexpr double kLog3 = 2.857142874366239149e-01;
inline constexpr double kLog4 = 2.222219843214978396e-01;
inline constexpr double kLog5 = 1.818357216161805012e-01;
inline constexpr double kLog6 = 1.531383769920937332e-01;
inline constexpr double kLog7 = 1.479819860511658591e-01;

}  // namespace zelmo::search::vector_math
