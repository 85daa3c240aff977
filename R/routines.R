# Thin R entry points of the compiled routines: each passes its arguments
# unchanged to the registered routine of the same name, which converts and
# checks them.

#' @export
log_sum_cpp <- function(X) .Call(`_Tarnwick_log_sum_cpp`, X)

#' @export
log_rowSums_cpp <- function(X) .Call(`_Tarnwick_log_rowSums_cpp`, X)

#' @export
log_colSums_cpp <- function(X) .Call(`_Tarnwick_log_colSums_cpp`, X)

#' @export
log_forward_algorithm_cpp <- function(log_pi, logA, logB, labels) {
  .Call(`_Tarnwick_log_forward_algorithm_cpp`, log_pi, logA, logB, labels)
}

#' @export
log_backward_algorithm_cpp <- function(logA, logB, labels) {
  .Call(`_Tarnwick_log_backward_algorithm_cpp`, logA, logB, labels)
}

#' @export
log_gamma_cpp <- function(log_alpha, log_beta) {
  .Call(`_Tarnwick_log_gamma_cpp`, log_alpha, log_beta)
}

#' @export
log_xi_cpp <- function(log_alpha, logA, log_beta, logB) {
  .Call(`_Tarnwick_log_xi_cpp`, log_alpha, logA, log_beta, logB)
}

#' @export
expectation_step <- function(log_pi, logB, logA, labels) {
  .Call(`_Tarnwick_expectation_step`, log_pi, logB, logA, labels)
}

#' @export
maximization_step <- function(X, log_gamma, log_xi) {
  .Call(`_Tarnwick_maximization_step`, X, log_gamma, log_xi)
}

#' @export
log_multivariate_normal_density <- function(X, mu, sigma) {
  .Call(`_Tarnwick_log_multivariate_normal_density`, X, mu, sigma)
}

#' @export
baum_welch <- function(X, labels, n_states, pi, A, means, covariances,
                       max_iter, tol, quiet) {
  .Call(`_Tarnwick_baum_welch`, X, labels, n_states, pi, A, means,
        covariances, max_iter, tol, quiet)
}

#' @export
sample_multinomial <- function(w) .Call(`_Tarnwick_sample_multinomial`, w)

#' @export
simulate_state_sequence <- function(pi, n, A) {
  .Call(`_Tarnwick_simulate_state_sequence`, pi, n, A)
}

#' @export
min_ewma_cpp <- function(X, means, covariances, n, d, lambda, t) {
  .Call(`_Tarnwick_min_ewma_cpp`, X, means, covariances, n, d, lambda, t)
}
