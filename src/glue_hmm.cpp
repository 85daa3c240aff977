// R entry points of the hidden Markov model routines, and the R lists they
// return.
#include "frame.h"
#include "hmm.h"

#include <memory>
#include <stdexcept>
#include <string>

using namespace tarnwick;

namespace {

// Builds the four-element E-step list; each argument is an R object the caller already holds, so
// this function only places it under its name.
RHeld estep_list(SEXP log_alpha, SEXP log_beta, SEXP log_gamma,
                 SEXP log_xi) {
  RList out({"log_alpha", "log_beta", "log_gamma", "log_xi"});
  out.set(0, log_alpha);
  out.set(1, log_beta);
  out.set(2, log_gamma);
  out.set(3, log_xi);
  return out.release();
}

// Converts the M-step into an R list. Means and covariances become unnamed lists with one element
// per state, in state order, so element i of each belongs to state i.
RHeld mstep_list(const MStep& m) {
  RList out({"logAhat", "means_hat", "covariances_hat", "log_pi_hat"});
  out.set(0, r_matrix(m.logAhat));
  RList means(static_cast<R_xlen_t>(m.means_hat.size()));
  for (size_t i = 0; i < m.means_hat.size(); ++i) {
    means.set(i, r_column(m.means_hat[i]));
  }
  out.set(1, means.sexp());
  RList covariances(static_cast<R_xlen_t>(m.covariances_hat.size()));
  for (size_t i = 0; i < m.covariances_hat.size(); ++i) {
    covariances.set(i, r_matrix(m.covariances_hat[i]));
  }
  out.set(2, covariances.sexp());
  out.set(3, r_column(m.log_pi_hat));
  return out.release();
}

// Element i of a starting-parameter list; a list shorter than n_states gets
// R's subscript warning and then a clear error instead of a read past its
// end.
SEXP list_element(const RHeld& list, int i, const char* what, int n_states) {
  // Example: with K = 3 and a means list of length 2, i = 2 warns "index 2 >= vector size 2" and
  // then throws "means has 2 elements; n_states is 3".
  const int length = r_length(list.get());
  if (i < length) return VECTOR_ELT(list.get(), i);
  r_warning("subscript out of bounds (index " + std::to_string(i) +
            " >= vector size " + std::to_string(length) + ")");
  throw std::out_of_range(std::string("baum_welch(): ") + what + " has " +
                          std::to_string(length) +
                          " elements; n_states is " +
                          std::to_string(n_states));
}

}  // namespace

extern "C" SEXP _Tarnwick_log_forward_algorithm_cpp(SEXP log_pi, SEXP logA,
                                                    SEXP logB, SEXP labels) {
  TARNWICK_BEGIN
  arma::vec lp = copied_vector(log_pi);
  arma::mat a = copied_matrix(logA);
  arma::mat b = copied_matrix(logB);
  arma::vec lab = copied_vector(labels);
  // The run options are sized by T, the number of rows of logB.
  const RunOptions options = run_options(b.n_rows);
  TARNWICK_RETURN(r_matrix(log_forward_algorithm_cpp(
      std::move(lp), std::move(a), std::move(b), std::move(lab), options)))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_log_backward_algorithm_cpp(SEXP logA, SEXP logB,
                                                     SEXP labels) {
  TARNWICK_BEGIN
  arma::mat a = copied_matrix(logA);
  arma::mat b = copied_matrix(logB);
  arma::vec lab = copied_vector(labels);
  const RunOptions options = run_options(b.n_rows);
  TARNWICK_RETURN(r_matrix(log_backward_algorithm_cpp(
      std::move(a), std::move(b), std::move(lab), options)))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_log_gamma_cpp(SEXP log_alpha, SEXP log_beta) {
  TARNWICK_BEGIN
  arma::mat la = copied_matrix(log_alpha);
  arma::mat lb = copied_matrix(log_beta);
  TARNWICK_RETURN(r_matrix(log_gamma_cpp(std::move(la), std::move(lb))))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_log_xi_cpp(SEXP log_alpha, SEXP logA, SEXP log_beta,
                                     SEXP logB) {
  TARNWICK_BEGIN
  arma::mat la = copied_matrix(log_alpha);
  arma::mat a = copied_matrix(logA);
  arma::mat lb = copied_matrix(log_beta);
  arma::mat b = copied_matrix(logB);
  // Here T is read from log_alpha, since it is the matrix whose rows index time.
  const RunOptions options = run_options(la.n_rows);
  TARNWICK_RETURN(r_cube(log_xi_cpp(std::move(la), std::move(a),
                                    std::move(lb), std::move(b), options)))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_expectation_step(SEXP log_pi, SEXP logB, SEXP logA,
                                           SEXP labels) {
  TARNWICK_BEGIN
  const arma::vec lp = copied_vector(log_pi);
  const arma::mat b = copied_matrix(logB);
  const arma::mat a = copied_matrix(logA);
  const arma::vec lab = copied_vector(labels);
  // Every conversion below is kept in an RHeld until estep_list has placed it, so no earlier
  // result is left unheld while a later conversion allocates.
  const EStep e = expectation_step(lp, b, a, lab, run_options(b.n_rows));
  const RHeld la = r_matrix(e.log_alpha);
  const RHeld lb = r_matrix(e.log_beta);
  const RHeld lg = r_matrix(e.log_gamma);
  const RHeld xi = r_cube(e.log_xi);
  TARNWICK_RETURN(estep_list(la.get(), lb.get(), lg.get(), xi.get()))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_maximization_step(SEXP X, SEXP log_gamma,
                                            SEXP log_xi) {
  TARNWICK_BEGIN
  const arma::mat x = copied_matrix(X);
  const arma::mat lg = copied_matrix(log_gamma);
  const SharedCube xi(log_xi);
  const RunOptions options = run_options(lg.n_rows);
  TARNWICK_RETURN(mstep_list(maximization_step(x, lg, xi.get(), options)))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_baum_welch(SEXP X, SEXP labels, SEXP n_states,
                                     SEXP pi, SEXP A, SEXP means,
                                     SEXP covariances, SEXP max_iter, SEXP tol,
                                     SEXP quiet) {
  TARNWICK_BEGIN
  const ReadOnlyMatrix x_arg(X);
  const ReadOnlyVector labels_arg(labels);
  const arma::mat& x = x_arg.get();
  const arma::vec& lab = labels_arg.get();
  const int K = int_scalar(n_states);
  const arma::vec p = copied_vector(pi);
  const arma::mat a = copied_matrix(A);
  const RHeld mean_list = list_handle(means);
  const RHeld cov_list = list_handle(covariances);
  const int iterations = int_scalar(max_iter);
  const double tolerance = double_scalar(tol);
  const bool silent = bool_scalar(quiet);

  // A zero probability becomes -Inf, which the recursions treat as a structural zero.
  arma::vec log_pi = arma::log(p);
  arma::mat logA = arma::log(a);
  // Rejecting K below 1 here means the list reads below never run with a non-positive count.
  if (K < 1) {
    throw std::invalid_argument("baum_welch(): n_states must be at least 1");
  }
  std::vector<arma::vec> mu;
  std::vector<arma::mat> sigma;
  // Means and covariances are read alternately by state. With K = 2 and both lists of length 1,
  // the means list fails first, at i = 1.
  for (int i = 0; i < K; ++i) {
    mu.push_back(copied_vector(list_element(mean_list, i, "means", K)));
    sigma.push_back(
        copied_matrix(list_element(cov_list, i, "covariances", K)));
  }

  const arma::uword T = x.n_rows;
  RMatrix logB(T, K);
  // logB is zeroed because it is returned even when no iteration runs (max_iter below 1, or tol of
  // 1e5 or more); it then holds only zeros.
  logB.get().zeros();
  RMatrix log_alpha(T, K);
  RMatrix log_beta(T, K);
  // These stay null until the fit calls allocate_posteriors on its first iteration. log_xi needs
  // at least two rows of input, and the fit throws for T below 2 before that call.
  std::unique_ptr<RMatrix> log_gamma;
  std::unique_ptr<RCube> log_xi;
  FitStorage storage;
  storage.logB = &logB.get();
  storage.log_alpha = &log_alpha.get();
  storage.log_beta = &log_beta.get();
  // Captures storage by reference so it can point storage at the new matrices; the matrices are
  // owned by the unique_ptrs in this frame.
  storage.allocate_posteriors = [&](arma::uword rows, arma::uword states) {
    log_gamma.reset(new RMatrix(rows, states));
    log_xi.reset(new RCube(rows - 1, states, states));
    storage.log_gamma = &log_gamma->get();
    storage.log_xi = &log_xi->get();
  };
  storage.report = [silent](double log_lik) {
    if (!silent) Rprintf("log-likelihood value: %f\n", log_lik);
  };
  // Rcpp's check runs R's in a top-level context of its own and throws a
  // C++ exception, which this frame turns back into R's interrupt once
  // every C++ frame is gone.
  storage.check_interrupt = [] { Rcpp::checkUserInterrupt(); };
  const RunOptions options = run_options(T);
  const FitResult fit = baum_welch_fit(x, lab, std::move(log_pi),
                                       std::move(logA), std::move(mu),
                                       std::move(sigma), iterations,
                                       tolerance, storage, options);

  RList out({"Estep", "Mstep", "logB", "log_lik", "log_lik_vec",
             "n_iterations", "new_logLik", "loglik_change"});
  // When no iteration ran, log_gamma and log_xi are still null, so they are dereferenced only in
  // this branch; Estep and Mstep are then empty lists.
  if (fit.ran) {
    out.set(0, estep_list(log_alpha.sexp(), log_beta.sexp(),
                          log_gamma->sexp(), log_xi->sexp()));
    out.set(1, mstep_list(fit.mstep));
  } else {
    out.set(0, RList(0).sexp());
    out.set(1, RList(0).sexp());
  }
  out.set(2, logB.sexp());
  // -1e30 is also the first entry of log_lik_vec, so that vector has n_iterations + 1 entries.
  out.set(3, r_double(-1e30));
  out.set(4, r_column(arma::vec(fit.log_lik_vec)));
  out.set(5, r_int(fit.n_iterations));
  out.set(6, r_double(fit.new_logLik));
  // On the first iteration the change is the log-likelihood minus -1e30.
  out.set(7, r_double(fit.loglik_change));
  TARNWICK_RETURN(out.release())
  TARNWICK_END
}
