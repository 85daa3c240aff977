// One fitting iteration in scaled linear space: emission densities relative
// to each time point's largest, forward and backward probabilities relative
// to each time point's largest, and the M-step's sums, with no logarithm or
// exponential per time step beyond the emissions. Every probability it
// keeps is either an exact structural zero (a -Inf log value, a masked
// state, a zero transition) or at least kSafe relative to its time point,
// so nothing has been lost to underflow; where that cannot be guaranteed it
// gives up, and the driver computes the iteration in log space.
#include "hmm_internal.h"
#include "fast_exp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "parallel.h"

namespace tarnwick {
namespace detail {

Workspace::Workspace(uword T, uword K, arma::mat& log_gamma,
                     arma::cube& log_xi) {
  double* pools[2] = {log_gamma.memptr(), log_xi.memptr()};
  uword room[2] = {log_gamma.n_elem, log_xi.n_elem};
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
  emissions = carve(K, T);
  gamma = carve(T, K);
}

namespace {

// Time points per block of the emission exponentials.
constexpr uword kEmissionBlock = 256;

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

// The posterior sums over a stretch of time, sized before use.
struct Sums {
  explicit Sums(uword K)
      : weight(K, arma::fill::zeros),
        transitions(K, K, arma::fill::zeros),
        scratch(K) {}
  arma::vec weight;         // sum over time of the state posteriors
  arma::mat transitions;    // sum over time of xi(t, i, j) / A(i, j)
  std::vector<double> scratch;
};

// The number of states is read at run time: copies of this class with it
// fixed at compile time (so that the loops over states unroll) made no
// measurable difference (bench/engine-tricks.R).
class ScaledIteration {
 public:
  ScaledIteration(const arma::mat& logB, const arma::mat& logA,
                  const arma::vec& labels, const RunOptions& options,
                  Workspace& work)
      : logB_(logB), labels_(labels), T_(logB.n_rows), K_(logB.n_cols),
        threads_(threads_for(options, T_, threaded_scaled_rows())),
        emissions_(*work.emissions), alpha_(*work.alpha), beta_(*work.beta),
        backward_scratch_(K_) {
    ok_ = T_ >= 2 && K_ > 0 && linear_transitions(logA, K_, A_) &&
          scaled_emissions();
  }

  bool ok() const { return ok_; }

  // Forward pass from log_pi; false when the shortcut cannot be trusted.
  bool forward(const arma::vec& log_pi, double& log_lik) {
    double* first = alpha_.colptr(0);
    const double first_label = labels_[0];
    for (uword k = 0; k < K_; ++k) {
      const double start = label_known(first_label)
                               ? (label_is(first_label, k) ? 0.0 : kNegInf)
                               : log_pi[k];
      first[k] = logB_.at(0, k) + start;
    }
    const double largest = max_skip_nan(first, K_, 1);
    if (!std::isfinite(largest)) return false;
    for (uword k = 0; k < K_; ++k) {
      const double log_value = first[k];
      if (std::isnan(log_value) || log_value == kPosInf ||
          too_large(log_value)) {
        return false;
      }
      first[k] = std::exp(log_value - largest);
      if (first[k] != 0.0 ? first[k] < kSafe : log_value != kNegInf) {
        return false;
      }
    }
    scale_alpha_.start(T_, 0, largest);
    for (uword t = 1; t < T_; ++t) {
      const double* previous = alpha_.colptr(t - 1);
      const double* emission = emissions_.colptr(t);
      double* alpha = alpha_.colptr(t);
      const double label = labels_[t];
      double norm = 0.0;
      for (uword j = 0; j < K_; ++j) {
        if (label_known(label) && !label_is(label, j)) {
          alpha[j] = 0.0;
          continue;
        }
        const double* A_col = A_.colptr(j);
        double into_j = 0.0;
        for (uword i = 0; i < K_; ++i) into_j += previous[i] * A_col[i];
        double value = into_j * emission[j];
        if (!(value >= kSafe)) {
          // Only structural zeros may be dropped; anything else was lost
          // to underflow.
          for (uword i = 0; i < K_; ++i) {
            if (previous[i] != 0.0 && A_col[i] != 0.0 && emission[j] != 0.0) {
              return false;
            }
          }
          value = 0.0;
        }
        alpha[j] = value;
        if (value > norm) norm = value;
      }
      if (!(norm > 0.0)) return false;
      const double inverse = 1.0 / norm;
      for (uword j = 0; j < K_; ++j) alpha[j] *= inverse;
      if (!scale_alpha_.push(t, row_max_[t], norm)) return false;
    }
    const double* last = alpha_.colptr(T_ - 1);
    double sum = 0.0;
    for (uword k = 0; k < K_; ++k) sum += last[k];
    log_lik = scale_alpha_.log_with(T_ - 1, sum);
    return std::isfinite(log_lik);
  }

  // Backward pass; false when the shortcut cannot be trusted.
  bool backward() {
    scale_beta_.start(T_, T_ - 1, 0.0);
    backward_norm_.resize(T_);
    double* last = beta_.colptr(T_ - 1);
    for (uword k = 0; k < K_; ++k) last[k] = 1.0;
    double* weighted = backward_scratch_.data();
    for (uword s = T_ - 1; s-- > 0;) {
      const double* next = beta_.colptr(s + 1);
      const double* emission = emissions_.colptr(s + 1);
      double* beta = beta_.colptr(s);
      for (uword j = 0; j < K_; ++j) weighted[j] = next[j] * emission[j];
      const double label = labels_[s];
      double norm = 0.0;
      for (uword i = 0; i < K_; ++i) {
        if (label_known(label) && !label_is(label, i)) {
          beta[i] = 0.0;
          continue;
        }
        const double* A_row = A_transposed_.colptr(i);
        double value = 0.0;
        for (uword j = 0; j < K_; ++j) value += A_row[j] * weighted[j];
        if (!(value >= kSafe)) {
          for (uword j = 0; j < K_; ++j) {
            if (A_row[j] != 0.0 && next[j] != 0.0 && emission[j] != 0.0) {
              return false;
            }
          }
          value = 0.0;
        }
        beta[i] = value;
        if (value > norm) norm = value;
      }
      if (!(norm > 0.0)) return false;
      const double inverse = 1.0 / norm;
      for (uword i = 0; i < K_; ++i) beta[i] *= inverse;
      backward_norm_[s] = norm;
      if (!scale_beta_.push_back(s, row_max_[s + 1], norm)) return false;
    }
    return true;
  }

  // Both passes (side by side when threads allow); false when either
  // cannot be trusted.
  bool passes(const arma::vec& log_pi, double& log_lik) {
    // Sized here so that neither pass allocates on its thread.
    scale_alpha_.start(T_, 0, 0.0);
    scale_beta_.start(T_, T_ - 1, 0.0);
    backward_norm_.resize(T_);
    bool forward_ok = false;
    bool backward_ok = false;
    parallel_pair(
        threads_, [&] { forward_ok = forward(log_pi, log_lik); },
        [&] { backward_ok = backward(); });
    return forward_ok && backward_ok;
  }

  // The M-step from the two passes: state posteriors (T x K) and their
  // sums, and the transition posteriors summed over time. Time is cut into
  // two fixed halves, summed separately (side by side when threads allow)
  // and then added, so the result does not depend on the thread count.
  bool mstep(const arma::mat& X, arma::mat& gamma, MStep& out) {
    xi_norm_.resize(T_ - 1);
    Sums half[2] = {Sums(K_), Sums(K_)};
    const uword middle = T_ / 2;
    bool ok[2] = {false, false};
    parallel_for(threads_, 2, [&](std::size_t b) {
      ok[b] = b == 0 ? sums(0, middle, gamma, half[0])
                     : sums(middle, T_, gamma, half[1]);
    });
    if (!ok[0] || !ok[1]) return false;
    PosteriorSums posterior;
    posterior.gamma = &gamma;
    posterior.weight = half[0].weight + half[1].weight;
    const arma::mat transitions = half[0].transitions + half[1].transitions;
    posterior.log_pi_hat.set_size(K_);
    const double* alpha0 = alpha_.colptr(0);
    const double* beta0 = beta_.colptr(0);
    for (uword k = 0; k < K_; ++k) {
      const double g = gamma.at(0, k);
      // A posterior lost to underflow at the first time point would turn a
      // finite log probability into -Inf.
      const bool lost = g == 0.0 && alpha0[k] != 0.0 && beta0[k] != 0.0;
      if ((g != 0.0 && g < kSafe) || lost) return false;
      posterior.log_pi_hat[k] = std::log(g);
    }
    posterior.log_weight.set_size(K_);
    for (uword k = 0; k < K_; ++k) {
      if (!(posterior.weight[k] >= kTiny)) return false;
      posterior.log_weight[k] = std::log(posterior.weight[k]);
    }
    posterior.log_transitions.set_size(K_, K_);
    for (uword j = 0; j < K_; ++j) {
      for (uword i = 0; i < K_; ++i) {
        const double v = transitions.at(i, j) * A_.at(i, j);
        if (A_.at(i, j) == 0.0) {
          posterior.log_transitions.at(i, j) = kNegInf;
        } else if (v >= kTiny) {
          posterior.log_transitions.at(i, j) = std::log(v);
        } else {
          return false;
        }
      }
    }
    out = mstep_from_sums(X, posterior, threads_);
    return true;
  }

  // The last iteration's posteriors in log space, from the scaled passes:
  // log_alpha and log_beta, log_gamma normalised by each row's log-sum-exp,
  // and log_xi. Call after mstep(), which leaves the xi normalisers.
  void write_posteriors(const arma::mat& logA, arma::mat& log_alpha,
                        arma::mat& log_beta, arma::mat& log_gamma,
                        arma::cube& log_xi) const {
    std::vector<double> alpha_scale(T_), beta_scale(T_);
    parallel_pair(
        threads_, [&] { to_log(alpha_, scale_alpha_, alpha_scale, log_alpha); },
        [&] { to_log(beta_, scale_beta_, beta_scale, log_beta); });
    gamma_into(log_alpha, log_beta, log_gamma);
    std::vector<double> normaliser(T_ - 1);
    for (uword t = 0; t + 1 < T_; ++t) {
      normaliser[t] = scale_alpha_.log_with(t, 1.0) +
                      scale_beta_.log_with(t + 1, 1.0) + row_max_[t + 1] +
                      std::log(xi_norm_[t]);
    }
    fill_xi(log_alpha, logA, log_beta, logB_, normaliser, log_xi);
  }

 private:
  // out(t, k) = log(scaled(k, t)) + scale(t), with scale_at (T entries) as
  // scratch; a structural zero gives -Inf.
  void to_log(const arma::mat& scaled, const LogScale& scale,
              std::vector<double>& scale_at, arma::mat& out) const {
    for (uword t = 0; t < T_; ++t) scale_at[t] = scale.log_with(t, 1.0);
    for (uword k = 0; k < K_; ++k) {
      double* column = out.colptr(k);
      for (uword t = 0; t < T_; ++t) {
        column[t] = std::log(scaled.at(k, t)) + scale_at[t];
      }
    }
  }

  // Posterior sums over times [from, to).
  bool sums(uword from, uword to, arma::mat& gamma, Sums& out) {
    double* weighted = out.scratch.data();
    for (uword t = from; t < to; ++t) {
      const double* alpha = alpha_.colptr(t);
      const double* beta = beta_.colptr(t);
      double z = 0.0;
      for (uword k = 0; k < K_; ++k) z += alpha[k] * beta[k];
      if (!(z >= kSafe)) return false;
      const double inverse = 1.0 / z;
      for (uword k = 0; k < K_; ++k) {
        const double g = alpha[k] * beta[k] * inverse;
        gamma.at(t, k) = g;
        out.weight[k] += g;
      }
      if (t + 1 == T_) continue;
      // xi(t, i, j) = a(i) A(i, j) w(j) / sum_ij a(i) A(i, j) w(j); the
      // backward pass gave sum_j A(i, j) w(j) = backward_norm(t) b(i)
      // wherever a(i) is not zero, so the denominator is backward_norm(t) z.
      const double* next = beta_.colptr(t + 1);
      const double* emission = emissions_.colptr(t + 1);
      for (uword j = 0; j < K_; ++j) weighted[j] = next[j] * emission[j];
      const double xi_norm = backward_norm_[t] * z;
      if (!(xi_norm >= kSafe)) return false;
      xi_norm_[t] = xi_norm;
      const double inverse_xi = 1.0 / xi_norm;
      for (uword j = 0; j < K_; ++j) {
        const double wj = weighted[j] * inverse_xi;
        double* column = out.transitions.colptr(j);
        for (uword i = 0; i < K_; ++i) column[i] += alpha[i] * wj;
      }
    }
    return true;
  }

  // emissions(:, t) = exp(logB(t, :) - max); rows with NaN, +Inf, only
  // -Inf, or a finite density too far below the row's largest are not
  // handled here. Blocks of time points are shared out in one contiguous
  // run per thread; each block is computed alone, so the thread count
  // changes nothing.
  bool scaled_emissions() {
    row_max_.resize(T_);
    A_transposed_ = A_.t();
    const uword n_blocks = (T_ + kEmissionBlock - 1) / kEmissionBlock;
    const int runs = static_cast<int>(
        std::min<uword>(n_blocks, static_cast<uword>(std::max(threads_, 1))));
    std::vector<double> buffers(static_cast<std::size_t>(runs) *
                                kEmissionBlock * K_);
    std::vector<char> run_ok(runs, 0);
    parallel_for(runs, static_cast<std::size_t>(runs), [&](std::size_t run) {
      const uword first = n_blocks * run / runs;
      const uword end = n_blocks * (run + 1) / runs;
      double* buffer = buffers.data() + run * kEmissionBlock * K_;
      bool ok = true;
      for (uword block = first; block < end && ok; ++block) {
        const uword t0 = block * kEmissionBlock;
        ok = emission_block(t0, std::min(kEmissionBlock, T_ - t0), buffer);
      }
      run_ok[run] = ok;
    });
    return std::all_of(run_ok.begin(), run_ok.end(),
                       [](char ok) { return ok != 0; });
  }

  // Rows [t0, t0 + n) of the scaled emissions, exponentials computed a
  // column at a time (so they vectorise) into buffer, then stored
  // time-major.
  bool emission_block(uword t0, uword n, double* buffer) {
    double* largest = row_max_.data() + t0;
    for (uword t = 0; t < n; ++t) largest[t] = kNegInf;
    for (uword k = 0; k < K_; ++k) {
      const double* column = logB_.colptr(k) + t0;
      for (uword t = 0; t < n; ++t) {
        largest[t] = column[t] > largest[t] ? column[t] : largest[t];
      }
    }
    for (uword k = 0; k < K_; ++k) {
      const double* column = logB_.colptr(k) + t0;
      double* out = buffer + k * n;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        const double x = column[t] - largest[t];
        out[t] = exp_nonpositive(x > -700.0 ? x : -700.0);
      }
    }
    for (uword t = 0; t < n; ++t) {
      if (!std::isfinite(largest[t])) return false;
      double* emission = emissions_.colptr(t0 + t);
      for (uword k = 0; k < K_; ++k) {
        const double log_b = logB_.at(t0 + t, k);
        const double x = log_b - largest[t];
        // Far below the row's largest (or -Inf): the exact exponential.
        const double v = x >= -700.0 ? buffer[k * n + t] : std::exp(x);
        emission[k] = v;
        if (std::isnan(log_b) || too_large(log_b) ||
            (v < kSafe && log_b != kNegInf)) {
          return false;
        }
      }
    }
    return true;
  }

  const arma::mat& logB_;
  const arma::vec& labels_;
  const uword T_, K_;
  const int threads_;
  arma::mat A_, A_transposed_;
  arma::mat& emissions_;  // K x T, time-major
  arma::mat& alpha_;      // K x T, each column scaled to a largest entry of 1
  arma::mat& beta_;       // K x T, likewise
  // log_alpha(t, k) = log(alpha_(k, t)) + scale_alpha_ at t; likewise beta.
  LogScale scale_alpha_, scale_beta_;
  std::vector<double> backward_norm_;  // backward row factors
  std::vector<double> backward_scratch_;
  std::vector<double> xi_norm_;  // sum_ij of the scaled xi(t, i, j)
  std::vector<double> row_max_;
  bool ok_ = false;
};

}  // namespace

bool scaled_iteration(const arma::mat& X, const arma::mat& logB,
                      const arma::mat& logA, const arma::vec& labels,
                      const arma::vec& log_pi, double previous_log_lik,
                      int iteration, int max_iter, double tol,
                      const RunOptions& options, FitStorage& storage,
                      Workspace& work, double& log_lik, MStep& mstep) {
  ScaledIteration scaled(logB, logA, labels, options, work);
  if (!scaled.ok()) return false;
  // The backward pass does not depend on the forward one: both run before
  // it is known whether this is the last iteration.
  if (!scaled.passes(log_pi, log_lik)) return false;
  const double change = log_lik - previous_log_lik;
  const bool last = !(std::fabs(change) > tol && iteration < max_iter);
  if (!scaled.mstep(X, *work.gamma, mstep)) return false;
  if (last) {
    scaled.write_posteriors(logA, *storage.log_alpha, *storage.log_beta,
                            *storage.log_gamma, *storage.log_xi);
  }
  return true;
}

}  // namespace detail
}  // namespace tarnwick
