// R entry points of the hidden Markov model routines.
#include "frame.h"

#define TARNWICK_STUB(name, ...)                          \
  extern "C" SEXP name(__VA_ARGS__) {                     \
    TARNWICK_BEGIN                                        \
    throw std::logic_error(#name " is not available yet"); \
    TARNWICK_END                                          \
  }

TARNWICK_STUB(_Tarnwick_log_forward_algorithm_cpp, SEXP, SEXP, SEXP, SEXP)
TARNWICK_STUB(_Tarnwick_log_backward_algorithm_cpp, SEXP, SEXP, SEXP)
TARNWICK_STUB(_Tarnwick_log_gamma_cpp, SEXP, SEXP)
TARNWICK_STUB(_Tarnwick_log_xi_cpp, SEXP, SEXP, SEXP, SEXP)
TARNWICK_STUB(_Tarnwick_expectation_step, SEXP, SEXP, SEXP, SEXP)
TARNWICK_STUB(_Tarnwick_maximization_step, SEXP, SEXP, SEXP)
TARNWICK_STUB(_Tarnwick_baum_welch, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
              SEXP, SEXP, SEXP)
