// Sufficient statistics of the E-step, added up row by row: state
// weights, weighted sums of the observations and of their outer products,
// transition counts and first-row posteriors.
#ifndef TARNWICK_HMM_STATS_H
#define TARNWICK_HMM_STATS_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <cstddef>

#include "parallel.h"

namespace tarnwick {

// Statistics of one stretch of one sequence, in one padded block: a pass
// adds to them at every row.
class Partial {
 public:
  Partial(arma::uword K, arma::uword p)
      : K_(K), p_(p), size_(K * (3 + p + K) + p * p * K), data_(size_) {}

  double* w() { return data_.data(); }            // K
  double* wo() { return w() + K_; }               // K
  double* first() { return wo() + K_; }          // K
  double* sx() { return first() + K_; }          // p x K
  double* H() { return sx() + p_ * K_; }         // K x K
  double* sxx() { return H() + K_ * K_; }        // p x p x K, upper triangles
  const double* w() const { return data_.data(); }
  const double* wo() const { return w() + K_; }
  const double* first() const { return wo() + K_; }
  const double* sx() const { return first() + K_; }
  const double* H() const { return sx() + p_ * K_; }
  const double* sxx() const { return H() + K_ * K_; }

  void add(const Partial& o) {
    double* a = data_.data();
    const double* b = o.data_.data();
    for (std::size_t i = 0; i < size_; ++i) a[i] += b[i];
  }

  // The sums of xi / A(i, j) made sums of xi.
  void scale_transitions(const arma::mat& A) {
    double* h = H();
    const double* a = A.memptr();
    for (arma::uword i = 0; i < K_ * K_; ++i) h[i] *= a[i];
  }

 private:
  arma::uword K_, p_;
  std::size_t size_;
  PaddedDoubles data_;
};

// Adds one row's state posteriors g (and the centred observation xc, unless
// the row is missing) to the sums.
inline void add_row(Partial& s, const double* g, const double* xc,
                    bool observed, arma::uword K, arma::uword p) {
  double* w = s.w();
  for (arma::uword k = 0; k < K; ++k) w[k] += g[k];
  if (!observed) return;
  double* wo = s.wo();
  for (arma::uword k = 0; k < K; ++k) {
    const double gk = g[k];
    wo[k] += gk;
    double* sx = s.sx() + k * p;
    double* sxx = s.sxx() + k * p * p;
    for (arma::uword c = 0; c < p; ++c) {
      const double v = gk * xc[c];
      sx[c] += v;
      double* col = sxx + c * p;
      for (arma::uword r = 0; r <= c; ++r) col[r] += v * xc[r];
    }
  }
}

// The centred observation of a row; false when the row is missing.
inline bool centred_row(const arma::mat& X, arma::uword row, const double* center,
                        double* xc, arma::uword p) {
  for (arma::uword c = 0; c < p; ++c) {
    const double v = X.at(row, c);
    if (std::isnan(v)) return false;
    xc[c] = v - center[c];
  }
  return true;
}

}  // namespace tarnwick

#endif
