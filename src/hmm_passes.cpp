// Forward and backward passes, state and transition posteriors, and the
// E-step, in log space. Unless the run is exact, the passes are first tried
// in the forward-backward kernel (hmm_kernel.h), which returns the same
// logarithms up to rounding or declines; the transition posteriors' row
// normalisers are summed in linear space, scaled by the largest term, where
// no term can be lost to underflow.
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

void forward_into(const arma::vec& log_pi, const arma::mat& logA,
                  const arma::mat& logB, const arma::vec& labels,
                  arma::mat& log_alpha) {
  const uword K = log_pi.n_elem;
  const uword T = logB.n_rows;
  const double first = labels[0];
  for (uword k = 0; k < K; ++k) {
    // A known first state replaces log_pi by a point mass on it.
    const double start = label_known(first)
                             ? (label_is(first, k) ? 0.0 : kNegInf)
                             : log_pi[k];
    log_alpha.at(0, k) = logB.at(0, k) + start;
  }
  std::vector<double> terms(K);
  for (uword t = 1; t < T; ++t) {
    const double* previous = log_alpha.memptr() + (t - 1);  // stride T
    for (uword j = 0; j < K; ++j) {
      // log sum_i exp(logA(i, j) + log_alpha(t - 1, i))
      for (uword i = 0; i < K; ++i) terms[i] = logA.at(i, j) + previous[i * T];
      log_alpha.at(t, j) = logB.at(t, j) + log_sum_exp(terms.data(), K);
    }
    mask_row(log_alpha, t, labels[t]);
  }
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

void backward_into(const arma::mat& logA, const arma::mat& logB,
                   const arma::vec& labels, arma::mat& log_beta) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  log_beta.zeros();
  if (T <= 1) return;
  std::vector<double> next(K), terms(K);
  for (uword s = T - 1; s-- > 0;) {
    for (uword j = 0; j < K; ++j) {
      next[j] = log_beta.at(s + 1, j) + logB.at(s + 1, j);
    }
    for (uword i = 0; i < K; ++i) {
      // log sum_j exp(logA(i, j) + next(j))
      for (uword j = 0; j < K; ++j) terms[j] = logA.at(i, j) + next[j];
      log_beta.at(s, i) = log_sum_exp(terms.data(), K);
    }
    mask_row(log_beta, s, labels[s]);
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

// log_gamma(t, k) = S(t, k) - log sum_k exp S(t, k), S = log_alpha + log_beta.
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

namespace {

// One time point of the transition posteriors in linear form:
// xi(t, i, j) = alpha(i) * A(i, j) * beta(j) / norm, whose log normaliser
// is largest_alpha + largest_beta + log(norm).
struct XiStep {
  explicit XiStep(uword K) : alpha(K), beta(K) {}
  std::vector<double> alpha, beta;
  double largest_alpha = 0.0, largest_beta = 0.0, norm = 0.0;
};

// Fills step for time t (0-based, t + 1 < T) and returns true when the
// linear form is trustworthy; the exact sum is needed otherwise.
bool xi_linear_step(const arma::mat& log_alpha, const arma::mat& A,
                    const arma::mat& log_beta, const arma::mat& logB, uword t,
                    uword K, XiStep& step) {
  const uword T = log_alpha.n_rows;
  const double* alpha_row = log_alpha.memptr() + t;
  // Near the largest double the written element sums overflow or absorb
  // terms; only their own log-sum-exp then matches them.
  for (uword k = 0; k < K; ++k) {
    if (too_large(alpha_row[k * T]) || too_large(log_beta.at(t + 1, k)) ||
        too_large(logB.at(t + 1, k))) {
      return false;
    }
  }
  step.largest_alpha = max_skip_nan(alpha_row, K, T);
  for (uword j = 0; j < K; ++j) {
    step.beta[j] = log_beta.at(t + 1, j) + logB.at(t + 1, j);
  }
  step.largest_beta = max_skip_nan(step.beta.data(), K, 1);
  if (!std::isfinite(step.largest_alpha) || !std::isfinite(step.largest_beta)) {
    return false;
  }
  for (uword i = 0; i < K; ++i) {
    step.alpha[i] = std::exp(alpha_row[i * T] - step.largest_alpha);
  }
  for (uword j = 0; j < K; ++j) {
    step.beta[j] = std::exp(step.beta[j] - step.largest_beta);
  }
  double norm = 0.0;
  for (uword i = 0; i < K; ++i) {
    double row = 0.0;
    for (uword j = 0; j < K; ++j) row += A.at(i, j) * step.beta[j];
    norm += step.alpha[i] * row;
  }
  step.norm = norm;
  return norm >= kTiny;
}

// Row normalisers of the transition posteriors, t = 0 .. T - 2.
void xi_normalisers(const arma::mat& log_alpha, const arma::mat& logA,
                    const arma::mat& log_beta, const arma::mat& logB,
                    bool exact, std::vector<double>& normaliser) {
  const uword T = log_alpha.n_rows;
  const uword K = log_alpha.n_cols;
  normaliser.assign(T - 1, 0.0);
  arma::mat A;
  const bool linear = !exact && linear_transitions(logA, K, A);
  XiStep step(K);
  std::vector<double> block(K * K);
  for (uword t = 0; t + 1 < T; ++t) {
    if (linear && xi_linear_step(log_alpha, A, log_beta, logB, t, K, step)) {
      normaliser[t] =
          step.largest_alpha + step.largest_beta + std::log(step.norm);
      continue;
    }
    for (uword j = 0; j < K; ++j) {
      for (uword i = 0; i < K; ++i) {
        block[i + K * j] = ((log_alpha.at(t, i) + logA.at(i, j)) +
                            log_beta.at(t + 1, j)) +
                           logB.at(t + 1, j);
      }
    }
    normaliser[t] = log_sum_exp(block.data(), K * K);
  }
}

}  // namespace

void fill_xi(const arma::mat& log_alpha, const arma::mat& logA,
             const arma::mat& log_beta, const arma::mat& logB,
             const std::vector<double>& normaliser, arma::cube& log_xi) {
  const uword T = log_alpha.n_rows;
  const uword K = log_alpha.n_cols;
  if (T < 2) return;
  const uword n = T - 1;
  const double* h = normaliser.data();
  for (uword j = 0; j < K; ++j) {
    const double* beta_next = log_beta.colptr(j) + 1;
    const double* emission_next = logB.colptr(j) + 1;
    for (uword i = 0; i < K; ++i) {
      const double* alpha = log_alpha.colptr(i);
      const double a_ij = logA.at(i, j);
      double* out = log_xi.slice(j).colptr(i);
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        out[t] = ((alpha[t] + a_ij) + beta_next[t]) + emission_next[t] - h[t];
      }
    }
  }
}

void xi_into(const arma::mat& log_alpha, const arma::mat& logA,
             const arma::mat& log_beta, const arma::mat& logB, bool exact,
             arma::cube& log_xi) {
  if (log_alpha.n_rows < 2) return;
  std::vector<double> normaliser;
  xi_normalisers(log_alpha, logA, log_beta, logB, exact, normaliser);
  fill_xi(log_alpha, logA, log_beta, logB, normaliser, log_xi);
}

void forward_backward(const arma::vec& log_pi, const arma::mat& logA,
                      const arma::mat& logB, const arma::vec& labels,
                      const RunOptions& options, arma::mat& log_alpha,
                      arma::mat& log_beta) {
  parallel_pair(
      threads_for(options, logB.n_rows, threaded_rows()),
      [&] { forward_into(log_pi, logA, logB, labels, log_alpha); },
      [&] { backward_into(logA, logB, labels, log_beta); });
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

  bool forward(const arma::vec& log_pi, const arma::vec& labels,
               arma::mat& log_alpha) {
    const std::vector<double> start = driver_log_start(log_pi, labels);
    if (!ok_ || !kernel_forward(model(start), options_, work_)) return false;
    kernel_log_alpha(work_, log_alpha);
    return true;
  }

  bool backward(const arma::vec& labels, arma::mat& log_beta) {
    const std::vector<double> none(work_.K, 0.0);
    if (!ok_ || !kernel_backward(model(none), options_, work_)) return false;
    kernel_log_beta(work_, labels, log_beta);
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
  RoutineKernel kernel(logA, logB, labels, options);
  if (!kernel.forward(log_pi, labels, log_alpha)) {
    forward_into(log_pi, logA, logB, labels, log_alpha);
  }
  return log_alpha;
}

arma::mat log_backward_algorithm_cpp(arma::mat logA, arma::mat logB,
                                     arma::vec labels,
                                     const RunOptions& options) {
  check_backward_shapes(logA, logB, labels);
  arma::mat log_beta(logB.n_rows, logB.n_cols);
  RoutineKernel kernel(logA, logB, labels, options);
  if (!kernel.backward(labels, log_beta)) {
    backward_into(logA, logB, labels, log_beta);
  }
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
  xi_into(log_alpha, logA, log_beta, logB, options.exact, log_xi);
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
  RoutineKernel kernel(logA, logB, labels, options);
  const bool scaled = kernel.both(log_pi, labels);
  if (scaled) {
    kernel_log_alpha(kernel.work(), out.log_alpha);
    kernel_log_beta(kernel.work(), labels, out.log_beta);
  } else {
    forward_backward(log_pi, logA, logB, labels, options, out.log_alpha,
                     out.log_beta);
  }
  check_gamma_shapes(out.log_alpha, out.log_beta);
  out.log_gamma.set_size(T, K);
  gamma_into(out.log_alpha, out.log_beta, out.log_gamma);
  check_xi_shapes(out.log_alpha, logA, out.log_beta, logB);
  out.log_xi.set_size(T - 1, K, K);
  if (scaled) {
    std::vector<double> normaliser;
    kernel_xi_normalisers(kernel.work(), normaliser);
    fill_xi(out.log_alpha, logA, out.log_beta, logB, normaliser, out.log_xi);
  } else {
    xi_into(out.log_alpha, logA, out.log_beta, logB, options.exact,
            out.log_xi);
  }
  return out;
}

}  // namespace tarnwick
