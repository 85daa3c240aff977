// Armadillo's configuration for every file of the library, so that the
// kernels (which see no R) and the R glue instantiate the same templates:
// 32-bit indices as R expects, R's BLAS and LAPACK, no OpenMP loops of
// Armadillo's own (they would run on omp_get_max_threads() threads, not the
// count the user chose; the package's parallel regions go through
// parallel.h), and no console output of Armadillo's own: its failures arrive
// as exceptions, and its warnings are made errors by armadillo_stream()
// (logspace.cpp), since each one signals a result that may be wrong.
// Include before any Armadillo or RcppArmadillo header.
#ifndef TARNWICK_ARMA_CONFIG_H
#define TARNWICK_ARMA_CONFIG_H

#include <ostream>

namespace tarnwick {
std::ostream& armadillo_stream();
}

#if !defined(ARMA_64BIT_WORD)
#define ARMA_32BIT_WORD 1
#endif
#define ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_PRINT_OPENMP_WARNING 1
#undef ARMA_USE_OPENMP
#define ARMA_DONT_USE_OPENMP 1
#define ARMA_COUT_STREAM tarnwick::armadillo_stream()
#define ARMA_CERR_STREAM tarnwick::armadillo_stream()

#endif
