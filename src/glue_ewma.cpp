// R entry point of the minimum EWMA statistic.
#include "frame.h"

extern "C" SEXP _Tarnwick_min_ewma_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                       SEXP) {
  TARNWICK_BEGIN
  throw std::logic_error("min_ewma_cpp is not available yet");
  TARNWICK_END
}
