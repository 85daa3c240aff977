// The pieces of the forward-backward kernel (hmm_kernel.h) that its files
// share: the scaled emissions made block by block (kernel_scale.cpp), and
// one row of either pass, with the checks that keep every value it drops
// negligible (here); hmm_kernel.cpp runs the two passes and their
// posteriors on top of them. Plain C++ over Armadillo.
#ifndef TARNWICK_KERNEL_PARTS_H
#define TARNWICK_KERNEL_PARTS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "hmm_kernel.h"
#include "parallel.h"
#include "transitions.h"
#include "unroll.h"

namespace tarnwick {
namespace kernel {

using arma::uword;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// exp(-kFarNats): the largest value a far density can have.
const double kFarValue = std::exp(-kFarNats);
// Scale factors beyond this would overflow the products they multiply.
constexpr double kMaxScale = 1e300;
// Transitions at least this large (or zero) keep every product with a kept
// probability normal, so a zero sum is then an exact zero.
constexpr double kSmallTransition = 1e-20;
// Log values beyond this size make sums absorb their smaller terms, so the
// written log-space sums could differ from the scaled ones beyond rounding:
// strict runs give up on them.
constexpr double kHugeLog = 1e15;

constexpr unsigned kBlockShift = 8;
static_assert(kEmissionBlock == (uword(1) << kBlockShift), "block size");

// A far density's scaled emission is -0.0, an impossible one's +0.0.
inline bool far_value(double e) { return e == 0.0 && std::signbit(e); }
inline bool ruled_out(double e) { return e == 0.0 && !std::signbit(e); }

// The scaled emissions block by block, each block a task of its own (so
// that they can be shared out among threads, and come before the passes in
// the same parallel region); fill(t0, n, buffer, ld) returns the block's
// log densities (state k of row t0 + i at [k * ld + i]), computed into
// buffer (room for K x n) or not.
class EmissionBlocks {
 public:
  template <class Fill>
  EmissionBlocks(const arma::vec* labels, bool strict, KernelWork& w,
                 const Fill& fill)
      : EmissionBlocks(labels, strict, w, &fill,
                       [](const void* f, uword t0, uword n, double* buffer,
                          uword& ld) {
                         return (*static_cast<const Fill*>(f))(t0, n, buffer,
                                                               ld);
                       }) {}

  std::size_t size() const { return n_; }
  bool run(std::size_t b);
  // After every block: the offset, in block order.
  bool finish();

 private:
  using FillFn = const double* (*)(const void*, uword, uword, double*,
                                   uword&);
  EmissionBlocks(const arma::vec* labels, bool strict, KernelWork& w,
                 const void* fill, FillFn call);
  const arma::vec* labels_;
  const bool strict_;
  KernelWork& w_;
  const void* fill_;
  FillFn call_;
  const std::size_t n_;
  std::vector<double> max_;
  std::vector<char> ok_;
};

// Written at every row by one thread: its own lines only (the object is
// aligned to, and sized in, pairs of cache lines; its buffers padded).
// With transitions that vary by row, it also holds the current move's
// matrix, its transition posteriors and their sums by covariate.
struct alignas(128) Pass {
  Partial sums;
  PaddedDoubles scratch;
  double *prev, *cur, *work, *into, *g, *pending;
  double *move, *xi, *by_covariate;  // varying transitions only
  // A batch of varying moves (Transitions::linear_block): batch number
  // batch_held of kBatch moves, and their smallest entries.
  double *batch, *batch_smallest;
  uword batch_held = static_cast<uword>(-1);
  // The transition posteriors of the last xi_held moves (from xi, K x K
  // each) and the moves, until their products with the design rows are
  // added to by_covariate (Transitions::add_by_covariate).
  uword xi_held = 0;
  uword xi_move[Transitions::kMoveRows];
  const double* A = nullptr;  // the current move's matrix, linear, K x K
  bool careful = false;       // it has a tiny entry
  double scale = 1.0, log_scale = 0.0;  // product of the row sums
  bool has_pending = false;  // values dropped in the last row
  // moves: scratch of Transitions::linear (0: constant), q covariates.
  Pass(uword K, uword p, std::size_t moves = 0, uword q = 0)
      : sums(K, p),
        scratch(6 * K + (moves > 0 ? moves + K * K * q +
                                         kBatch * (2 * K * K + 1)
                                   : 0)),
        prev(scratch.data()), cur(prev + K), work(cur + K), into(work + K),
        g(into + K), pending(g + K), move(pending + K), xi(move + moves),
        by_covariate(xi + kBatch * K * K), batch(by_covariate + K * K * q),
        batch_smallest(batch + kBatch * K * K) {}
  static constexpr uword kBatch = Transitions::kMoveRows;
  void fold(double c) {
    scale *= c;
    if (scale < 1e-150 || scale > 1e150) {
      log_scale += std::log(scale);
      scale = 1.0;
    }
  }
};

// What every row of both passes reads: the model, the scaled emissions and
// where a kept run records its scales. The number of states is a template
// parameter for small K so that the loops over states unroll; KF = 0 reads
// it at run time.
template <int KF>
struct RowState {
  RowState(const KernelModel& model, const KernelOptions& options,
           KernelWork& work)
      : w(work), moves(model.moves != nullptr && model.moves->varying()
                           ? model.moves
                           : nullptr),
        A(moves ? nullptr : model.A->memptr()), K_(work.K), T(work.T),
        E(work.E), log_start(model.log_start), start(work.K),
        far(work.far.data()), strict(options.strict),
        keep(options.keep_all),
        last_row(work.last_row.empty() ? nullptr : work.last_row.data()) {
    for (uword k = 0; k < K_; ++k) {
      start[k] = model.start ? model.start[k] : std::exp(log_start[k]);
    }
    for (uword i = 0; A != nullptr && i < K_ * K_; ++i) {
      if (A[i] != 0.0 && A[i] < kSmallTransition) careful = true;
    }
  }

  // A pass of this run, made by the thread that runs it.
  Pass* new_pass(uword p) const {
    Pass* pass = moves ? new Pass(K_, p, moves->scratch_size(), moves->q())
                       : new Pass(K_, p);
    pass->A = A;
    pass->careful = careful;
    return pass;
  }

  // The move from row t to row t + 1 into p.A and p.careful; false when
  // only log space holds it. A logit's probabilities are never exact zeros
  // but can be tiny: whether a zero sum is exact is decided per move.
  bool move(Pass& p, uword t) const {
    if (moves == nullptr) return true;
    double smallest;
    if constexpr (KF > 0) {
      // Moves come in aligned batches, whichever way the pass runs.
      const uword held = t / Pass::kBatch, first = held * Pass::kBatch;
      if (held != p.batch_held) {
        const uword count = std::min(Pass::kBatch, T - 1 - first);
        moves->linear_block<KF>(first, count, p.batch, p.batch_smallest);
        p.batch_held = held;
      }
      smallest = p.batch_smallest[t - first];
      p.A = std::isnan(smallest) ? moves->linear(t, p.move, smallest)
                                 : p.batch + (t - first) * K_ * K_;
    } else {
      p.A = moves->linear(t, p.move, smallest);
    }
    p.careful = smallest < kSmallTransition;
    return p.A != nullptr;
  }

  uword K() const { return KF > 0 ? static_cast<uword>(KF) : K_; }
  bool far_row(uword t) const { return far[t >> kBlockShift] != 0; }
  // The emissions the backward pass sees at row t.
  const double* beta_emission(uword t) const {
    return t + 1 == T && last_row ? last_row : E + t * K_;
  }
  bool beta_far(uword t) const {
    return t + 1 == T && last_row ? w.last_row_far : far_row(t);
  }

  bool valid_start() const {
    for (uword k = 0; k < K_; ++k) {
      const double l = log_start[k];
      const bool bad = std::isnan(l) || l > 700.0 || std::fabs(l) > kHugeLog;
      if (bad && l != kNegInf) return false;
    }
    return true;
  }

  // Divides row t's values v (when normalise is set) and bounds by their
  // sum, which must be positive and finite, and folds it into the scale.
  bool finish_row(Pass& s, uword t, double* v, double sum, bool normalise,
                  bool forward) const {
    const uword nk = K();
    if (!(sum > 0.0) || !std::isfinite(sum)) return false;
    const double inv = 1.0 / sum;
    if (normalise) {
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) v[k] *= inv;
    }
    if (s.has_pending) {
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) s.pending[k] *= inv;
    }
    s.fold(sum);
    if (keep) {
      (forward ? w.alpha_offset : w.beta_offset)[t] = s.log_scale;
      (forward ? w.alpha_product : w.beta_product)[t] = s.scale;
    }
    return true;
  }

  KernelWork& w;
  const Transitions* const moves;  // varying transitions, or null
  const double* const A;  // constant K x K transitions, linear, or null
  const uword K_, T;
  const double* const E;  // scaled emissions, a row at a time
  const double* log_start;
  std::vector<double> start;
  const unsigned char* const far;
  const bool strict, keep;
  const double* const last_row;
  // Some transition is tiny: a zero sum need not be an exact zero.
  bool careful = false;
};

// Row t of the forward pass from row t - 1, a = (prev' A) .* e_t.
template <int KF>
class ForwardRows {
 public:
  explicit ForwardRows(const RowState<KF>& s) : s_(s) {}

  // Row t from prev (row t - 1; unused at t = 0) into a, normalised to sum
  // 1; c = the sum before.
  bool row(Pass& p, uword t, const double* prev, double* a, double& c) const {
    const uword nk = s_.K();
    const double* e = s_.E + t * s_.K_;
    bool small = false;
    c = 0.0;
    if (t == 0) {
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double u = s_.start[j] * e[j];
        a[j] = u;
        c += u;
        small |= (u < kKeep) & (e[j] != 0.0);
      }
    } else {
      if (!s_.move(p, t - 1)) return false;
      const double* A = p.A;
      const bool careful = p.careful;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double* Acol = A + j * nk;
        double v = 0.0;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) v += prev[i] * Acol[i];
        const double u = v * e[j];
        a[j] = u;
        c += u;
        small |= (u < kKeep) & (v != 0.0 || careful) & (e[j] != 0.0);
      }
    }
    const bool losses = small || s_.far_row(t);
    if (p.has_pending || losses) {
      fill_into(p, t, prev, p.into);
      if (p.has_pending && !check_pending(p, e)) return false;
      if (losses) {
        if (!drop_small(p, t, prev, e, a)) return false;
        c = 0.0;
        TARNWICK_UNROLL
        for (uword j = 0; j < nk; ++j) c += a[j];
      }
    }
    return s_.finish_row(p, t, a, c, true, true);
  }

  // into(j) = sum_i prev(i) A(i, j), or the first row's weights; A is the
  // move to row t, made by row().
  void fill_into(const Pass& p, uword t, const double* prev,
                 double* into) const {
    const uword nk = s_.K();
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      if (t == 0) {
        into[j] = s_.start[j];
        continue;
      }
      const double* Acol = p.A + j * nk;
      double v = 0.0;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) v += prev[i] * Acol[i];
      into[j] = v;
    }
  }

  // Values dropped in the last row (p.prev): below kNegligible of the
  // posteriors (b null: of the row itself).
  bool last_pending(const Pass& p, const double* b) const {
    const uword nk = s_.K();
    if (!p.has_pending) return true;
    double bound = 0.0, z = 0.0;
    const double* a = p.prev;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      bound += p.pending[j] * (b ? b[j] : 1.0);
      z += b ? a[j] * b[j] : a[j];
    }
    return bound <= kNegligible * z;
  }

 private:
  // Values dropped at the previous row are below kNegligible of every sum
  // they would have added to here.
  bool check_pending(Pass& p, const double* e) const {
    const uword nk = s_.K();
    TARNWICK_UNROLL
    for (uword l = 0; l < nk; ++l) {
      if (e[l] == 0.0) continue;  // ruled out, or dropped in its turn
      double bound = 0.0;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) bound += p.pending[j] * p.A[j + l * nk];
      if (!(bound <= kNegligible * p.into[l])) return false;
    }
    p.has_pending = false;
    return true;
  }

  // Row t's values below kKeep: exact zeros stay, any other is dropped
  // with a bound on its true size (strict runs give up instead).
  bool drop_small(Pass& p, uword t, const double* prev, const double* e,
                  double* a) const {
    const uword nk = s_.K();
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) p.pending[j] = 0.0;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      if (ruled_out(e[j])) continue;
      if (a[j] >= kKeep && !far_value(e[j])) continue;
      bool path;
      if (t == 0) {
        path = s_.log_start[j] != kNegInf;
      } else {
        path = false;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) {
          path |= prev[i] != 0.0 && p.A[i + j * nk] != 0.0;
        }
      }
      a[j] = 0.0;
      if (!path) continue;
      if (s_.strict) return false;
      p.pending[j] = kKeep * std::max(1.0, p.into[j]);
      p.has_pending = true;
    }
    return true;
  }

  const RowState<KF>& s_;
};

// Row t of the backward pass from row t + 1, u = A (e_{t+1} .* b_{t+1}).
template <int KF>
class BackwardRows {
 public:
  explicit BackwardRows(const RowState<KF>& s) : s_(s) {}

  // u = A w with w = e_{t+1} .* next into p.work, normalised to sum 1
  // unless asked not to; d = the sum before.
  bool row(Pass& p, uword t, const double* next, double* u, double& d,
           bool normalise = true) const {
    const uword nk = s_.K();
    if (!s_.move(p, t)) return false;
    const double* A = p.A;
    const bool careful = p.careful;
    const double* e = s_.beta_emission(t + 1);
    double* wv = p.work;
    bool small = false;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      wv[j] = e[j] * next[j];
      small |= (wv[j] < kKeep) & (e[j] != 0.0) & (next[j] != 0.0);
    }
    d = 0.0;
    TARNWICK_UNROLL
    for (uword i = 0; i < nk; ++i) {
      double v = 0.0;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) v += A[i + j * nk] * wv[j];
      u[i] = v;
      d += v;
      small |= (v < kKeep) & (v != 0.0 || careful);
    }
    if (small || p.has_pending || s_.beta_far(t + 1)) {
      if (!drop_small(p, e, next, u)) return false;
      d = 0.0;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) d += u[i];
    }
    return s_.finish_row(p, t, u, d, normalise, false);
  }

 private:
  // The careful form of a row: w cleaned of values below kKeep, far
  // densities and values dropped at row t + 1 bounded, each u(i) checked
  // against its bound.
  bool drop_small(Pass& p, const double* e, const double* next,
                  double* u) const {
    const uword nk = s_.K();
    double* wv = p.work;
    // bound_j: the most that w(j) may truly be beyond the kept value.
    double* bound_w = p.g;
    bool any_bound = false;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      double bound = 0.0;
      if (p.has_pending && !ruled_out(e[j])) {
        bound += (far_value(e[j]) ? kFarValue : e[j]) * p.pending[j];
      }
      if (!ruled_out(e[j]) && next[j] != 0.0) {
        if (far_value(e[j])) {
          bound += kFarValue * next[j];
          wv[j] = 0.0;
        } else if (wv[j] < kKeep) {
          bound += kKeep;
          wv[j] = 0.0;
        }
      }
      bound_w[j] = bound;
      any_bound |= bound > 0.0;
    }
    p.has_pending = false;
    if (any_bound && s_.strict) return false;
    TARNWICK_UNROLL
    for (uword i = 0; i < nk; ++i) {
      double v = 0.0, bound = 0.0;
      bool path = false;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double a = p.A[i + j * nk];
        v += a * wv[j];
        bound += a * bound_w[j];
        path |= a != 0.0 && wv[j] != 0.0;
      }
      if (v >= kKeep) {
        if (!(bound <= kNegligible * v)) return false;
        u[i] = v;
        continue;
      }
      u[i] = 0.0;
      if (!path && bound == 0.0) {
        p.pending[i] = 0.0;
        continue;
      }
      if (s_.strict) return false;
      p.pending[i] = kKeep + bound;
      p.has_pending = true;
    }
    if (!p.has_pending) return true;
    TARNWICK_UNROLL
    for (uword i = 0; i < nk; ++i) {
      if (u[i] != 0.0) p.pending[i] = 0.0;
    }
    return true;
  }

  const RowState<KF>& s_;
};

}  // namespace kernel
}  // namespace tarnwick

#endif
