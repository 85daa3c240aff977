// R entry points of the simulation routines. Draws come from R's generator
// inside the frame's random-number scope, so set.seed() reproduces them and
// consecutive calls continue one stream.
#include "frame.h"
#include "simulate.h"

#include <algorithm>

using namespace tarnwick;

namespace {

double r_uniform() { return Rf_runif(0.0, 1.0); }

void r_warn(const char* message) { r_warning(message); }

}  // namespace

extern "C" SEXP _Tarnwick_sample_multinomial(SEXP w) {
  TARNWICK_BEGIN
  const SharedVector weights(w);
  TARNWICK_RETURN(r_int(sample_multinomial(weights.get(), r_uniform, r_warn)))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_simulate_state_sequence(SEXP pi, SEXP n, SEXP A) {
  TARNWICK_BEGIN
  const SharedVector initial(pi);
  const int length = int_scalar(n);
  const SharedMatrix transition(A);
  // R refuses a negative length with its own error, before any draw.
  RHeld states = r_vector(INTSXP, length);
  int* s = INTEGER(states.get());
  std::fill(s, s + length, 0);
  try {
    simulate_state_sequence(initial.get(), transition.get(), s,
                            static_cast<arma::uword>(length), r_uniform,
                            r_warn);
  } catch (const RowIndexError& e) {
    throw Rcpp::index_out_of_bounds(
        "Row index is out of bounds: [index=%i; row extent=%i].", e.index(),
        e.extent());
  }
  TARNWICK_RETURN(std::move(states))
  TARNWICK_END
}
