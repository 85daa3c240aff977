#include "hmm_sequences.h"
#include "fast_exp.h"
#include "run_options.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "hmm_stats.h"
#include "parallel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarnwick {

namespace {

using arma::uword;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A scaled sum below this may have lost terms to underflow (each lost term
// is below 1e-300 relative to its row), so the sequence goes to log space.
constexpr double kTiny = 1e-200;

// Rows per block of the emission densities: small enough for the cache,
// fixed so that block sums never depend on the thread count.
constexpr uword kBlock = 256;

inline double log_sum_exp(const double* x, uword n) {
  double m = kNegInf;
  for (uword i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  if (m == kNegInf) return kNegInf;
  double s = 0.0;
  for (uword i = 0; i < n; ++i) s += std::exp(x[i] - m);
  return m + std::log(s);
}

struct Sequence {
  uword start;  // first row in X
  uword T;
};

struct Context {
  const HmmParameters& params;
  const EmissionDensities& dens;
  const arma::mat& X;
  const arma::vec& labels;
  const RowSource& rows;  // what each row adds to the sums
  double* posteriors;  // T_total x K, or null
  double* workspace;   // 2 K T_total doubles kept by the caller, or null
  uword T_total;
  uword K, p;
};

void masked_densities(const Context& ctx, const Sequence& seq, uword t0,
                      uword n, double* out) {
  masked_log_densities(ctx.dens, ctx.X, ctx.labels, seq.start + t0, n, out);
}

// ---------------------------------------------------------------------------
// Scaled recursions. Forward probabilities are normalised to sum 1 at every
// row and backward ones likewise, independently, so the two passes can run
// side by side. They meet in the middle: each pass stores its half in one
// shared K x T buffer, then carries on through the other half, where the
// other pass's values are waiting, and forms the posteriors and sums as it
// goes. So the passes need two K x T buffers (emissions and this one).

// KF > 0 fixes the number of states at compile time so that the small loops
// over states unroll; KF = 0 reads it at run time.
template <int KF>
class ScaledSequence {
 public:
  ScaledSequence(const Context& ctx, const Sequence& seq, int n_threads)
      : ctx_(ctx), seq_(seq), K_(ctx.K), p_(ctx.p), T_(seq.T),
        mid_(seq.T / 2), threads_(n_threads),
        own_(ctx.workspace != nullptr
                 ? nullptr
                 : new WorkBuffer(2 * std::size_t(ctx.K) * seq.T)),
        E_(own_ ? own_->data()
                : ctx.workspace + 2 * std::size_t(ctx.K) * seq.start),
        slot_(E_ + std::size_t(ctx.K) * seq.T), A_(ctx.params.A) {}

  // False when some sum fell below kTiny: log space is needed.
  bool run(Partial& total, double& loglik) {
    double offset = 0.0;
    if (!emissions(offset)) return false;
    // Each pass is made by the thread that runs it, so its sums (written at
    // every row) share no cache line, nor heap arena, with the other's.
    std::unique_ptr<Pass> fwd, bwd;
    bool ok_f = false, ok_b = false;
    parallel_pair(
        threads_,
        [&] {
          fwd.reset(new Pass(K_, p_));
          ok_f = forward_first(*fwd);
        },
        [&] {
          bwd.reset(new Pass(K_, p_));
          ok_b = backward_first(*bwd);
        });
    if (!ok_f || !ok_b) return false;
    parallel_pair(
        threads_, [&] { ok_f = forward_second(*fwd); },
        [&] { ok_b = backward_second(*bwd); });
    if (!ok_f || !ok_b) return false;
    // The sums held xi / A(i, j); first half, then second half.
    bwd->sums.scale_transitions(A_);
    fwd->sums.scale_transitions(A_);
    total.add(bwd->sums);
    total.add(fwd->sums);
    loglik = offset + fwd->log_scale + std::log(fwd->scale);
    return std::isfinite(loglik);
  }

 private:
  // Written at every row by one thread: its own lines only (the object is
  // aligned to, and sized in, pairs of cache lines; its buffers padded).
  struct alignas(128) Pass {
    Partial sums;
    PaddedDoubles scratch;
    double *prev, *cur, *work, *g, *xc;
    double scale = 1.0, log_scale = 0.0;  // product of the row sums
    Pass(uword K, uword p)
        : sums(K, p), scratch(4 * K + row_scratch_size(p)),
          prev(scratch.data()), cur(prev + K), work(cur + K), g(work + K),
          xc(g + K) {}
    void fold(double c) {
      scale *= c;
      if (scale < 1e-150 || scale > 1e150) {
        log_scale += std::log(scale);
        scale = 1.0;
      }
    }
  };

  // E(k, t) = exp(logB(t, k) - max_k logB(t, k)); offset = sum of the maxima.
  bool emissions(double& offset) {
    const uword n_blocks = (T_ + kBlock - 1) / kBlock;
    std::vector<double> block_max(n_blocks, 0.0);
    std::vector<char> block_ok(n_blocks, 0);
    parallel_for(threads_, n_blocks, [&](std::size_t b) {
      const uword t0 = b * kBlock;
      const uword n = std::min(kBlock, T_ - t0);
      double d[kBlock * 8];
      std::vector<double> heap;
      double* buf = d;
      if (K_ > 8) {
        heap.resize(K_ * n);
        buf = heap.data();
      }
      masked_densities(ctx_, seq_, t0, n, buf);
      double m_sum = 0.0;
      bool ok = true;
      for (uword i = 0; i < n; ++i) {
        double m = kNegInf;
        for (uword k = 0; k < K(); ++k) {
          const double v = buf[k * n + i];
          m = v > m ? v : m;
        }
        if (!std::isfinite(m)) ok = false;
        m_sum += m;
        double* e = E_ + (t0 + i) * K_;
        for (uword k = 0; k < K(); ++k) {
          const double x = buf[k * n + i] - m;
          e[k] = x >= -700.0 ? exp_nonpositive(x) : std::exp(x);
        }
      }
      block_max[b] = m_sum;
      block_ok[b] = ok;
    });
    offset = 0.0;
    for (uword b = 0; b < n_blocks; ++b) {
      if (!block_ok[b]) return false;
      offset += block_max[b];
    }
    return std::isfinite(offset);
  }

  // a_t from prev = a_{t-1} (or pi at t = 0) into a, normalised; the row
  // sum c is folded into the scale.
  bool forward_row(Pass& s, uword t, const double* prev, double* a,
                   double& c) {
    const double* e = E_ + t * K_;
    if (t == 0) {
      const double* pi = ctx_.params.pi.memptr();
      for (uword j = 0; j < K(); ++j) a[j] = pi[j] * e[j];
    } else {
      for (uword j = 0; j < K(); ++j) {
        const double* Acol = A_.colptr(j);
        double v = 0.0;
        for (uword i = 0; i < K(); ++i) v += prev[i] * Acol[i];
        a[j] = v * e[j];
      }
    }
    c = 0.0;
    for (uword j = 0; j < K(); ++j) c += a[j];
    if (!(c >= kTiny) || !std::isfinite(c)) return false;
    const double inv = 1.0 / c;
    for (uword j = 0; j < K(); ++j) a[j] *= inv;
    s.fold(c);
    return true;
  }

  bool forward_first(Pass& s) {
    double c;
    double* a = slot_;
    for (uword t = 0; t < mid_; ++t, a += K_) {
      if (!forward_row(s, t, t == 0 ? nullptr : a - K_, a, c)) return false;
    }
    if (mid_ > 0) std::copy(a - K_, a, s.prev);
    return true;
  }

  // u = A (e_{t+1} .* b_{t+1}) into u, w = e_{t+1} .* b_{t+1} into
  // s.work; d = sum u.
  bool backward_row(Pass& s, uword t, const double* next, double* u,
                    double& d) {
    const double* e = E_ + (t + 1) * K_;
    double* w = s.work;
    for (uword j = 0; j < K(); ++j) w[j] = e[j] * next[j];
    d = 0.0;
    for (uword i = 0; i < K(); ++i) {
      double v = 0.0;
      for (uword j = 0; j < K(); ++j) v += A_.at(i, j) * w[j];
      u[i] = v;
      d += v;
    }
    return d >= kTiny && std::isfinite(d);
  }

  bool backward_first(Pass& s) {
    double* b = slot_ + (T_ - 1) * K_;
    for (uword k = 0; k < K(); ++k) b[k] = 1.0;
    double d;
    for (uword t = T_ - 1; t-- > mid_;) {
      b -= K_;
      if (!backward_row(s, t, b + K_, b, d)) return false;
      const double inv = 1.0 / d;
      for (uword i = 0; i < K(); ++i) b[i] *= inv;
    }
    std::copy(b, b + K_, s.prev);
    return true;
  }

  void posterior_row(Pass& s, uword t, const double* a, const double* b,
                     double z) {
    double* g = s.g;
    const double inv = 1.0 / z;
    for (uword k = 0; k < K(); ++k) g[k] = a[k] * b[k] * inv;
    const uword row = seq_.start + t;
    add_row(s.sums, g, ctx_.rows, row, s.xc);
    if (t == 0) {
      for (uword k = 0; k < K(); ++k) s.sums.first()[k] += g[k];
    }
    if (ctx_.posteriors != nullptr) {
      double* out = ctx_.posteriors + row;
      for (uword k = 0; k < K(); ++k) out[k * ctx_.T_total] = g[k];
    }
  }

  // Rows mid .. T - 1: the stored backward probabilities are waiting.
  bool forward_second(Pass& s) {
    double c;
    for (uword t = mid_; t < T_; ++t) {
      if (!forward_row(s, t, s.prev, s.cur, c)) return false;
      const double* a = s.cur;
      const double* b = slot_ + t * K_;
      double z = 0.0;
      for (uword k = 0; k < K(); ++k) z += a[k] * b[k];
      if (!(z >= kTiny)) return false;
      posterior_row(s, t, a, b, z);
      if (t > mid_) {
        // xi(t-1, i, j) = a_{t-1}(i) A(i, j) e_t(j) b_t(j) / (c z); the
        // factor A(i, j) is applied once to the sum.
        const double* e = E_ + t * K_;
        const double scale = 1.0 / (c * z);
        const double* prev = s.prev;
        for (uword j = 0; j < K(); ++j) {
          const double v = e[j] * b[j] * scale;
          double* H = s.sums.H() + j * K_;
          for (uword i = 0; i < K(); ++i) H[i] += prev[i] * v;
        }
      }
      std::swap(s.prev, s.cur);
    }
    return true;
  }

  // Rows mid - 1 .. 0: the stored forward probabilities are waiting.
  bool backward_second(Pass& s) {
    double d;
    for (uword t = mid_; t-- > 0;) {
      if (!backward_row(s, t, s.prev, s.cur, d)) return false;
      const double* a = slot_ + t * K_;
      double* u = s.cur;
      // sum_i a(i) u(i) is the xi normaliser; z = that / d.
      double n = 0.0;
      for (uword i = 0; i < K(); ++i) n += a[i] * u[i];
      if (!(n >= kTiny * d)) return false;
      const double inv_d = 1.0 / d;
      for (uword i = 0; i < K(); ++i) u[i] *= inv_d;
      posterior_row(s, t, a, u, n * inv_d);
      const double* w = s.work;
      const double inv_n = 1.0 / n;
      for (uword j = 0; j < K(); ++j) {
        const double v = w[j] * inv_n;
        double* H = s.sums.H() + j * K_;
        for (uword i = 0; i < K(); ++i) H[i] += a[i] * v;
      }
      std::swap(s.prev, s.cur);
    }
    return true;
  }

  uword K() const { return KF > 0 ? static_cast<uword>(KF) : K_; }

  const Context& ctx_;
  const Sequence& seq_;
  const uword K_, p_, T_, mid_;
  const int threads_;
  // The caller's workspace (this sequence's stretch of it) or our own.
  std::unique_ptr<WorkBuffer> own_;
  double* const E_;     // K x T scaled emissions
  double* const slot_;  // K x T: forward rows < mid, backward >= mid
  const arma::mat& A_;
};

template <int KF>
bool run_scaled(const Context& ctx, const Sequence& seq, int threads,
                Partial& total, double& loglik) {
  ScaledSequence<KF> scaled(ctx, seq, threads);
  return scaled.run(total, loglik);
}

bool run_scaled_any(const Context& ctx, const Sequence& seq, int threads,
                    Partial& total, double& loglik) {
  switch (ctx.K) {
    case 2: return run_scaled<2>(ctx, seq, threads, total, loglik);
    case 3: return run_scaled<3>(ctx, seq, threads, total, loglik);
    case 4: return run_scaled<4>(ctx, seq, threads, total, loglik);
    case 5: return run_scaled<5>(ctx, seq, threads, total, loglik);
    case 6: return run_scaled<6>(ctx, seq, threads, total, loglik);
    default: return run_scaled<0>(ctx, seq, threads, total, loglik);
  }
}

// ---------------------------------------------------------------------------
// Log space throughout: the plain algorithm, no shortcut.

bool log_space_sequence(const Context& ctx, const Sequence& seq,
                        Partial& total, double& loglik) {
  const uword K = ctx.K, p = ctx.p, T = seq.T;
  std::vector<double> logB(K * T), la(K * T), lb(K * T);
  {
    std::vector<double> buf(K * kBlock);
    for (uword t0 = 0; t0 < T; t0 += kBlock) {
      const uword n = std::min(kBlock, T - t0);
      masked_densities(ctx, seq, t0, n, buf.data());
      for (uword i = 0; i < n; ++i) {
        for (uword k = 0; k < K; ++k) logB[(t0 + i) * K + k] = buf[k * n + i];
      }
    }
  }
  const arma::mat logA = arma::log(ctx.params.A);
  const arma::vec log_pi = arma::log(ctx.params.pi);
  // Written at every row, so padded (short sequences run side by side).
  PaddedDoubles scratch(K * K + K + row_scratch_size(p));
  double* terms = scratch.data();
  double* g = terms + K * K;
  double* xc = g + K;
  for (uword k = 0; k < K; ++k) la[k] = log_pi[k] + logB[k];
  for (uword t = 1; t < T; ++t) {
    const double* prev = la.data() + (t - 1) * K;
    for (uword j = 0; j < K; ++j) {
      for (uword i = 0; i < K; ++i) terms[i] = prev[i] + logA.at(i, j);
      la[t * K + j] = logB[t * K + j] + log_sum_exp(terms, K);
    }
  }
  for (uword k = 0; k < K; ++k) lb[(T - 1) * K + k] = 0.0;
  for (uword t = T - 1; t-- > 0;) {
    const double* next = lb.data() + (t + 1) * K;
    const double* b = logB.data() + (t + 1) * K;
    for (uword i = 0; i < K; ++i) {
      for (uword j = 0; j < K; ++j) terms[j] = logA.at(i, j) + b[j] + next[j];
      lb[t * K + i] = log_sum_exp(terms, K);
    }
  }
  loglik = log_sum_exp(la.data() + (T - 1) * K, K);
  if (std::isnan(loglik)) loglik = kNegInf;
  if (loglik == kNegInf) {
    // The data are impossible under the model: no sums, no posteriors.
    if (ctx.posteriors != nullptr) {
      for (uword k = 0; k < K; ++k) {
        std::fill(ctx.posteriors + k * ctx.T_total + seq.start,
                  ctx.posteriors + k * ctx.T_total + seq.start + T,
                  std::numeric_limits<double>::quiet_NaN());
      }
    }
    return true;
  }

  Partial& s = total;
  for (uword t = 0; t < T; ++t) {
    const double* a = la.data() + t * K;
    const double* b = lb.data() + t * K;
    for (uword k = 0; k < K; ++k) terms[k] = a[k] + b[k];
    const double norm = log_sum_exp(terms, K);
    for (uword k = 0; k < K; ++k) {
      g[k] = norm == kNegInf ? 0.0 : std::exp(terms[k] - norm);
    }
    const uword row = seq.start + t;
    add_row(s, g, ctx.rows, row, xc);
    if (t == 0) {
      for (uword k = 0; k < K; ++k) s.first()[k] += g[k];
    }
    if (ctx.posteriors != nullptr) {
      for (uword k = 0; k < K; ++k) {
        ctx.posteriors[row + k * ctx.T_total] = g[k];
      }
    }
    if (t + 1 == T) break;
    const double* bn = logB.data() + (t + 1) * K;
    const double* next = lb.data() + (t + 1) * K;
    for (uword j = 0; j < K; ++j) {
      for (uword i = 0; i < K; ++i) {
        terms[i + j * K] = a[i] + logA.at(i, j) + bn[j] + next[j];
      }
    }
    const double xnorm = log_sum_exp(terms, K * K);
    if (xnorm == kNegInf) continue;
    for (uword j = 0; j < K; ++j) {
      for (uword i = 0; i < K; ++i) {
        s.H()[i + j * K] += std::exp(terms[i + j * K] - xnorm);
      }
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

// Left uninitialised: every element is written before it is read, and the
// first write happens inside the threads, so the page faults of a long
// sequence are shared out rather than taken by one thread.
WorkBuffer::WorkBuffer(std::size_t n) : data_(nullptr), size_(n) {
  const std::size_t bytes = n * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // One fault per 2 MB instead of one per 4 kB.
  constexpr std::size_t kHuge = std::size_t(1) << 21;
  if (bytes >= 4 * kHuge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    data_ = static_cast<double*>(std::aligned_alloc(kHuge, rounded));
    if (data_ != nullptr) {
      madvise(data_, rounded, MADV_HUGEPAGE);  // advice only; failure is fine
      return;
    }
  }
#endif
  data_ = static_cast<double*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (data_ == nullptr) throw std::bad_alloc();
}

WorkBuffer::~WorkBuffer() { std::free(data_); }

void check_parameters(const HmmParameters& params, uword p) {
  const uword K = params.pi.n_elem;
  auto fail = [](const std::string& m) { throw std::invalid_argument(m); };
  if (K < 1) fail("pi must have at least one state");
  if (p < 1) fail("the observations need at least one column");
  if (params.A.n_rows != K || params.A.n_cols != K) {
    fail("A must be " + std::to_string(K) + " x " + std::to_string(K));
  }
  if (params.means.n_rows != p || params.means.n_cols != K) {
    fail("means must be " + std::to_string(p) + " x " + std::to_string(K));
  }
  if (params.covariances.n_rows != p || params.covariances.n_cols != p ||
      params.covariances.n_slices != K) {
    fail("covariances must be " + std::to_string(p) + " x " +
         std::to_string(p) + " x " + std::to_string(K));
  }
  if (!params.pi.is_finite() || params.pi.min() < 0.0) {
    fail("pi must hold finite non-negative probabilities");
  }
  if (!params.A.is_finite() || params.A.min() < 0.0) {
    fail("A must hold finite non-negative probabilities");
  }
  if (!params.means.is_finite()) fail("means must be finite");
}

SufficientStats expectation_sequences(const HmmParameters& params,
                                      const EStepRequest& request) {
  const arma::mat& X = *request.X;
  const uword p = X.n_cols;
  check_parameters(params, p);
  const uword K = params.pi.n_elem;
  if (request.labels->n_elem != X.n_rows && request.labels->n_elem != 0) {
    throw std::invalid_argument("labels must be empty or have one entry per row");
  }
  // Working buffers index rows x states with Armadillo's word.
  if (static_cast<std::uint64_t>(K) * X.n_rows >
      std::numeric_limits<uword>::max()) {
    throw std::length_error(
        "the data have too many rows for this many states: rows x states "
        "must stay below 2^32");
  }
  std::vector<Sequence> seqs;
  uword start = 0;
  for (uword len : request.lengths) {
    if (len < 1) throw std::invalid_argument("every sequence needs a row");
    seqs.push_back({start, len});
    start += len;
  }
  if (start != X.n_rows || seqs.empty()) {
    throw std::invalid_argument("the sequence lengths must sum to the rows");
  }
  const EmissionDensities dens(params.means, params.covariances, &X);
  const RowSource rows{X, params.means, dens};
  double* workspace =
      request.workspace != nullptr &&
              request.workspace->size() / 2 / K >= X.n_rows
          ? request.workspace->data()
          : nullptr;
  const Context ctx{params,
                    dens,
                    X,
                    *request.labels,
                    rows,
                    request.posteriors,
                    workspace,
                    X.n_rows,
                    K,
                    p};

  const std::size_t n_seq = seqs.size();
  std::vector<Partial> parts(n_seq, Partial(K, p));
  std::vector<double> logliks(n_seq, 0.0);
  std::vector<char> in_log_space(n_seq, 0);
  auto one = [&](std::size_t s, int threads) {
    bool done = false;
    if (!request.exact) {
      done = run_scaled_any(ctx, seqs[s], threads, parts[s], logliks[s]);
      if (!done) parts[s] = Partial(K, p);
    }
    if (!done) {
      log_space_sequence(ctx, seqs[s], parts[s], logliks[s]);
      in_log_space[s] = 1;
    }
  };
  // A sequence too long to share out with others takes every thread in
  // turn (its two passes side by side, its blocks split); the others run a
  // thread each, in as many runs of consecutive sequences as there are
  // threads, with about the same number of rows in each run. Either way
  // every sequence's statistics land in its own slot, so the thread count
  // changes no sum.
  // Below parallel_min_rows() rows in all, waking threads costs more than the
  // work they would share.
  const int threads =
      X.n_rows < parallel_min_rows() ? 1 : std::max(request.n_threads, 1);
  const double share = static_cast<double>(X.n_rows) / (2.0 * threads);
  std::vector<std::size_t> short_ones;
  std::size_t short_rows = 0;
  for (std::size_t s = 0; s < n_seq; ++s) {
    if (threads > 1 && static_cast<double>(seqs[s].T) <= share) {
      short_ones.push_back(s);
      short_rows += seqs[s].T;
    } else {
      one(s, threads);
    }
  }
  if (!short_ones.empty()) {
    // runs[r] .. runs[r + 1] are the positions in short_ones of run r.
    std::vector<std::size_t> runs(1, 0);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < short_ones.size(); ++i) {
      rows += seqs[short_ones[i]].T;
      const std::size_t r = runs.size();
      if (r < static_cast<std::size_t>(threads) &&
          rows * static_cast<std::size_t>(threads) >= r * short_rows) {
        runs.push_back(i + 1);
      }
    }
    if (runs.back() != short_ones.size()) runs.push_back(short_ones.size());
    parallel_for(threads, runs.size() - 1, [&](std::size_t r) {
      for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) one(short_ones[i], 1);
    });
  }

  Partial total(K, p);
  SufficientStats out;
  for (std::size_t s = 0; s < n_seq; ++s) {
    total.add(parts[s]);
    out.log_space_sequences += in_log_space[s];
  }
  out.loglik = logliks;
  out.workspace_used = workspace != nullptr;
  out.weight = arma::vec(total.w(), K);
  out.weight_observed = arma::vec(total.wo(), K);
  out.sum_x = arma::mat(total.sx(), p, K);
  out.transitions = arma::mat(total.H(), K, K);
  out.first = arma::vec(total.first(), K);
  out.sum_xx = arma::cube(total.sxx(), p, p, K);
  for (uword k = 0; k < K; ++k) {
    arma::mat& S = out.sum_xx.slice(k);
    S = arma::symmatu(S);
  }
  return out;
}

}  // namespace tarnwick
