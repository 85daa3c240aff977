// The call frame shared by every registered routine. The result holder comes
// first and the random-number scope second, so that on the way out (success
// or failure) the converted arguments are released, then the scope is
// closed, then the result is let go. Failures become R conditions through
// Rcpp's END_RCPP: an R error met inside is resumed unchanged after the
// clean-up; an exception is signalled with its class and message.
#ifndef TARNWICK_FRAME_H
#define TARNWICK_FRAME_H

#include "convert.h"

#define TARNWICK_BEGIN         \
  BEGIN_RCPP                   \
  tarnwick::RHeld frame_result; \
  tarnwick::RngScope frame_rng_scope;

#define TARNWICK_RETURN(held)    \
  frame_result = (held);         \
  return frame_result.get();

#define TARNWICK_END END_RCPP

#endif
