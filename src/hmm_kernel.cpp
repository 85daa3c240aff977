// The two scaled passes over a sequence and their posteriors, on the rows
// of kernel_parts.h, and what the log-space routines take from a kept run.
#include "kernel_parts.h"

#include <memory>
#include <type_traits>

#include "labels.h"

namespace tarnwick {
namespace kernel {
namespace {

bool finite_values(const double* v, std::size_t n) {
  return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

// The transition sums of a pass are finite.
bool finite_sums(const Partial& s, uword K) {
  const auto finite = [](double v) { return std::isfinite(v); };
  return std::all_of(s.H(), s.H() + K * K, finite) &&
         std::all_of(s.w(), s.w() + K, finite);
}

// The two halves of each pass over one sequence: the first halves store
// their rows in the slot, the second halves find the other's rows waiting
// there and form the posteriors, each pass into its own statistics.
template <int KF>
class Halves {
 public:
  Halves(const KernelModel& model, const KernelOptions& options,
         KernelWork& work, KernelOutput* out)
      : s_(model, options, work), fwd_(s_), bwd_(s_), out_(out), K_(work.K),
        slot_(work.slot), other_(work.other) {}

  const RowState<KF>& state() const { return s_; }

  void set_middle(uword middle) {
    mid_ = middle;
    s_.w.middle = middle;
  }

  void size_scales() {
    s_.w.alpha_offset.assign(s_.T, 0.0);
    s_.w.alpha_product.assign(s_.T, 1.0);
    s_.w.beta_offset.assign(s_.T, 0.0);
    s_.w.beta_product.assign(s_.T, 1.0);
  }

  bool forward_first(Pass& p) {
    double c;
    double* a = slot_;
    for (uword t = 0; t < mid_; ++t, a += K_) {
      if (!fwd_.row(p, t, t == 0 ? nullptr : a - K_, a, c)) return false;
    }
    if (mid_ > 0) std::copy(a - K_, a, p.prev);
    if (mid_ == s_.T) return fwd_.last_pending(p, nullptr);
    return true;
  }

  bool backward_first(Pass& p) {
    const uword nk = s_.K();
    double* b = slot_ + (s_.T - 1) * K_;
    TARNWICK_UNROLL
    for (uword k = 0; k < nk; ++k) b[k] = 1.0;
    double d;
    for (uword t = s_.T - 1; t-- > mid_;) {
      b -= K_;
      if (!bwd_.row(p, t, b + K_, b, d)) return false;
    }
    std::copy(b, b + K_, p.prev);
    // A pass alone gives no posteriors, so nothing may have been dropped.
    return !(mid_ == 0 && p.has_pending);
  }

  // Rows mid .. T - 1: the stored backward probabilities are waiting.
  bool forward_second(Pass& p) {
    const uword nk = s_.K();
    double c;
    double* prev = p.prev;
    for (uword t = mid_; t < s_.T; ++t) {
      double* a = s_.keep ? other_ + t * K_ : p.cur;
      if (!fwd_.row(p, t, t == 0 ? nullptr : prev, a, c)) return false;
      const double* b = slot_ + t * K_;
      double z = 0.0;
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) z += a[k] * b[k];
      if (!(z >= kKeep)) return false;
      posterior_row(p, t, a, b, z);
      if (t > mid_) {
        // xi(t-1, i, j) = a_{t-1}(i) A(i, j) e_t(j) b_t(j) / (c z); the
        // factor A(i, j) is applied once to the sum.
        const double* e = s_.E + t * K_;
        double norm = c * z;
        if (t + 1 == s_.T && s_.last_row) {
          // The driver's rule: the last transition sees no label.
          e = s_.last_row;
          fwd_.fill_into(p, t, prev, p.into);
          norm = 0.0;
          TARNWICK_UNROLL
          for (uword j = 0; j < nk; ++j) norm += p.into[j] * e[j] * b[j];
          if (!(norm >= kKeep)) return false;
        }
        auto w = [&](uword j) { return e[j] * b[j]; };
        if (!add_transitions(p, prev, w, norm, t - 1)) return false;
      }
      if (t + 1 == s_.T) {
        std::copy(a, a + K_, p.prev);
        return fwd_.last_pending(p, b);
      }
      prev = advance(p, a);
    }
    return true;
  }

  // Rows mid - 1 .. 0: the stored forward probabilities are waiting.
  bool backward_second(Pass& p) {
    const uword nk = s_.K();
    double d;
    double* next = p.prev;
    for (uword t = mid_; t-- > 0;) {
      double* u = s_.keep ? other_ + t * K_ : p.cur;
      if (!bwd_.row(p, t, next, u, d, false)) return false;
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
      posterior_row(p, t, a, u, z);
      auto w = [&](uword j) { return p.work[j]; };
      if (!add_transitions(p, a, w, n, t)) return false;
      if (t == 0 && p.has_pending) {
        double bound = 0.0;
        TARNWICK_UNROLL
        for (uword i = 0; i < nk; ++i) bound += a[i] * p.pending[i];
        if (!(bound <= kNegligible * z)) return false;
      }
      next = advance(p, u);
    }
    return true;
  }

 private:
  // The row just made becomes the previous one.
  double* advance(Pass& p, double* row) const {
    if (s_.keep) return row;
    std::swap(p.prev, p.cur);
    return p.prev;
  }

  // Inlined: a call here costs about 40 instructions a row.
  [[gnu::always_inline]] void posterior_row(Pass& p, uword t, const double* a,
                                            const double* b, double z) {
    const uword nk = s_.K();
    double* g = p.g;
    const double inv = 1.0 / z;
    TARNWICK_UNROLL
    for (uword k = 0; k < nk; ++k) g[k] = a[k] * b[k] * inv;
    const KernelOutput& o = *out_;
    const uword row = o.row0 + t;
    if (o.rows != nullptr) {
      p.sums.push<KF>(g, *o.rows, row);
    } else {
      double* w = p.sums.w();
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) w[k] += g[k];
    }
    if (t == 0) {
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) p.sums.first()[k] += g[k];
    }
    if (o.posteriors != nullptr) {
      double* q = o.posteriors + row;
      TARNWICK_UNROLL
      for (uword k = 0; k < nk; ++k) q[k * o.stride] = g[k];
    }
  }

  // Adds from(i) w(j) / norm to the sums of xi(i, j) / A(i, j) (constant
  // transitions: A is applied once to the sums), or xi(i, j) itself, and
  // its products with the design row of the move, when they vary.
  template <class W>
  bool add_transitions(Pass& p, const double* from, W&& w, double norm,
                       uword move) {
    const uword nk = s_.K();
    const double scale = 1.0 / norm;
    if (!(scale <= kMaxScale)) return false;
    if (s_.moves != nullptr) {
      add_varying(p, from, w, scale, move);
      return true;
    }
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      const double v = w(j) * scale;
      double* H = p.sums.H() + j * K_;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) H[i] += from[i] * v;
    }
    return true;
  }

  template <class W>
  void add_varying(Pass& p, const double* from, W&& w, double scale,
                   uword move) {
    const uword nk = s_.K(), n = nk * nk;
    const double* A = p.A;
    double* xi = p.xi + p.xi_held * n;
    double* H = p.sums.H();
    TARNWICK_UNROLL
    for (uword j = 0; j < nk; ++j) {
      const double v = w(j) * scale;
      TARNWICK_UNROLL
      for (uword i = 0; i < nk; ++i) {
        const double x = from[i] * A[i + j * nk] * v;
        xi[i + j * nk] = x;
        H[i + j * nk] += x;
      }
    }
    p.xi_move[p.xi_held] = move;
    if (++p.xi_held == Pass::kBatch) add_by_covariate(p);
  }

  // The held moves' xi times their design rows, into the pass's sums.
  void add_by_covariate(Pass& p) const {
    s_.moves->add_by_covariate(p.xi, p.xi_move, p.xi_held, p.by_covariate);
    p.xi_held = 0;
  }

 public:
  // What the passes still hold, at their end.
  void finish(Pass& p) const {
    if (s_.moves != nullptr) add_by_covariate(p);
  }

 private:
  RowState<KF> s_;
  const ForwardRows<KF> fwd_;
  const BackwardRows<KF> bwd_;
  KernelOutput* const out_;
  const uword K_;
  double* const slot_;
  double* const other_;
  uword mid_ = 0;
};

// Where the two passes meet, and which thread runs which half.
template <int KF>
class Kernel {
 public:
  Kernel(const KernelModel& model, const KernelOptions& options,
         KernelWork& work, KernelOutput* out)
      : h_(model, options, work, out), s_(h_.state()), out_(out),
        A_(model.A), threads_(options.threads) {}

  // One parallel region: the first halves of the two passes side by side,
  // then their second halves. When blocks is set the scaled emissions are
  // not made yet: with two blocks or more the passes meet at a block
  // boundary and each first half makes its own half of the blocks before
  // it starts (no wait between the two); a single block comes first.
  bool run(double& log_lik, EmissionBlocks* blocks) {
    if (!s_.valid_start()) return false;
    const std::size_t n_blocks = blocks != nullptr ? blocks->size() : 0;
    const std::size_t half = n_blocks / 2;
    h_.set_middle(half > 0 ? half * kEmissionBlock : s_.T / 2);
    if (s_.keep) h_.size_scales();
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
        threads_, {half > 0 ? 0 : n_blocks, 2, 2},
        [&](std::size_t stage, std::size_t i) {
          if (stage == 0) return blocks->run(i);
          const bool forward = i == 0;
          if (stage == 1) {
            if (half > 0 && !(forward ? make_blocks(0, half)
                                      : make_blocks(half, n_blocks))) {
              return false;
            }
            std::unique_ptr<Pass>& pass = forward ? fwd : bwd;
            pass.reset(s_.new_pass(out_->p));
            return forward ? h_.forward_first(*pass)
                           : h_.backward_first(*pass);
          }
          return forward ? h_.forward_second(*fwd)
                         : h_.backward_second(*bwd);
        });
    if (!ok || (blocks != nullptr && !blocks->finish())) return false;
    h_.finish(*bwd);
    h_.finish(*fwd);
    // Constant transitions: the sums held xi / A(i, j). First half, then
    // second half.
    const std::size_t n_by = s_.moves && out_->by_covariate
                                 ? s_.K_ * s_.K_ * s_.moves->q()
                                 : 0;
    if (s_.moves == nullptr) {
      bwd->sums.scale_transitions(*A_);
      fwd->sums.scale_transitions(*A_);
    }
    if (!finite_sums(bwd->sums, s_.K_) || !finite_sums(fwd->sums, s_.K_) ||
        !finite_values(bwd->by_covariate, n_by) ||
        !finite_values(fwd->by_covariate, n_by)) {
      return false;
    }
    out_->stats->add(bwd->sums);
    out_->stats->add(fwd->sums);
    for (std::size_t i = 0; i < n_by; ++i) {
      out_->by_covariate[i] += bwd->by_covariate[i];
      out_->by_covariate[i] += fwd->by_covariate[i];
    }
    log_lik = s_.w.offset + fwd->log_scale + std::log(fwd->scale);
    return std::isfinite(log_lik);
  }

  // One pass alone over every row, kept.
  bool alone(bool forward) {
    if (forward && !s_.valid_start()) return false;
    h_.set_middle(forward ? s_.T : 0);
    h_.size_scales();
    std::unique_ptr<Pass> p(s_.new_pass(0));
    return forward ? h_.forward_first(*p) : h_.backward_first(*p);
  }

 private:
  Halves<KF> h_;
  const RowState<KF>& s_;
  KernelOutput* const out_;
  const arma::mat* const A_;  // constant transitions, or null
  const int threads_;
};

// body(kernel) with K fixed at compile time for 2 to 6 states.
template <class Body>
bool dispatch(const KernelModel& model, const KernelOptions& options,
              KernelWork& work, KernelOutput* out, Body&& body) {
  auto with = [&](auto kf) {
    Kernel<decltype(kf)::value> kernel(model, options, work, out);
    return body(kernel);
  };
  switch (work.K) {
    case 2: return with(std::integral_constant<int, 2>());
    case 3: return with(std::integral_constant<int, 3>());
    case 4: return with(std::integral_constant<int, 4>());
    case 5: return with(std::integral_constant<int, 5>());
    case 6: return with(std::integral_constant<int, 6>());
    default: return with(std::integral_constant<int, 0>());
  }
}

}  // namespace
}  // namespace kernel

using namespace kernel;

bool kernel_run(const KernelModel& model, const KernelOptions& options,
                KernelWork& work, KernelOutput& out, double& log_lik) {
  work.ok = dispatch(model, options, work, &out, [&](auto& kernel) {
    return kernel.run(log_lik, nullptr);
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
  EmissionBlocks blocks(nullptr, false, work, fill);
  work.ok = dispatch(model, options, work, &out, [&](auto& kernel) {
    return kernel.run(log_lik, &blocks);
  });
  return work.ok;
}

bool kernel_pass(const KernelModel& model, const KernelOptions& options,
                 KernelWork& work, bool forward) {
  work.ok = dispatch(model, options, work, nullptr,
                     [&](auto& kernel) { return kernel.alone(forward); });
  return work.ok;
}

void kernel_log_rows(const KernelWork& w, bool forward,
                     const arma::vec& labels, arma::mat& rows,
                     std::vector<double>& offset) {
  // Each row less its offset: the scales, and the row maxima up to row t
  // (forward) or after it (backward).
  const std::vector<double>& scale_offset =
      forward ? w.alpha_offset : w.beta_offset;
  const std::vector<double>& product =
      forward ? w.alpha_product : w.beta_product;
  offset.assign(w.T, 0.0);
  double maxima = 0.0;
  for (uword i = 0; i < w.T; ++i) {
    const uword t = forward ? i : w.T - 1 - i;
    if (forward) maxima += w.row_max[t];
    offset[t] = maxima + scale_offset[t] + std::log(product[t]);
    const bool in_slot = forward ? t < w.middle : t >= w.middle;
    const double* v = (in_slot ? w.slot : w.other) + t * w.K;
    for (uword k = 0; k < w.K; ++k) rows.at(t, k) = std::log(v[k]);
    if (!forward) maxima += w.row_max[t];
    if (!forward && t + 1 < w.T && t < labels.n_elem) {
      mask_by_label(rows.colptr(0) + t, w.K, rows.n_rows, labels[t]);
    }
  }
}

}  // namespace tarnwick
