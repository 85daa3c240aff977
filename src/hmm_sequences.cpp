#include "hmm_sequences.h"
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

#include "hmm_internal.h"
#include "hmm_kernel.h"
#include "hmm_stats.h"
#include "parallel.h"
#include "transitions.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarnwick {

namespace {

using arma::uword;

struct Sequence {
  uword start;  // first row in X
  uword T;
  uword index;  // its column of params.initial
};

struct Context {
  const HmmParameters& params;
  const arma::vec& log_pi;
  const arma::mat& log_initial;  // K x S, or empty: log_pi
  const Emission& dens;
  const arma::mat& X;
  const arma::vec& labels;
  const RowSource& rows;  // what each row adds to the sums
  double* posteriors;  // T_total x K, or null
  double* workspace;   // 2 K T_total doubles kept by the caller, or null
  uword T_total;
  uword K, p;

  // The first row's weights of a sequence, in logs and linear.
  const double* log_start(const Sequence& seq) const {
    return log_initial.is_empty() ? log_pi.memptr()
                                  : log_initial.colptr(seq.index);
  }
  const double* start(const Sequence& seq) const {
    return params.initial.is_empty() ? params.pi.memptr()
                                     : params.initial.colptr(seq.index);
  }
  bool varying() const { return params.covariates.transition != nullptr; }
  // The sequence's moves from its transition covariates.
  Transitions moves(const Sequence& seq) const {
    return Transitions(params.transition_coef, *params.covariates.transition,
                       seq.start);
  }
};

// The scaled passes of one sequence (hmm_kernel.h), in its stretch of the
// caller's workspace or in storage of its own; false when scaling cannot be
// trusted and the sequence needs log space.
bool run_scaled(const Context& ctx, const Sequence& seq, int threads,
                Partial& total, double* by_covariate, double& loglik) {
  std::unique_ptr<WorkBuffer> own;
  double* base = ctx.workspace;
  if (base != nullptr) {
    base += 2 * std::size_t(ctx.K) * seq.start;
  } else {
    own.reset(new WorkBuffer(2 * std::size_t(ctx.K) * seq.T));
    base = own->data();
  }
  KernelWork work;
  work.T = seq.T;
  work.K = ctx.K;
  work.E = base;
  work.slot = base + std::size_t(ctx.K) * seq.T;
  KernelOptions options;
  options.threads = threads;
  KernelModel model;
  model.A = &ctx.params.A;
  model.log_start = ctx.log_start(seq);
  model.start = ctx.start(seq);
  const Transitions moves = ctx.varying()
                                ? ctx.moves(seq)
                                : Transitions::constant(&ctx.params.A, nullptr);
  if (ctx.varying()) model.moves = &moves;
  KernelOutput out;
  out.by_covariate = by_covariate;
  out.stats = &total;
  out.rows = &ctx.rows;
  out.p = ctx.p;
  out.row0 = seq.start;
  out.posteriors = ctx.posteriors;
  out.stride = ctx.T_total;
  return kernel_run_densities(ctx.dens, ctx.X, ctx.labels, seq.start, model,
                              options, work, out, loglik);
}

// ---------------------------------------------------------------------------
// Log space throughout: the renormalised log-space passes of the low-level
// routines (hmm_internal.h), then the posteriors row by row.

void log_space_sequence(const Context& ctx, const Sequence& seq,
                        Partial& total, double* by_covariate,
                        double& loglik) {
  const uword K = ctx.K, T = seq.T;
  // Labels and missing rows are already in the densities (state-major
  // K x T is column-major T x K).
  arma::mat logB(T, K);
  masked_log_densities(ctx.dens, ctx.X, ctx.labels, seq.start, T,
                       logB.memptr());
  const arma::mat logA = arma::log(ctx.params.A);
  const Transitions moves =
      ctx.varying() ? ctx.moves(seq) : Transitions::constant(nullptr, &logA);
  const double* log_start = ctx.log_start(seq);
  const arma::vec no_labels;
  arma::mat la(T, K), lb(T, K);
  std::vector<double> alpha_offset, beta_offset;
  // Renormalised along a most probable path, so that the states the
  // posteriors see keep their precision however far below their row's
  // largest they lie.
  std::vector<uword> ref;  // la holds the path's scores until the passes
  detail::best_path(log_start, moves, logB, no_labels, la, ref);
  detail::log_forward(log_start, moves, logB, no_labels, detail::kNoLimit,
                      ref.data(), la, alpha_offset);
  detail::log_backward(moves, logB, no_labels, detail::kNoLimit, ref.data(),
                       lb, beta_offset);
  loglik = log_sum_exp(la.memptr() + (T - 1), K, T) + alpha_offset[T - 1];
  if (loglik == kNegInf) {
    // The data are impossible under the model: no sums, no posteriors.
    if (ctx.posteriors != nullptr) {
      for (uword k = 0; k < K; ++k) {
        std::fill(ctx.posteriors + k * ctx.T_total + seq.start,
                  ctx.posteriors + k * ctx.T_total + seq.start + T,
                  std::numeric_limits<double>::quiet_NaN());
      }
    }
    return;
  }
  detail::XiNormaliser xi_normaliser(la, moves, lb, logB, detail::kNoLimit,
                                     false, ref.data());
  // Written at every row, so padded (short sequences run side by side).
  PaddedDoubles scratch(K * K + K);
  double* terms = scratch.data();
  double* g = terms + K * K;
  Partial& s = total;
  for (uword t = 0; t < T; ++t) {
    for (uword k = 0; k < K; ++k) terms[k] = la.at(t, k) + lb.at(t, k);
    const double norm = log_sum_exp(terms, K);
    for (uword k = 0; k < K; ++k) {
      g[k] = norm == kNegInf ? 0.0 : std::exp(terms[k] - norm);
    }
    const uword row = seq.start + t;
    s.push(g, ctx.rows, row);
    if (t == 0) {
      for (uword k = 0; k < K; ++k) s.first()[k] += g[k];
    }
    if (ctx.posteriors != nullptr) {
      for (uword k = 0; k < K; ++k) {
        ctx.posteriors[row + k * ctx.T_total] = g[k];
      }
    }
    if (t + 1 == T) break;
    const double xnorm = xi_normaliser(t);
    if (xnorm == kNegInf) continue;
    xi_normaliser.block(t, terms);
    for (uword i = 0; i < K * K; ++i) {
      terms[i] = std::exp(terms[i] - xnorm);
      s.H()[i] += terms[i];
    }
    if (by_covariate == nullptr) continue;
    // The move's products with its design row.
    const double* z = moves.design_row(t);
    for (uword c = 0; c < moves.q(); ++c) {
      const double zc = z[c * moves.design_stride()];
      double* by = by_covariate + c * K * K;
      for (uword i = 0; i < K * K; ++i) by[i] += terms[i] * zc;
    }
  }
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

void check_covariates(const HmmParameters& params, uword rows, uword p,
                      uword S) {
  const uword K = params.pi.n_elem;
  auto fail = [](const std::string& m) { throw std::invalid_argument(m); };
  auto dims = [](uword a, uword b, uword c) {
    return std::to_string(a) + " x " + std::to_string(b) + " x " +
           std::to_string(c);
  };
  const Covariates& cv = params.covariates;
  if (cv.transition != nullptr) {
    const uword q = cv.transition->n_cols;
    if (cv.transition->n_rows != rows) {
      fail("the transition design must have one row per row of the data");
    }
    const arma::cube& b = params.transition_coef;
    if (b.n_rows != K || b.n_cols != K || b.n_slices != q) {
      fail("the transition coefficients must be " + dims(K, K, q));
    }
    if (!b.is_finite()) fail("the transition coefficients must be finite");
  }
  if (cv.mean != nullptr) {
    const uword r = cv.mean->n_cols;
    if (cv.mean->n_rows != rows) {
      fail("the mean design must have one row per row of the data");
    }
    const arma::cube& b = params.mean_coef;
    if (b.n_rows != p || b.n_cols != r || b.n_slices != K) {
      fail("the mean coefficients must be " + dims(p, r, K));
    }
    if (!b.is_finite()) fail("the mean coefficients must be finite");
  }
  const arma::mat& init = params.initial;
  if (!init.is_empty()) {
    if (init.n_rows != K || init.n_cols != S) {
      fail("the first-row probabilities must be " + std::to_string(K) +
           " x " + std::to_string(S));
    }
    if (!init.is_finite() || init.min() < 0.0) {
      fail("the first-row probabilities must be finite and non-negative");
    }
  }
}

std::vector<uword> sequence_starts(const std::vector<uword>& lengths,
                                   uword rows) {
  std::vector<uword> starts;
  uword total = 0;
  for (uword len : lengths) {
    if (len < 1) throw std::invalid_argument("every sequence needs a row");
    starts.push_back(total);
    total += len;
  }
  if (total != rows || lengths.empty()) {
    throw std::invalid_argument("the sequence lengths must sum to the rows");
  }
  return starts;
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
  const std::vector<uword> starts = sequence_starts(request.lengths, X.n_rows);
  check_covariates(params, X.n_rows, p, starts.size());
  const arma::mat* design = params.covariates.transition;
  if (design != nullptr) {
    check_transition_design(*design, starts, request.lengths);
  }
  std::vector<Sequence> seqs;
  for (std::size_t s = 0; s < starts.size(); ++s) {
    seqs.push_back({starts[s], request.lengths[s], static_cast<uword>(s)});
  }
  const std::unique_ptr<Emission> emission =
      make_emission(params.emission(), &X);
  const Emission& dens = *emission;
  const RowSource rows{X, dens};
  double* workspace =
      request.workspace != nullptr &&
              request.workspace->size() / 2 / K >= X.n_rows
          ? request.workspace->data()
          : nullptr;
  // A scale mixture keeps each row's distances from the densities for its
  // scale weights: in the workspace after the passes' 2 K T doubles (and
  // the posteriors kept there), else for this call.
  std::unique_ptr<WorkBuffer> own_kept;
  if (dens.scale_weighted()) {
    const std::size_t KT = std::size_t(K) * X.n_rows;
    const std::size_t at =
        workspace != nullptr && request.posteriors == workspace + 2 * KT
            ? 3 * KT
            : 2 * KT;
    double* kept = workspace != nullptr && request.workspace->size() >= at + KT
                       ? workspace + at
                       : nullptr;
    if (kept == nullptr) {
      own_kept.reset(new WorkBuffer(KT));
      kept = own_kept->data();
    }
    emission->keep_rows(kept);
  }
  const arma::vec log_pi = arma::log(params.pi);
  const arma::mat log_initial = arma::log(params.initial);
  const Context ctx{params,
                    log_pi,
                    log_initial,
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
  // Each sequence's sums by transition covariate (K x K x q).
  const uword n_by = design != nullptr ? K * K * design->n_cols : 0;
  std::vector<std::vector<double>> by_covariate(
      n_seq, std::vector<double>(n_by, 0.0));
  auto one = [&](std::size_t s, int threads) {
    bool done = false;
    double* by = design != nullptr ? by_covariate[s].data() : nullptr;
    if (!request.exact) {
      done = run_scaled(ctx, seqs[s], threads, parts[s], by, logliks[s]);
      if (!done) {
        parts[s] = Partial(K, p);
        std::fill(by_covariate[s].begin(), by_covariate[s].end(), 0.0);
      }
    }
    if (!done) {
      log_space_sequence(ctx, seqs[s], parts[s], by, logliks[s]);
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
  if (design != nullptr) {
    out.transitions_by_covariate.zeros(K, K, design->n_cols);
  }
  for (std::size_t s = 0; s < n_seq; ++s) {
    total.add(parts[s]);
    out.log_space_sequences += in_log_space[s];
    for (uword i = 0; i < n_by; ++i) {
      out.transitions_by_covariate[i] += by_covariate[s][i];
    }
  }
  out.loglik = logliks;
  out.workspace_used = workspace != nullptr;
  out.weight = arma::vec(total.w(), K);
  total.flush();
  out.weight_observed = arma::vec(total.wo(), K);
  out.mean = arma::mat(total.mean(), p, K);
  out.transitions = arma::mat(total.H(), K, K);
  out.first = arma::vec(total.first(), K);
  if (dens.scale_weighted()) {
    out.weight_rows = arma::vec(total.rows(), K);
    out.mixing = arma::vec(total.mixing(), K);
  }
  if (params.covariates.mean != nullptr) {
    out.regression = total.regression_sums(params.covariates.mean->n_cols);
  }
  out.scatter = arma::cube(total.scatter(), p, p, K);
  for (uword k = 0; k < K; ++k) {
    arma::mat& S = out.scatter.slice(k);
    S = arma::symmatu(S);
  }
  return out;
}

}  // namespace tarnwick
