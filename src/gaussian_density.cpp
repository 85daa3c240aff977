/*
 * Builds the Gaussian emission pieces from covariances. cholesky_factor and factor_covariance
 * produce the lower Cholesky factor, its inverse and the log normalising constant. They reject a
 * non-symmetric, non-finite, non-positive-definite or badly scaled matrix with
 * NotPositiveDefinite. whitened_squares and whitened_squares_rows compute |L^-1 (x - mu)|^2 for a
 * block of rows, with the mean either a fixed column or B z_t per row. Unrolled paths serve small
 * p (and small design width r); chunked vectorised loops serve the rest. MissingPattern re-factors
 * the observed sub-block for rows with missing values. EmissionDensities fills per-state squares
 * or log densities and overrides partly missing rows through their pattern.
 */
#include "gaussian_density.h"
#include "labels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "unroll.h"

namespace tarnwick {

namespace {
using arma::uword;
// log(2 pi), for the normalising constant.
constexpr double kLog2Pi = 1.8378770664093453;

}  // namespace

bool cholesky_factor(const arma::mat& sigma, CovarianceFactor& f) {
  const uword n = sigma.n_rows;
  // An empty, non-square or non-finite matrix, or a failed Cholesky decomposition, returns false
  // and leaves f unusable.
  if (n == 0 || sigma.n_cols != n || !sigma.is_finite() ||
      !arma::chol(f.lower, sigma, "lower")) {
    return false;
  }
  // L^-1 column by column: L y = e_c, y(r) = 0 for r < c.
  const arma::mat& L = f.lower;
  f.lower_inverse.zeros(n, n);
  for (uword c = 0; c < n; ++c) {
    double* y = f.lower_inverse.colptr(c);
    // Forward substitution. For L = [[2, 0], [1, 1]]: column 0 gives y0 = 0.5 and y1 = -(1 * 0.5)
    // / 1 = -0.5; column 1 gives y1 = 1. So L^-1 = [[0.5, 0], [-0.5, 1]].
    y[c] = 1.0 / L.at(c, c);
    for (uword r = c + 1; r < n; ++r) {
      double s = 0.0;
      for (uword i = c; i < r; ++i) s += L.at(r, i) * y[i];
      y[r] = -s / L.at(r, r);
    }
  }
  double log_diag = 0.0;
  for (uword c = 0; c < n; ++c) log_diag += std::log(L.at(c, c));
  // -n/2 log(2 pi) - sum log L_cc, which equals -1/2 log det sigma because det sigma is the
  // product of the squared diagonal of L.
  f.log_const = -0.5 * (static_cast<double>(n) * kLog2Pi) - log_diag;
  return true;
}

double scaled_condition(const arma::mat& sigma, const CovarianceFactor& f) {
  // (sigma^-1)(j, j) = sum_r (L^-1)(r, j)^2.
  const uword n = sigma.n_rows;
  // The largest sigma_jj (sigma^-1)_jj over j. For a positive definite matrix each term is at
  // least 1, and exactly 1 for a diagonal one.
  double worst = 0.0;
  for (uword j = 0; j < n; ++j) {
    double s = 0.0;
    for (uword r = j; r < n; ++r) {
      const double v = f.lower_inverse.at(r, j);
      s += v * v;
    }
    worst = std::max(worst, sigma.at(j, j) * s);
  }
  return worst;
}

CovarianceFactor factor_covariance(const arma::mat& sigma, uword k,
                                   bool check_symmetry) {
  CovarianceFactor f;
  const bool symmetric =
      !check_symmetry ||
      sigma.is_symmetric(1e-10 * (1.0 + arma::abs(sigma).max()));
  if (!symmetric || !cholesky_factor(sigma, f) ||
      !(scaled_condition(sigma, f) <= kMaxScaledCondition)) {
    // The state number carried by the exception is 1-based.
    throw NotPositiveDefinite(k + 1);
  }
  return f;
}

namespace {

// The squared length of L^-1 d, coef the lower triangle of L^-1, summed
// row by row of the triangle (the order every path keeps).
template <int P>
[[gnu::always_inline]] inline double whitened_norm(const double (&coef)[P][P],
                                                   const double (&d)[P]) {
  double s = 0.0;
  // The row-by-row summation order here is what the chunked general path below also keeps, so all
  // paths give the same sums.
  TARNWICK_UNROLL
  for (int r = 0; r < P; ++r) {
    double v = 0.0;
    TARNWICK_UNROLL
    for (int c = 0; c <= r; ++c) v += coef[r][c] * d[c];
    s += v * v;
  }
  return s;
}

// whitened_squares with p fixed: a row's deviations, whitened values and
// square in registers, rows side by side in vectors; the sums are taken
// in the same order as below.
template <int P>
void whitened_squares_fixed(const arma::mat& X, uword first, uword n,
                            const double* mu, const arma::mat& lower_inverse,
                            double* q) {
  double coef[P][P];
  const double* x[P];
  double mc[P];
  for (int r = 0; r < P; ++r) {
    for (int c = 0; c <= r; ++c) coef[r][c] = lower_inverse.at(r, c);
    x[r] = X.colptr(r) + first;
    mc[r] = mu[r];
  }
#ifdef _OPENMP
#pragma omp simd
#endif
  // Rows are independent, so with OpenMP the row loop is vectorised across rows.
  for (uword i = 0; i < n; ++i) {
    double d[P];
    TARNWICK_UNROLL
    for (int c = 0; c < P; ++c) d[c] = x[c][i] - mc[c];
    q[i] = whitened_norm<P>(coef, d);
  }
}

}  // namespace

void whitened_squares(const arma::mat& X, uword first, uword n,
                      const double* mu, const arma::mat& lower_inverse,
                      double* q) {
  switch (lower_inverse.n_rows) {
    case 1: return whitened_squares_fixed<1>(X, first, n, mu, lower_inverse, q);
    case 2: return whitened_squares_fixed<2>(X, first, n, mu, lower_inverse, q);
    case 3: return whitened_squares_fixed<3>(X, first, n, mu, lower_inverse, q);
    case 4: return whitened_squares_fixed<4>(X, first, n, mu, lower_inverse, q);
    default: break;
  }
  // Accumulated one row of L^-1 at a time, so that every inner loop runs
  // over rows of X and vectorises.
  // The deviations of a chunk are formed once when p is small.
  constexpr uword kChunk = 64, kKept = 8;
  // dev caches the deviations of a chunk when p <= 8: 8 columns of 64 rows. For larger p, the
  // deviations are recomputed for each row r of L^-1.
  const uword p = lower_inverse.n_rows;
  double z[kChunk];
  double dev[kKept * kChunk];
  for (uword i0 = 0; i0 < n; i0 += kChunk) {
    // The last chunk is shorter; n = 150 gives chunks of 64, 64 and 22.
    const uword m = std::min(kChunk, n - i0);
    double* qi = q + i0;
    const bool kept = p <= kKept;
    if (kept) {
      for (uword c = 0; c < p; ++c) {
        const double mc = mu[c];
        const double* x = X.colptr(c) + first + i0;
        double* d = dev + c * kChunk;
#ifdef _OPENMP
#pragma omp simd
#endif
        for (uword i = 0; i < m; ++i) d[i] = x[i] - mc;
      }
    }
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < m; ++i) qi[i] = 0.0;
    // Each pass forms one element of L^-1 d for every row of the chunk, then adds its square to
    // qi.
    for (uword r = 0; r < p; ++r) {
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword i = 0; i < m; ++i) z[i] = 0.0;
      for (uword c = 0; c <= r; ++c) {
        const double coef = lower_inverse.at(r, c);
        if (kept) {
          const double* d = dev + c * kChunk;
#ifdef _OPENMP
#pragma omp simd
#endif
          for (uword i = 0; i < m; ++i) z[i] += coef * d[i];
          continue;
        }
        const double mc = mu[c];
        const double* x = X.colptr(c) + first + i0;
#ifdef _OPENMP
#pragma omp simd
#endif
        for (uword i = 0; i < m; ++i) z[i] += coef * (x[i] - mc);
      }
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword i = 0; i < m; ++i) qi[i] += z[i] * z[i];
    }
  }
}

namespace {

// whitened_squares_rows with p and r fixed: each row's deviations formed
// in registers (the mean summed over the design's columns in order) and
// whitened as whitened_squares_fixed does, rows side by side in vectors,
// in one pass over the rows.
template <int P, int R>
void whitened_squares_rows_fixed(const arma::mat& X, uword first, uword n,
                                 const arma::mat& Z, const double* b,
                                 const arma::mat& lower_inverse, double* q) {
  double coef[P][P], bc[R][P];
  const double* x[P];
  const double* z[R];
  for (int r = 0; r < P; ++r) {
    for (int c = 0; c <= r; ++c) coef[r][c] = lower_inverse.at(r, c);
    x[r] = X.colptr(r) + first;
  }
  for (int j = 0; j < R; ++j) {
    for (int c = 0; c < P; ++c) bc[j][c] = b[j * P + c];
    z[j] = Z.colptr(j) + first;
  }
#ifdef _OPENMP
#pragma omp simd
#endif
  for (uword i = 0; i < n; ++i) {
    double d[P];
    TARNWICK_UNROLL
    for (int c = 0; c < P; ++c) {
      double m = 0.0;
      TARNWICK_UNROLL
      for (int j = 0; j < R; ++j) m += bc[j][c] * z[j][i];
      d[c] = x[c][i] - m;
    }
    q[i] = whitened_norm<P>(coef, d);
  }
}

using RowSquares = void (*)(const arma::mat&, uword, uword, const arma::mat&,
                            const double*, const arma::mat&, double*);

// whitened_squares with the mean of row t being B z_t, z_t row t of the
// design Z (T x r) and B p x r (column-major at b): each chunk's
// deviations formed once (the mean summed over the design's columns in
// order, as Emission::mean_at does), then whitened as fixed means are.
void whitened_squares_rows(const arma::mat& X, uword first, uword n,
                           const arma::mat& Z, const double* b,
                           const arma::mat& lower_inverse, double* q) {
  constexpr uword kChunk = 64, kBuffer = 512;
  const uword p = lower_inverse.n_rows, r = Z.n_cols;
  // Indexed [p - 1][r - 1]; the table is built once, as a function-local static.
  static const RowSquares fixed[4][3] = {
      {whitened_squares_rows_fixed<1, 1>, whitened_squares_rows_fixed<1, 2>,
       whitened_squares_rows_fixed<1, 3>},
      {whitened_squares_rows_fixed<2, 1>, whitened_squares_rows_fixed<2, 2>,
       whitened_squares_rows_fixed<2, 3>},
      {whitened_squares_rows_fixed<3, 1>, whitened_squares_rows_fixed<3, 2>,
       whitened_squares_rows_fixed<3, 3>},
      {whitened_squares_rows_fixed<4, 1>, whitened_squares_rows_fixed<4, 2>,
       whitened_squares_rows_fixed<4, 3>}};
  if (p >= 1 && p <= 4 && r >= 1 && r <= 3) {
    return fixed[p - 1][r - 1](X, first, n, Z, b, lower_inverse, q);
  }
  // Rows per chunk, so that p columns of deviations fit in 512 doubles: p = 5 gives 64, p = 10
  // gives 51. Any p above 512 gives 0.
  const uword ld = std::min(kChunk, kBuffer / p);
  if (ld == 0) {
    // Too many variables for the buffer: the means as they are needed.
    for (uword i = 0; i < n; ++i) {
      const uword t = first + i;
      double s = 0.0;
      for (uword a = 0; a < p; ++a) {
        double z = 0.0;
        for (uword c = 0; c <= a; ++c) {
          double mu = 0.0;
          // Every mean element is recomputed for each row a of L^-1 that uses it, trading time for
          // no buffer.
          for (uword j = 0; j < r; ++j) mu += b[j * p + c] * Z.at(t, j);
          z += lower_inverse.at(a, c) * (X.at(t, c) - mu);
        }
        s += z * z;
      }
      q[i] = s;
    }
    return;
  }
  // dev already holds the deviations, so a zero mean is passed. The array has 512 entries because
  // p <= 512 on this path.
  static const double zero[kBuffer] = {};
  double dev[kBuffer];
  for (uword i0 = 0; i0 < n; i0 += ld) {
    const uword m = std::min(ld, n - i0);
    for (uword c = 0; c < p; ++c) {
      double* d = dev + c * ld;
      for (uword i = 0; i < m; ++i) d[i] = 0.0;
      for (uword j = 0; j < r; ++j) {
        const double bj = b[j * p + c];
        const double* z = Z.colptr(j) + first + i0;
#ifdef _OPENMP
#pragma omp simd
#endif
        for (uword i = 0; i < m; ++i) d[i] += bj * z[i];
      }
      const double* x = X.colptr(c) + first + i0;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword i = 0; i < m; ++i) d[i] = x[i] - d[i];
    }
    // A view of the stack buffer: no allocation.
    const arma::mat D(dev, ld, p, false, true);
    whitened_squares(D, 0, m, zero, lower_inverse, q + i0);
  }
}

}  // namespace

MissingPattern::MissingPattern(const std::vector<char>& missing,
                               const Emission& owner,
                               const arma::cube& covariances)
    : owner_(owner) {
  const uword p = owner.n_vars(), K = owner.n_states();
  std::vector<uword> obs, mis;
  // Splits the variable indices by the missing flags; both lists come out ascending.
  for (uword c = 0; c < p; ++c) (missing[c] ? mis : obs).push_back(c);
  obs_ = arma::uvec(obs);
  mis_ = arma::uvec(mis);
  const uword o = obs_.n_elem, m = mis_.n_elem;
  chol_inv_.set_size(o, o, K);
  log_const_.set_size(K);
  regression_.set_size(m, o, K);
  residual_.set_size(m, m, K);
  for (uword k = 0; k < K; ++k) {
    const arma::mat& S = covariances.slice(k);
    // A failing observed block throws NotPositiveDefinite, naming state k + 1.
    const CovarianceFactor f = factor_covariance(S.submat(obs_, obs_), k);
    const arma::mat& Li = f.lower_inverse;
    log_const_[k] = f.log_const;
    chol_inv_.slice(k) = Li;
    // B = S_mo S_oo^-1 = (S_mo Li') Li; residual S_mm - B S_om.
    const arma::mat B = (S.submat(mis_, obs_) * Li.t()) * Li;
    arma::mat R = S.submat(mis_, mis_) - B * S.submat(obs_, mis_);
    regression_.slice(k) = B;
    // Symmetrised, because the subtraction can leave the residual slightly asymmetric from
    // rounding.
    residual_.slice(k) = 0.5 * (R + R.t());
  }
}

namespace {
// Observed values whose deviations from the mean a pattern keeps on the
// stack; beyond, they are formed as they are needed.
constexpr uword kKeptObserved = 32;
}  // namespace

double MissingPattern::square(const arma::mat& X, uword row, uword k) const {
  const uword o = obs_.n_elem;
  const arma::mat& Li = chol_inv_.slice(k);
  double d[kKeptObserved];
  // With more than 32 observed variables, each deviation is recomputed, calling mean_at again,
  // every time it is used.
  const bool kept = o <= kKeptObserved;
  auto deviation = [&](uword c) {
    const uword j = obs_[c];
    return X.at(row, j) - owner_.mean_at(row, j, k);
  };
  if (kept) {
    for (uword c = 0; c < o; ++c) d[c] = deviation(c);
  }
  double q = 0.0;
  for (uword r = 0; r < o; ++r) {
    double z = 0.0;
    for (uword c = 0; c <= r; ++c) {
      z += Li.at(r, c) * (kept ? d[c] : deviation(c));
    }
    q += z * z;
  }
  return q;
}

void MissingPattern::conditional_residual(const arma::mat& X, uword row,
                                          const double* centre, uword k,
                                          double* xc) const {
  const arma::mat& B = regression_.slice(k);
  const uword o = obs_.n_elem, m = mis_.n_elem;
  double d[kKeptObserved];
  const bool kept = o <= kKeptObserved;
  auto deviation = [&](uword c) {
    const uword i = obs_[c];
    return X.at(row, i) - owner_.mean_at(row, i, k);
  };
  for (uword c = 0; c < o; ++c) {
    const uword j = obs_[c];
    // Observed entries are taken relative to centre. Each missing entry becomes its conditional
    // mean, mean + B (x_o - mean_o), minus centre.
    xc[j] = X.at(row, j) - centre[j];
    if (kept) d[c] = deviation(c);
  }
  for (uword a = 0; a < m; ++a) {
    const uword j = mis_[a];
    double v = owner_.mean_at(row, j, k) - centre[j];
    for (uword c = 0; c < o; ++c) v += B.at(a, c) * (kept ? d[c] : deviation(c));
    xc[j] = v;
  }
}

void MissingPattern::add_conditional_covariance(uword k, double g,
                                                double* sxx, uword ld) const {
  const arma::mat& R = residual_.slice(k);
  const uword m = mis_.n_elem;
  // mis_ ascends, so (a, b) with a <= b lies in the upper triangle.
  for (uword b = 0; b < m; ++b) {
    // sxx is column-major with leading dimension ld. Only its upper triangle on the missing
    // variables receives g * R.
    double* col = sxx + mis_[b] * ld;
    for (uword a = 0; a <= b; ++a) col[mis_[a]] += g * R.at(a, b);
  }
}

EmissionDensities::EmissionDensities(const arma::mat& means,
                                     const arma::cube& covariances,
                                     const arma::mat* X,
                                     const arma::mat* design,
                                     const arma::cube* coef)
    : Emission(means, design, coef),
      chol_inv_(means.n_rows, means.n_rows, means.n_cols, arma::fill::zeros),
      log_const_(means.n_cols) {
  for (uword k = 0; k < K_; ++k) {
    const CovarianceFactor f = factor_covariance(covariances.slice(k), k);
    chol_inv_.slice(k) = f.lower_inverse;
    log_const_[k] = f.log_const;
  }
  // Reached only after every state's covariance has factored, since a failure throws first.
  sort_rows(covariances, X);
}

void EmissionDensities::squares(const arma::mat& X, uword first, uword n,
                                double* out, bool log_density) const {
  for (uword k = 0; k < K_; ++k) {
    // out is state-major: state k's n values start at k * n.
    double* q = out + k * n;
    if (row_means()) {
      // coef_ + k * p_ * r_ is state k's p x r coefficient block.
      whitened_squares_rows(X, first, n, *design_, coef_ + k * p_ * r_,
                            chol_inv_.slice(k), q);
    } else {
      whitened_squares(X, first, n, means_.colptr(k), chol_inv_.slice(k), q);
    }
    if (!log_density) continue;
    const double lc = log_const_[k];
    // The log density is log_const - q / 2.
    for (uword i = 0; i < n; ++i) q[i] = lc - 0.5 * q[i];
  }
  // For each row this visits, every state's value computed above is overwritten with the value
  // from that row's missing pattern.
  each_partial_row(X, first, n, [&](uword i, RowKind row_kind) {
    const MissingPattern& pat = pattern(row_kind);
    for (uword k = 0; k < K_; ++k) {
      out[k * n + i] = log_density ? pat.log_density(X, first + i, k)
                                   : pat.square(X, first + i, k);
    }
  });
}

double EmissionDensities::square(const arma::mat& X, uword row,
                                 RowKind row_kind, uword k) const {
  // A row_kind of 0 or more selects a missing pattern; a negative one means a fully observed row.
  if (row_kind >= 0) return pattern(row_kind).square(X, row, k);
  double q;
  if (row_means()) {
    whitened_squares_rows(X, row, 1, *design_, coef_ + k * p_ * r_,
                          chol_inv_.slice(k), &q);
  } else {
    whitened_squares(X, row, 1, means_.colptr(k), chol_inv_.slice(k), &q);
  }
  return q;
}

double EmissionDensities::log_const(RowKind row_kind, uword k) const {
  return row_kind < 0 ? log_const_[k] : pattern(row_kind).log_const(k);
}

void EmissionDensities::fill(const arma::mat& X, uword first, uword n,
                             double* out) const {
  // Fills log densities, state-major as in squares.
  squares(X, first, n, out, true);
}

}  // namespace tarnwick
