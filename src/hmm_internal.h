// Pieces shared by the files of the model code (hmm_*.cpp, viterbi.cpp):
// limits of the linear-space shortcuts, shape checks, the one log-space
// recursion and the posteriors, the M-step core and the scaled iteration.
// The label rule is labels.h's.
//
//   hmm_passes.cpp  forward and backward passes, state and transition
//                   posteriors, the E-step
//   hmm_mstep.cpp   the M-step (one core for every path)
//   hmm_scaled.cpp  one fitting iteration in scaled linear space
//   hmm_driver.cpp  emission densities, the Baum-Welch loop and its choice
//                   between the scaled iteration and the log-space one
#ifndef TARNWICK_HMM_INTERNAL_H
#define TARNWICK_HMM_INTERNAL_H

#include "hmm.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "hmm_kernel.h"
#include "labels.h"
#include "logspace.h"

namespace tarnwick {
namespace detail {

using arma::uword;

// The recursions sum probabilities in linear space, scaled by the largest
// term, when the transition matrix allows it; a sum below kTiny could have
// lost terms to underflow, so that entry is recomputed exactly in log space.
// With transitions at most exp(50), every term lost to underflow is below
// 1e-280 and so negligible against a sum of at least kTiny.
constexpr double kTiny = 1e-200;
constexpr double kMaxLinearLogA = 50.0;

// Log values beyond this size make sums absorb their smaller terms, so the
// shortcuts that regroup those sums are not used with them.
constexpr double kMaxShortcutLog = 1e15;

inline bool too_large(double x) {
  return std::fabs(x) > kMaxShortcutLog && std::isfinite(x);
}

// The thread count for a loop over `rows` time points (`from`: one of the
// thresholds of thread_limits.h).
inline int threads_for(const RunOptions& options, uword rows,
                       std::size_t from) {
  return rows >= from ? options.threads : 1;
}

// Largest value, NaN passed over; -Inf for an empty or all -Inf/NaN set.
inline double max_skip_nan(const double* x, uword n, uword stride) {
  double z = kNegInf;
  for (uword i = 0; i < n; ++i) {
    if (x[i * stride] > z) z = x[i * stride];
  }
  return z;
}

// exp() of the leading K x K block of logA into A, or false when the linear
// shortcut cannot be trusted with it: some entry NaN or above exp(50), or
// finite but so small that exp() loses it (zero or subnormal), which would
// turn a possible transition into an impossible one.
bool linear_transitions(const arma::mat& logA, uword K, arma::mat& A);

[[noreturn]] void throw_empty_max();

// Shape checks, each raising the failure its routine's first use of a bad
// shape would meet.
void check_forward_shapes(const arma::vec& log_pi, const arma::mat& logA,
                          const arma::mat& logB, const arma::vec& labels);
void check_backward_shapes(const arma::mat& logA, const arma::mat& logB,
                           const arma::vec& labels);
void check_gamma_shapes(const arma::mat& log_alpha,
                        const arma::mat& log_beta);
void check_xi_shapes(const arma::mat& log_alpha, const arma::mat& logA,
                     const arma::mat& log_beta, const arma::mat& logB);
void check_mstep_shapes(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi);

// The log-space passes. Each row is renormalised by its largest finite
// value (when that is negative) as it is made: row t of `rows` holds the
// log probabilities less offset[t], so that sums along the chain never meet
// values of the size that the logarithms reach (1e15 nats and more) and
// the posteriors do not drift with them. Non-finite entries stay as the
// written recursion has them; add_offsets() turns rows into the logarithms
// themselves.
//
// A row with a finite log value beyond `limit` in size, or whose offset
// would pass it, is kept as the written sums make it (offset 0): there they
// absorb smaller terms, and the routines, whose results are those sums,
// must absorb them alike. The fit and Viterbi, whose results are the
// posteriors and the path, have no limit.
constexpr double kWrittenLimit = 1e18;
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// What renormalises a row of n values at the given stride: its largest
// finite value, or 0 when there is none or it is positive (shifting down a
// large positive maximum would absorb the values near 0 of the same row,
// which the logarithms returned must keep to their own precision).
inline double row_shift(const double* x, uword n, uword stride) {
  double z = 0.0;
  bool any = false;
  for (uword i = 0; i < n; ++i) {
    const double v = x[i * stride];
    if (std::isfinite(v) && (!any || v > z)) {
      z = v;
      any = true;
    }
  }
  return any && z < 0.0 ? z : 0.0;
}

// The value at `at` where that is a finite one (at < n), row_shift()
// otherwise.
inline double shift_at(const double* x, uword n, uword stride, uword at) {
  if (at < n && std::isfinite(x[at * stride])) return x[at * stride];
  return row_shift(x, n, stride);
}

// Some finite value of the n at the given stride is beyond limit in size.
inline bool beyond(const double* x, uword n, uword stride, double limit) {
  for (uword i = 0; i < n; ++i) {
    const double v = x[i * stride];
    if (std::isfinite(v) && std::fabs(v) > limit) return true;
  }
  return false;
}

// Row t of a log-space pass, either way, into rows and offset[t], kept as
// the written sums make it where the renormalised row cannot be (see
// above). make(written, shift, v) fills v (K values, masked) from b, the
// emissions of row at_b (K values at stride T), less shift and from the
// row the pass comes from, or, written set, as the written sums have them
// (that row's offset `before` added back). ref as below.
template <class Make>
void pass_row(const double* b, uword K, uword T, double limit,
              const uword* ref, uword t, uword at_b, double before,
              double* v, arma::mat& rows, std::vector<double>& offset,
              Make&& make) {
  if (!beyond(b, K, T, limit)) {
    const double shift = shift_at(b, K, T, ref != nullptr ? ref[at_b] : K);
    make(false, shift, v);
    const double m = shift_at(v, K, 1, ref != nullptr ? ref[t] : K);
    const double o = (before + shift) + m;
    if (std::fabs(o) <= limit) {
      for (uword k = 0; k < K; ++k) rows.at(t, k) = v[k] - m;
      offset[t] = o;
      return;
    }
  }
  make(true, 0.0, v);
  for (uword k = 0; k < K; ++k) rows.at(t, k) = v[k];
}

// The forward recursion, and Viterbi's: row 0 is logB's plus log_start,
// row t the emissions plus reduce(t, j, terms) over the K terms
// rows(t - 1, i) + logA(i, j) (logA: the move from row t - 1, in logs),
// then masked by labels[t] (when labels has
// that entry). reduce is the log-sum-exp for the forward pass and the
// maximum for Viterbi. rows may be logB itself: row t of logB is read
// before row t is written.
//
// With ref (one state per row, K for none), row t is renormalised by its
// value at state ref[t] rather than by its largest: along a most probable
// path, every state that a posterior can see stays close to the one
// renormalised to 0, even where it lies 1e15 nats below its row's largest.
template <class Reduce>
void log_recursion(const double* log_start, const Transitions& moves,
                   const arma::mat& logB, const arma::vec& labels,
                   double limit, const uword* ref, arma::mat& rows,
                   std::vector<double>& offset, Reduce&& reduce) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  offset.assign(T, 0.0);
  std::vector<double> terms(K), r(K), v(K), scratch(moves.scratch_size());
  const uword ld = moves.ld();
  for (uword t = 0; t < T; ++t) {
    const double* b = logB.memptr() + t;  // stride T
    const double* logA = t == 0 ? nullptr : moves.log(t - 1, scratch.data());
    for (uword j = 0; j < K; ++j) {
      if (t == 0) {
        r[j] = log_start[j];
        continue;
      }
      for (uword i = 0; i < K; ++i) {
        terms[i] = logA[i + ld * j] + rows.at(t - 1, i);
      }
      r[j] = reduce(t, j, terms.data());
    }
    const double before = t == 0 ? 0.0 : offset[t - 1];
    pass_row(b, K, T, limit, ref, t, t, before, v.data(), rows, offset,
             [&](bool written, double shift, double* out) {
               for (uword k = 0; k < K; ++k) {
                 out[k] = written ? b[k * T] + (r[k] + before)
                                  : (b[k * T] - shift) + r[k];
               }
               if (t > 0 && t < labels.n_elem) {
                 mask_by_label(out, K, 1, labels[t]);
               }
             });
  }
}

// The forward pass from the first row's log weights (K values).
void log_forward(const double* log_start, const Transitions& moves,
                 const arma::mat& logB, const arma::vec& labels,
                 double limit, const uword* ref, arma::mat& rows,
                 std::vector<double>& offset);
// The backward pass: the last row 0, rows before it masked by their labels
// (labels past T - 2 are never read).
void log_backward(const Transitions& moves, const arma::mat& logB,
                  const arma::vec& labels, double limit, const uword* ref,
                  arma::mat& rows, std::vector<double>& offset);
// The states of a most probable path under the forward pass's rules into
// state (K where no path is possible; ties go to the lower state) and its
// log probability (-Inf then), by log_recursion with the maximum; its
// scores go to rows (T x K), which may be logB itself. Viterbi, and the ref
// of the passes whose rows give posteriors.
double best_path(const double* log_start, const Transitions& moves,
                 const arma::mat& logB, const arma::vec& labels,
                 arma::mat& rows, std::vector<uword>& state);

// The same with one log transition matrix for every move.
inline Transitions constant_log(const arma::mat& logA) {
  return Transitions::constant(nullptr, &logA);
}
inline void log_forward(const double* log_start, const arma::mat& logA,
                        const arma::mat& logB, const arma::vec& labels,
                        double limit, const uword* ref, arma::mat& rows,
                        std::vector<double>& offset) {
  log_forward(log_start, constant_log(logA), logB, labels, limit, ref, rows,
              offset);
}
inline void log_backward(const arma::mat& logA, const arma::mat& logB,
                         const arma::vec& labels, double limit,
                         const uword* ref, arma::mat& rows,
                         std::vector<double>& offset) {
  log_backward(constant_log(logA), logB, labels, limit, ref, rows, offset);
}
inline double best_path(const double* log_start, const arma::mat& logA,
                        const arma::mat& logB, const arma::vec& labels,
                        arma::mat& rows, std::vector<uword>& state) {
  return best_path(log_start, constant_log(logA), logB, labels, rows, state);
}
// log_gamma and log_xi by the driver's label rules from the renormalised
// rows of forward_backward(), or, where a state that the posteriors see
// lies so far from its row's largest that those rows hold it to less than
// 1e-12, from passes renormalised along a most probable path.
void driver_posteriors(const arma::vec& log_pi, const arma::mat& logA,
                       const arma::mat& logB, const arma::vec& labels,
                       const RunOptions& options, const arma::mat& alpha_rows,
                       const arma::mat& beta_rows, arma::mat& log_gamma,
                       arma::cube& log_xi);
void add_offsets(const std::vector<double>& offset, arma::mat& rows);
// Both passes side by side (they are independent), the first row's weights
// by the driver's rule, with the written limit (and ref, if given).
void forward_backward(const arma::vec& log_pi, const arma::mat& logA,
                      const arma::mat& logB, const arma::vec& labels,
                      const RunOptions& options, arma::mat& alpha_rows,
                      std::vector<double>& alpha_offset,
                      arma::mat& beta_rows, std::vector<double>& beta_offset,
                      const uword* ref = nullptr);

// log_gamma(t, k) = S(t, k) - log sum_k exp S(t, k), S = log_alpha +
// log_beta (or their renormalised rows: the result is the same).
void gamma_into(const arma::mat& log_alpha, const arma::mat& log_beta,
                arma::mat& log_gamma);
// log_xi(t, i, j) = (((alpha(t, i) + logA(i, j)) + beta(t + 1, j)) +
// (logB(t + 1, j) - s(t + 1))) - h(t), h(t) the log-sum-exp of the K x K
// block. alpha and beta are renormalised rows or the logarithms; s(t) is
// shift_at() of row t of logB at ref[t] (when given) unless that row holds
// a value beyond limit in size (limit 0: the written sums, s = 0). With exact set, h never
// takes the linear shortcut.
void xi_into(const arma::mat& alpha, const arma::mat& logA,
             const arma::mat& beta, const arma::mat& logB, double limit,
             bool exact, arma::cube& log_xi, const uword* ref = nullptr);

// The row normalisers h(t) of the transition posteriors, one row at a time:
// the one normaliser of every path, summed in linear space, scaled by the
// largest term, where no term can be lost, and in log space otherwise.
class XiNormaliser {
 public:
  XiNormaliser(const arma::mat& alpha, const arma::mat& logA,
               const arma::mat& beta, const arma::mat& logB, double limit,
               bool exact, const uword* ref = nullptr)
      : XiNormaliser(alpha, constant_log(logA), beta, logB, limit, exact,
                     ref) {}
  // Transitions that vary by row are summed in log space.
  XiNormaliser(const arma::mat& alpha, const Transitions& moves,
               const arma::mat& beta, const arma::mat& logB, double limit,
               bool exact, const uword* ref = nullptr);
  // The K x K block of row t (t + 1 < T), block[i + K * j].
  void block(uword t, double* out) const;
  double operator()(uword t);
  double shift(uword t) const { return shift_[t]; }

 private:
  bool linear_sum(uword t, double& h);
  const arma::mat &alpha_, &beta_, &logB_;
  const Transitions moves_;
  uword K_;
  std::vector<double> shift_, a_, b_, block_;
  mutable std::vector<double> move_;  // scratch of a varying move
  arma::mat A_;
  bool linear_ = false;
};

// What every path of the M-step reduces the posteriors to.
struct PosteriorSums {
  const arma::mat* gamma = nullptr;  // T x K state posteriors, linear
  arma::vec weight;                  // column sums of gamma
  arma::vec log_weight;              // their logarithms, computed exactly
  arma::mat log_transitions;         // log of xi(., i, j) summed over time
  arma::vec log_pi_hat;              // log posteriors at the first time point
};

// The M-step core: transitions normalised by row in log space, weighted
// means and covariances.
MStep mstep_from_sums(const arma::mat& X, const PosteriorSums& sums,
                      int threads);

// The M-step from full log posteriors; shapes already checked.
MStep mstep_from_posteriors(const arma::mat& X, const arma::mat& log_gamma,
                            const arma::cube& log_xi, int threads);

// Scratch of the scaled iteration: K x T emissions and the kernel's two
// stores of the passes, and the T x K state posteriors. It is carved out of
// the storage of the returned log_gamma and log_xi where that is large
// enough: that storage is written only at the very end of an iteration,
// when the scratch is no longer read, so large results and their scratch
// share memory pages.
struct Workspace {
  Workspace(uword T, uword K, arma::mat& log_gamma, arma::cube& log_xi);
  ~Workspace();
  std::unique_ptr<arma::mat> emissions, slot, other, gamma;
  std::unique_ptr<KernelWork> kernel;  // kept: its vectors keep their size
};

// The kernel as the driver and the routines run it: strict, with the
// driver's label rules, both passes kept.
KernelOptions driver_kernel_options(const RunOptions& options, uword T);
// The first row's log weights: log_pi, or a point mass on a first label.
std::vector<double> driver_log_start(const arma::vec& log_pi,
                                     const arma::vec& labels);
// log_alpha, log_beta, log_gamma and log_xi from a kept kernel run, the
// posteriors from its renormalised rows.
void write_kernel_posteriors(const KernelWork& work, const arma::mat& logA,
                             const arma::mat& logB, const arma::vec& labels,
                             arma::mat& log_alpha, arma::mat& log_beta,
                             arma::mat& log_gamma, arma::cube& log_xi);

// One fitting iteration in scaled linear space from the emission densities
// logB: log-likelihood, M-step, and, when it turns out to be the last
// iteration, the posteriors written into storage. Returns false, having written nothing the caller reads, when the
// shortcut cannot be trusted on this input; the iteration must then be run
// in log space.
bool scaled_iteration(const arma::mat& X, const arma::mat& logB,
                      const arma::mat& logA, const arma::vec& labels,
                      const arma::vec& log_pi, double previous_log_lik,
                      int iteration, int max_iter, double tol,
                      const RunOptions& options, FitStorage& storage,
                      Workspace& work, double& log_lik, MStep& mstep);

}  // namespace detail
}  // namespace tarnwick

#endif
