// R entry points of the simulation routines.
#include "frame.h"

extern "C" SEXP _Tarnwick_sample_multinomial(SEXP) {
  TARNWICK_BEGIN
  throw std::logic_error("sample_multinomial is not available yet");
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_simulate_state_sequence(SEXP, SEXP, SEXP) {
  TARNWICK_BEGIN
  throw std::logic_error("simulate_state_sequence is not available yet");
  TARNWICK_END
}
