// Forward and backward passes, state and transition posteriors, and the
// E-step, in log space, every row renormalised by its largest value. Unless
// the run is exact, the passes are first tried in the forward-backward
// kernel (hmm_kernel.h), which returns the same rows up to rounding or
// declines; the transition posteriors' row normalisers are summed in
// linear space, scaled by the largest term, where no term can be lost to
// underflow.
#include "hmm_internal.h"

#include <stdexcept>

#include "errors.h"
#include "parallel.h"

namespace tarnwick {
namespace detail {

bool linear_transitions(const arma::mat& logA, uword K, arma::mat& A) {
  A.set_size(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      const double log_a = logA.at(i, j);
      if (!(log_a <= kMaxLinearLogA)) return false;
      const double a = std::exp(log_a);
      if (a < std::numeric_limits<double>::min() && log_a != kNegInf) {
        return false;
      }
      A.at(i, j) = a;
    }
  }
  return true;
}

void throw_empty_max() {
  throw std::logic_error("max(): object has no elements");
}

void check_forward_shapes(const arma::vec& log_pi, const arma::mat& logA,
                          const arma::mat& logB, const arma::vec& labels) {
  const uword K = log_pi.n_elem;
  const uword T = logB.n_rows;
  if (labels.n_elem == 0) throw_index_error(kElementIndexError);
  if (T == 0) throw_index_error(kRowIndexError);
  if (logB.n_cols != K) throw_size_mismatch("addition", 1, logB.n_cols, 1, K);
  if (T < 2) return;
  if (logA.n_rows != K) throw_each_col_mismatch(logA.n_rows, K, 1);
  if (logA.n_cols != K) throw_size_mismatch("addition", 1, K, 1, logA.n_cols);
  // The row for time n + 1 is computed before labels(n + 1) is found
  // missing; no partial result leaves, so failing now is the same.
  if (labels.n_elem < T) throw_index_error(kElementIndexError);
}

void log_forward(const double* log_start, const Transitions& moves,
                 const arma::mat& logB, const arma::vec& labels,
                 double limit, const uword* ref, arma::mat& rows,
                 std::vector<double>& offset) {
  const uword K = logB.n_cols;
  log_recursion(log_start, moves, logB, labels, limit, ref, rows, offset,
                [K](uword, uword, const double* terms) {
                  return log_sum_exp(terms, K);
                });
}

double best_path(const double* log_start, const Transitions& moves,
                 const arma::mat& logB, const arma::vec& labels,
                 arma::mat& rows, std::vector<uword>& state) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  std::vector<int> from(K * T, 0);  // from[t * K + j]: best predecessor of j
  std::vector<double> offset;
  log_recursion(log_start, moves, logB, labels, kNoLimit, nullptr, rows,
                offset, [&](uword t, uword j, const double* terms) {
                  // Strictly greater: the lowest state wins a tie.
                  double best = kNegInf;
                  for (uword i = 0; i < K; ++i) {
                    if (terms[i] > best) {
                      best = terms[i];
                      from[t * K + j] = static_cast<int>(i);
                    }
                  }
                  return best;
                });
  state.assign(T, K);
  double best = kNegInf;
  uword k = K;
  for (uword j = 0; T > 0 && j < K; ++j) {
    if (rows.at(T - 1, j) > best) {
      best = rows.at(T - 1, j);
      k = j;
    }
  }
  if (k == K) return kNegInf;
  for (uword t = T; t-- > 0;) {
    state[t] = k;
    if (t > 0) k = static_cast<uword>(from[t * K + k]);
  }
  return best + offset[T - 1];
}

void check_backward_shapes(const arma::mat& logA, const arma::mat& logB,
                           const arma::vec& labels) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  if (T <= 1) return;
  if (logA.n_cols != K) throw_each_row_mismatch(logA.n_cols, 1, K);
  if (logA.n_rows != K) {
    throw_size_mismatch("copy into submatrix", 1, K, 1, logA.n_rows);
  }
  if (labels.n_elem < T - 1) throw_index_error(kElementIndexError);
}

void log_backward(const Transitions& moves, const arma::mat& logB,
                  const arma::vec& labels, double limit, const uword* ref,
                  arma::mat& rows, std::vector<double>& offset) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  offset.assign(T, 0.0);
  if (T == 0) return;
  for (uword k = 0; k < K; ++k) rows.at(T - 1, k) = 0.0;
  std::vector<double> next(K), terms(K), v(K), scratch(moves.scratch_size());
  const uword ld = moves.ld();
  for (uword s = T - 1; s-- > 0;) {
    const double* b = logB.memptr() + s + 1;  // stride T
    const double after = offset[s + 1];
    const double* logA = moves.log(s, scratch.data());
    // v(i) = log sum_j exp(logA(i, j) + next(j)), masked by labels[s].
    pass_row(b, K, T, limit, ref, s, s + 1, after, v.data(), rows, offset,
             [&](bool written, double shift, double* out) {
               for (uword j = 0; j < K; ++j) {
                 next[j] = written ? (rows.at(s + 1, j) + after) + b[j * T]
                                   : rows.at(s + 1, j) + (b[j * T] - shift);
               }
               for (uword i = 0; i < K; ++i) {
                 for (uword j = 0; j < K; ++j) {
                   terms[j] = logA[i + ld * j] + next[j];
                 }
                 out[i] = log_sum_exp(terms.data(), K);
               }
               if (s < labels.n_elem) mask_by_label(out, K, 1, labels[s]);
             });
  }
}

void add_offsets(const std::vector<double>& offset, arma::mat& rows) {
  for (uword k = 0; k < rows.n_cols; ++k) {
    double* c = rows.colptr(k);
    for (uword t = 0; t < rows.n_rows; ++t) c[t] += offset[t];
  }
}

void check_gamma_shapes(const arma::mat& log_alpha,
                        const arma::mat& log_beta) {
  if (log_alpha.n_rows != log_beta.n_rows ||
      log_alpha.n_cols != log_beta.n_cols) {
    throw_size_mismatch("addition", log_alpha.n_rows, log_alpha.n_cols,
                        log_beta.n_rows, log_beta.n_cols);
  }
  if (log_alpha.n_rows > 0 && log_alpha.n_cols == 0) {
    throw std::logic_error(
        "Mat::init(): requested size is not compatible with column vector "
        "layout");
  }
}

void gamma_into(const arma::mat& log_alpha, const arma::mat& log_beta,
                arma::mat& log_gamma) {
  const uword T = log_alpha.n_rows;
  const uword K = log_alpha.n_cols;
  std::vector<double> joint(K);
  for (uword t = 0; t < T; ++t) {
    for (uword k = 0; k < K; ++k) {
      joint[k] = log_alpha.at(t, k) + log_beta.at(t, k);
    }
    const double normaliser = log_sum_exp(joint.data(), K);
    for (uword k = 0; k < K; ++k) log_gamma.at(t, k) = joint[k] - normaliser;
  }
}

void check_xi_shapes(const arma::mat& log_alpha, const arma::mat& logA,
                     const arma::mat& log_beta, const arma::mat& logB) {
  const uword T = log_alpha.n_rows;
  const uword K = log_alpha.n_cols;
  if (T == 0) {
    throw std::invalid_argument(
        "log_xi_cpp(): log_alpha must have at least one row");
  }
  if (static_cast<double>(T - 1) * K * K > 4294967295.0) {
    throw std::logic_error(
        "Cube::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  if (T < 2) return;
  if (K == 0) throw_empty_max();
  if (logA.n_rows < K || logA.n_cols < K || log_beta.n_rows < T ||
      log_beta.n_cols < K || logB.n_rows < T || logB.n_cols < K) {
    throw_index_error(kElementIndexError);
  }
}

XiNormaliser::XiNormaliser(const arma::mat& alpha, const Transitions& moves,
                           const arma::mat& beta, const arma::mat& logB,
                           double limit, bool exact, const uword* ref)
    : alpha_(alpha), beta_(beta), logB_(logB), moves_(moves),
      K_(alpha.n_cols), shift_(alpha.n_rows, 0.0), a_(K_), b_(K_),
      block_(K_ * K_), move_(moves.scratch_size()) {
  const uword T = alpha.n_rows;
  for (uword t = 0; t < T; ++t) {
    const double* b = logB.memptr() + t;
    if (!beyond(b, K_, logB.n_rows, limit)) {
      shift_[t] = shift_at(b, K_, logB.n_rows, ref ? ref[t] : K_);
    }
  }
  linear_ = !exact && T >= 2 && !moves.varying() &&
            linear_transitions(*moves.constant_log(), K_, A_);
}

void XiNormaliser::block(uword t, double* out) const {
  const double* logA = moves_.log(t, move_.data());
  const uword ld = moves_.ld();
  for (uword j = 0; j < K_; ++j) {
    const double e = logB_.at(t + 1, j) - shift_[t + 1];
    for (uword i = 0; i < K_; ++i) {
      out[i + K_ * j] =
          ((alpha_.at(t, i) + logA[i + ld * j]) + beta_.at(t + 1, j)) + e;
    }
  }
}

// sum_ij alpha(i) A(i, j) beta(j) e(j) with each factor scaled by its
// largest value; false (the exact sum is needed) where that sum could have
// lost terms to underflow or the values are too large for it.
bool XiNormaliser::linear_sum(uword t, double& h) {
  // Near the largest double the written element sums overflow or absorb
  // terms; only their own log-sum-exp then matches them.
  for (uword k = 0; k < K_; ++k) {
    if (too_large(alpha_.at(t, k)) || too_large(beta_.at(t + 1, k)) ||
        too_large(logB_.at(t + 1, k))) {
      return false;
    }
  }
  for (uword k = 0; k < K_; ++k) a_[k] = alpha_.at(t, k);
  for (uword j = 0; j < K_; ++j) {
    b_[j] = beta_.at(t + 1, j) + (logB_.at(t + 1, j) - shift_[t + 1]);
  }
  const double largest_a = max_skip_nan(a_.data(), K_, 1);
  const double largest_b = max_skip_nan(b_.data(), K_, 1);
  if (!std::isfinite(largest_a) || !std::isfinite(largest_b)) return false;
  for (uword k = 0; k < K_; ++k) a_[k] = std::exp(a_[k] - largest_a);
  for (uword k = 0; k < K_; ++k) b_[k] = std::exp(b_[k] - largest_b);
  double norm = 0.0;
  for (uword i = 0; i < K_; ++i) {
    double row = 0.0;
    for (uword j = 0; j < K_; ++j) row += A_.at(i, j) * b_[j];
    norm += a_[i] * row;
  }
  if (!(norm >= kTiny)) return false;
  h = largest_a + largest_b + std::log(norm);
  return true;
}

double XiNormaliser::operator()(uword t) {
  double h;
  if (linear_ && linear_sum(t, h)) return h;
  block(t, block_.data());
  return log_sum_exp(block_.data(), K_ * K_);
}

void xi_into(const arma::mat& alpha, const arma::mat& logA,
             const arma::mat& beta, const arma::mat& logB, double limit,
             bool exact, arma::cube& log_xi, const uword* ref) {
  const uword T = alpha.n_rows;
  const uword K = alpha.n_cols;
  if (T < 2) return;
  const uword n = T - 1;
  XiNormaliser normaliser(alpha, logA, beta, logB, limit, exact, ref);
  std::vector<double> h(n), e(n);
  for (uword t = 0; t < n; ++t) h[t] = normaliser(t);
  for (uword j = 0; j < K; ++j) {
    for (uword t = 0; t < n; ++t) {
      e[t] = logB.at(t + 1, j) - normaliser.shift(t + 1);
    }
    const double* beta_next = beta.colptr(j) + 1;
    for (uword i = 0; i < K; ++i) {
      const double* a = alpha.colptr(i);
      const double a_ij = logA.at(i, j);
      double* out = log_xi.slice(j).colptr(i);
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        out[t] = (((a[t] + a_ij) + beta_next[t]) + e[t]) - h[t];
      }
    }
  }
}

std::vector<double> driver_log_start(const arma::vec& log_pi,
                                     const arma::vec& labels) {
  const uword K = log_pi.n_elem;
  std::vector<double> start(log_pi.begin(), log_pi.end());
  if (!std::isnan(labels[0])) {
    // A known first state replaces log_pi by a point mass on it.
    std::fill(start.begin(), start.end(), 0.0);
    mask_by_label(start.data(), K, 1, labels[0]);
  }
  return start;
}

void forward_backward(const arma::vec& log_pi, const arma::mat& logA,
                      const arma::mat& logB, const arma::vec& labels,
                      const RunOptions& options, arma::mat& alpha_rows,
                      std::vector<double>& alpha_offset,
                      arma::mat& beta_rows, std::vector<double>& beta_offset,
                      const uword* ref) {
  const std::vector<double> start = driver_log_start(log_pi, labels);
  parallel_pair(
      threads_for(options, logB.n_rows, threaded_rows()),
      [&] {
        log_forward(start.data(), logA, logB, labels, kWrittenLimit, ref,
                    alpha_rows, alpha_offset);
      },
      [&] {
        log_backward(logA, logB, labels, kWrittenLimit, ref, beta_rows,
                     beta_offset);
      });
}

namespace {

// Rows renormalised by their largest values hold a state to rounding of
// its distance from that value (row and emission): too coarse for the
// posteriors where a state they see (within 50 nats of its row's best) is
// more than 1e4 nats away.
bool rows_too_coarse(const arma::mat& alpha, const arma::mat& beta,
                     const arma::mat& logB) {
  constexpr double kSeen = 50.0, kNear = 1e4;
  const uword T = alpha.n_rows, K = alpha.n_cols;
  std::vector<double> joint(K);
  for (uword t = 0; t < T; ++t) {
    double top = kNegInf;
    for (uword k = 0; k < K; ++k) {
      joint[k] = alpha.at(t, k) + beta.at(t, k);
      if (joint[k] > top) top = joint[k];
    }
    const double shift = row_shift(logB.memptr() + t, K, T);
    for (uword k = 0; k < K; ++k) {
      if (!(joint[k] >= top - kSeen)) continue;
      if (std::fabs(alpha.at(t, k)) > kNear ||
          std::fabs(beta.at(t, k)) > kNear ||
          std::fabs(logB.at(t, k) - shift) > kNear) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void driver_posteriors(const arma::vec& log_pi, const arma::mat& logA,
                       const arma::mat& logB, const arma::vec& labels,
                       const RunOptions& options, const arma::mat& alpha_rows,
                       const arma::mat& beta_rows, arma::mat& log_gamma,
                       arma::cube& log_xi) {
  if (!rows_too_coarse(alpha_rows, beta_rows, logB)) {
    gamma_into(alpha_rows, beta_rows, log_gamma);
    xi_into(alpha_rows, logA, beta_rows, logB, kWrittenLimit, options.exact,
            log_xi);
    return;
  }
  const uword T = logB.n_rows, K = logB.n_cols;
  const std::vector<double> start = driver_log_start(log_pi, labels);
  // Every posterior but the last row's ignores the last label: so does the
  // path they are renormalised along (the last row's falls back on its
  // largest value where the label rules the path's state out).
  arma::vec before_last(labels.memptr(), T);
  before_last[T - 1] = arma::datum::nan;
  arma::mat alpha(T, K), beta(T, K);
  std::vector<uword> ref;  // alpha holds the path's scores until the passes
  best_path(start.data(), logA, logB, before_last, alpha, ref);
  std::vector<double> alpha_offset, beta_offset;
  forward_backward(log_pi, logA, logB, labels, options, alpha, alpha_offset,
                   beta, beta_offset, ref.data());
  gamma_into(alpha, beta, log_gamma);
  xi_into(alpha, logA, beta, logB, kWrittenLimit, options.exact, log_xi,
          ref.data());
}

namespace {

// The routines' fast path: the forward-backward kernel as the driver runs
// it, in storage of its own. False (nothing written) where it cannot be
// trusted, or where the run is exact; the log-space passes then run.
class RoutineKernel {
 public:
  RoutineKernel(const arma::mat& logA, const arma::mat& logB,
                const arma::vec& labels, const RunOptions& options)
      : options_(driver_kernel_options(options, logB.n_rows)) {
    const uword T = logB.n_rows, K = logB.n_cols;
    ok_ = !options.exact && T >= 2 && K > 0 &&
          linear_transitions(logA, K, A_);
    if (!ok_) return;
    storage_.set_size(3 * K * T);
    work_.T = T;
    work_.K = K;
    work_.E = storage_.memptr();
    work_.slot = work_.E + K * T;
    work_.other = work_.slot + K * T;
    ok_ = scale_log_densities(logB, labels, options_, work_);
  }

  // One pass alone from the first row's log weights (K values, which the
  // backward pass does not use).
  bool pass(bool forward, const std::vector<double>& start,
            const arma::vec& labels, arma::mat& rows,
            std::vector<double>& offset) {
    if (!ok_ || !kernel_pass(model(start), options_, work_, forward)) {
      return false;
    }
    kernel_log_rows(work_, forward, labels, rows, offset);
    return true;
  }

  bool both(const arma::vec& log_pi, const arma::vec& labels) {
    if (!ok_) return false;
    const std::vector<double> start = driver_log_start(log_pi, labels);
    Partial sums(work_.K, 0);
    KernelOutput out;
    out.stats = &sums;
    double log_lik = 0.0;
    return kernel_run(model(start), options_, work_, out, log_lik);
  }

  const KernelWork& work() const { return work_; }

 private:
  KernelModel model(const std::vector<double>& start) const {
    KernelModel m;
    m.A = &A_;
    m.log_start = start.data();
    return m;
  }
  KernelOptions options_;
  KernelWork work_;
  arma::mat A_;
  arma::vec storage_;
  bool ok_ = false;
};

}  // namespace

}  // namespace detail

using namespace detail;

arma::mat log_forward_algorithm_cpp(arma::vec log_pi, arma::mat logA,
                                    arma::mat logB, arma::vec labels,
                                    const RunOptions& options) {
  check_forward_shapes(log_pi, logA, logB, labels);
  arma::mat log_alpha(logB.n_rows, log_pi.n_elem);
  std::vector<double> offset;
  const std::vector<double> start = driver_log_start(log_pi, labels);
  RoutineKernel kernel(logA, logB, labels, options);
  if (!kernel.pass(true, start, labels, log_alpha, offset)) {
    log_forward(start.data(), logA, logB, labels, kWrittenLimit, nullptr,
                log_alpha, offset);
  }
  add_offsets(offset, log_alpha);
  return log_alpha;
}

arma::mat log_backward_algorithm_cpp(arma::mat logA, arma::mat logB,
                                     arma::vec labels,
                                     const RunOptions& options) {
  check_backward_shapes(logA, logB, labels);
  const uword T = logB.n_rows;
  arma::mat log_beta(T, logB.n_cols);
  // The last row's label is never read: no path sees it.
  const arma::vec before_last =
      T < 2 ? arma::vec() : arma::vec(labels.memptr(), T - 1);
  std::vector<double> offset;
  RoutineKernel kernel(logA, logB, before_last, options);
  const std::vector<double> none(logB.n_cols, 0.0);
  if (!kernel.pass(false, none, before_last, log_beta, offset)) {
    log_backward(logA, logB, before_last, kWrittenLimit, nullptr, log_beta,
                 offset);
  }
  add_offsets(offset, log_beta);
  return log_beta;
}

arma::mat log_gamma_cpp(arma::mat log_alpha, arma::mat log_beta) {
  check_gamma_shapes(log_alpha, log_beta);
  arma::mat log_gamma(log_alpha.n_rows, log_alpha.n_cols);
  gamma_into(log_alpha, log_beta, log_gamma);
  return log_gamma;
}

arma::cube log_xi_cpp(arma::mat log_alpha, arma::mat logA, arma::mat log_beta,
                      arma::mat logB, const RunOptions& options) {
  check_xi_shapes(log_alpha, logA, log_beta, logB);
  const uword K = log_alpha.n_cols;
  arma::cube log_xi(log_alpha.n_rows - 1, K, K);
  xi_into(log_alpha, logA, log_beta, logB, 0.0, options.exact, log_xi);
  return log_xi;
}

EStep expectation_step(const arma::vec& log_pi, const arma::mat& logB,
                       const arma::mat& logA, const arma::vec& labels,
                       const RunOptions& options) {
  check_forward_shapes(log_pi, logA, logB, labels);
  check_backward_shapes(logA, logB, labels);
  const uword T = logB.n_rows;
  const uword K = log_pi.n_elem;
  EStep out;
  out.log_alpha.set_size(T, K);
  out.log_beta.set_size(T, K);
  std::vector<double> alpha_offset, beta_offset;
  RoutineKernel kernel(logA, logB, labels, options);
  const bool scaled = kernel.both(log_pi, labels);
  if (!scaled) {
    forward_backward(log_pi, logA, logB, labels, options, out.log_alpha,
                     alpha_offset, out.log_beta, beta_offset);
  }
  check_gamma_shapes(out.log_alpha, out.log_beta);
  out.log_gamma.set_size(T, K);
  check_xi_shapes(out.log_alpha, logA, out.log_beta, logB);
  out.log_xi.set_size(T - 1, K, K);
  // The posteriors from renormalised rows, then the logarithms: the
  // kernel's, where no state is far below its row's largest, or passes
  // renormalised along a most probable path.
  if (scaled) {
    write_kernel_posteriors(kernel.work(), logA, logB, labels, out.log_alpha,
                            out.log_beta, out.log_gamma, out.log_xi);
    return out;
  }
  driver_posteriors(log_pi, logA, logB, labels, options, out.log_alpha,
                    out.log_beta, out.log_gamma, out.log_xi);
  add_offsets(alpha_offset, out.log_alpha);
  add_offsets(beta_offset, out.log_beta);
  return out;
}

}  // namespace tarnwick
