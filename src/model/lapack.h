// The two LAPACK routines the normal density uses, declared by hand so that
// the core needs no host headers. Every argument goes by address; each
// character argument is followed, at the end of the list, by its hidden
// length (one per character argument, always 1), as gfortran expects.
#pragma once

#include <cstddef>

extern "C" {

// Cholesky factorisation of a symmetric positive definite band matrix.
void dpbtrf_(const char* uplo, const int* n, const int* kd, double* ab, const int* ldab, int* info,
             std::size_t uplo_len);

// Solution of a triangular system with nrhs right-hand sides.
void dtrtrs_(const char* uplo, const char* trans, const char* diag, const int* n, const int* nrhs,
             const double* a, const int* lda, double* b, const int* ldb, int* info,
             std::size_t uplo_len, std::size_t trans_len, std::size_t diag_len);

}  // extern "C"
