#include "hmm_kernel.h"
#include "fast_exp.h"
#include "labels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "parallel.h"
#include "unroll.h"

namespace tarnwick {

namespace {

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

inline bool far_value(double e) { return e == 0.0 && std::signbit(e); }

// A state's scaled emissions of a block (out, from its log densities v and
// the row maxima m): a far density -0.0, an impossible one +0.0; far set
// when there is a far one.
void mark_far(const double* v, const double* m, uword n, double* out,
              bool& far) {
  double any = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(max : any)
#endif
  for (uword i = 0; i < n; ++i) {
    const double d = v[i] - m[i];
    const bool is_far = d < -kFarNats && v[i] != kNegInf;
    out[i] = d >= -kFarNats ? out[i] : (v[i] == kNegInf ? 0.0 : -0.0);
    any = is_far ? 1.0 : any;
  }
  far = far || any != 0.0;
}

// x (K x n, a state at a time) into e (n x K, a row at a time).
template <int KF>
void interleave_fixed(const double* x, uword n, double* e) {
  for (uword i = 0; i < n; ++i) {
    TARNWICK_UNROLL
    for (uword k = 0; k < static_cast<uword>(KF); ++k) {
      e[i * KF + k] = x[k * n + i];
    }
  }
}

void interleave(const double* x, uword n, uword K, double* e) {
  switch (K) {
    case 2: return interleave_fixed<2>(x, n, e);
    case 3: return interleave_fixed<3>(x, n, e);
    case 4: return interleave_fixed<4>(x, n, e);
    case 5: return interleave_fixed<5>(x, n, e);
    case 6: return interleave_fixed<6>(x, n, e);
    default:
      for (uword i = 0; i < n; ++i) {
        for (uword k = 0; k < K; ++k) e[i * K + k] = x[k * n + i];
      }
  }
}

// Rows [t0, t0 + n): e(k, t0 + i) = exp(logb[k * ld + i] - row max), a far
// density -0.0, an impossible one +0.0. False for a row the kernel cannot
// handle (NaN, +Inf, a huge value in a strict run, or no possible state).
// The maxima and
// exponentials are taken a state at a time over the block, so that they
// vectorise, into scratch (2 n + K n doubles); labelled rows are then
// redone alone.
bool scale_rows(const double* logb, uword ld, uword t0, uword n, uword K,
                const arma::vec* labels, bool strict, KernelWork& w,
                double* scratch, double& max_sum, bool& far) {
  const double limit =
      strict ? kHugeLog : std::numeric_limits<double>::max();
  far = false;
  double* m = scratch;
  double* usable = m + n;  // 1 where every value of the row is usable
  double* x = usable + n;  // K x n
  for (uword i = 0; i < n; ++i) {
    m[i] = kNegInf;
    usable[i] = 1.0;
  }
  for (uword k = 0; k < K; ++k) {
    const double* v = logb + k * ld;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < n; ++i) {
      const bool fine = (v[i] >= -limit && v[i] <= limit) || v[i] == kNegInf;
      usable[i] = fine ? usable[i] : 0.0;
      m[i] = v[i] > m[i] ? v[i] : m[i];
    }
  }
  // The bound and the exponential in two loops: GCC vectorises neither
  // half of the single loop (half the speed).
  for (uword k = 0; k < K; ++k) {
    const double* v = logb + k * ld;
    double* out = x + k * n;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < n; ++i) {
      const double d = v[i] - m[i];
      out[i] = d >= -kFarNats ? d : -kFarNats;
    }
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < n; ++i) out[i] = exp_nonpositive(out[i]);
    if (labels == nullptr) mark_far(v, m, n, out, far);
  }
  max_sum = 0.0;
  if (labels == nullptr) {
    // No labels: the values are final; only the checks are per row.
    for (uword i = 0; i < n; ++i) {
      if (usable[i] == 0.0 || !std::isfinite(m[i])) return false;
      max_sum += m[i];
      if (!w.row_max.empty()) w.row_max[t0 + i] = m[i];
    }
    interleave(x, n, K, w.E + t0 * K);
    return true;
  }
  for (uword i = 0; i < n; ++i) {
    const uword t = t0 + i;
    if (usable[i] == 0.0) return false;
    const double label =
        labels != nullptr && t < labels->n_elem ? (*labels)[t] : NAN;
    double* e = w.E + t * K;
    if (!std::isnan(label)) {
      // Only the labelled state is possible: its density is the row's
      // largest.
      m[i] = kNegInf;
      for (uword k = 0; k < K; ++k) {
        const bool allowed = !label_rules_out(label, k);
        if (allowed) m[i] = logb[k * ld + i];
        e[k] = allowed ? 1.0 : 0.0;
      }
    } else {
      for (uword k = 0; k < K; ++k) {
        const double v = logb[k * ld + i];
        const double d = v - m[i];
        e[k] = d >= -kFarNats ? x[k * n + i] : (v == kNegInf ? 0.0 : -0.0);
        far |= d < -kFarNats && v != kNegInf;
      }
    }
    if (!std::isfinite(m[i])) return false;
    max_sum += m[i];
    if (!w.row_max.empty()) w.row_max[t] = m[i];
  }
  return true;
}

// The scaled emissions block by block, each block a task of its own (so
// that they can be shared out among threads, and come before the passes in
// the same parallel region); fill(t0, n, buffer, ld) returns the block's
// log densities (state k of row t0 + i at [k * ld + i]), computed into
// buffer (room for K x n) or not.
template <class Fill>
class EmissionBlocks {
 public:
  EmissionBlocks(const arma::vec* labels, bool strict, KernelWork& w,
                 Fill& fill)
      : labels_(labels), strict_(strict), w_(w), fill_(fill),
        n_((w.T + kEmissionBlock - 1) / kEmissionBlock), max_(n_, 0.0),
        ok_(n_, 0) {
    w.far.assign(n_, 0);
  }

  std::size_t size() const { return n_; }

  bool run(std::size_t b) {
    const uword K = w_.K;
    const uword t0 = b * kEmissionBlock;
    const uword n = std::min(kEmissionBlock, w_.T - t0);
    // Densities, then the scratch of scale_rows: on the stack for up to
    // 6 states.
    double local[kEmissionBlock * 14];
    std::vector<double> heap;
    double* buffer = local;
    if (K > 6) {
      heap.resize((2 * K + 2) * kEmissionBlock);
      buffer = heap.data();
    }
    uword ld = n;
    const double* logb = fill_(t0, n, buffer, ld);
    bool far = false;
    ok_[b] = scale_rows(logb, ld, t0, n, K, labels_, strict_, w_,
                        buffer + K * n, max_[b], far);
    w_.far[b] = far;
    return ok_[b] != 0;
  }

  // After every block: the offset, in block order.
  bool finish() {
    w_.offset = 0.0;
    for (std::size_t b = 0; b < n_; ++b) {
      if (!ok_[b]) return false;
      w_.offset += max_[b];
    }
    return std::isfinite(w_.offset);
  }

 private:
  const arma::vec* labels_;
  const bool strict_;
  KernelWork& w_;
  Fill& fill_;
  const std::size_t n_;
  std::vector<double> max_;
  std::vector<char> ok_;
};

template <class Fill>
bool scale_blocks(int threads, const arma::vec* labels, bool strict,
                  KernelWork& w, Fill&& fill) {
  EmissionBlocks<std::remove_reference_t<Fill>> blocks(labels, strict, w,
                                                       fill);
  run_stages(threads, {blocks.size()},
             [&](std::size_t, std::size_t b) { return blocks.run(b); });
  return blocks.finish();
}

// The transition sums of a pass are finite.
bool finite_sums(const Partial& s, uword K) {
  for (uword i = 0; i < K * K; ++i) {
    if (!std::isfinite(s.H()[i])) return false;
  }
  for (uword k = 0; k < K; ++k) {
    if (!std::isfinite(s.w()[k])) return false;
  }
  return true;
}

}  // namespace

bool scale_log_densities(const arma::mat& logB, const arma::vec& labels,
                         const KernelOptions& options, KernelWork& w) {
  const uword T = w.T, K = w.K;
  if (options.keep_all) w.row_max.assign(T, 0.0);
  const bool ok = scale_blocks(
      options.threads, &labels, options.strict, w,
      [&](uword t0, uword, double*, uword& ld) {
        ld = T;
        return logB.memptr() + t0;
      });
  w.last_row.clear();
  w.last_row_far = false;
  if (!ok) return false;
  const uword last = T - 1;
  if (!options.last_label_in_backward && last < labels.n_elem &&
      !std::isnan(labels[last])) {
    // Unmasked, on the masked row's scale: may exceed 1.
    double m = kNegInf;
    const double label = labels[last];
    for (uword k = 0; k < K; ++k) {
      if (!label_rules_out(label, k)) m = logB.at(last, k);
    }
    w.last_row.assign(K, 0.0);
    for (uword k = 0; k < K; ++k) {
      const double x = logB.at(last, k) - m;
      double& e = w.last_row[k];
      if (x == kNegInf) {
        e = 0.0;
      } else if (x < -kFarNats) {
        e = -0.0;
        w.last_row_far = true;
      } else {
        e = std::exp(x);
        if (!(e <= kMaxScale)) return false;
      }
    }
  }
  return true;
}

namespace {

// The number of states is a template parameter for small K so that the
// loops over states unroll; KF = 0 reads it at run time.
template <int KF>
class Kernel {
 public:
  Kernel(const KernelModel& model, const KernelOptions& options,
         KernelWork& work, KernelOutput* out)
      : w_(work), out_(out), opt_(options), A_(*model.A), K_(work.K),
        T_(work.T), E_(work.E), slot_(work.slot), other_(work.other),
        log_start_(model.log_start), start_(work.K),
        far_(work.far.data()), keep_(options.keep_all),
        last_row_(work.last_row.empty() ? nullptr : work.last_row.data()),
        add_row_(add_row_for<KF>(out != nullptr ? out->p : 0)) {
    for (uword k = 0; k < K_; ++k) {
      start_[k] = model.start ? model.start[k] : std::exp(log_start_[k]);
    }
    careful_ = false;
    for (uword i = 0; i < K_ * K_; ++i) {
      const double a = A_.mem[i];
      if (a != 0.0 && a < kSmallTransition) careful_ = true;
    }
  }

  bool valid_start() const {
    for (uword k = 0; k < K_; ++k) {
      const double l = log_start_[k];
      if (std::isnan(l) || l > 700.0 || std::fabs(l) > kHugeLog) {
        if (!(l == kNegInf)) return false;
      }
    }
    return true;
  }

  // One parallel region: the first halves of the two passes side by side,
  // then their second halves. When blocks is set the scaled emissions are
  // not made yet: with two blocks or more the passes meet at a block
  // boundary and each first half makes its own half of the blocks before
  // it starts (no wait between the two); a single block comes first.
  template <class Blocks>
  bool run(double& log_lik, Blocks* blocks) {
    if (!valid_start()) return false;
    const std::size_t n_blocks = blocks != nullptr ? blocks->size() : 0;
    const std::size_t half = n_blocks / 2;
    mid_ = half > 0 ? half * kEmissionBlock : T_ / 2;
    w_.middle = mid_;
    if (keep_) size_scales();
    auto make_blocks = [&](std::size_t from, std::size_t to) {
      for (std::size_t b = from; b < to; ++b) {
        if (!blocks->run(b)) return false;
      }
      return true;
    };
    // Each pass is made by the thread that starts it, so its sums (written
    // at every row) share no cache line, nor heap arena, with the other's.
    std::unique_ptr<Pass> fwd, bwd;
    const bool ok = run_stages(
        opt_.threads, {half > 0 ? 0 : n_blocks, 2, 2},
        [&](std::size_t stage, std::size_t i) {
          if (stage == 0) return blocks->run(i);
          const bool forward = i == 0;
          if (stage == 1) {
            if (half > 0 && !(forward ? make_blocks(0, half)
                                      : make_blocks(half, n_blocks))) {
              return false;
            }
            std::unique_ptr<Pass>& pass = forward ? fwd : bwd;
            pass.reset(new Pass(K_, out_->p));
            return forward ? forward_first(*pass) : backward_first(*pass);
          }
          return forward ? forward_second(*fwd) : backward_second(*bwd);
        });
    if (!ok || (blocks != nullptr && !blocks->finish())) return false;
    // The sums held xi / A(i, j); first half, then second half.
    bwd->sums.scale_transitions(A_);
    fwd->sums.scale_transitions(A_);
    if (!finite_sums(bwd->sums, K_) || !finite_sums(fwd->sums, K_)) {
      return false;
    }
    out_->stats->add(bwd->sums);
    out_->stats->add(fwd->sums);
    log_lik = w_.offset + fwd->log_scale + std::log(fwd->scale);
    return std::isfinite(log_lik);
  }

  bool forward_only() {
    if (!valid_start()) return false;
    mid_ = T_;
    w_.middle = mid_;
    size_scales();
    Pass s(K_, 0);
    return forward_first(s);
  }

  bool backward_only() {
    mid_ = 0;
    w_.middle = mid_;
    size_scales();
    Pass s(K_, 0);
    return backward_first(s);
  }

 private:
  // Written at every row by one thread: its own lines only (the object is
  // aligned to, and sized in, pairs of cache lines; its buffers padded).
  struct alignas(128) Pass {
    Partial sums;
    PaddedDoubles scratch;
    double *prev, *cur, *work, *into, *g, *pending, *xc;
    double scale = 1.0, log_scale = 0.0;  // product of the row sums
    bool has_pending = false;  // values dropped in the last row
    Pass(uword K, uword p)
        : sums(K, p), scratch(6 * K + row_scratch_size(p)), prev(scratch.data()),
          cur(prev + K), work(cur + K), into(work + K), g(into + K),
          pending(g + K), xc(pending + K) {}
    void fold(double c) {
      scale *= c;
      if (scale < 1e-150 || scale > 1e150) {
        log_scale += std::log(scale);
        scale = 1.0;
      }
    }
  };

  uword K() const { return KF > 0 ? static_cast<uword>(KF) : K_; }

  void size_scales() {
    w_.alpha_offset.assign(T_, 0.0);
    w_.alpha_product.assign(T_, 1.0);
    w_.beta_offset.assign(T_, 0.0);
    w_.beta_product.assign(T_, 1.0);
  }

  bool far_row(uword t) const { return far_[t >> kBlockShift] != 0; }

  // The emissions the backward pass sees at row t.
  const double* beta_emission(uword t) const {
    return t + 1 == T_ && last_row_ ? last_row_ : E_ + t * K_;
  }
  bool beta_far(uword t) const {
    return t + 1 == T_ && last_row_ ? w_.last_row_far : far_row(t);
  }

  // Row t of the forward probabilities from prev (row t - 1; unused at
  // t = 0) into a, normalised to sum 1; c = the sum before.
  bool forward_row(Pass& s, uword t, const double* prev, double* a,
                   double& c) {
    const uword nk = K();
    const double* e = E_ + t * K_;
    bool small = false;
    c = 0.0;
    if (t == 0) {
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double u = start_[j] * e[j];
        a[j] = u;
        c += u;
        small |= (u < kKeep) & (e[j] != 0.0);
      }
    } else {
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double* Acol = A_.colptr(j);
        double v = 0.0;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) v += prev[i] * Acol[i];
        const double u = v * e[j];
        a[j] = u;
        c += u;
        small |= (u < kKeep) & (v != 0.0 || careful_) & (e[j] != 0.0);
      }
    }
    const bool losses = small || far_row(t);
    if (s.has_pending || losses) {
      fill_into(t, prev, s.into);
      if (s.has_pending && !check_forward_pending(s, e)) return false;
      if (losses) {
        if (!forward_losses(s, t, prev, e, a)) return false;
        c = 0.0;
        TARNWICK_UNROLL
        for (uword j = 0; j < nk; ++j) c += a[j];
      }
    }
    return finish_row(s, t, a, c, true, w_.alpha_offset, w_.alpha_product);
  }

  // into(j) = sum_i prev(i) A(i, j), or the first row's weights.
  void fill_into(uword t, const double* prev, double* into) const {
    const uword nk = K();
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      if (t == 0) {
        into[j] = start_[j];
        continue;
      }
      const double* Acol = A_.colptr(j);
      double v = 0.0;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) v += prev[i] * Acol[i];
      into[j] = v;
    }
  }

  // Divides row t's values v (when normalise is set) and bounds by their
  // sum, which must be positive and finite, and folds it into the scale.
  bool finish_row(Pass& s, uword t, double* v, double sum, bool normalise,
                  std::vector<double>& offset, std::vector<double>& product) {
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
    if (keep_) {
      offset[t] = s.log_scale;
      product[t] = s.scale;
    }
    return true;
  }

  // Values dropped at the previous row are below kNegligible of every sum
  // they would have added to here.
  bool check_forward_pending(Pass& s, const double* e) {
    const uword nk = K();
    TARNWICK_UNROLL
    for (uword l = 0; l < nk; ++l) {
      if (e[l] == 0.0) continue;  // ruled out, or dropped in its turn
      double bound = 0.0;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) bound += s.pending[j] * A_.at(j, l);
      if (!(bound <= kNegligible * s.into[l])) return false;
    }
    s.has_pending = false;
    return true;
  }

  // Row t's values below kKeep: exact zeros stay, any other is dropped
  // with a bound on its true size (strict runs give up instead).
  bool forward_losses(Pass& s, uword t, const double* prev, const double* e,
                      double* a) {
    const uword nk = K();
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) s.pending[j] = 0.0;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      if (e[j] == 0.0 && !std::signbit(e[j])) continue;  // ruled out
      if (a[j] >= kKeep && !far_value(e[j])) continue;
      bool path;
      if (t == 0) {
        path = log_start_[j] != kNegInf;
      } else {
        path = false;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) {
          path |= prev[i] != 0.0 && A_.at(i, j) != 0.0;
        }
      }
      a[j] = 0.0;
      if (!path) continue;
      if (opt_.strict) return false;
      s.pending[j] = kKeep * std::max(1.0, s.into[j]);
      s.has_pending = true;
    }
    return true;
  }

  // The forward row stored for row t.
  double* alpha_at(uword t) const {
    return (t < mid_ ? slot_ : other_) + t * K_;
  }
  double* beta_at(uword t) const {
    return (t >= mid_ ? slot_ : other_) + t * K_;
  }

  bool forward_first(Pass& s) {
    double c;
    double* a = slot_;
    for (uword t = 0; t < mid_; ++t, a += K_) {
      if (!forward_row(s, t, t == 0 ? nullptr : a - K_, a, c)) return false;
    }
    if (mid_ > 0) std::copy(a - K_, a, s.prev);
    if (mid_ == T_) return last_forward_pending(s, nullptr);
    return true;
  }

  // Values dropped in the last row: below kNegligible of the posteriors.
  bool last_forward_pending(const Pass& s, const double* b) const {
    const uword nk = K();
    if (!s.has_pending) return true;
    double bound = 0.0, z = 0.0;
    const double* a = s.prev;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      bound += s.pending[j] * (b ? b[j] : 1.0);
      z += b ? a[j] * b[j] : a[j];
    }
    return bound <= kNegligible * z;
  }

  // u = A w with w = e_{t+1} .* b_{t+1} into s.work, normalised to sum 1
  // unless asked not to; d = the sum before.
  bool backward_row(Pass& s, uword t, const double* next, double* u,
                    double& d, bool normalise = true) {
    const uword nk = K();
    const double* e = beta_emission(t + 1);
    double* wv = s.work;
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
      for (uword j = 0; j < nk; ++j) v += A_.at(i, j) * wv[j];
      u[i] = v;
      d += v;
      small |= (v < kKeep) & (v != 0.0 || careful_);
    }
    if (small || s.has_pending || beta_far(t + 1)) {
      if (!backward_losses(s, e, next, u)) return false;
      d = 0.0;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) d += u[i];
    }
    return finish_row(s, t, u, d, normalise, w_.beta_offset, w_.beta_product);
  }

  // The careful form of a backward row: w cleaned of values below kKeep,
  // far densities and values dropped at row t + 1 bounded, each u(i)
  // checked against its bound.
  bool backward_losses(Pass& s, const double* e, const double* next,
                       double* u) {
    const uword nk = K();
    double* wv = s.work;
    // bound_j: the most that w(j) may truly be beyond the kept value.
    double* bound_w = s.g;
    bool any_bound = false;
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      const bool ruled_out = e[j] == 0.0 && !std::signbit(e[j]);
      double bound = 0.0;
      if (s.has_pending && !ruled_out) {
        bound += (far_value(e[j]) ? kFarValue : e[j]) * s.pending[j];
      }
      if (!ruled_out && next[j] != 0.0) {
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
    s.has_pending = false;
    if (any_bound && opt_.strict) return false;
    TARNWICK_UNROLL
    for (uword i = 0; i < nk; ++i) {
      double v = 0.0, bound = 0.0;
      bool path = false;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double a = A_.at(i, j);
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
        s.pending[i] = 0.0;
        continue;
      }
      if (opt_.strict) return false;
      s.pending[i] = kKeep + bound;
      s.has_pending = true;
    }
    if (!s.has_pending) return true;
    TARNWICK_UNROLL
    for (uword i = 0; i < nk; ++i) {
      if (u[i] != 0.0) s.pending[i] = 0.0;
    }
    return true;
  }

  bool backward_first(Pass& s) {
    const uword nk = K();
    double* b = slot_ + (T_ - 1) * K_;
    TARNWICK_UNROLL
    for (uword k = 0; k < nk; ++k) b[k] = 1.0;
    double d;
    for (uword t = T_ - 1; t-- > mid_;) {
      b -= K_;
      if (!backward_row(s, t, b + K_, b, d)) return false;
    }
    std::copy(b, b + K_, s.prev);
    // A pass alone gives no posteriors, so nothing may have been dropped.
    return !(mid_ == 0 && s.has_pending);
  }

  void posterior_row(Pass& s, uword t, const double* a, const double* b,
                     double z) {
    const uword nk = K();
    double* g = s.g;
    const double inv = 1.0 / z;
    TARNWICK_UNROLL
    for (uword k = 0; k < nk; ++k) g[k] = a[k] * b[k] * inv;
    const KernelOutput& o = *out_;
    const uword row = o.row0 + t;
    if (o.rows != nullptr) {
      add_row_(s.sums, g, *o.rows, row, s.xc);
    } else {
      double* w = s.sums.w();
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) w[k] += g[k];
    }
    if (t == 0) {
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) s.sums.first()[k] += g[k];
    }
    if (o.posteriors != nullptr) {
      double* p = o.posteriors + row;
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) p[k * o.stride] = g[k];
    }
  }

  // Rows mid .. T - 1: the stored backward probabilities are waiting.
  bool forward_second(Pass& s) {
    const uword nk = K();
    double c;
    double* prev = s.prev;
    for (uword t = mid_; t < T_; ++t) {
      double* a = keep_ ? other_ + t * K_ : s.cur;
      if (!forward_row(s, t, t == 0 ? nullptr : prev, a, c)) return false;
      const double* b = slot_ + t * K_;
      double z = 0.0;
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) z += a[k] * b[k];
      if (!(z >= kKeep)) return false;
      posterior_row(s, t, a, b, z);
      if (t > mid_) {
        // xi(t-1, i, j) = a_{t-1}(i) A(i, j) e_t(j) b_t(j) / (c z); the
        // factor A(i, j) is applied once to the sum.
        const double* e = E_ + t * K_;
        double norm = c * z;
        if (t + 1 == T_ && last_row_) {
          // The driver's rule: the last transition sees no label.
          e = last_row_;
          fill_into(t, prev, s.into);
          norm = 0.0;
          TARNWICK_UNROLL
          for (uword j = 0; j < nk; ++j) norm += s.into[j] * e[j] * b[j];
          if (!(norm >= kKeep)) return false;
        }
        const double scale = 1.0 / norm;
        if (!(scale <= kMaxScale)) return false;
        TARNWICK_UNROLL
        for (uword j = 0; j < nk; ++j) {
          const double v = e[j] * b[j] * scale;
          double* H = s.sums.H() + j * K_;
          TARNWICK_UNROLL
          for (uword i = 0; i < nk; ++i) H[i] += prev[i] * v;
        }
      }
      if (t + 1 == T_) {
        std::copy(a, a + K_, s.prev);
        return last_forward_pending(s, b);
      }
      if (keep_) {
        prev = a;
      } else {
        std::swap(s.prev, s.cur);
        prev = s.prev;
      }
    }
    return true;
  }

  // Rows mid - 1 .. 0: the stored forward probabilities are waiting.
  bool backward_second(Pass& s) {
    const uword nk = K();
    double d;
    double* next = s.prev;
    for (uword t = mid_; t-- > 0;) {
      double* u = keep_ ? other_ + t * K_ : s.cur;
      if (!backward_row(s, t, next, u, d, false)) return false;
      const double* a = slot_ + t * K_;
      // n = sum_i a(i) u(i) is the xi normaliser; z = n / d.
      double n = 0.0;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) n += a[i] * u[i];
      const double inv_d = 1.0 / d;
      const double z = n * inv_d;
      if (!(z >= kKeep)) return false;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) u[i] *= inv_d;
      posterior_row(s, t, a, u, z);
      const double scale = 1.0 / n;
      if (!(scale <= kMaxScale)) return false;
      const double* wv = s.work;
      TARNWICK_UNROLL
      for (uword j = 0; j < nk; ++j) {
        const double v = wv[j] * scale;
        double* H = s.sums.H() + j * K_;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) H[i] += a[i] * v;
      }
      if (t == 0 && s.has_pending) {
        double bound = 0.0;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) bound += a[i] * s.pending[i];
        if (!(bound <= kNegligible * z)) return false;
      }
      if (keep_) {
        next = u;
      } else {
        std::swap(s.prev, s.cur);
        next = s.prev;
      }
    }
    return true;
  }

  KernelWork& w_;
  KernelOutput* out_;
  const KernelOptions& opt_;
  const arma::mat& A_;
  const uword K_, T_;
  double* const E_;
  double* const slot_;
  double* const other_;
  const double* log_start_;
  std::vector<double> start_;
  const unsigned char* const far_;
  const bool keep_;
  const double* const last_row_;
  const AddRowFn add_row_;
  bool careful_;
  uword mid_ = 0;
};

template <int KF, class Body>
bool with_kernel(const KernelModel& model, const KernelOptions& options,
                 KernelWork& work, KernelOutput* out, Body&& body) {
  Kernel<KF> kernel(model, options, work, out);
  return body(kernel);
}

// Calls body(kernel) with K fixed at compile time for 2 to 6 states.
template <class Body>
bool dispatch(const KernelModel& model, const KernelOptions& options,
              KernelWork& work, KernelOutput* out, Body&& body) {
  switch (work.K) {
    case 2: return with_kernel<2>(model, options, work, out, body);
    case 3: return with_kernel<3>(model, options, work, out, body);
    case 4: return with_kernel<4>(model, options, work, out, body);
    case 5: return with_kernel<5>(model, options, work, out, body);
    case 6: return with_kernel<6>(model, options, work, out, body);
    default: return with_kernel<0>(model, options, work, out, body);
  }
}

}  // namespace

bool kernel_run(const KernelModel& model, const KernelOptions& options,
                KernelWork& work, KernelOutput& out, double& log_lik) {
  struct NoBlocks {
    std::size_t size() const { return 0; }
    bool run(std::size_t) { return true; }
    bool finish() { return true; }
  };
  work.ok = dispatch(model, options, work, &out, [&](auto& kernel) {
    return kernel.run(log_lik, static_cast<NoBlocks*>(nullptr));
  });
  return work.ok;
}

bool kernel_run_densities(const Emission& dens, const arma::mat& X,
                          const arma::vec& labels, uword start,
                          const KernelModel& model,
                          const KernelOptions& options, KernelWork& work,
                          KernelOutput& out, double& log_lik) {
  auto fill = [&](uword t0, uword n, double* buffer, uword& ld) {
    masked_log_densities(dens, X, labels, start + t0, n, buffer);
    ld = n;
    return static_cast<const double*>(buffer);
  };
  EmissionBlocks<decltype(fill)> blocks(nullptr, false, work, fill);
  work.ok = dispatch(model, options, work, &out, [&](auto& kernel) {
    return kernel.run(log_lik, &blocks);
  });
  return work.ok;
}

bool kernel_forward(const KernelModel& model, const KernelOptions& options,
                    KernelWork& work) {
  work.ok = dispatch(model, options, work, nullptr,
                     [](auto& kernel) { return kernel.forward_only(); });
  return work.ok;
}

bool kernel_backward(const KernelModel& model, const KernelOptions& options,
                     KernelWork& work) {
  work.ok = dispatch(model, options, work, nullptr,
                     [](auto& kernel) { return kernel.backward_only(); });
  return work.ok;
}

namespace {

const double* stored_row(const KernelWork& w, uword t, bool forward) {
  const bool in_slot = forward ? t < w.middle : t >= w.middle;
  return (in_slot ? w.slot : w.other) + t * w.K;
}

}  // namespace

void kernel_log_alpha(const KernelWork& w, arma::mat& rows,
                      std::vector<double>& offset) {
  offset.assign(w.T, 0.0);
  double cumulative = 0.0;
  for (uword t = 0; t < w.T; ++t) {
    cumulative += w.row_max[t];
    offset[t] = cumulative + w.alpha_offset[t] + std::log(w.alpha_product[t]);
    const double* a = stored_row(w, t, true);
    for (uword k = 0; k < w.K; ++k) rows.at(t, k) = std::log(a[k]);
  }
}

void kernel_log_beta(const KernelWork& w, const arma::vec& labels,
                     arma::mat& rows, std::vector<double>& offset) {
  offset.assign(w.T, 0.0);
  double cumulative = 0.0;  // row maxima after t
  for (uword t = w.T; t-- > 0;) {
    offset[t] = cumulative + w.beta_offset[t] + std::log(w.beta_product[t]);
    const double* b = stored_row(w, t, false);
    for (uword k = 0; k < w.K; ++k) rows.at(t, k) = std::log(b[k]);
    if (t + 1 < w.T && t < labels.n_elem) {
      mask_by_label(rows.colptr(0) + t, w.K, rows.n_rows, labels[t]);
    }
    cumulative += w.row_max[t];
  }
}

}  // namespace tarnwick
