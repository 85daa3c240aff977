// Sufficient statistics of the E-step, added up row by row (state weights,
// weighted sums of the observations and of their outer products, transition
// counts and first-row posteriors), and the maximum-likelihood update they
// give.
//
// Each state's sums are taken around a reference point of its own, the
// state's mean in the parameters that produced the posteriors. A narrow
// state far from the others then keeps its variance: sums around one
// common point would hold it only as the small difference of two large
// numbers. The shift is corrected exactly in the update, and sums over
// parts of the data add up to the sums over all of it.
#ifndef TARNWICK_HMM_STATS_H
#define TARNWICK_HMM_STATS_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <cstddef>
#include <vector>

#include "gaussian_density.h"
#include "hmm_sequences.h"
#include "parallel.h"
#include "unroll.h"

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

// Where a pass finds what it adds for a row: the data, each state's
// reference point (p x K) and the densities, which know every row's
// pattern of missing values and the conditional moments that go with it.
struct RowSource {
  const arma::mat& X;
  const arma::mat& centre;
  const EmissionDensities& dens;
};

// Doubles of scratch that add_row needs.
inline std::size_t row_scratch_size(arma::uword p) { return p; }

// Adds one row's state posteriors g to the sums. An observed row adds its
// observation centred on each state's reference point; a partly observed
// one adds, per state, the conditional expectation of its missing values
// given the observed ones, and the conditional covariance of the missing
// values to the outer products. A wholly missing row adds to w only.
inline void add_row(Partial& s, const double* g, const RowSource& src,
                    arma::uword row, double* xc) {
  const arma::uword K = src.centre.n_cols, p = src.centre.n_rows;
  double* w = s.w();
  for (arma::uword k = 0; k < K; ++k) w[k] += g[k];
  const EmissionDensities::RowKind kind = src.dens.kind(src.X, row);
  if (kind == EmissionDensities::kMissing) return;
  const MissingPattern* pattern =
      kind == EmissionDensities::kComplete ? nullptr
                                           : &src.dens.pattern(kind);
  double* wo = s.wo();
  for (arma::uword k = 0; k < K; ++k) {
    const double gk = g[k];
    wo[k] += gk;
    const double* c0 = src.centre.colptr(k);
    if (pattern == nullptr) {
      for (arma::uword c = 0; c < p; ++c) xc[c] = src.X.at(row, c) - c0[c];
    } else {
      pattern->conditional_residual(src.X, row, c0, k, xc);
    }
    double* sx = s.sx() + k * p;
    double* sxx = s.sxx() + k * p * p;
    for (arma::uword c = 0; c < p; ++c) {
      const double v = gk * xc[c];
      sx[c] += v;
      double* col = sxx + c * p;
      for (arma::uword r = 0; r <= c; ++r) col[r] += v * xc[r];
    }
    if (pattern != nullptr) pattern->add_conditional_covariance(k, gk, sxx, p);
  }
}

// add_row for a complete row with K and p fixed at compile time, so that
// its loops unroll: the same sums in the same order. Rows with missing
// values go to add_row.
template <int KF, int PF>
void add_row_fixed(Partial& s, const double* g, const RowSource& src,
                   arma::uword row, double* xc) {
  if (src.dens.kind(src.X, row) != EmissionDensities::kComplete) {
    add_row(s, g, src, row, xc);
    return;
  }
  constexpr arma::uword K = KF, p = PF;
  double x[p];
  const double* col = src.X.memptr() + row;
  TARNWICK_UNROLL
  for (arma::uword c = 0; c < p; ++c) x[c] = col[c * src.X.n_rows];
  double* w = s.w();
  double* wo = s.wo();
  double* sx = s.sx();
  double* sxx = s.sxx();
  const double* centre = src.centre.memptr();
  TARNWICK_UNROLL
  for (arma::uword k = 0; k < K; ++k) {
    const double gk = g[k];
    w[k] += gk;
    wo[k] += gk;
    double d[p];
    TARNWICK_UNROLL
    for (arma::uword c = 0; c < p; ++c) d[c] = x[c] - centre[k * p + c];
    TARNWICK_UNROLL
    for (arma::uword c = 0; c < p; ++c) {
      const double v = gk * d[c];
      sx[k * p + c] += v;
      double* out = sxx + (k * p + c) * p;
      TARNWICK_UNROLL
      for (arma::uword r = 0; r <= c; ++r) out[r] += v * d[r];
    }
  }
}

using AddRowFn = void (*)(Partial&, const double*, const RowSource&,
                          arma::uword, double*);

// The fastest add_row for K states and p columns.
template <int KF>
AddRowFn add_row_for(arma::uword p) {
  if constexpr (KF > 0) {
    switch (p) {
      case 1: return &add_row_fixed<KF, 1>;
      case 2: return &add_row_fixed<KF, 2>;
      case 3: return &add_row_fixed<KF, 3>;
      case 4: return &add_row_fixed<KF, 4>;
      case 5: return &add_row_fixed<KF, 5>;
      case 6: return &add_row_fixed<KF, 6>;
      default: break;
    }
  }
  return &add_row;
}

// How the state covariances are structured.
enum class CovarianceForm { kFull, kDiagonal, kSpherical, kTied };

// New parameters from the summed statistics of an E-step whose sums were
// centred on old.means.
struct FitUpdate {
  HmmParameters params;
  std::vector<arma::uword> empty;  // 0-based states that kept their values
};

// The maximum-likelihood update: pi from the first rows, transitions by
// row (a state never left keeps its row), each state's mean and covariance
// around its own weighted mean, structured as asked, with floors[j] added
// to variance j. A state whose weight is too small for a mean keeps its
// mean and covariance (tied: the shared one is updated from the others).
FitUpdate mstep_from_stats(const SufficientStats& stats,
                           const HmmParameters& old, CovarianceForm form,
                           const arma::vec& floors);

// S / w - d d', with d = shift / w (shift may be null: no correction).
// The covariance around the weighted mean from sums around another point.
void finish_covariance(arma::mat& S, const double* shift, double w);

}  // namespace tarnwick

#endif
