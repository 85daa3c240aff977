# The benchmark's model, data and starting values, shared by compare.R and
# peak-memory.R. Base R only, so both scripts build bit-identical inputs.
#
# A fixed 4-state hidden Markov model with 3-variable Gaussian emissions:
# sticky transitions (stay probability 0.92-0.97) and overlapping states
# with full, correlated covariances.

bench_truth <- function() {
  S <- function(sd, r12, r13, r23) {
    R <- matrix(c(1, r12, r13,
                  r12, 1, r23,
                  r13, r23, 1), 3, 3)
    R * outer(sd, sd)
  }
  list(
    pi = c(0.4, 0.3, 0.2, 0.1),
    A = matrix(c(0.95, 0.02, 0.02, 0.01,
                 0.03, 0.92, 0.03, 0.02,
                 0.01, 0.02, 0.96, 0.01,
                 0.01, 0.01, 0.01, 0.97), 4, 4, byrow = TRUE),
    means = list(c(0.0, 0.0, 0.0),
                 c(1.5, 0.5, -0.5),
                 c(0.5, 2.0, 1.0),
                 c(-1.0, 1.0, 2.0)),
    covariances = list(S(c(1.0, 1.0, 1.0), 0.5, 0.2, 0.3),
                       S(c(0.8, 1.2, 0.9), -0.4, 0.1, 0.2),
                       S(c(1.1, 0.7, 1.0), 0.3, -0.3, 0.4),
                       S(c(0.9, 1.0, 1.3), 0.1, 0.6, -0.2))
  )
}

# A series of n_time points from the model above, with the true state path.
# Seeded, and the seed depends on n_time only.
bench_series <- function(n_time, seed = 4242L) {
  truth <- bench_truth()
  K <- length(truth$pi)
  set.seed(seed + n_time)
  u <- runif(n_time)
  cumA <- t(apply(truth$A, 1, cumsum))
  state <- integer(n_time)
  state[1] <- findInterval(u[1], cumsum(truth$pi)) + 1L
  for (t in seq_len(n_time)[-1]) {
    state[t] <- sum(u[t] > cumA[state[t - 1], ]) + 1L
  }
  state <- pmin(state, K)
  X <- matrix(0, n_time, 3)
  for (k in seq_len(K)) {
    at <- which(state == k)
    z <- matrix(rnorm(3 * length(at)), ncol = 3)
    X[at, ] <- sweep(z %*% chol(truth$covariances[[k]]), 2,
                     truth$means[[k]], "+")
  }
  # The known states for the labelled runs: a fixed 10 % of the time points.
  known <- sort(sample.int(n_time, round(0.1 * n_time)))
  labels <- rep(NA_real_, n_time)
  labels[known] <- state[known]
  list(X = X, state = state, labels = labels)
}

# Starting values: the truth perturbed in a fixed way. Uniform initial
# probabilities, a less sticky transition matrix, shifted means, and
# covariances with inflated variances and weakened correlations.
bench_start <- function() {
  truth <- bench_truth()
  K <- length(truth$pi)
  A <- matrix(0.1 / (K - 1), K, K)
  diag(A) <- 0.9
  shifts <- list(c(0.3, -0.2, 0.2), c(-0.25, 0.3, 0.1),
                 c(0.2, 0.2, -0.3), c(-0.2, -0.3, 0.25))
  list(
    pi = rep(1 / K, K),
    A = A,
    means = Map(`+`, truth$means, shifts),
    covariances = lapply(truth$covariances, function(S) {
      0.7 * S + 0.5 * diag(diag(S))
    })
  )
}

# The starting values in the form hmm_fit() takes.
bench_start_list <- function(start = bench_start()) {
  list(pi = start$pi, A = start$A, means = do.call(rbind, start$means),
       covariances = simplify2array(start$covariances))
}

# A fixed number n of EM iterations on X from `start`, by hmm_fit() (n = 0:
# its checks, scaling and final E-step alone) and by the baum_welch()
# driver, as the speed benchmarks time them.
bench_fit <- function(X, n, start = bench_start()) {
  suppressWarnings(Tarnwick::hmm_fit(X, length(start$pi),
                                     start = bench_start_list(start),
                                     min_covar = 0, max_iter = n, tol = 0))
}
bench_driver <- function(X, n, start = bench_start()) {
  Tarnwick::baum_welch(X, rep(NA_real_, nrow(X)), length(start$pi),
                       start$pi, start$A, start$means, start$covariances,
                       n, -1, TRUE)
}
