#include "hmm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "errors.h"
#include "logspace.h"

namespace tarnwick {

namespace {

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

bool too_large(double x) { return std::fabs(x) > kMaxShortcutLog && std::isfinite(x); }

// exp(x) for -700 <= x <= 0, within about an ulp of std::exp but several
// times faster: x = n ln2 + r with |r| <= ln2 / 2, exp(r) by its Taylor
// series to degree 13 (truncation below 1e-17), scaled by 2^n through the
// exponent bits.
inline double exp_nonpositive(double x) {
  const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to integer
  const double kd = x * 1.4426950408889634 + shifter;
  const double n = kd - shifter;
  const double r = (x - n * 6.93147180369123816490e-01) -
                   n * 1.90821492927058770002e-10;
  double p = 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  std::int64_t bits;
  std::memcpy(&bits, &kd, sizeof bits);
  const std::int64_t exponent = bits - 0x4338000000000000LL + 1023;
  const std::uint64_t scale_bits = static_cast<std::uint64_t>(exponent) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return p * scale;
}

bool label_known(double label) { return !std::isnan(label); }

bool label_is(double label, uword k) {
  return label == static_cast<double>(k + 1);
}

void mask_row(arma::mat& m, uword t, double label) {
  if (!label_known(label)) return;
  for (uword k = 0; k < m.n_cols; ++k) {
    if (!label_is(label, k)) m.at(t, k) = kNegInf;
  }
}

// exp() of the leading K x K block of logA, or false when some entry is NaN
// or above exp(50) and the linear shortcut cannot be trusted.
bool linear_transitions(const arma::mat& logA, uword K, arma::mat& A) {
  A.set_size(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      const double v = logA.at(i, j);
      if (!(v <= kMaxLinearLogA)) return false;
      A.at(i, j) = std::exp(v);
    }
  }
  return true;
}

// Largest value, NaN passed over; -Inf for an empty or all -Inf/NaN set.
double max_skip_nan(const double* x, uword n, uword stride) {
  double z = kNegInf;
  for (uword i = 0; i < n; ++i) {
    if (x[i * stride] > z) z = x[i * stride];
  }
  return z;
}

[[noreturn]] void throw_empty_max() {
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

// Forward recursion into la (T x K); shapes already checked.
void forward_into(const arma::vec& log_pi, const arma::mat& logA,
                  const arma::mat& logB, const arma::vec& labels,
                  arma::mat& la) {
  const uword K = log_pi.n_elem;
  const uword T = logB.n_rows;
  const double first = labels[0];
  for (uword k = 0; k < K; ++k) {
    // A known first state replaces log_pi by a point mass on it.
    const double lp = label_known(first) ? (label_is(first, k) ? 0.0 : kNegInf)
                                         : log_pi[k];
    la.at(0, k) = logB.at(0, k) + lp;
  }
  if (T < 2) return;
  arma::mat A;
  const bool linear = linear_transitions(logA, K, A);
  std::vector<double> a(K), terms(K);
  for (uword t = 1; t < T; ++t) {
    const double* prev = la.memptr() + (t - 1);  // stride T
    const double m = max_skip_nan(prev, K, T);
    const bool fast = linear && std::isfinite(m);
    if (fast) {
      for (uword i = 0; i < K; ++i) a[i] = std::exp(prev[i * T] - m);
    }
    for (uword j = 0; j < K; ++j) {
      // c = log sum_i exp(logA(i, j) + la(t - 1, i))
      double c = 0.0;
      bool done = false;
      if (fast) {
        const double* Acol = A.colptr(j);
        double v = 0.0;
        for (uword i = 0; i < K; ++i) v += a[i] * Acol[i];
        if (v >= kTiny) {
          c = m + std::log(v);
          done = true;
        }
      }
      if (!done) {
        for (uword i = 0; i < K; ++i) terms[i] = logA.at(i, j) + prev[i * T];
        c = log_sum_exp(terms.data(), K);
      }
      la.at(t, j) = logB.at(t, j) + c;
    }
    mask_row(la, t, labels[t]);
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

// Backward recursion into lb (T x K); shapes already checked.
void backward_into(const arma::mat& logA, const arma::mat& logB,
                   const arma::vec& labels, arma::mat& lb) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  lb.zeros();
  if (T <= 1) return;
  arma::mat A;
  const bool linear = linear_transitions(logA, K, A);
  const arma::mat At = linear ? arma::mat(A.t()) : arma::mat();
  std::vector<double> w(K), b(K), terms(K);
  for (uword s = T - 1; s-- > 0;) {
    for (uword j = 0; j < K; ++j) w[j] = lb.at(s + 1, j) + logB.at(s + 1, j);
    const double m = max_skip_nan(w.data(), K, 1);
    const bool fast = linear && std::isfinite(m);
    if (fast) {
      for (uword j = 0; j < K; ++j) b[j] = std::exp(w[j] - m);
    }
    for (uword i = 0; i < K; ++i) {
      // r = log sum_j exp(logA(i, j) + w(j))
      double r = 0.0;
      bool done = false;
      if (fast) {
        const double* Arow = At.colptr(i);
        double u = 0.0;
        for (uword j = 0; j < K; ++j) u += Arow[j] * b[j];
        if (u >= kTiny) {
          r = m + std::log(u);
          done = true;
        }
      }
      if (!done) {
        for (uword j = 0; j < K; ++j) terms[j] = logA.at(i, j) + w[j];
        r = log_sum_exp(terms.data(), K);
      }
      lb.at(s, i) = r;
    }
    mask_row(lb, s, labels[s]);
  }
}

void check_gamma_shapes(const arma::mat& la, const arma::mat& lb) {
  if (la.n_rows != lb.n_rows || la.n_cols != lb.n_cols) {
    throw_size_mismatch("addition", la.n_rows, la.n_cols, lb.n_rows,
                        lb.n_cols);
  }
  if (la.n_rows > 0 && la.n_cols == 0) {
    throw std::logic_error(
        "Mat::init(): requested size is not compatible with column vector "
        "layout");
  }
}

// log_gamma(t, k) = S(t, k) - log sum_k exp S(t, k), S = la + lb.
void gamma_into(const arma::mat& la, const arma::mat& lb, arma::mat& lg) {
  const uword T = la.n_rows;
  const uword K = la.n_cols;
  std::vector<double> s(K);
  for (uword t = 0; t < T; ++t) {
    for (uword k = 0; k < K; ++k) s[k] = la.at(t, k) + lb.at(t, k);
    const double r = log_sum_exp(s.data(), K);
    for (uword k = 0; k < K; ++k) lg.at(t, k) = s[k] - r;
  }
}

void check_xi_shapes(const arma::mat& la, const arma::mat& logA,
                     const arma::mat& lb, const arma::mat& logB) {
  const uword T = la.n_rows;
  const uword K = la.n_cols;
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
  if (logA.n_rows < K || logA.n_cols < K || lb.n_rows < T || lb.n_cols < K ||
      logB.n_rows < T || logB.n_cols < K) {
    throw_index_error(kElementIndexError);
  }
}

// One time point of the transition posteriors in linear form:
// xi(t, i, j) = alpha(i) * A(i, j) * beta(j) / norm, with
// log_xi(t, i, j) = log of that and h(t) = max_a + max_b + log(norm).
struct XiStep {
  explicit XiStep(uword K) : alpha(K), beta(K) {}
  std::vector<double> alpha, beta;
  double max_a = 0.0, max_b = 0.0, norm = 0.0;
};

// Fills step for time t (0-based, t + 1 < T) and returns true when the
// linear form is trustworthy; the exact path is needed otherwise.
bool xi_linear_step(const arma::mat& la, const arma::mat& A,
                    const arma::mat& lb, const arma::mat& logB, uword t,
                    uword K, XiStep& step) {
  const uword T = la.n_rows;
  const double* arow = la.memptr() + t;
  // Near the largest double the written element sums overflow or absorb
  // terms; only their own log-sum-exp then matches them.
  for (uword k = 0; k < K; ++k) {
    if (too_large(arow[k * T]) || too_large(lb.at(t + 1, k)) ||
        too_large(logB.at(t + 1, k))) {
      return false;
    }
  }
  step.max_a = max_skip_nan(arow, K, T);
  for (uword j = 0; j < K; ++j) {
    step.beta[j] = lb.at(t + 1, j) + logB.at(t + 1, j);
  }
  step.max_b = max_skip_nan(step.beta.data(), K, 1);
  if (!std::isfinite(step.max_a) || !std::isfinite(step.max_b)) return false;
  for (uword i = 0; i < K; ++i) step.alpha[i] = std::exp(arow[i * T] - step.max_a);
  for (uword j = 0; j < K; ++j) {
    step.beta[j] = std::exp(step.beta[j] - step.max_b);
  }
  double norm = 0.0;
  for (uword i = 0; i < K; ++i) {
    double u = 0.0;
    for (uword j = 0; j < K; ++j) u += A.at(i, j) * step.beta[j];
    norm += step.alpha[i] * u;
  }
  step.norm = norm;
  return norm >= kTiny;
}

double xi_element(const arma::mat& la, const arma::mat& logA,
                  const arma::mat& lb, const arma::mat& logB, uword t,
                  uword i, uword j) {
  return ((la.at(t, i) + logA.at(i, j)) + lb.at(t + 1, j)) + logB.at(t + 1, j);
}

// Row normalisers h(t) of the transition posteriors, t = 0 .. T - 2.
void xi_normalisers(const arma::mat& la, const arma::mat& logA,
                    const arma::mat& lb, const arma::mat& logB,
                    std::vector<double>& h) {
  const uword T = la.n_rows;
  const uword K = la.n_cols;
  h.assign(T - 1, 0.0);
  arma::mat A;
  const bool linear = linear_transitions(logA, K, A);
  XiStep step(K);
  std::vector<double> block(K * K);
  for (uword t = 0; t + 1 < T; ++t) {
    if (linear && xi_linear_step(la, A, lb, logB, t, K, step)) {
      h[t] = step.max_a + step.max_b + std::log(step.norm);
      continue;
    }
    for (uword j = 0; j < K; ++j) {
      for (uword i = 0; i < K; ++i) {
        block[i + K * j] = xi_element(la, logA, lb, logB, t, i, j);
      }
    }
    h[t] = log_sum_exp(block.data(), K * K);
  }
}

// log_xi(t, i, j) = (((la(t, i) + logA(i, j)) + lb(t + 1, j)) + logB(t + 1, j))
// - h(t), given the row normalisers h.
void fill_xi(const arma::mat& la, const arma::mat& logA, const arma::mat& lb,
             const arma::mat& logB, const std::vector<double>& h,
             arma::cube& out) {
  const uword T = la.n_rows;
  const uword K = la.n_cols;
  if (T < 2) return;
  const uword n = T - 1;
  for (uword j = 0; j < K; ++j) {
    const double* lb_next = lb.colptr(j) + 1;
    const double* logB_next = logB.colptr(j) + 1;
    for (uword i = 0; i < K; ++i) {
      const double* la_col = la.colptr(i);
      const double a_ij = logA.at(i, j);
      double* dst = out.slice(j).colptr(i);
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        dst[t] = ((la_col[t] + a_ij) + lb_next[t]) + logB_next[t] - h[t];
      }
    }
  }
}

void xi_into(const arma::mat& la, const arma::mat& logA, const arma::mat& lb,
             const arma::mat& logB, arma::cube& out) {
  if (la.n_rows < 2) return;
  std::vector<double> h;
  xi_normalisers(la, logA, lb, logB, h);
  fill_xi(la, logA, lb, logB, h, out);
}

// Runs forward and backward passes side by side (they are independent);
// shapes must have been checked, so neither can fail but for memory.
void forward_backward(const arma::vec& log_pi, const arma::mat& logA,
                      const arma::mat& logB, const arma::vec& labels,
                      arma::mat& la, arma::mat& lb) {
  std::exception_ptr failure[2];
#ifdef _OPENMP
#pragma omp parallel sections num_threads(2) if (logB.n_rows >= 2048)
#endif
  {
#ifdef _OPENMP
#pragma omp section
#endif
    {
      try {
        forward_into(log_pi, logA, logB, labels, la);
      } catch (...) {
        failure[0] = std::current_exception();
      }
    }
#ifdef _OPENMP
#pragma omp section
#endif
    {
      try {
        backward_into(logA, logB, labels, lb);
      } catch (...) {
        failure[1] = std::current_exception();
      }
    }
  }
  for (auto& f : failure) {
    if (f) std::rethrow_exception(f);
  }
}

void check_mstep_shapes(const arma::mat& X, const arma::mat& lg,
                        const arma::cube& xi) {
  const uword K = lg.n_cols;
  if (lg.n_rows == 0 && K > 0) {
    throw std::logic_error(
        "Mat::init(): requested size is not compatible with row vector "
        "layout");
  }
  if (K > 0) {
    const char* subcube =
        "Cube::subcube(): indices out of bounds or incorrectly used";
    if (xi.n_cols == 0 || xi.n_slices == 0) throw_index_error(subcube);
    if (xi.n_rows == 0) throw_empty_max();
    if (xi.n_cols < K || xi.n_slices < K) throw_index_error(subcube);
    if (X.n_rows != lg.n_rows) throw_each_col_mismatch(X.n_rows, lg.n_rows, 1);
  }
  if (lg.n_rows == 0) throw_index_error(kRowIndexError);
}

// logAhat from L(i, j) = h(i, j) - c(i), rows normalised in log space.
arma::mat normalised_transitions(const arma::mat& h, const arma::vec& c) {
  const uword K = h.n_rows;
  arma::mat L(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) L.at(i, j) = h.at(i, j) - c[i];
  }
  std::vector<double> row(K);
  for (uword i = 0; i < K; ++i) {
    for (uword j = 0; j < K; ++j) row[j] = L.at(i, j);
    const double r = log_sum_exp(row.data(), K);
    for (uword j = 0; j < K; ++j) L.at(i, j) -= r;
  }
  return L;
}

// sum_t x[t] * y[t], vectorised (the order of the additions differs from a
// plain loop only in rounding).
double dot(const double* x, const double* y, uword n) {
  double s = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : s)
#endif
  for (uword t = 0; t < n; ++t) s += x[t] * y[t];
  return s;
}

// Weighted mean and covariance of the rows of X for one state, with weights
// g summing to w: mean = sum g x / w, cov(a, b) = sum z_a (z_b g) / w with
// z = x - mean. Works a block of rows at a time, column by column.
void gaussian_update(const arma::mat& X, const double* g, double w,
                     arma::vec& mean, arma::mat& cov) {
  const uword T = X.n_rows;
  const uword p = X.n_cols;
  mean.set_size(p);
  for (uword k = 0; k < p; ++k) mean[k] = dot(X.colptr(k), g, T) / w;
  cov.zeros(p, p);
  constexpr uword kBlock = 512;
  arma::mat z(kBlock, p), wz(kBlock, p);
  for (uword t0 = 0; t0 < T; t0 += kBlock) {
    const uword n = std::min(kBlock, T - t0);
    for (uword k = 0; k < p; ++k) {
      const double* x = X.colptr(k) + t0;
      double* zk = z.colptr(k);
      double* wzk = wz.colptr(k);
      const double m = mean[k];
      const double* gt = g + t0;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        zk[t] = x[t] - m;
        wzk[t] = zk[t] * gt[t];
      }
    }
    for (uword b = 0; b < p; ++b) {
      for (uword a = 0; a < p; ++a) {
        cov.at(a, b) += dot(z.colptr(a), wz.colptr(b), n);
      }
    }
  }
  cov /= w;
}

// Means and covariances of every state, states side by side.
void gaussian_updates(const arma::mat& X, const arma::mat& G,
                      const arma::vec& w, MStep& out) {
  const uword K = G.n_cols;
  out.means_hat.assign(K, arma::vec());
  out.covariances_hat.assign(K, arma::mat());
  std::vector<std::exception_ptr> failure(K);
#ifdef _OPENMP
#pragma omp parallel for num_threads(2) schedule(static) if (K > 1 && X.n_rows >= 2048)
#endif
  for (uword i = 0; i < K; ++i) {
    try {
      gaussian_update(X, G.colptr(i), w[i], out.means_hat[i],
                      out.covariances_hat[i]);
    } catch (...) {
      failure[i] = std::current_exception();
    }
  }
  for (auto& f : failure) {
    if (f) std::rethrow_exception(f);
  }
}

// The M-step from full posteriors; shapes already checked.
MStep mstep_from_posteriors(const arma::mat& X, const arma::mat& lg,
                            const arma::cube& xi) {
  const uword T = lg.n_rows;
  const uword K = lg.n_cols;
  const uword n = xi.n_rows;
  MStep out;
  const arma::vec c = log_colSums_cpp(lg);
  arma::mat h(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      h.at(i, j) = log_sum_exp(xi.slice(j).colptr(i), n);
    }
  }
  out.logAhat = normalised_transitions(h, c);
  arma::mat G = arma::exp(lg);
  arma::vec w(K);
  for (uword i = 0; i < K; ++i) {
    const double* g = G.colptr(i);
    double s = 0.0;
    for (uword t = 0; t < T; ++t) s += g[t];
    w[i] = s;
  }
  gaussian_updates(X, G, w, out);
  out.log_pi_hat = lg.row(0).t();
  return out;
}

}  // namespace

arma::mat log_forward_algorithm_cpp(arma::vec log_pi, arma::mat logA,
                                    arma::mat logB, arma::vec labels) {
  check_forward_shapes(log_pi, logA, logB, labels);
  arma::mat la(logB.n_rows, log_pi.n_elem);
  forward_into(log_pi, logA, logB, labels, la);
  return la;
}

arma::mat log_backward_algorithm_cpp(arma::mat logA, arma::mat logB,
                                     arma::vec labels) {
  check_backward_shapes(logA, logB, labels);
  arma::mat lb(logB.n_rows, logB.n_cols);
  backward_into(logA, logB, labels, lb);
  return lb;
}

arma::mat log_gamma_cpp(arma::mat log_alpha, arma::mat log_beta) {
  check_gamma_shapes(log_alpha, log_beta);
  arma::mat lg(log_alpha.n_rows, log_alpha.n_cols);
  gamma_into(log_alpha, log_beta, lg);
  return lg;
}

arma::cube log_xi_cpp(arma::mat log_alpha, arma::mat logA, arma::mat log_beta,
                      arma::mat logB) {
  check_xi_shapes(log_alpha, logA, log_beta, logB);
  const uword K = log_alpha.n_cols;
  arma::cube out(log_alpha.n_rows - 1, K, K);
  xi_into(log_alpha, logA, log_beta, logB, out);
  return out;
}

EStep expectation_step(const arma::vec& log_pi, const arma::mat& logB,
                       const arma::mat& logA, const arma::vec& labels) {
  check_forward_shapes(log_pi, logA, logB, labels);
  check_backward_shapes(logA, logB, labels);
  const uword T = logB.n_rows;
  const uword K = log_pi.n_elem;
  EStep out;
  out.log_alpha.set_size(T, K);
  out.log_beta.set_size(T, K);
  forward_backward(log_pi, logA, logB, labels, out.log_alpha, out.log_beta);
  check_gamma_shapes(out.log_alpha, out.log_beta);
  out.log_gamma.set_size(T, K);
  gamma_into(out.log_alpha, out.log_beta, out.log_gamma);
  check_xi_shapes(out.log_alpha, logA, out.log_beta, logB);
  out.log_xi.set_size(T - 1, K, K);
  xi_into(out.log_alpha, logA, out.log_beta, logB, out.log_xi);
  return out;
}

MStep maximization_step(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi) {
  check_mstep_shapes(X, log_gamma, log_xi);
  return mstep_from_posteriors(X, log_gamma, log_xi);
}

namespace {

// The M-step of one driver iteration, computed from the forward and backward
// passes without materialising the posteriors. Returns false (and leaves
// out untouched) when some posterior row is degenerate (a normaliser that is
// not finite, a NaN) and only the full computation gives the exact result.
bool fast_mstep(const arma::mat& X, const arma::mat& logA,
                const arma::mat& logB, const arma::mat& la,
                const arma::mat& lb, arma::mat& G, MStep& out) {
  const uword T = la.n_rows;
  const uword K = la.n_cols;
  if (T < 2 || K == 0) return false;
  arma::mat A;
  if (!linear_transitions(logA, K, A)) return false;
  // State posteriors: G = exp(log_gamma); c(i) = log sum_t G(t, i).
  std::vector<double> s(K), e(K), r_of(T), h_of(T - 1), column(T);
  arma::vec log_pi_hat(K);
  arma::vec w(K, arma::fill::zeros);
  for (uword t = 0; t < T; ++t) {
    for (uword k = 0; k < K; ++k) s[k] = la.at(t, k) + lb.at(t, k);
    const double m = max_skip_nan(s.data(), K, 1);
    if (!std::isfinite(m)) return false;
    double sum = 0.0;
    for (uword k = 0; k < K; ++k) {
      e[k] = std::exp(s[k] - m);
      sum += e[k];
    }
    if (std::isnan(sum)) return false;
    const double r = std::log(sum) + m;
    r_of[t] = r;
    const double inv_sum = 1.0 / sum;
    for (uword k = 0; k < K; ++k) {
      // Below the normal range the quotient loses digits; exp() does not.
      const double g = e[k] >= 1e-290 ? e[k] * inv_sum : std::exp(s[k] - r);
      G.at(t, k) = g;
      w[k] += g;
    }
    if (t == 0) {
      for (uword k = 0; k < K; ++k) log_pi_hat[k] = s[k] - r;
    }
  }
  // A sum this small may have lost terms to underflow: exact log-sum-exp.
  arma::vec c(K);
  for (uword k = 0; k < K; ++k) {
    if (w[k] >= kTiny) {
      c[k] = std::log(w[k]);
      continue;
    }
    for (uword t = 0; t < T; ++t) {
      column[t] = (la.at(t, k) + lb.at(t, k)) - r_of[t];
    }
    c[k] = log_sum_exp(column.data(), T);
  }
  // Transition posteriors summed over time.
  XiStep step(K);
  arma::mat H(K, K, arma::fill::zeros);
  for (uword t = 0; t + 1 < T; ++t) {
    if (!xi_linear_step(la, A, lb, logB, t, K, step)) return false;
    h_of[t] = step.max_a + step.max_b + std::log(step.norm);
    const double inv_norm = 1.0 / step.norm;
    for (uword j = 0; j < K; ++j) {
      const double bj = step.beta[j] * inv_norm;
      double* Hcol = H.colptr(j);
      for (uword i = 0; i < K; ++i) Hcol[i] += step.alpha[i] * bj;
    }
  }
  arma::mat h(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      const double v = H.at(i, j) * A.at(i, j);
      if (v >= kTiny) {
        h.at(i, j) = std::log(v);
        continue;
      }
      for (uword t = 0; t + 1 < T; ++t) {
        column[t] = xi_element(la, logA, lb, logB, t, i, j) - h_of[t];
      }
      h.at(i, j) = log_sum_exp(column.data(), T - 1);
    }
  }
  out.logAhat = normalised_transitions(h, c);
  gaussian_updates(X, G, w, out);
  out.log_pi_hat = log_pi_hat;
  return true;
}

}  // namespace

namespace {

// One driver iteration in scaled linear space: emission densities relative
// to each row's largest, forward and backward probabilities relative to each
// row's largest, and the M-step's sums, with no logarithm or exponential per
// time step beyond the emissions. Every probability it keeps is either an
// exact structural zero (a -Inf log value, a masked state, a zero
// transition) or at least kSafe relative to its row, so nothing has been
// lost to underflow; where that cannot be guaranteed it gives up, and the
// log-space path computes the iteration instead.
constexpr double kSafe = 1e-280;

// Scratch of the scaled recursions: K x T emissions, forward and backward
// probabilities, and the T x K state posteriors. It is carved out of the
// storage of the returned log_gamma and log_xi where that is large enough:
// that storage is written only at the very end, when the scratch is no
// longer read, and so large results and their scratch share memory pages.
struct Workspace {
  std::unique_ptr<arma::mat> E, alpha, beta, G;

  Workspace(uword T, uword K, arma::mat& lg, arma::cube& xi) {
    double* pools[2] = {lg.memptr(), xi.memptr()};
    uword room[2] = {lg.n_elem, xi.n_elem};
    auto carve = [&](uword rows, uword cols) {
      const uword n = rows * cols;
      for (int p = 0; p < 2; ++p) {
        if (room[p] >= n) {
          std::unique_ptr<arma::mat> view(
              new arma::mat(pools[p], rows, cols, false, true));
          pools[p] += n;
          room[p] -= n;
          return view;
        }
      }
      return std::unique_ptr<arma::mat>(new arma::mat(rows, cols));
    };
    alpha = carve(K, T);
    beta = carve(K, T);
    E = carve(K, T);
    G = carve(T, K);
  }
};

// KF > 0 fixes the number of states at compile time, so that the small
// loops over states unroll; KF = 0 reads it at run time.
template <int KF>
class LinearIteration {
 public:
  LinearIteration(const arma::mat& logB, const arma::mat& logA,
                  const arma::vec& labels, Workspace& work)
      : logB_(logB), labels_(labels), T_(logB.n_rows), K_(logB.n_cols),
        E_(*work.E), alpha_(*work.alpha), beta_(*work.beta) {
    ok_ = T_ >= 2 && K_ > 0 && linear_transitions(logA, K_, A_) &&
          scaled_emissions();
  }

  bool ok() const { return ok_; }

  // Forward pass from log_pi; false when the shortcut cannot be trusted.
  bool forward(const arma::vec& log_pi, double& log_lik) {
    double* a0 = alpha_.colptr(0);
    const double first = labels_[0];
    for (uword k = 0; k < K(); ++k) {
      const double lp = label_known(first)
                            ? (label_is(first, k) ? 0.0 : kNegInf)
                            : log_pi[k];
      a0[k] = logB_.at(0, k) + lp;
    }
    const double m0 = max_skip_nan(a0, K_, 1);
    if (!std::isfinite(m0)) return false;
    for (uword k = 0; k < K(); ++k) {
      if (std::isnan(a0[k]) || a0[k] == kPosInf || too_large(a0[k])) {
        return false;
      }
      const double la = a0[k];
      a0[k] = std::exp(la - m0);
      if (a0[k] != 0.0 ? a0[k] < kSafe : la != kNegInf) return false;
    }
    scale_a_.start(T_, 0, m0);
    for (uword t = 1; t < T_; ++t) {
      const double* prev = alpha_.colptr(t - 1);
      const double* e = E_.colptr(t);
      double* x = alpha_.colptr(t);
      const double label = labels_[t];
      double norm = 0.0;
      for (uword j = 0; j < K(); ++j) {
        if (label_known(label) && !label_is(label, j)) {
          x[j] = 0.0;
          continue;
        }
        const double* Acol = A_.colptr(j);
        double v = 0.0;
        for (uword i = 0; i < K(); ++i) v += prev[i] * Acol[i];
        double xj = v * e[j];
        if (!(xj >= kSafe)) {
          // Only structural zeros may be dropped; anything else was lost
          // to underflow.
          for (uword i = 0; i < K(); ++i) {
            if (prev[i] != 0.0 && Acol[i] != 0.0 && e[j] != 0.0) return false;
          }
          xj = 0.0;
        }
        x[j] = xj;
        if (xj > norm) norm = xj;
      }
      if (!(norm > 0.0)) return false;
      const double inv = 1.0 / norm;
      for (uword j = 0; j < K(); ++j) x[j] *= inv;
      if (!scale_a_.push(t, row_max_[t], norm)) return false;
    }
    const double* last = alpha_.colptr(T_ - 1);
    double sum = 0.0;
    for (uword k = 0; k < K(); ++k) sum += last[k];
    log_lik = scale_a_.log_with(T_ - 1, sum);
    return std::isfinite(log_lik);
  }

  // Backward pass; false when the shortcut cannot be trusted.
  bool backward() {
    scale_b_.start(T_, T_ - 1, 0.0);
    norm_b_.resize(T_);
    double* last = beta_.colptr(T_ - 1);
    for (uword k = 0; k < K(); ++k) last[k] = 1.0;
    std::vector<double> w(K_);
    for (uword s = T_ - 1; s-- > 0;) {
      const double* next = beta_.colptr(s + 1);
      const double* e = E_.colptr(s + 1);
      double* u = beta_.colptr(s);
      for (uword j = 0; j < K(); ++j) w[j] = next[j] * e[j];
      const double label = labels_[s];
      double norm = 0.0;
      for (uword i = 0; i < K(); ++i) {
        if (label_known(label) && !label_is(label, i)) {
          u[i] = 0.0;
          continue;
        }
        const double* Arow = At_.colptr(i);
        double ui = 0.0;
        for (uword j = 0; j < K(); ++j) ui += Arow[j] * w[j];
        if (!(ui >= kSafe)) {
          for (uword j = 0; j < K(); ++j) {
            if (Arow[j] != 0.0 && next[j] != 0.0 && e[j] != 0.0) return false;
          }
          ui = 0.0;
        }
        u[i] = ui;
        if (ui > norm) norm = ui;
      }
      if (!(norm > 0.0)) return false;
      const double inv = 1.0 / norm;
      for (uword i = 0; i < K(); ++i) u[i] *= inv;
      norm_b_[s] = norm;
      if (!scale_b_.push_back(s, row_max_[s + 1], norm)) return false;
    }
    return true;
  }

  // The last iteration's posteriors in log space, from the scaled passes:
  // log_alpha and log_beta, log_gamma normalised by each row's log-sum-exp,
  // and log_xi. Call after mstep(), which leaves the xi normalisers.
  void write_posteriors(const arma::mat& logA, arma::mat& la, arma::mat& lb,
                        arma::mat& lg, arma::cube& xi) const {
#ifdef _OPENMP
#pragma omp parallel sections num_threads(2) if (T_ >= 4096)
#endif
    {
#ifdef _OPENMP
#pragma omp section
#endif
      to_log(alpha_, scale_a_, la);
#ifdef _OPENMP
#pragma omp section
#endif
      to_log(beta_, scale_b_, lb);
    }
    gamma_into(la, lb, lg);
    std::vector<double> h(T_ - 1);
    for (uword t = 0; t + 1 < T_; ++t) {
      h[t] = scale_a_.log_with(t, 1.0) + scale_b_.log_with(t + 1, 1.0) +
             row_max_[t + 1] + std::log(xi_norm_[t]);
    }
    fill_xi(la, logA, lb, logB_, h, xi);
  }

  // The M-step from the two passes: state posteriors G (T x K) and their
  // sums, and the transition posteriors summed over time. Time is cut into
  // two fixed halves, summed separately (side by side when threads allow)
  // and then added, so the result does not depend on the thread count.
  bool mstep(const arma::mat& X, arma::mat& G, MStep& out) {
    xi_norm_.resize(T_ - 1);
    Sums half[2];
    const uword mid = T_ / 2;
    bool ok[2] = {false, false};
#ifdef _OPENMP
#pragma omp parallel for num_threads(2) schedule(static, 1) if (T_ >= 4096)
#endif
    for (int b = 0; b < 2; ++b) {
      try {
        ok[b] = b == 0 ? sums(0, mid, G, half[0]) : sums(mid, T_, G, half[1]);
      } catch (...) {
        ok[b] = false;  // memory: the log-space path reports it
      }
    }
    if (!ok[0] || !ok[1]) return false;
    const arma::vec wsum = half[0].w + half[1].w;
    const arma::mat H = half[0].H + half[1].H;
    arma::vec log_pi_hat(K_);
    const double* a0 = alpha_.colptr(0);
    const double* b0 = beta_.colptr(0);
    for (uword k = 0; k < K(); ++k) {
      const double g = G.at(0, k);
      // A posterior lost to underflow at the first time point would turn a
      // finite log probability into -Inf.
      const bool lost = g == 0.0 && a0[k] != 0.0 && b0[k] != 0.0;
      if ((g != 0.0 && g < kSafe) || lost) return false;
      log_pi_hat[k] = std::log(g);
    }
    arma::vec c(K_);
    for (uword k = 0; k < K(); ++k) {
      if (!(wsum[k] >= kTiny)) return false;
      c[k] = std::log(wsum[k]);
    }
    arma::mat h(K_, K_);
    for (uword j = 0; j < K(); ++j) {
      for (uword i = 0; i < K(); ++i) {
        const double v = H.at(i, j) * A_.at(i, j);
        if (A_.at(i, j) == 0.0) {
          h.at(i, j) = kNegInf;
        } else if (v >= kTiny) {
          h.at(i, j) = std::log(v);
        } else {
          return false;
        }
      }
    }
    out.logAhat = normalised_transitions(h, c);
    gaussian_updates(X, G, wsum, out);
    out.log_pi_hat = log_pi_hat;
    return true;
  }

 private:
  uword K() const { return KF > 0 ? static_cast<uword>(KF) : K_; }

  // Running log scale of a scaled recursion: at time t it is
  // offset[t] + log(product[t]); the product of the row factors is folded
  // into the offset only when it nears the ends of the double range, which
  // saves a logarithm per time step.
  class LogScale {
   public:
    // The scale at the starting time (0 forward, T - 1 backward).
    void start(uword T, uword at, double value) {
      offset_.assign(T, 0.0);
      product_.assign(T, 1.0);
      offset_[at] = value;
    }
    // Forward: scale(t) = scale(t - 1) + shift + log(factor).
    bool push(uword t, double shift, double factor) {
      return store(t, offset_[t - 1] + shift, product_[t - 1] * factor);
    }
    // Backward: scale(s) = scale(s + 1) + shift + log(factor).
    bool push_back(uword s, double shift, double factor) {
      return store(s, offset_[s + 1] + shift, product_[s + 1] * factor);
    }
    // scale(t) + log(factor)
    double log_with(uword t, double factor) const {
      return offset_[t] + std::log(product_[t] * factor);
    }
   private:
    bool store(uword t, double offset, double product) {
      if (product < 1e-150 || product > 1e150) {
        offset += std::log(product);
        product = 1.0;
      }
      offset_[t] = offset;
      product_[t] = product;
      return !too_large(offset);
    }
    std::vector<double> offset_, product_;
  };

  // out(t, k) = log(scaled(k, t)) + scale(t); a structural zero gives -Inf.
  void to_log(const arma::mat& scaled, const LogScale& scale,
              arma::mat& out) const {
    std::vector<double> s(T_);
    for (uword t = 0; t < T_; ++t) s[t] = scale.log_with(t, 1.0);
    for (uword k = 0; k < K(); ++k) {
      double* col = out.colptr(k);
      for (uword t = 0; t < T_; ++t) {
        col[t] = std::log(scaled.at(k, t)) + s[t];
      }
    }
  }

  struct Sums {
    arma::vec w;  // sum over time of the state posteriors
    arma::mat H;  // sum over time of xi(t, i, j) / A(i, j)
  };

  // Posterior sums over times [from, to).
  bool sums(uword from, uword to, arma::mat& G, Sums& out) {
    out.w.zeros(K_);
    out.H.zeros(K_, K_);
    std::vector<double> w(K_);
    for (uword t = from; t < to; ++t) {
      const double* a = alpha_.colptr(t);
      const double* b = beta_.colptr(t);
      double z = 0.0;
      for (uword k = 0; k < K(); ++k) z += a[k] * b[k];
      if (!(z >= kSafe)) return false;
      const double inv = 1.0 / z;
      for (uword k = 0; k < K(); ++k) {
        const double g = a[k] * b[k] * inv;
        G.at(t, k) = g;
        out.w[k] += g;
      }
      if (t + 1 == T_) continue;
      // xi(t, i, j) = a(i) A(i, j) w(j) / sum_ij a(i) A(i, j) w(j); the
      // backward pass gave sum_j A(i, j) w(j) = norm_b(t) b(i) wherever
      // a(i) is not zero, so the denominator is norm_b(t) z.
      const double* next = beta_.colptr(t + 1);
      const double* e = E_.colptr(t + 1);
      for (uword j = 0; j < K(); ++j) w[j] = next[j] * e[j];
      const double zx = norm_b_[t] * z;
      if (!(zx >= kSafe)) return false;
      xi_norm_[t] = zx;
      const double inv_z = 1.0 / zx;
      for (uword j = 0; j < K(); ++j) {
        const double wj = w[j] * inv_z;
        double* Hcol = out.H.colptr(j);
        for (uword i = 0; i < K(); ++i) Hcol[i] += a[i] * wj;
      }
    }
    return true;
  }

  // E(:, t) = exp(logB(t, :) - max); rows with NaN, +Inf, only -Inf, or a
  // finite density too far below the row's largest are not handled here.
  bool scaled_emissions() {
    row_max_.resize(T_);
    At_ = A_.t();
    constexpr uword kBlock = 256;
    const long n_blocks = static_cast<long>((T_ + kBlock - 1) / kBlock);
    std::vector<double> buffers(2 * kBlock * K_);  // one per thread
    bool ok = true;
#ifdef _OPENMP
#pragma omp parallel for num_threads(2) schedule(static) reduction(&& : ok) if (T_ >= 4096)
#endif
    for (long block = 0; block < n_blocks; ++block) {
#ifdef _OPENMP
      const int thread = omp_get_thread_num();
#else
      const int thread = 0;
#endif
      const uword t0 = static_cast<uword>(block) * kBlock;
      ok = emission_block(t0, std::min(kBlock, T_ - t0),
                          buffers.data() + thread * kBlock * K_) &&
           ok;
    }
    return ok;
  }

  // Rows [t0, t0 + n) of the scaled emissions, exponentials computed a
  // column at a time (so they vectorise) into d, then stored time-major.
  bool emission_block(uword t0, uword n, double* d) {
    double* m = row_max_.data() + t0;
    for (uword t = 0; t < n; ++t) m[t] = kNegInf;
    for (uword k = 0; k < K(); ++k) {
      const double* col = logB_.colptr(k) + t0;
      for (uword t = 0; t < n; ++t) m[t] = col[t] > m[t] ? col[t] : m[t];
    }
    for (uword k = 0; k < K(); ++k) {
      const double* col = logB_.colptr(k) + t0;
      double* dk = d + k * n;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        const double x = col[t] - m[t];
        dk[t] = exp_nonpositive(x > -700.0 ? x : -700.0);
      }
    }
    for (uword t = 0; t < n; ++t) {
      if (!std::isfinite(m[t])) return false;
      double* e = E_.colptr(t0 + t);
      for (uword k = 0; k < K(); ++k) {
        const double b = logB_.at(t0 + t, k);
        const double x = b - m[t];
        // Far below the row's largest (or -Inf): the exact exponential.
        const double v = x >= -700.0 ? d[k * n + t] : std::exp(x);
        e[k] = v;
        if (std::isnan(b) || too_large(b) || (v < kSafe && b != kNegInf)) {
          return false;
        }
      }
    }
    return true;
  }

  const arma::mat& logB_;
  const arma::vec& labels_;
  const uword T_, K_;
  arma::mat A_, At_;
  arma::mat& E_;      // K x T, time-major
  arma::mat& alpha_;  // K x T, each column scaled to a largest entry of 1
  arma::mat& beta_;   // K x T, likewise
  // log_alpha(t, k) = log(alpha_(k, t)) + scale_a_ at t; likewise for beta.
  LogScale scale_a_, scale_b_;
  std::vector<double> norm_b_;   // backward row factors
  std::vector<double> xi_norm_;  // sum_ij of the scaled xi(t, i, j)
  std::vector<double> row_max_;
  bool ok_ = false;
};

// Column i of logB = log density of every row of X under state i. Failures
// are met state by state, as one state after another would meet them; the
// columns themselves are then filled side by side.
void fill_densities(const arma::mat& X, const std::vector<arma::vec>& means,
                    const std::vector<arma::mat>& covariances,
                    arma::mat& logB) {
  const uword K = means.size();
  std::vector<GaussianTerms> terms(K);
  for (uword i = 0; i < K; ++i) {
    terms[i] = gaussian_terms(covariances[i]);
    check_density_shapes(X, means[i], terms[i]);
  }
  std::vector<std::exception_ptr> failure(K);
#ifdef _OPENMP
#pragma omp parallel for num_threads(2) schedule(static) if (K > 1 && X.n_rows >= 4096)
#endif
  for (uword i = 0; i < K; ++i) {
    try {
      fill_checked_log_density(X, means[i], terms[i], logB.colptr(i));
    } catch (...) {
      failure[i] = std::current_exception();
    }
  }
  for (auto& f : failure) {
    if (f) std::rethrow_exception(f);
  }
}

// One driver iteration through the scaled recursions; the last one also
// writes the posteriors that the fit returns. Returns true when it produced
// the M-step; otherwise the caller computes the iteration in log space
// (log_lik is then only a first estimate).
template <int KF>
bool linear_driver_step(const arma::mat& X, const arma::mat& logB,
                        const arma::mat& logA, const arma::vec& labels,
                        const arma::vec& log_pi, double previous, int n,
                        int max_iter, double tol, FitStorage& storage,
                        Workspace& work, double& log_lik, MStep& mstep) {
  LinearIteration<KF> linear(logB, logA, labels, work);
  if (!linear.ok()) return false;
  // The backward pass does not depend on the forward one: run both, and
  // drop the backward pass if this turns out to be the last iteration.
  bool forward_ok = false;
  bool backward_ok = false;
#ifdef _OPENMP
#pragma omp parallel sections num_threads(2) if (logB.n_rows >= 4096)
#endif
  {
#ifdef _OPENMP
#pragma omp section
#endif
    {
      try {
        forward_ok = linear.forward(log_pi, log_lik);
      } catch (...) {
        forward_ok = false;  // memory: the log-space path reports it
      }
    }
#ifdef _OPENMP
#pragma omp section
#endif
    {
      try {
        backward_ok = linear.backward();
      } catch (...) {
        backward_ok = false;
      }
    }
  }
  if (!forward_ok || !backward_ok) return false;
  const double change = log_lik - previous;
  const bool last = !(std::fabs(change) > tol && n < max_iter);
  if (!linear.mstep(X, *work.G, mstep)) return false;
  if (last) {
    linear.write_posteriors(logA, *storage.log_alpha, *storage.log_beta,
                            *storage.log_gamma, *storage.log_xi);
  }
  return true;
}

bool linear_driver_step_any(const arma::mat& X, const arma::mat& logB,
                            const arma::mat& logA, const arma::vec& labels,
                            const arma::vec& log_pi, double previous, int n,
                            int max_iter, double tol, FitStorage& storage,
                            Workspace& work, double& log_lik, MStep& mstep) {
  switch (logB.n_cols) {
#define TARNWICK_LINEAR_CASE(k)                                              \
  case k:                                                                    \
    return linear_driver_step<k>(X, logB, logA, labels, log_pi, previous, n, \
                                 max_iter, tol, storage, work, log_lik, mstep);
    TARNWICK_LINEAR_CASE(2)
    TARNWICK_LINEAR_CASE(3)
    TARNWICK_LINEAR_CASE(4)
    TARNWICK_LINEAR_CASE(5)
    TARNWICK_LINEAR_CASE(6)
#undef TARNWICK_LINEAR_CASE
    default:
      return linear_driver_step<0>(X, logB, logA, labels, log_pi, previous, n,
                                   max_iter, tol, storage, work, log_lik,
                                   mstep);
  }
}

}  // namespace

FitResult baum_welch_fit(const arma::mat& X, const arma::vec& labels,
                         arma::vec log_pi, arma::mat logA,
                         std::vector<arma::vec> means,
                         std::vector<arma::mat> covariances, int max_iter,
                         double tol, FitStorage& storage) {
  FitResult result;
  result.log_lik_vec.push_back(-1e30);
  const uword T = X.n_rows;
  arma::mat& logB = *storage.logB;
  arma::mat& la = *storage.log_alpha;
  arma::mat& lb = *storage.log_beta;
  std::unique_ptr<Workspace> work;
  bool more = max_iter >= 1 && tol < 1e5;
  while (more) {
    ++result.n_iterations;
    fill_densities(X, means, covariances, logB);
    // The E-step's failures, in the order its stages would meet them.
    check_forward_shapes(log_pi, logA, logB, labels);
    check_backward_shapes(logA, logB, labels);
    check_gamma_shapes(la, lb);
    check_xi_shapes(la, logA, lb, logB);
    // T = 1: the transition posteriors have no rows.
    if (T < 2) throw_empty_max();

    if (!work) {
      storage.allocate_posteriors(T, la.n_cols);
      work.reset(new Workspace(T, la.n_cols, *storage.log_gamma,
                               *storage.log_xi));
    }

    // The scaled linear recursions when they can be trusted, else log space.
    MStep mstep;
    double log_lik = 0.0;
    const bool done = linear_driver_step_any(
        X, logB, logA, labels, log_pi, result.log_lik_vec.back(),
        result.n_iterations, max_iter, tol, storage, *work, log_lik, mstep);
    if (!done) {
      forward_backward(log_pi, logA, logB, labels, la, lb);
      log_lik = log_sum_exp(la.memptr() + (T - 1), la.n_cols, T);
    }
    const double change = log_lik - result.log_lik_vec.back();
    const bool last =
        !(std::fabs(change) > tol && result.n_iterations < max_iter);
    if (done) {
      // M-step already taken from the linear sums.
    } else if (last) {
      arma::mat& lg = *storage.log_gamma;
      arma::cube& xi = *storage.log_xi;
      gamma_into(la, lb, lg);
      xi_into(la, logA, lb, logB, xi);
      check_mstep_shapes(X, lg, xi);
      mstep = mstep_from_posteriors(X, lg, xi);
    } else {
      if (!fast_mstep(X, logA, logB, la, lb, *work->G, mstep)) {
        arma::mat lg(T, la.n_cols);
        arma::cube xi(T - 1, la.n_cols, la.n_cols);
        gamma_into(la, lb, lg);
        xi_into(la, logA, lb, logB, xi);
        check_mstep_shapes(X, lg, xi);
        mstep = mstep_from_posteriors(X, lg, xi);
      }
    }
    log_pi = mstep.log_pi_hat;
    means = mstep.means_hat;
    covariances = mstep.covariances_hat;
    logA = mstep.logAhat;
    result.mstep = std::move(mstep);
    result.ran = true;

    result.new_logLik = log_lik;
    storage.report(log_lik);
    result.log_lik_vec.push_back(log_lik);
    result.loglik_change = change;
    more = !last;
  }
  return result;
}

}  // namespace tarnwick
