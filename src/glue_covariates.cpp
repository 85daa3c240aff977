// R entry point for the Newton steps of the covariate logits (transition
// rows by origin state, first-row probabilities by sequence).
#include "frame.h"
#include "logit_update.h"

#include <memory>
#include <stdexcept>

using namespace tarnwick;

// Z: T x q design; n: T x m weights (a row whose weights are all 0 is not
// read); obs, beta: m x C x q arrays; base: m baseline categories
// (1-based); n may also be the workspace of an E-step that kept its T x m
// posteriors there; steps: at most this many Newton steps per logit; lengths: NULL,
// or the lengths of the sequences whose rows the design holds, whose last
// rows then count as without weight (they drive no move). Returns the
// updated coefficients.
extern "C" SEXP _Tarnwick_logit_newton(SEXP Z, SEXP n, SEXP obs, SEXP beta,
                                       SEXP base, SEXP steps, SEXP lengths) {
  TARNWICK_BEGIN
  SharedMatrix design(Z);
  SharedCube sums(obs);
  arma::cube coef = SharedCube(beta).get();
  // The weights in place: an R matrix, or the posteriors kept in the
  // workspace (never copied into R at every iteration).
  std::unique_ptr<SharedMatrix> given;
  arma::mat kept;
  if (TYPEOF(n) == EXTPTRSXP) {
    const arma::uword T = design.get().n_rows, m = coef.n_rows;
    kept = arma::mat(kept_posteriors(n, T, m), T, m, false, true);
  } else {
    given.reset(new SharedMatrix(n));
  }
  const arma::mat& weights = given ? given->get() : kept;
  if (TYPEOF(base) != INTSXP) {
    throw std::invalid_argument("the baseline categories must be integers");
  }
  arma::uvec baseline(static_cast<arma::uword>(XLENGTH(base)));
  for (arma::uword i = 0; i < baseline.n_elem; ++i) {
    const int b = INTEGER(base)[i];
    if (b == NA_INTEGER || b < 1 || static_cast<arma::uword>(b) > coef.n_cols) {
      throw std::invalid_argument("every logit needs a baseline category");
    }
    baseline[i] = static_cast<arma::uword>(b - 1);
  }
  const int n_steps = int_scalar(steps);
  arma::uvec skip;
  if (!Rf_isNull(lengths)) {
    if (TYPEOF(lengths) != INTSXP) {
      throw std::invalid_argument("the sequence lengths must be integers");
    }
    skip.set_size(static_cast<arma::uword>(XLENGTH(lengths)));
    double last = -1;
    for (arma::uword k = 0; k < skip.n_elem; ++k) {
      const int len = INTEGER(lengths)[k];
      if (len == NA_INTEGER || len < 1) {
        throw std::invalid_argument("every sequence needs a row");
      }
      last += len;
      skip[k] = static_cast<arma::uword>(last);
    }
    if (last + 1 != static_cast<double>(design.get().n_rows)) {
      throw std::invalid_argument(
          "the sequence lengths must add up to the rows of the design");
    }
  }
  const RunOptions options = run_options(design.get().n_rows);
  logit_newton(design.get(), weights, sums.get(), baseline, n_steps,
               options.threads, coef, skip);
  TARNWICK_RETURN(r_cube(coef))
  TARNWICK_END
}
