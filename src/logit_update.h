// Newton steps for weighted multinomial logits with a baseline category, the
// M-step of covariate-driven transitions and first-row probabilities. Each
// of m logits (C categories, q covariates) maximises
//   Q(beta) = sum_j beta_j . obs_j - sum_t n_t log sum_l exp(beta_l . z_t)
// over beta (C x q, the baseline row zero). All m logits share the rows z_t
// and are summed in one pass over them per step, each with its own weights
// n_t, line search and stopping. Plain C++ over Armadillo.
#ifndef TARNWICK_LOGIT_UPDATE_H
#define TARNWICK_LOGIT_UPDATE_H

#include "arma_config.h"

#include <armadillo>

namespace tarnwick {

// Z: T x q rows; n: T x m weights (column i for logit i; a row whose weight
// is 0 is never read, so it may hold NaN); obs: m x C x q weighted sums of
// the covariates per category; base: m baseline categories (0-based);
// beta: m x C x q, updated in place; skip: increasing rows that count as
// without weight (a sequence's last row, which drives no move). At most
// `steps` Newton steps per logit, each halved until Q does not decrease
// (a full step that a bound proves to gain is taken without evaluating Q);
// a logit stops early on Newton's decrement or a negligible gain. Sums run
// over fixed blocks of rows added in block order, so the result does not
// depend on `threads`.
void logit_newton(const arma::mat& Z, const arma::mat& n, const arma::cube& obs,
                  const arma::uvec& base, int steps, int threads,
                  arma::cube& beta, const arma::uvec& skip = arma::uvec());

}  // namespace tarnwick

#endif
