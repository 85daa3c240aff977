# Random candidate states for the chart tests: K means and well-conditioned
# positive definite covariances in p variables, at a common scale.
monitor_states <- function(K, p, scale = 1) {
  means <- lapply(seq_len(K), function(k) rnorm(p, sd = scale))
  covariances <- lapply(seq_len(K), function(k) {
    B <- matrix(rnorm(p * p), p)
    scale^2 * (crossprod(B) / p + diag(p))
  })
  list(means = means, covariances = covariances)
}

# A fitted-model object as hmm_fit() returns it, built by hand.
monitor_hmm <- function(means, covariances, pi, A, states = NULL) {
  K <- length(means)
  M <- do.call(rbind, means)
  dimnames(M) <- list(states, NULL)
  structure(list(pi = pi, A = A, means = M,
                 covariances = array(unlist(covariances),
                                     c(length(means[[1]]), length(means[[1]]), K)),
                 n_states = K),
            class = "tarnwick_hmm")
}
