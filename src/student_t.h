// Multivariate Student-t emissions: each state's density is a Gaussian
// scale mixture, x | tau ~ N(mu, Sigma / tau), tau ~ Gamma(nu / 2, nu / 2),
// with its own degrees of freedom nu. A row with some values missing has
// the t density of its observed values (the marginal, with the same nu).
// Plain C++ over Armadillo.
#ifndef TARNWICK_STUDENT_T_H
#define TARNWICK_STUDENT_T_H

#include "gaussian_density.h"

namespace tarnwick {

class StudentTDensities : public EmissionDensities {
 public:
  // df: one value per state, each positive (std::invalid_argument).
  // design and coef: per-row means as in EmissionParameters, or null.
  StudentTDensities(const arma::mat& means, const arma::cube& scales,
                    const arma::vec& df, const arma::mat* X,
                    const arma::mat* design = nullptr,
                    const arma::cube* coef = nullptr);

  void fill(const arma::mat& X, arma::uword first, arma::uword n,
            double* out) const override;
  bool scale_weighted() const override { return true; }
  // u = (nu + o) / (nu + delta) for o observed values at squared
  // Mahalanobis distance delta; the mixing term of a row is
  // log u - u + digamma((nu + o) / 2) - log((nu + o) / 2), whose weighted
  // sum gives the update of nu.
  void scale_weights(const arma::mat& X, const double* rows, arma::uword n,
                     const double* g, double* u,
                     double* mixing) const override;

 private:
  arma::vec df_;
  // (p + 1) x K, by the count o of observed values: what the t log density
  // adds to the Gaussian constant, lgamma((nu + o) / 2) - lgamma(nu / 2) -
  // (o / 2) log(nu / 2); and digamma((nu + o) / 2) - log((nu + o) / 2).
  arma::mat shift_, mixing_const_;
};

// The digamma function for x > 0.
double digamma(double x);

}  // namespace tarnwick

#endif
