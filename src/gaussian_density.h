// Gaussian log densities by Cholesky factor, for every state of a model at
// once, over blocks of rows of a data matrix; a row with some values
// missing gets the density of its observed values. Plain C++ over
// Armadillo.
#ifndef TARNWICK_GAUSSIAN_DENSITY_H
#define TARNWICK_GAUSSIAN_DENSITY_H

#include "arma_config.h"
#include "emission.h"

#include <armadillo>

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

// A state's covariance that has no Cholesky factor; state() is 1-based.
class NotPositiveDefinite : public std::invalid_argument {
 public:
  explicit NotPositiveDefinite(arma::uword state)
      : std::invalid_argument("the covariance matrix of state " +
                              std::to_string(state) +
                              " is not symmetric positive definite"),
        state_(state) {}
  arma::uword state() const { return state_; }

 private:
  arma::uword state_;
};

// A covariance's lower Cholesky factor L (covariance = L L', from its lower
// triangle), the inverse of L, and the Gaussian log density's constant
// -(p log 2 pi) / 2 - log det L.
struct CovarianceFactor {
  arma::mat lower;
  arma::mat lower_inverse;
  double log_const = 0.0;
};

// The factor of sigma, its inverse by plain forward substitution (never an
// approximate solution); false when sigma is not finite or has no Cholesky
// factor. Reads the lower triangle only.
bool cholesky_factor(const arma::mat& sigma, CovarianceFactor& f);

// max_j sigma(j, j) (sigma^-1)(j, j): the condition of the correlation
// matrix up to a factor p. Scales of the variables leave it unchanged.
double scaled_condition(const arma::mat& sigma, const CovarianceFactor& f);

// Above this scaled condition a log density keeps too few digits: the
// covariance is treated as singular.
constexpr double kMaxScaledCondition = 1e12;

// Throws NotPositiveDefinite naming state k + 1 when sigma has no Cholesky
// factor, is too close to singular (kMaxScaledCondition) or, with
// check_symmetry, is not symmetric to 1e-10 of its size.
CovarianceFactor factor_covariance(const arma::mat& sigma, arma::uword k,
                                   bool check_symmetry = true);

// q[i] = |L^-1 (x - mu)|^2 for rows first .. first + n - 1 of X, the
// squared Mahalanobis distances under L L'. Every log density of the
// package goes through here.
void whitened_squares(const arma::mat& X, arma::uword first, arma::uword n,
                      const double* mu, const arma::mat& lower_inverse,
                      double* q);

// |L^-1 d|^2 for the p values d, given L^-1 (p x p, lower triangular): the
// squared Mahalanobis distance of d under L L'.
inline double whitened_square(const double* d, const arma::mat& lower_inverse) {
  const arma::uword p = lower_inverse.n_rows;
  double q = 0.0;
  for (arma::uword r = 0; r < p; ++r) {
    double z = 0.0;
    for (arma::uword c = 0; c <= r; ++c) z += lower_inverse.at(r, c) * d[c];
    q += z * z;
  }
  return q;
}

// One pattern of missing values (some but not all of a row) under every
// state: the factor of the observed values' covariance, and the regression
// of the missing values on the observed ones with its residual covariance.
class MissingPattern {
 public:
  // missing[c] != 0 for the missing columns; the means (fixed or per row)
  // are those of `owner`, which outlives the pattern. Throws
  // NotPositiveDefinite.
  MissingPattern(const std::vector<char>& missing, const Emission& owner,
                 const arma::cube& covariances);

  // Log density of the observed values of row `row` of X under state k.
  double log_density(const arma::mat& X, arma::uword row,
                     arma::uword k) const {
    return log_const_[k] - 0.5 * square(X, row, k);
  }

  // Squared Mahalanobis distance of those values under state k.
  double square(const arma::mat& X, arma::uword row, arma::uword k) const;
  double log_const(arma::uword k) const { return log_const_[k]; }
  arma::uword n_observed() const { return obs_.n_elem; }

  // xc = E[x | observed values, state k] - centre, all p values, under
  // the mean of state k at that row.
  void conditional_residual(const arma::mat& X, arma::uword row,
                            const double* centre, arma::uword k,
                            double* xc) const;

  // Adds g times the conditional covariance of the missing values under
  // state k to the upper triangle of the p x p sums at sxx, whose columns
  // lie ld apart.
  void add_conditional_covariance(arma::uword k, double g, double* sxx,
                                  arma::uword ld) const;

 private:
  const Emission& owner_;   // the means
  arma::uvec obs_, mis_;
  arma::cube chol_inv_;     // o x o x K, lower triangular
  arma::vec log_const_;     // K
  arma::cube regression_;   // m x o x K
  arma::cube residual_;     // m x m x K
};

// Gaussian log densities prepared once per call: the inverse of each
// covariance's lower Cholesky factor and the constant of each state, and,
// when the data are given, one MissingPattern per pattern of partly
// missing rows in them. The Gaussian emission family (emission.h), and
// the Gaussian part of its scale mixtures.
class EmissionDensities : public Emission {
 public:
  // Throws NotPositiveDefinite for the first state whose covariance (or
  // the part of it that a pattern observes) has no Cholesky factor. X,
  // when given, must be the matrix later passed to fill().
  // design and coef: per-row means as in EmissionParameters, or null.
  EmissionDensities(const arma::mat& means, const arma::cube& covariances,
                    const arma::mat* X = nullptr,
                    const arma::mat* design = nullptr,
                    const arma::cube* coef = nullptr);

  void fill(const arma::mat& X, arma::uword first, arma::uword n,
            double* out) const override;

 protected:
  // out[k * n + i] = squared Mahalanobis distance of the observed values
  // of row (first + i) under state k (with log_density, the Gaussian log
  // density); NaN for a row with none.
  void squares(const arma::mat& X, arma::uword first, arma::uword n,
               double* out, bool log_density = false) const;
  // The same for one row of that kind (not kMissing).
  double square(const arma::mat& X, arma::uword row, RowKind kind,
                arma::uword k) const;
  // The Gaussian log density's constant of state k for a row of this kind.
  double log_const(RowKind kind, arma::uword k) const;

 private:
  arma::cube chol_inv_;   // p x p x K, lower triangular
  arma::vec log_const_;   // K
};

}  // namespace tarnwick

#endif
