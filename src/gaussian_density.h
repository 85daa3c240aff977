// Gaussian log densities by Cholesky factor, for every state of a model at
// once, over blocks of rows of a data matrix. Plain C++ over Armadillo.
#ifndef TARNWICK_GAUSSIAN_DENSITY_H
#define TARNWICK_GAUSSIAN_DENSITY_H

#include "arma_config.h"

#include <armadillo>

namespace tarnwick {

// Gaussian log densities prepared once per call: the inverse of each
// covariance's lower Cholesky factor and the constant of each state.
class EmissionDensities {
 public:
  // Throws std::invalid_argument naming the first state whose covariance is
  // not symmetric positive definite.
  EmissionDensities(const arma::mat& means, const arma::cube& covariances);

  arma::uword n_states() const { return K_; }
  arma::uword n_vars() const { return p_; }

  // out[k * n + i] = log density of row (first + i) of X under state k,
  // for i < n; NaN for a row with a missing value.
  void fill(const arma::mat& X, arma::uword first, arma::uword n,
            double* out) const;

 private:
  arma::uword K_, p_;
  arma::mat means_;       // p x K
  arma::cube chol_inv_;   // p x p x K, lower triangular
  arma::vec log_const_;   // K
};

// Log densities of rows [first, first + n) of X into out (K x n,
// state-major) with labels and missing rows applied: a missing row has log
// density 0 in every state, a known label makes every other state -Inf.
void masked_log_densities(const EmissionDensities& dens, const arma::mat& X,
                          const arma::vec& labels, arma::uword first,
                          arma::uword n, double* out);

}  // namespace tarnwick

#endif
