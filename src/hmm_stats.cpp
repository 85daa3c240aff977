// The E-step's statistics: rows folded into the moments a block at a time
// (the block's weighted mean, then its scatter around that mean) and merged
// pairwise.
#include "hmm_stats.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace tarnwick {

using arma::uword;

void merge_moments(double& wa, double* ma, double* Sa, double wb,
                   const double* mb, const double* Sb, uword p) {
  if (wb == 0.0) return;
  if (wa == 0.0) {
    wa = wb;
    std::copy(mb, mb + p, ma);
    if (Sb != nullptr) {
      for (uword c = 0; c < p; ++c) {
        for (uword r = 0; r <= c; ++r) Sa[c * p + r] = Sb[c * p + r];
      }
    }
    return;
  }
  const double w = wa + wb;
  const double f = wb / w;
  const double h = wa * f;  // wa wb / w
  for (uword c = 0; c < p; ++c) {
    const double dc = mb[c] - ma[c];
    for (uword r = 0; r <= c; ++r) {
      const double add = Sb != nullptr ? Sb[c * p + r] : 0.0;
      Sa[c * p + r] += add + h * dc * (mb[r] - ma[r]);
    }
  }
  for (uword c = 0; c < p; ++c) ma[c] += (mb[c] - ma[c]) * f;
  wa = w;
}

Partial::Partial(uword K, uword p)
    : K_(K), p_(p), size_(K * (5 + K + p + p * p)),
      data_(size_ +
            (p > 0 ? kStatBlock * (2 * K + 1 + p) + 5 * p + p * p : 0)) {
  fold_ = &Partial::fold_complete<0, 0>;
  // K and p fixed at compile time for small models, so that the loops
  // unroll.
#define TARNWICK_FOLD(k)                                            \
  if (K == k) {                                                     \
    switch (p) {                                                    \
      case 1: fold_ = &Partial::fold_complete<k, 1>; break;         \
      case 2: fold_ = &Partial::fold_complete<k, 2>; break;         \
      case 3: fold_ = &Partial::fold_complete<k, 3>; break;         \
      case 4: fold_ = &Partial::fold_complete<k, 4>; break;         \
      case 5: fold_ = &Partial::fold_complete<k, 5>; break;         \
      case 6: fold_ = &Partial::fold_complete<k, 6>; break;         \
      default: break;                                               \
    }                                                               \
  }
  TARNWICK_FOLD(2)
  TARNWICK_FOLD(3)
  TARNWICK_FOLD(4)
  TARNWICK_FOLD(5)
  TARNWICK_FOLD(6)
#undef TARNWICK_FOLD
}

void Partial::flush() {
  if (n_ == 0) return;
  const Emission& dens = src_->dens;
  const double* u = dens.scale_weighted() ? scale_weights() : nullptr;
  if (dens.row_means()) {
    // Each row has its own means, and the regression sums to add.
    reserve_regression(dens.mean_design()->n_cols);
    fold_by_row(u);
  } else if (partial_rows_) {
    fold_any(u);
  } else {
    if (u != nullptr) {
      double* g = block_g();
      for (uword i = 0; i < n_ * K_; ++i) g[i] *= u[i];
    }
    (this->*fold_)();
  }
  n_ = 0;
  partial_rows_ = false;
}

void Partial::add(Partial& o) {
  flush();
  o.flush();
  const uword K = K_, p = p_;
  for (uword i = 0; i < K * (4 + K); ++i) data_.data()[i] += o.data_.data()[i];
  for (uword k = 0; k < K; ++k) {
    merge_moments(wo()[k], mean() + k * p, scatter() + k * p * p, o.wo()[k],
                  o.mean() + k * p, o.scatter() + k * p * p, p);
  }
  if (!o.regression_.empty()) {
    reserve_regression(o.r_);
    const uword d = r_ + p;
    for (uword i = 0; i < K * d * d; ++i) regression_[i] += o.regression_[i];
  }
}

void Partial::reserve_regression(uword r) {
  if (!regression_.empty()) return;
  r_ = r;
  const uword d = r + p_;
  // The sums, then the block's design rows and y values (by column), and
  // two columns of weights.
  regression_.assign(K_ * d * d + kStatBlock * (d + 2), 0.0);
}

arma::cube Partial::regression_sums(uword r) const {
  const uword d = r + p_;
  arma::cube out(d, d, K_, arma::fill::zeros);
  if (regression_.empty()) return out;
  for (uword k = 0; k < K_; ++k) {
    const double* S = regression_.data() + k * d * d;
    for (uword c = 0; c < d; ++c) {
      for (uword a = 0; a <= c; ++a) {
        out(a, c, k) = S[c * d + a];
        out(c, a, k) = S[c * d + a];
      }
    }
  }
  return out;
}

namespace {

// States k0 .. k0 + W - 1 of a block of n complete rows (xb: n x p, row by
// row; gb: n x K posteriors): the block's weighted means, the scatters
// around them, merged into the moments. W states side by side are one
// vector, and the sums of W = 2 states fit in the registers; each state's
// sums are taken in the same order as one state at a time.
template <int W, int KF, int PF>
void fold_states(const double* xb, const double* gb, uword n, uword k0,
                 double* wo, double* mean, double* scatter) {
  constexpr uword K = KF, p = PF;
  double wb[W] = {}, mb[p][W] = {}, Sb[p * p][W] = {};
  for (uword i = 0; i < n; ++i) {
    const double* g = gb + i * K + k0;
    const double* x = xb + i * p;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (int k = 0; k < W; ++k) {
      wb[k] += g[k];
      TARNWICK_UNROLL
      for (uword c = 0; c < p; ++c) mb[c][k] += g[k] * x[c];
    }
  }
  TARNWICK_UNROLL
  for (uword c = 0; c < p; ++c) {
    // NaN for a state without weight, which is skipped below.
    TARNWICK_UNROLL
    for (int k = 0; k < W; ++k) mb[c][k] /= wb[k];
  }
  for (uword i = 0; i < n; ++i) {
    const double* g = gb + i * K + k0;
    const double* x = xb + i * p;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (int k = 0; k < W; ++k) {
      double d[p];
      TARNWICK_UNROLL
      for (uword c = 0; c < p; ++c) d[c] = x[c] - mb[c][k];
      TARNWICK_UNROLL
      for (uword c = 0; c < p; ++c) {
        const double v = g[k] * d[c];
        TARNWICK_UNROLL
        for (uword r = 0; r <= c; ++r) Sb[c * p + r][k] += v * d[r];
      }
    }
  }
  for (int k = 0; k < W; ++k) {
    if (wb[k] == 0.0) continue;
    double m[p], S[p * p];
    for (uword c = 0; c < p; ++c) m[c] = mb[c][k];
    for (uword c = 0; c < p * p; ++c) S[c] = Sb[c][k];
    const uword s = k0 + k;
    merge_moments(wo[s], mean + s * p, scatter + s * p * p, wb[k], m, S, p);
  }
}

// fold_complete with K and p fixed: the rows gathered once, then the
// states two at a time.
template <int KF, int PF>
void fold_states_together(const arma::mat& X, const double* gb,
                          const double* rows, uword n, double* wo,
                          double* mean, double* scatter) {
  constexpr uword K = KF, p = PF;
  const uword ld = X.n_rows;
  double xb[kStatBlock * p];
  for (uword i = 0; i < n; ++i) {
    const double* x = X.memptr() + static_cast<uword>(rows[i]);
    TARNWICK_UNROLL
    for (uword c = 0; c < p; ++c) xb[i * p + c] = x[c * ld];
  }
  uword k0 = 0;
  for (; k0 + 2 <= K; k0 += 2) {
    fold_states<2, KF, PF>(xb, gb, n, k0, wo, mean, scatter);
  }
  if (k0 < K) fold_states<1, KF, PF>(xb, gb, n, k0, wo, mean, scatter);
}

}  // namespace

// Every kept row complete: its values gathered once, then for each state
// the block's weighted mean and the scatter around it.
template <int KF, int PF>
void Partial::fold_complete() {
  if constexpr (KF > 0 && PF > 0) {
    fold_states_together<KF, PF>(src_->X, block_g(), block_rows(), n_, wo(),
                                 mean(), scatter());
    return;
  }
  const uword K = KF > 0 ? static_cast<uword>(KF) : K_;
  const uword p = PF > 0 ? static_cast<uword>(PF) : p_;
  const uword n = n_;
  const arma::mat& X = src_->X;
  const uword ld = X.n_rows;
  const double* gb = block_g();
  const double* rows = block_rows();
  double* xb = scratch();  // n x p, row by row
  // The block's mean, scatter and a centred row: on the stack when p is
  // fixed (so that they stay in registers), else in the scratch.
  constexpr uword kLocal = PF > 0 ? static_cast<uword>(PF) : 1;
  double m_local[kLocal], S_local[kLocal * kLocal], d_local[kLocal];
  double* mb = PF > 0 ? m_local : xb + kStatBlock * p;
  double* Sb = PF > 0 ? S_local : mb + p;
  double* dp = PF > 0 ? d_local : Sb + p * p;
  for (uword i = 0; i < n; ++i) {
    const double* x = X.memptr() + static_cast<uword>(rows[i]);
    TARNWICK_UNROLL
    for (uword c = 0; c < p; ++c) xb[i * p + c] = x[c * ld];
  }
  TARNWICK_UNROLL
  for (uword k = 0; k < K; ++k) {
    double wb = 0.0;
    for (uword c = 0; c < p; ++c) mb[c] = 0.0;
    for (uword i = 0; i < n; ++i) {
      const double g = gb[i * K_ + k];
      wb += g;
      TARNWICK_UNROLL
      for (uword c = 0; c < p; ++c) mb[c] += g * xb[i * p + c];
    }
    if (wb == 0.0) continue;
    for (uword c = 0; c < p; ++c) mb[c] /= wb;
    for (uword c = 0; c < p * p; ++c) Sb[c] = 0.0;
    for (uword i = 0; i < n; ++i) {
      const double g = gb[i * K_ + k];
      TARNWICK_UNROLL
      for (uword c = 0; c < p; ++c) dp[c] = xb[i * p + c] - mb[c];
      TARNWICK_UNROLL
      for (uword c = 0; c < p; ++c) {
        const double v = g * dp[c];
        TARNWICK_UNROLL
        for (uword r = 0; r <= c; ++r) Sb[c * p + r] += v * dp[r];
      }
    }
    merge_moments(wo()[k], mean() + k * p, scatter() + k * p * p, wb, mb, Sb,
                  p);
  }
}

// The kept rows' scale weights from the emission family, with the sums
// that do not take them (the rows' posteriors, the mixing terms).
const double* Partial::scale_weights() {
  const double* g = block_g();
  double* r = rows();
  for (uword i = 0; i < n_; ++i) {
    for (uword k = 0; k < K_; ++k) r[k] += g[i * K_ + k];
  }
  src_->dens.scale_weights(src_->X, block_rows(), n_, g, block_u(), mixing());
  return block_u();
}

// Some kept row partly missing: per state, each row's conditional
// expectation given its observed values (and the conditional covariance
// of its missing ones; a scale weight u weights the rest, not that, since
// E[u x x'] = u E[x] E[x]' + the Gaussian conditional covariance).
void Partial::fold_any(const double* u) {
  const uword K = K_, p = p_, n = n_;
  const arma::mat& X = src_->X;
  const Emission& dens = src_->dens;
  double* mb = scratch() + kStatBlock * p;
  double* Sb = mb + p;
  double* xc = Sb + p * p;
  double* zero = xc + p;
  std::fill(zero, zero + p, 0.0);
  // xc = E[x | observed values, state k] - centre.
  auto residual = [&](uword row, uword k, const double* centre) {
    const Emission::RowKind kind = dens.kind(X, row);
    if (kind == Emission::kComplete) {
      for (uword c = 0; c < p; ++c) xc[c] = X.at(row, c) - centre[c];
      return static_cast<const MissingPattern*>(nullptr);
    }
    const MissingPattern* pattern = &dens.pattern(kind);
    pattern->conditional_residual(X, row, centre, k, xc);
    return pattern;
  };
  for (uword k = 0; k < K; ++k) {
    double wb = 0.0;
    std::fill(mb, mb + p, 0.0);
    for (uword i = 0; i < n; ++i) {
      const double g = block_g()[i * K + k] * (u ? u[i * K + k] : 1.0);
      residual(static_cast<uword>(block_rows()[i]), k, zero);
      wb += g;
      for (uword c = 0; c < p; ++c) mb[c] += g * xc[c];
    }
    if (wb == 0.0) continue;
    for (uword c = 0; c < p; ++c) mb[c] /= wb;
    std::fill(Sb, Sb + p * p, 0.0);
    for (uword i = 0; i < n; ++i) {
      const double g = block_g()[i * K + k];
      const MissingPattern* pattern =
          residual(static_cast<uword>(block_rows()[i]), k, mb);
      const double gu = g * (u ? u[i * K + k] : 1.0);
      for (uword c = 0; c < p; ++c) {
        const double v = gu * xc[c];
        for (uword r = 0; r <= c; ++r) Sb[c * p + r] += v * xc[r];
      }
      if (pattern != nullptr) pattern->add_conditional_covariance(k, g, Sb, p);
    }
    merge_moments(wo()[k], mean() + k * p, scatter() + k * p * p, wb, mb, Sb,
                  p);
  }
}

namespace {

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_ROW_MEAN_LANES 1
// Two states side by side in one register; each lane's arithmetic is the
// scalar one, in the same order.
typedef double Lanes __attribute__((vector_size(2 * sizeof(double))));
inline void load(const double* a, Lanes& v) { std::memcpy(&v, a, sizeof v); }
inline double lane(const Lanes& v, int k) { return v[k]; }
#endif
inline void load(const double* a, double& v) { v = *a; }
inline double lane(double v, int) { return v; }

// States k0 .. k0 + W - 1 (V: one double, or Lanes of W = 2) of a block of
// n complete rows with means that vary by row, p and r fixed (value c of
// the block's row i at xc[c][step * i], design value j at zc[j][step * i];
// gb and ub: n x K posteriors and scale weights, ub null for none). Every
// sum has its own accumulator, held in a register across the rows (one
// loop over the block per sum was bound by the latency of its additions).
// A first pass forms each row's y = x - (the state's mean at the row) as
// the densities form it, and sums the weights, the weighted y and the
// products of the design with itself and with y; a second the scatter of
// y around the block's weighted mean. The sums of y y' are that scatter
// plus wb mb mb', which takes no subtraction.
template <class V, int W, int PF, int RF>
void fold_row_means_states(const double* const* xc, const double* const* zc,
                           std::ptrdiff_t step, const double* gb,
                           const double* ub, uword K, uword n, uword k0,
                           const double* coef, double* wo, double* mean,
                           double* scatter, double* reg) {
  constexpr uword p = PF, r = RF, d = PF + RF;
  double bl[r * p][W];
  for (int k = 0; k < W; ++k) {
    const double* bk = coef + (k0 + k) * p * r;  // p x r
    for (uword c = 0; c < r * p; ++c) bl[c][k] = bk[c];
  }
  V b[r * p];
  for (uword c = 0; c < r * p; ++c) load(bl[c], b[c]);
  V gw[kStatBlock], yb[kStatBlock][p];
  for (uword i = 0; i < n; ++i) {
    load(gb + i * K + k0, gw[i]);
    if (ub == nullptr) continue;
    V u;
    load(ub + i * K + k0, u);
    gw[i] *= u;
  }
  // Upper triangles (column c, row j <= c): S of [w; y] with w, Sb of y
  // around mb.
  V wb{}, mb[p]{}, S[d * r]{}, Sb[p * p]{};
  for (uword i = 0; i < n; ++i) {
    const std::ptrdiff_t at = step * static_cast<std::ptrdiff_t>(i);
    double x[p], z[r];
    TARNWICK_UNROLL
    for (uword c = 0; c < p; ++c) x[c] = xc[c][at];
    TARNWICK_UNROLL
    for (uword j = 0; j < r; ++j) z[j] = zc[j][at];
    const V g = gw[i];
    wb += g;
    TARNWICK_UNROLL
    for (uword c = 0; c < d; ++c) {
      V a;
      if (c < r) {
        a = g * z[c];
      } else {
        // The mean summed over the design in order, as the densities do.
        V m{};
        TARNWICK_UNROLL
        for (uword j = 0; j < r; ++j) m += b[j * p + c - r] * z[j];
        const V y = x[c - r] - m;
        yb[i][c - r] = y;
        a = g * y;
        mb[c - r] += a;
      }
      TARNWICK_UNROLL
      for (uword j = 0; j < r && j <= c; ++j) S[c * r + j] += a * z[j];
    }
  }
  // NaN for a state without weight, which is skipped below.
  TARNWICK_UNROLL
  for (uword c = 0; c < p; ++c) mb[c] /= wb;
  for (uword i = 0; i < n; ++i) {
    const V g = gw[i];
    V e[p];
    TARNWICK_UNROLL
    for (uword c = 0; c < p; ++c) e[c] = yb[i][c] - mb[c];
    TARNWICK_UNROLL
    for (uword c = 0; c < p; ++c) {
      const V a = g * e[c];
      TARNWICK_UNROLL
      for (uword j = 0; j <= c; ++j) Sb[c * p + j] += a * e[j];
    }
  }
  for (int k = 0; k < W; ++k) {
    const double w = lane(wb, k);
    if (w == 0.0) continue;
    const uword s = k0 + k;
    double m[p], C[p * p];
    for (uword c = 0; c < p; ++c) m[c] = lane(mb[c], k);
    for (uword c = 0; c < p; ++c) {
      for (uword j = 0; j <= c; ++j) C[c * p + j] = lane(Sb[c * p + j], k);
    }
    double* R = reg + s * d * d;
    for (uword c = 0; c < d; ++c) {
      for (uword j = 0; j < r && j <= c; ++j) {
        R[c * d + j] += lane(S[c * r + j], k);
      }
    }
    for (uword c = 0; c < p; ++c) {
      const double f = w * m[c];
      for (uword j = 0; j <= c; ++j) {
        R[(r + c) * d + r + j] += C[c * p + j] + f * m[j];
      }
    }
    merge_moments(wo[s], mean + s * p, scatter + s * p * p, w, m, C, p);
  }
}

// Every kept row complete, p and r fixed: the rows' values and design rows
// read where they are when the block's rows follow one another (the passes
// push them in order, or in reverse), else gathered once; then the states
// two at a time.
template <int PF, int RF>
void fold_row_means(const arma::mat& X, const arma::mat& Z, const double* gb,
                    const double* ub, const double* rows, uword n, uword K,
                    const double* coef, double* wo, double* mean,
                    double* scatter, double* reg) {
  constexpr uword p = PF, r = RF;
  const uword first = static_cast<uword>(rows[0]);
  std::ptrdiff_t step =
      n > 1 && static_cast<uword>(rows[1]) + 1 == first ? -1 : 1;
  for (uword i = 1; i < n && step != 0; ++i) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(first) +
                              step * static_cast<std::ptrdiff_t>(i);
    if (static_cast<std::ptrdiff_t>(rows[i]) != at) step = 0;
  }
  const double* xc[p];
  const double* zc[r];
  double xb[kStatBlock * p], zb[kStatBlock * r];
  if (step != 0) {
    for (uword c = 0; c < p; ++c) xc[c] = X.colptr(c) + first;
    for (uword j = 0; j < r; ++j) zc[j] = Z.colptr(j) + first;
  } else {
    step = 1;
    for (uword c = 0; c < p; ++c) xc[c] = xb + c * kStatBlock;
    for (uword j = 0; j < r; ++j) zc[j] = zb + j * kStatBlock;
    for (uword i = 0; i < n; ++i) {
      const uword row = static_cast<uword>(rows[i]);
      for (uword c = 0; c < p; ++c) xb[c * kStatBlock + i] = X.at(row, c);
      for (uword j = 0; j < r; ++j) zb[j * kStatBlock + i] = Z.at(row, j);
    }
  }
  uword k0 = 0;
#ifdef TARNWICK_ROW_MEAN_LANES
  for (; k0 + 2 <= K; k0 += 2) {
    fold_row_means_states<Lanes, 2, PF, RF>(xc, zc, step, gb, ub, K, n, k0,
                                            coef, wo, mean, scatter, reg);
  }
#endif
  for (; k0 < K; ++k0) {
    fold_row_means_states<double, 1, PF, RF>(xc, zc, step, gb, ub, K, n, k0,
                                             coef, wo, mean, scatter, reg);
  }
}

using FoldRowMeans = void (*)(const arma::mat&, const arma::mat&,
                              const double*, const double*, const double*,
                              uword, uword, const double*, double*, double*,
                              double*, double*);

// fold_row_means for p <= 4 variables and r <= 3 design columns, else
// null.
FoldRowMeans fixed_row_means(uword p, uword r) {
  static const FoldRowMeans table[4][3] = {
      {fold_row_means<1, 1>, fold_row_means<1, 2>, fold_row_means<1, 3>},
      {fold_row_means<2, 1>, fold_row_means<2, 2>, fold_row_means<2, 3>},
      {fold_row_means<3, 1>, fold_row_means<3, 2>, fold_row_means<3, 3>},
      {fold_row_means<4, 1>, fold_row_means<4, 2>, fold_row_means<4, 3>}};
  if (p < 1 || p > 4 || r < 1 || r > 3) return nullptr;
  return table[p - 1][r - 1];
}

// Moves the kept rows that are complete before the partly missing ones,
// with their posteriors g and scale weights u (n x K each, u may be null);
// returns their count. The order depends on the block alone.
uword complete_rows_first(const Emission& dens, const arma::mat& X, uword n,
                          uword K, double* g, double* rows, double* u) {
  auto complete = [&](uword i) {
    return dens.kind(X, static_cast<uword>(rows[i])) == Emission::kComplete;
  };
  uword lo = 0, hi = n;
  for (;;) {
    while (lo < hi && complete(lo)) ++lo;
    while (lo < hi && !complete(hi - 1)) --hi;
    if (lo + 1 >= hi) break;
    --hi;
    std::swap(rows[lo], rows[hi]);
    std::swap_ranges(g + lo * K, g + (lo + 1) * K, g + hi * K);
    if (u != nullptr) {
      std::swap_ranges(u + lo * K, u + (lo + 1) * K, u + hi * K);
    }
    ++lo;
  }
  return lo;
}

}  // namespace

// Means that vary by row, a block of rows at a time, column by column so
// that the loops over rows vectorise: the block's values and design rows
// gathered once; then per state each row's y = (its conditional
// expectation given its observed values) - (the state's mean at the row),
// the block's moments of y (weighted by g = posterior times u, as in
// fold_any) and the regression sums g [w; y][w; y]', with the conditional
// covariance of missing values weighted by the posterior alone.
void Partial::fold_by_row(const double* u) {
  constexpr uword L = kStatBlock;
  const uword K = K_, p = p_;
  uword n = n_;
  const arma::mat& X = src_->X;
  const Emission& dens = src_->dens;
  const arma::mat& Z = *dens.mean_design();
  const uword r = Z.n_cols, d = r + p;
  const double* coef = dens.mean_coef();
  const double* gb = block_g();
  const double* rows = block_rows();
  if (const FoldRowMeans fold = fixed_row_means(p, r)) {
    // The complete rows by the fixed sizes, the partly missing ones (moved
    // after them) row by row below: the block's moments are then merged
    // in two parts.
    double* ub = u != nullptr ? block_u() : nullptr;  // u itself
    const uword m =
        partial_rows_
            ? complete_rows_first(dens, X, n, K, block_g(), block_rows(), ub)
            : n;
    if (m > 0) {
      fold(X, Z, gb, u, rows, m, K, coef, wo(), mean(), scatter(),
           regression_.data());
    }
    if (m == n) return;
    gb += m * K;
    rows += m;
    if (u != nullptr) u += m * K;
    n -= m;
  }
  double* xb = scratch();  // p columns of L rows
  double* mb = xb + L * p;
  double* Sb = mb + p;
  double* mu = Sb + p * p;
  double* xc = mu + p;
  double* vb = regression_.data() + K * d * d;  // [w, y]: d columns
  double* yb = vb + L * r;
  double* gw = vb + L * d;  // L
  double* a = gw + L;       // L
  for (uword i = 0; i < n; ++i) {
    const uword row = static_cast<uword>(rows[i]);
    for (uword j = 0; j < p; ++j) xb[j * L + i] = X.at(row, j);
    for (uword c = 0; c < r; ++c) vb[c * L + i] = Z.at(row, c);
  }
  const bool partial = partial_rows_;
  for (uword k = 0; k < K; ++k) {
    const double* bk = coef + k * p * r;  // p x r
    for (uword j = 0; j < p; ++j) {
      // The mean summed over the design in order, as the densities do.
      double* y = yb + j * L;
      std::fill(y, y + n, 0.0);
      for (uword c = 0; c < r; ++c) {
        const double b = bk[c * p + j];
        const double* z = vb + c * L;
#ifdef _OPENMP
#pragma omp simd
#endif
        for (uword i = 0; i < n; ++i) y[i] += b * z[i];
      }
      const double* x = xb + j * L;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword i = 0; i < n; ++i) y[i] = x[i] - y[i];
    }
    if (partial) {
      for (uword i = 0; i < n; ++i) {
        const uword row = static_cast<uword>(rows[i]);
        const Emission::RowKind kind = dens.kind(X, row);
        if (kind < 0) continue;
        dens.row_mean(row, k, mu);
        dens.pattern(kind).conditional_residual(X, row, mu, k, xc);
        for (uword j = 0; j < p; ++j) yb[j * L + i] = xc[j];
      }
    }
    double wb = 0.0;
    for (uword i = 0; i < n; ++i) {
      gw[i] = u != nullptr ? gb[i * K + k] * u[i * K + k] : gb[i * K + k];
      wb += gw[i];
    }
    if (wb == 0.0) continue;
    for (uword j = 0; j < p; ++j) {
      const double* y = yb + j * L;
      double s = 0.0;
      for (uword i = 0; i < n; ++i) s += gw[i] * y[i];
      mb[j] = s / wb;
    }
    double* S = regression_.data() + k * d * d;
    for (uword c = 0; c < d; ++c) {
      const double* vc = vb + c * L;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword i = 0; i < n; ++i) a[i] = gw[i] * vc[i];
      for (uword b = 0; b <= c; ++b) {
        const double* v = vb + b * L;
        double s = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : s)
#endif
        for (uword i = 0; i < n; ++i) s += a[i] * v[i];
        S[c * d + b] += s;
      }
    }
    std::fill(Sb, Sb + p * p, 0.0);
    for (uword c = 0; c < p; ++c) {
      const double* yc = yb + c * L;
      const double mc = mb[c];
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword i = 0; i < n; ++i) a[i] = gw[i] * (yc[i] - mc);
      for (uword b = 0; b <= c; ++b) {
        const double* y = yb + b * L;
        const double m = mb[b];
        double s = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : s)
#endif
        for (uword i = 0; i < n; ++i) s += a[i] * (y[i] - m);
        Sb[c * p + b] = s;
      }
    }
    if (partial) {
      for (uword i = 0; i < n; ++i) {
        const Emission::RowKind kind =
            dens.kind(X, static_cast<uword>(rows[i]));
        if (kind < 0) continue;
        const MissingPattern& pattern = dens.pattern(kind);
        const double g = gb[i * K + k];
        pattern.add_conditional_covariance(k, g, S + r * d + r, d);
        pattern.add_conditional_covariance(k, g, Sb, p);
      }
    }
    merge_moments(wo()[k], mean() + k * p, scatter() + k * p * p, wb, mb, Sb,
                  p);
  }
}

}  // namespace tarnwick
