// Log-space numerics: log-sum-exp reductions and the multivariate normal log
// density. Plain C++ over Armadillo types; nothing here knows about R.
#ifndef TARNWICK_LOGSPACE_H
#define TARNWICK_LOGSPACE_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <limits>

namespace tarnwick {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kPosInf = std::numeric_limits<double>::infinity();
constexpr double kLog2Pi = 1.8378770664093453;

// log(sum(exp(x))) over n values at the given stride, with the maximum
// subtracted first (NaN skipped when finding it). A NaN result, which any
// NaN or +Inf value or a set of only -Inf values produces, is reported as
// -Inf.
inline double log_sum_exp(const double* x, arma::uword n,
                          arma::uword stride = 1) {
  double z = kNegInf;
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i * stride] > z) z = x[i * stride];
  }
  // Every outcome below would be NaN, hence -Inf.
  if (z == kNegInf || z == kPosInf) return kNegInf;
  double s = 0.0;
  for (arma::uword i = 0; i < n; ++i) s += std::exp(x[i * stride] - z);
  const double v = std::log(s) + z;
  return std::isnan(v) ? kNegInf : v;
}

double log_sum_cpp(arma::mat X);
arma::vec log_rowSums_cpp(arma::mat X);
arma::vec log_colSums_cpp(const arma::mat& X);

// log density of every row of X under N(mu, sigma). With `exact` unset
// the covariance's Cholesky factor serves whenever it gives the values of
// the inverse and determinant up to rounding; see gaussian_terms().
arma::vec log_multivariate_normal_density(const arma::mat& X,
                                          const arma::vec& mu,
                                          const arma::mat& sigma,
                                          bool exact = false);

// What the density needs of a covariance: the inverse factor of its
// Cholesky factor (by_factor), or else its inverse, and its log
// determinant. order: the covariance's rows.
struct GaussianTerms {
  bool by_factor = false;
  arma::mat lower_inverse;
  arma::mat sigma_inv;
  double log_det = 0.0;
  arma::uword order = 0;
};

// The covariance's terms, with the failures of the inverse and the
// determinant. The Cholesky factor is used (when factor_allowed) only for a
// symmetric, well-conditioned covariance whose determinant is far from
// underflow and overflow, where both routes agree to about 1e-12; any other
// covariance takes the inverse and determinant, with their NaN (negative
// determinant), +Inf (determinant underflowing to 0) and errors. Data or a
// mean with an infinite value must not use the factor (pass false): the
// pattern of NaN and infinities of each route's sums differs.
GaussianTerms gaussian_terms(const arma::mat& sigma, bool factor_allowed);

// No value of x is +Inf or -Inf.
bool no_infinity(const double* x, arma::uword n);

// Fills out[0..T) with the log density of every row of X, after the checks
// on mu and the covariance's order that the first row would meet.
void fill_log_density(const arma::mat& X, const arma::vec& mu,
                      const GaussianTerms& terms, double* out);

// The two halves of fill_log_density: the checks, which throw, and the
// filling, which does not (so it may run on a worker thread).
void check_density_shapes(const arma::mat& X, const arma::vec& mu,
                          const GaussianTerms& terms);
void fill_checked_log_density(const arma::mat& X, const arma::vec& mu,
                              const GaussianTerms& terms, double* out);

}  // namespace tarnwick

#endif
