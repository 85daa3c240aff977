// The transition matrix of each move between consecutive rows of a
// sequence: one constant matrix, or a multinomial logit of the row's
// transition covariates, A_t(i, j) = exp(eta_ij) / sum_l exp(eta_il) with
// eta_ij = sum_c coef(i, j, c) Z(t, c), made when a pass reaches the move
// (never stored for every row). Plain C++ over Armadillo.
#ifndef TARNWICK_TRANSITIONS_H
#define TARNWICK_TRANSITIONS_H

#include "arma_config.h"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "fast_exp.h"
#include "unroll.h"

// x86-64 builds carry more copies of a batch of moves' arithmetic, for
// processors with 4-wide vectors and (GCC, which can be told not to fuse
// multiply-adds there) with 8-wide ones, chosen at run time: the same
// operations on each value, so the results do not change.
#if defined(__GNUC__) && defined(__x86_64__)
#define TARNWICK_WIDE_MOVES 1
// (Not on Windows, whose GCC does not align the stack for 8-wide spills.)
#if !defined(__clang__) && __GNUC__ >= 8 && !defined(_WIN32)
#define TARNWICK_WIDER_MOVES 1
#endif
#endif

namespace tarnwick {

class Transitions {
 public:
  // The same matrix for every move: linear (A), in logs (logA), either
  // null where it is not read.
  static Transitions constant(const arma::mat* A, const arma::mat* logA);
  // Per move, from rows row0, row0 + 1, ... of the design (rows of the
  // whole data, T x q) and coef (K x K x q).
  Transitions(const arma::cube& coef, const arma::mat& design,
              arma::uword row0);

  bool varying() const { return design_ != nullptr; }
  arma::uword K() const { return K_; }
  // Element (i, j) (from i to j) of a returned matrix is at [i + ld() * j].
  arma::uword ld() const { return ld_; }
  // Doubles of scratch that linear() and log() need (0: constant).
  std::size_t scratch_size() const {
    return varying() ? K_ * K_ + 2 * K_ : 0;
  }

  // The move from row t to row t + 1 of the sequence, linear, in scratch
  // when it varies; smallest = its smallest entry. Null when some
  // probability is below exp(-700) of its row's largest (or not finite):
  // only log space holds it then. A constant matrix is returned as it is
  // (smallest 0: not worked out).
  const double* linear(arma::uword t, double* scratch, double& smallest) const;
  // Moves t0 .. t0 + count - 1 (count <= kMoveRows) of a varying matrix
  // at once, with K fixed at compile time (KF > 0): move t0 + r into
  // out + r K^2 and its smallest entry into smallest[r]. A batch keeps the
  // exponentials of many rows in flight, where one move at a time waits on
  // each. Logits within +-350
  // (the usual case) need no shift by their row's largest:
  // exp_nonpositive's reduction holds on [-700, 700]; a move with larger
  // ones gets smallest[r] = NaN, and linear() makes it alone.
  static constexpr arma::uword kMoveRows = 16;
  template <int KF>
  void linear_block(arma::uword t0, arma::uword count, double* out,
                    double* smallest) const {
#ifdef TARNWICK_WIDER_MOVES
    if (wider_) return linear_block_wider<KF>(t0, count, out, smallest);
#endif
#ifdef TARNWICK_WIDE_MOVES
    if (wide_) return linear_block_wide<KF>(t0, count, out, smallest);
#endif
    linear_block_body<KF>(t0, count, out, smallest);
  }
  // The same move in logs.
  const double* log(arma::uword t, double* scratch) const;

  // by (K^2 x q, covariate c from by + c K^2) += xi_r times design row
  // moves[r], for r = 0 .. count - 1 in turn (xi_r: K x K at xi + r K^2):
  // per value the same sums, in the same order, as one move at a time, in
  // vectors over the K^2 values.
  void add_by_covariate(const double* xi, const arma::uword* moves,
                        arma::uword count, double* by) const {
#ifdef TARNWICK_WIDER_MOVES
    if (wider_) return add_by_covariate_wider(xi, moves, count, by);
#endif
#ifdef TARNWICK_WIDE_MOVES
    if (wide_) return add_by_covariate_wide(xi, moves, count, by);
#endif
    add_by_covariate_body(xi, moves, count, by);
  }

  // Row t of the design: q values at stride design_stride().
  arma::uword q() const { return q_; }
  const double* design_row(arma::uword t) const {
    return design_->memptr() + (row0_ + t);
  }
  arma::uword design_stride() const { return design_->n_rows; }

  // The constant matrices (null when varying or not given).
  const arma::mat* constant_linear() const { return A_; }
  const arma::mat* constant_log() const { return logA_; }

 private:
  Transitions() = default;
  // eta of move t into out (K x K), less each row's largest into m (K).
  void logits(arma::uword t, double* out, double* m) const;
  template <int KF>
  [[gnu::always_inline]] inline void linear_block_body(
      arma::uword t0, arma::uword count, double* out, double* smallest) const;
#ifdef TARNWICK_WIDE_MOVES
  // The same body in 4-wide vectors where the processor has them (the
  // same operations on each value: the results do not change).
  template <int KF>
  __attribute__((target("avx2"))) void linear_block_wide(
      arma::uword t0, arma::uword count, double* out,
      double* smallest) const {
    linear_block_body<KF>(t0, count, out, smallest);
  }
  bool wide_ = false;
#endif
#ifdef TARNWICK_WIDER_MOVES
  // 27 % faster than the 4-wide copy here (bench/covariates.md).
  template <int KF>
  __attribute__((target("avx512f,prefer-vector-width=512"),
                 optimize("fp-contract=off"))) void
  linear_block_wider(arma::uword t0, arma::uword count, double* out,
                     double* smallest) const {
    linear_block_body<KF>(t0, count, out, smallest);
  }
  bool wider_ = false;
#endif
  [[gnu::always_inline]] inline void add_by_covariate_body(
      const double* xi, const arma::uword* moves, arma::uword count,
      double* by) const;
#ifdef TARNWICK_WIDE_MOVES
  __attribute__((target("avx2"))) void add_by_covariate_wide(
      const double* xi, const arma::uword* moves, arma::uword count,
      double* by) const {
    add_by_covariate_body(xi, moves, count, by);
  }
#endif
#ifdef TARNWICK_WIDER_MOVES
  __attribute__((target("avx512f,prefer-vector-width=512"),
                 optimize("fp-contract=off"))) void
  add_by_covariate_wider(const double* xi, const arma::uword* moves,
                         arma::uword count, double* by) const {
    add_by_covariate_body(xi, moves, count, by);
  }
#endif
  template <int KF, bool Packed>
  [[gnu::always_inline]] inline void moves_batch(
      const double* b, arma::uword t0, arma::uword count, double* out,
      double* smallest) const;
  // The coefficients without their diagonal, column by column, when every
  // coef(i, i, c) is 0 and they fit: up to kPackedColumns covariates and
  // kPackedStates off-diagonal entries (K = 6).
  static constexpr arma::uword kPackedColumns = 8, kPackedStates = 30;
  bool packed_ = false;
  double off_coef_[kPackedColumns * kPackedStates];

  const arma::mat* A_ = nullptr;
  const arma::mat* logA_ = nullptr;
  const arma::cube* coef_ = nullptr;
  const arma::mat* design_ = nullptr;
  arma::uword row0_ = 0, K_ = 0, q_ = 0, ld_ = 0;
};

// Loops that the compiler is to vectorise even where -O2 alone would not
// (the exponentials are most of the cost of a move).
#ifdef _OPENMP
#define TARNWICK_SIMD _Pragma("omp simd")
#define TARNWICK_SIMD_ANY_BEYOND _Pragma("omp simd reduction(| : beyond)")
#else
#define TARNWICK_SIMD
#define TARNWICK_SIMD_ANY_BEYOND
#endif

template <int KF>
inline void Transitions::linear_block_body(arma::uword t0, arma::uword count,
                                           double* out,
                                           double* smallest) const {
  constexpr arma::uword K = static_cast<arma::uword>(KF);
  static_assert(KF > 0 && K * (K - 1) <= kPackedStates, "K too large");
  // With a zero diagonal (staying is the baseline, as in every fit) those
  // logits are 0 and their exponentials exactly 1: only the others are
  // made, from the coefficients packed without the diagonal.
  if (packed_) {
    moves_batch<KF, true>(off_coef_, t0, count, out, smallest);
  } else {
    moves_batch<KF, false>(coef_->memptr(), t0, count, out, smallest);
  }
}

template <int KF, bool Packed>
inline void Transitions::moves_batch(const double* b, arma::uword t0,
                                     arma::uword count, double* out,
                                     double* smallest) const {
  using arma::uword;
  constexpr uword K = static_cast<uword>(KF), n = K * K, R = kMoveRows;
  constexpr uword w = Packed ? K * (K - 1) : n;  // logits per move
  const uword stride = design_stride();
  const double* z = design_row(t0);
  // Each value of the batch's moves side by side (logit a of move r at
  // e[a R + r]), so that every step below is a vector operation over the
  // moves; per value the same operations, in the same order, as one move
  // alone. Rows past count have covariates 0 and are not written out.
  alignas(64) double e[w * R];
  alignas(64) double zc[R];
  if (q_ == 0) std::fill(e, e + w * R, 0.0);
  for (uword c = 0; c < q_; ++c) {
    const double* from = z + c * stride;
    if (count == R) {
      TARNWICK_SIMD
      for (uword r = 0; r < R; ++r) zc[r] = from[r];
    } else {
      for (uword r = 0; r < R; ++r) zc[r] = r < count ? from[r] : 0.0;
    }
    const double* bc = b + c * w;
    for (uword a = 0; a < w; ++a) {
      double* ea = e + a * R;
      const double x = bc[a];
      if (c == 0) {
        TARNWICK_SIMD
        for (uword r = 0; r < R; ++r) ea[r] = x * zc[r];
      } else {
        TARNWICK_SIMD
        for (uword r = 0; r < R; ++r) ea[r] += x * zc[r];
      }
    }
  }
  // (An or of comparisons, not a largest value: no chain of dependent
  // steps.)
  int beyond = 0;
  TARNWICK_SIMD_ANY_BEYOND
  for (uword i = 0; i < w * R; ++i) beyond |= !(std::fabs(e[i]) <= 350.0);
  // Out of range or not a number (rare): linear() makes those moves,
  // marked by a NaN; their values here are made harmless.
  bool far[R] = {};
  if (beyond) {
    for (uword r = 0; r < count; ++r) {
      for (uword a = 0; a < w; ++a) {
        far[r] |= !(std::fabs(e[a * R + r]) <= 350.0);
      }
      if (!far[r]) continue;
      for (uword a = 0; a < w; ++a) e[a * R + r] = 0.0;
    }
  }
  TARNWICK_SIMD
  for (uword i = 0; i < w * R; ++i) e[i] = exp_nonpositive(e[i]);
  // Logit (i, j) of the moves (a zero diagonal's are not made: 1).
  auto at = [&e](uword i, uword j) -> const double* {
    return e + (Packed ? j * (K - 1) + (i < j ? i : i - 1) : i + j * K) * R;
  };
  // Each origin's row sum, over j in order, then its inverse.
  alignas(64) double inv[K * R];
  for (uword i = 0; i < K; ++i) {
    double* s = inv + i * R;
    for (uword j = 0; j < K; ++j) {
      if (Packed && i == j) {
        if (j == 0) {
          TARNWICK_SIMD
          for (uword r = 0; r < R; ++r) s[r] = 1.0;
        } else {
          TARNWICK_SIMD
          for (uword r = 0; r < R; ++r) s[r] += 1.0;
        }
        continue;
      }
      const double* v = at(i, j);
      if (j == 0) {
        TARNWICK_SIMD
        for (uword r = 0; r < R; ++r) s[r] = v[r];
      } else {
        TARNWICK_SIMD
        for (uword r = 0; r < R; ++r) s[r] += v[r];
      }
    }
    TARNWICK_SIMD
    for (uword r = 0; r < R; ++r) s[r] = 1.0 / s[r];
  }
  alignas(64) double low[R];
  TARNWICK_SIMD
  for (uword r = 0; r < R; ++r) low[r] = 1.0;
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      const double* s = inv + i * R;
      double* o = out + i + j * K;
      if (Packed && i == j) {
        TARNWICK_SIMD
        for (uword r = 0; r < R; ++r) {
          o[r * n] = s[r];
          low[r] = s[r] < low[r] ? s[r] : low[r];
        }
        continue;
      }
      const double* v = at(i, j);
      TARNWICK_SIMD
      for (uword r = 0; r < R; ++r) {
        const double a = v[r] * s[r];
        o[r * n] = a;
        low[r] = a < low[r] ? a : low[r];
      }
    }
  }
  for (uword r = 0; r < count; ++r) {
    smallest[r] = far[r] ? std::numeric_limits<double>::quiet_NaN() : low[r];
  }
}

inline void Transitions::add_by_covariate_body(const double* xi,
                                               const arma::uword* moves,
                                               arma::uword count,
                                               double* by) const {
  const arma::uword n = K_ * K_, stride = design_stride();
  double zr[kMoveRows];
  for (arma::uword c = 0; c < q_; ++c, by += n) {
    const double* z = design_->memptr() + row0_ + c * stride;
    for (arma::uword r = 0; r < count; ++r) zr[r] = z[moves[r]];
    // The sums held in registers over the moves, 16 at a time (through
    // memory, each move would wait on the last one's store); the rest one
    // by one.
    typedef double Lanes8 __attribute__((vector_size(64), aligned(8), may_alias));
    arma::uword i0 = 0;
    for (; i0 + 16 <= n; i0 += 16) {
      Lanes8 a0 = *reinterpret_cast<const Lanes8*>(by + i0);
      Lanes8 a1 = *reinterpret_cast<const Lanes8*>(by + i0 + 8);
      for (arma::uword r = 0; r < count; ++r) {
        const double* x = xi + r * n + i0;
        a0 += *reinterpret_cast<const Lanes8*>(x) * zr[r];
        a1 += *reinterpret_cast<const Lanes8*>(x + 8) * zr[r];
      }
      *reinterpret_cast<Lanes8*>(by + i0) = a0;
      *reinterpret_cast<Lanes8*>(by + i0 + 8) = a1;
    }
    for (; i0 < n; ++i0) {
      double a = by[i0];
      for (arma::uword r = 0; r < count; ++r) a += xi[r * n + i0] * zr[r];
      by[i0] = a;
    }
  }
}

// The transition design is finite on every row that drives a move (all but
// the last of each sequence); throws std::invalid_argument naming the row
// and column (1-based) of the first value, column by column, that is not.
void check_transition_design(const arma::mat& design,
                             const std::vector<arma::uword>& starts,
                             const std::vector<arma::uword>& lengths);

}  // namespace tarnwick

#endif
