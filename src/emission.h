// What the forward-backward kernel, Viterbi, the E-step statistics and the
// fit need from an emission family, in one place. A family gives, a block
// of rows at a time (one virtual call per block, never per row and state):
//   - the log densities of every state (rows with some values missing get
//     the density of their observed values, wholly missing rows NaN);
//   - for families that are scale mixtures of Gaussians, each row's latent
//     scale weight u (its E[tau | row, state]) and what the update of the
//     mixing parameters needs; the moments of the statistics are then
//     weighted by posterior x u.
// Which rows are complete, missing or partly missing, and the Gaussian
// conditional moments of a pattern of missing values (shared by every
// scale mixture, whose conditional mean is the Gaussian one), are kept
// here, outside the families. Plain C++ over Armadillo.
#ifndef TARNWICK_EMISSION_H
#define TARNWICK_EMISSION_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace tarnwick {

class MissingPattern;

// Parameters of the emissions: the state means (p x K) and covariances
// (p x p x K, the scale matrices of a Student-t); df empty for Gaussian
// emissions, else the degrees of freedom of each state's Student-t. With a
// mean design (T x r, rows aligned with those of X) the mean of state k at
// row t is mean_coef.slice(k) * (row t of the design)' and `means` is not
// read.
struct EmissionParameters {
  const arma::mat& means;
  const arma::cube& covariances;
  const arma::vec& df;
  const arma::mat* mean_design = nullptr;  // T x r, or null
  const arma::cube* mean_coef = nullptr;   // p x r x K with a design
};

class Emission {
 public:
  virtual ~Emission();
  Emission(const Emission&) = delete;
  Emission& operator=(const Emission&) = delete;

  arma::uword n_states() const { return K_; }
  arma::uword n_vars() const { return p_; }

  // What a row holds: every value, none, or the pattern (>= 0) of some.
  using RowKind = int;
  static constexpr RowKind kComplete = -1;
  static constexpr RowKind kMissing = -2;
  RowKind kind(const arma::mat& X, arma::uword row) const {
    if (!row_kind_.empty()) return row_kind_[row];
    if (scanned_) {
      // No row of X is partly missing: one NaN means every value.
      return std::isnan(X.at(row, 0)) ? kMissing : kComplete;
    }
    for (arma::uword c = 0; c < p_; ++c) {
      if (std::isnan(X.at(row, c))) return kMissing;
    }
    return kComplete;
  }
  const MissingPattern& pattern(RowKind kind) const {
    return *patterns_[static_cast<std::size_t>(kind)];
  }
  // Observed values of a row of that kind (not kMissing).
  arma::uword n_observed(RowKind kind) const;

  // The means vary by row (a mean design was given).
  bool row_means() const { return design_ != nullptr; }
  const arma::mat* mean_design() const { return design_; }
  // The coefficients (p x r x K, column-major) with a mean design.
  const double* mean_coef() const { return coef_; }
  // Value j of the mean of state k at row `row` of X.
  double mean_at(arma::uword row, arma::uword j, arma::uword k) const {
    if (design_ == nullptr) return means_.at(j, k);
    const double* b = coef_ + k * p_ * r_ + j;
    double s = 0.0;
    for (arma::uword c = 0; c < r_; ++c) s += b[c * p_] * design_->at(row, c);
    return s;
  }
  // mu[j] = mean_at(row, j, k) for every j.
  void row_mean(arma::uword row, arma::uword k, double* mu) const {
    for (arma::uword j = 0; j < p_; ++j) mu[j] = mean_at(row, j, k);
  }

  // out[k * n + i] = log density of row (first + i) of X under state k,
  // for i < n; NaN for a row with every value missing.
  virtual void fill(const arma::mat& X, arma::uword first, arma::uword n,
                    double* out) const = 0;

  // A scale mixture: the moments are weighted by posterior x u.
  virtual bool scale_weighted() const { return false; }

  // For the n rows rows[i] of X that have an observed value, with state
  // posteriors g (n x K, row-major): u[i * K + k] = E[tau | row, state k],
  // and mixing[k] += sum_i g(i, k) * (the row's term of the update of the
  // mixing parameters). Families that are not scale mixtures set u to 1.
  virtual void scale_weights(const arma::mat& X, const double* rows,
                             arma::uword n, const double* g, double* u,
                             double* mixing) const;

  // K doubles per row of X (row-major) in which fill() leaves what
  // scale_weights() needs of each row it fills, for scale_weights() to read
  // back instead of computing it again: every row handed to
  // scale_weights() must have been filled since. Null (the default):
  // nothing kept. Used by scale mixtures only.
  void keep_rows(double* store) { kept_ = store; }

 protected:
  // design and coef: the per-row means (EmissionParameters), or null.
  explicit Emission(const arma::mat& means,
                    const arma::mat* design = nullptr,
                    const arma::cube* coef = nullptr);

  // Sorts the rows of X, when given, into patterns of missing values with
  // their Gaussian conditional moments under the means and covariances.
  // Throws NotPositiveDefinite. A family calls it once its own factors are
  // made, so that a state's whole covariance is checked before its parts.
  // Throws std::invalid_argument for a mean design that is not finite in a
  // row of X with an observed value.
  void sort_rows(const arma::cube& covariances, const arma::mat* X);

  bool has_patterns() const { return !row_kind_.empty(); }
  // f(i, kind) for each row first + i (i < n) of X that is partly missing.
  template <class F>
  void each_partial_row(const arma::mat& X, arma::uword first, arma::uword n,
                        F&& f) const {
    if (!has_patterns()) return;
    for (arma::uword i = 0; i < n; ++i) {
      const RowKind row_kind = kind(X, first + i);
      if (row_kind >= 0) f(i, row_kind);
    }
  }

  arma::uword K_, p_;
  arma::mat means_;  // p x K
  // Per-row means: the caller's design and coefficients (p x r x K,
  // column-major), held for the call; null without.
  const arma::mat* design_ = nullptr;
  const double* coef_ = nullptr;
  arma::uword r_ = 0;
  double* kept_ = nullptr;  // see keep_rows(); rows apart, written by fill()

 private:
  void check_design(const arma::mat& X) const;

  std::vector<std::unique_ptr<MissingPattern>> patterns_;
  std::vector<RowKind> row_kind_;  // per row of X; empty: no partly missing
  bool scanned_ = false;           // row kinds known from X
};

// The family that the parameters name, for the rows of X (X must be the
// matrix later passed to fill()). Throws NotPositiveDefinite for the first
// state whose covariance (or the part of it a pattern observes) has no
// Cholesky factor, std::invalid_argument for degrees of freedom that are
// not positive or a mean design that is not finite in a row with an
// observed value.
std::unique_ptr<Emission> make_emission(const EmissionParameters& params,
                                        const arma::mat* X);

// Log densities of rows [first, first + n) of X into out (K x n,
// state-major) with labels and missing rows applied: a wholly missing row
// has log density 0 in every state, a known label makes every other state
// -Inf.
void masked_log_densities(const Emission& dens, const arma::mat& X,
                          const arma::vec& labels, arma::uword first,
                          arma::uword n, double* out);

}  // namespace tarnwick

#endif
