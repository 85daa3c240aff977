// R entry points of the multi-sequence E-step and the Viterbi decoder used
// by hmm_fit() and its methods. The R wrappers validate user input; what
// reaches here has been checked, and the kernels' own checks back it up.
#include "frame.h"
#include "hmm_sequences.h"
#include "hmm_stats.h"
#include "viterbi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tarnwick;

namespace {

// df: NULL for Gaussian emissions, else the states' degrees of freedom of
// Student-t ones.
HmmParameters parameters(SEXP pi, SEXP A, SEXP means, SEXP covariances,
                         SEXP df = R_NilValue) {
  HmmParameters params;
  if (!Rf_isNull(df)) params.df = copied_vector(df);
  params.pi = copied_vector(pi);
  params.A = copied_matrix(A);
  params.means = copied_matrix(means);
  const SharedCube cov(covariances);
  params.covariances = cov.get();
  return params;
}

// The covariates list of the R side (NULL: none) put into params; the
// designs are viewed in place and held for the length of the call.
class CovariateInputs {
 public:
  CovariateInputs(SEXP list, HmmParameters& params) {
    if (Rf_isNull(list)) return;
    const SEXP transition = element(list, "transition_design");
    const SEXP mean = element(list, "mean_design");
    if (!Rf_isNull(transition)) {
      transition_.reset(new SharedMatrix(transition));
      params.covariates.transition = &transition_->get();
      params.transition_coef =
          SharedCube(element(list, "transition_coef")).get();
    }
    if (!Rf_isNull(mean)) {
      mean_.reset(new SharedMatrix(mean));
      params.covariates.mean = &mean_->get();
      params.mean_coef = SharedCube(element(list, "mean_coef")).get();
    }
    const SEXP initial = element(list, "initial");
    if (!Rf_isNull(initial)) params.initial = copied_matrix(initial);
  }

 private:
  static SEXP element(SEXP list, const char* name) {
    const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        return VECTOR_ELT(list, i);
      }
    }
    return R_NilValue;
  }
  std::unique_ptr<SharedMatrix> transition_, mean_;
};

// Whole numbers from 1 to the row count; the kernels check that they sum
// to it.
std::vector<arma::uword> sequence_lengths(SEXP lengths, arma::uword rows) {
  const SharedVector l(lengths);
  std::vector<arma::uword> out;
  out.reserve(l.get().n_elem);
  for (double v : l.get()) {
    if (!(v >= 1.0 && v <= static_cast<double>(rows) && v == std::floor(v))) {
      throw std::invalid_argument(
          "sequence lengths must be whole numbers from 1 to the row count");
    }
    out.push_back(static_cast<arma::uword>(v));
  }
  return out;
}

// Signals an R error of class c("tarnwick_not_positive_definite",
// "tarnwick_error", "error", "condition") with the 1-based `state` among its
// fields. Called only from a frame that holds no C++ object, so R's jump
// leaves nothing behind.
[[noreturn]] void signal_not_positive_definite(int state) {
  char message[128];
  std::snprintf(message, sizeof message,
                "the covariance matrix of state %d is not symmetric positive "
                "definite",
                state);
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
  SET_VECTOR_ELT(cond, 2, Rf_ScalarInteger(state));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("state"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(cls, 0, Rf_mkChar("tarnwick_not_positive_definite"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("tarnwick_error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, cls);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(4);
  // Not reached: stop() does not return.
  Rf_error("%s", message);
}

constexpr const char* kWorkspaceTag = "tarnwick_workspace";

void free_workspace(SEXP pointer) {
  delete static_cast<WorkBuffer*>(external_address(pointer, kWorkspaceTag));
  R_ClearExternalPtr(pointer);
}

}  // namespace

// Working storage that an EM run keeps from one E-step to the next, as an
// external pointer: freed by _Tarnwick_hmm_workspace_free when the run ends,
// or by the garbage collector.
extern "C" SEXP _Tarnwick_hmm_workspace(SEXP size) {
  TARNWICK_BEGIN
  const double n = double_scalar(size);
  if (!(n >= 0.0 && n <= 4503599627370496.0 && n == std::floor(n))) {
    throw std::invalid_argument("the workspace size must be a whole number");
  }
  std::unique_ptr<WorkBuffer> buffer(
      new WorkBuffer(static_cast<std::size_t>(n)));
  RHeld pointer = r_external_pointer(kWorkspaceTag, free_workspace);
  R_SetExternalPtrAddr(pointer.get(), buffer.release());
  TARNWICK_RETURN(std::move(pointer))
  TARNWICK_END
}

// The posteriors sit after the E-step's own 2 K T doubles.
double* tarnwick::kept_posteriors(SEXP workspace, arma::uword T,
                                  arma::uword K) {
  const WorkBuffer* w =
      static_cast<WorkBuffer*>(external_address(workspace, kWorkspaceTag));
  if (w == nullptr || w->size() / 3 / std::max<arma::uword>(K, 1) < T) {
    throw std::invalid_argument(
        "posteriors kept in the workspace need 3 K T doubles of it");
  }
  return w->data() + 2 * K * T;
}

extern "C" SEXP _Tarnwick_hmm_workspace_free(SEXP workspace) {
  TARNWICK_BEGIN
  if (external_address(workspace, kWorkspaceTag) != nullptr) {
    free_workspace(workspace);
  }
  TARNWICK_RETURN(hold(R_NilValue))
  TARNWICK_END
}

namespace {

// The E-step; a covariance without a Cholesky factor ends it with its
// state in *bad_state and R_NilValue.
SEXP estep(SEXP X, SEXP lengths, SEXP labels, SEXP pi, SEXP A, SEXP means,
           SEXP covariances, SEXP df, SEXP posteriors, SEXP exact,
           SEXP workspace, SEXP covariates, int* bad_state) {
  TARNWICK_BEGIN
  try {
  // Between iterations of a long fit: a user's interrupt ends it here,
  // before anything is allocated.
  Rcpp::checkUserInterrupt();
  const SharedMatrix x(X);
  const SharedVector lab(labels);
  HmmParameters params = parameters(pi, A, means, covariances, df);
  const CovariateInputs held(covariates, params);
  EStepRequest request;
  request.X = &x.get();
  request.labels = &lab.get();
  request.lengths = sequence_lengths(lengths, x.get().n_rows);
  request.n_threads = thread_setting();
  request.exact = bool_scalar(exact);
  request.workspace = static_cast<WorkBuffer*>(
      external_address(workspace, kWorkspaceTag));
  // posteriors = "keep": into the workspace, after the E-step's own 2 K T
  // doubles, where the next update reads them (a fresh R matrix at every
  // iteration costs page faults that can match the E-step).
  const bool keep = TYPEOF(posteriors) == STRSXP;
  const arma::uword T = x.get().n_rows, K = params.pi.n_elem;
  std::unique_ptr<RMatrix> post;
  if (keep) {
    request.posteriors = kept_posteriors(workspace, T, K);
  } else if (bool_scalar(posteriors)) {
    post.reset(new RMatrix(T, K));
    request.posteriors = post->get().memptr();
  }
  const SufficientStats stats = expectation_sequences(params, request);
  RList out({"loglik", "weight", "weight_observed", "mean", "scatter",
             "transitions", "first", "log_space_sequences", "workspace_used",
             "posteriors", "weight_rows", "mixing",
             "transitions_by_covariate", "regression", "posteriors_first"});
  out.set(0, r_column(arma::vec(stats.loglik)));
  out.set(1, r_column(stats.weight));
  out.set(2, r_column(stats.weight_observed));
  out.set(3, r_matrix(stats.mean));
  out.set(4, r_cube(stats.scatter));
  out.set(5, r_matrix(stats.transitions));
  out.set(6, r_column(stats.first));
  out.set(7, r_int(stats.log_space_sequences));
  out.set(8, r_bool(stats.workspace_used));
  if (post) out.set(9, post->sexp());
  if (!stats.mixing.empty()) {
    out.set(10, r_column(stats.weight_rows));
    out.set(11, r_column(stats.mixing));
  }
  if (!stats.transitions_by_covariate.is_empty()) {
    out.set(12, r_cube(stats.transitions_by_covariate));
  }
  if (!stats.regression.is_empty()) out.set(13, r_cube(stats.regression));
  if (keep) {
    // The first row of each sequence, for the first-row probabilities.
    RMatrix first(request.lengths.size(), K);
    const double* kept = request.posteriors;
    arma::uword row = 0;
    for (std::size_t s = 0; s < request.lengths.size(); ++s) {
      for (arma::uword k = 0; k < K; ++k) {
        first.get().at(s, k) = kept[row + k * T];
      }
      row += request.lengths[s];
    }
    out.set(14, first.sexp());
  }
  TARNWICK_RETURN(out.release())
  } catch (const NotPositiveDefinite& e) {
    *bad_state = static_cast<int>(e.state());
  }
  TARNWICK_RETURN(hold(R_NilValue))
  TARNWICK_END
}

}  // namespace

// Sums of one E-step over all sequences; a covariance that is not positive
// definite is a condition of class "tarnwick_not_positive_definite"
// carrying the state.
extern "C" SEXP _Tarnwick_hmm_estep(SEXP X, SEXP lengths, SEXP labels,
                                    SEXP pi, SEXP A, SEXP means,
                                    SEXP covariances, SEXP df,
                                    SEXP posteriors, SEXP exact,
                                    SEXP workspace, SEXP covariates) {
  int bad_state = 0;
  SEXP out = estep(X, lengths, labels, pi, A, means, covariances, df,
                   posteriors, exact, workspace, covariates, &bad_state);
  if (bad_state > 0) signal_not_positive_definite(bad_state);
  return out;
}

// The update from an E-step's statistics (each state's weight, mean, p x K,
// and centred scatter) under the covariance structure `form` (1 full, 2
// diagonal, 3 spherical, 4 tied) with the variances' floors; `empty` lists
// the states (1-based) that kept their mean and covariance.
extern "C" SEXP _Tarnwick_hmm_mstep(SEXP weight_observed, SEXP mean,
                                    SEXP scatter, SEXP transitions,
                                    SEXP first, SEXP pi, SEXP A, SEXP means,
                                    SEXP covariances, SEXP form,
                                    SEXP floors) {
  TARNWICK_BEGIN
  MStepSums sums;
  sums.weight = copied_vector(weight_observed);
  sums.mean = copied_matrix(mean);
  sums.scatter = SharedCube(scatter).get();
  sums.log_transitions = arma::log(copied_matrix(transitions));
  sums.log_leaving.zeros(sums.log_transitions.n_rows);
  sums.log_first = arma::log(copied_vector(first));
  const HmmParameters old = parameters(pi, A, means, covariances);
  const int f = int_scalar(form);
  if (f < 1 || f > 4) throw std::invalid_argument("unknown covariance form");
  const CovarianceForm forms[] = {CovarianceForm::kFull,
                                  CovarianceForm::kDiagonal,
                                  CovarianceForm::kSpherical,
                                  CovarianceForm::kTied};
  MStepRule rule;
  rule.written = false;
  rule.form = forms[f - 1];
  rule.floors = copied_vector(floors);
  rule.old = &old;
  const MStepResult update = mstep(sums, rule);
  RHeld empty = r_vector(INTSXP, static_cast<R_xlen_t>(update.empty.size()));
  for (std::size_t i = 0; i < update.empty.size(); ++i) {
    INTEGER(empty.get())[i] = static_cast<int>(update.empty[i] + 1);
  }
  RList out({"pi", "A", "means", "covariances", "empty"});
  out.set(0, r_column(arma::vec(arma::exp(update.log_pi))));
  out.set(1, r_matrix(arma::mat(arma::exp(update.logA))));
  out.set(2, r_matrix(update.means));
  out.set(3, r_cube(update.covariances));
  out.set(4, empty);
  TARNWICK_RETURN(out.release())
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_hmm_viterbi(SEXP X, SEXP lengths, SEXP labels,
                                      SEXP pi, SEXP A, SEXP means,
                                      SEXP covariances, SEXP df,
                                      SEXP covariates) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  const SharedVector lab(labels);
  HmmParameters params = parameters(pi, A, means, covariances, df);
  const CovariateInputs held(covariates, params);
  const std::vector<arma::uword> lens = sequence_lengths(lengths, x.get().n_rows);
  const int n_threads = thread_setting();
  RHeld path = r_vector(INTSXP, static_cast<R_xlen_t>(x.get().n_rows));
  RHeld log_prob = r_vector(REALSXP, static_cast<R_xlen_t>(lens.size()));
  viterbi_sequences(params, x.get(), lab.get(), lens, n_threads,
                    INTEGER(path.get()), REAL(log_prob.get()));
  RList out({"path", "log_prob"});
  out.set(0, path);
  out.set(1, log_prob);
  TARNWICK_RETURN(out.release())
  TARNWICK_END
}

// What hmm_fit() checks of each column of the data x (a double matrix), in
// one scan that allocates nothing in R but the result: a 4 x p matrix with
// the observed values, the largest absolute value, the variance of the
// observed values (0 for fewer than two; computed as var() does: the mean
// corrected by a second pass, sums in long double) and 1 when they are not
// all equal.
extern "C" SEXP _Tarnwick_column_scales(SEXP X) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  const arma::mat& m = x.get();
  const arma::uword n = m.n_rows, p = m.n_cols;
  arma::mat out(4, p, arma::fill::zeros);
  for (arma::uword j = 0; j < p; ++j) {
    const double* v = m.colptr(j);
    arma::uword count = 0;
    long double sum = 0.0L;
    double big = 0.0, first = NAN;
    bool varied = false;
    for (arma::uword i = 0; i < n; ++i) {
      if (std::isnan(v[i])) continue;
      if (count == 0) first = v[i];
      varied |= v[i] != first;
      ++count;
      sum += v[i];
      big = std::max(big, std::fabs(v[i]));
    }
    double variance = 0.0;
    if (count > 1) {
      long double mean = sum / count;
      if (std::isfinite(static_cast<double>(mean))) {
        long double shift = 0.0L;
        for (arma::uword i = 0; i < n; ++i) {
          if (!std::isnan(v[i])) shift += v[i] - mean;
        }
        mean += shift / count;
      }
      const double centre = static_cast<double>(mean);
      long double squares = 0.0L;
      for (arma::uword i = 0; i < n; ++i) {
        if (std::isnan(v[i])) continue;
        const double d = v[i] - centre;
        squares += d * d;
      }
      variance = static_cast<double>(squares / (count - 1));
    }
    out(0, j) = static_cast<double>(count);
    out(1, j) = big;
    out(2, j) = variance;
    out(3, j) = varied ? 1.0 : 0.0;
  }
  TARNWICK_RETURN(r_matrix(out))
  TARNWICK_END
}
