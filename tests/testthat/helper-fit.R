# Small models for the tests of hmm_fit() and its methods, and an oracle
# that enumerates every state path of a tiny model.

# A model object with the given parameters: hmm_fit() with no iteration
# returns its starting values.
fixed_model <- function(x, pi, A, means, covariances, labels = NULL,
                        lengths = NULL) {
  hmm_fit(x, length(pi), labels = labels, lengths = lengths,
          start = list(pi = pi, A = A, means = means,
                       covariances = covariances),
          max_iter = 0)
}

# Gaussian log density of the observed values of every row of X under every
# state (T x K): the marginal of the observed columns, 0 for a row with none.
dens_by_hand <- function(X, means, covariances) {
  X <- as.matrix(X)
  K <- nrow(means)
  out <- matrix(0, nrow(X), K)
  for (t in seq_len(nrow(X))) {
    o <- which(!is.na(X[t, ]))
    if (!length(o)) next
    for (k in seq_len(K)) {
      S <- as.matrix(covariances[, , k])[o, o, drop = FALSE]
      z <- X[t, o] - means[k, o]
      out[t, k] <- -0.5 * (length(z) * log(2 * pi) +
                             as.numeric(determinant(S)$modulus) +
                             sum(z * solve(S, z)))
    }
  }
  out
}

# Every path of a tiny model: the log probability of each path with the
# observations (-Inf where a label rules it out), and from these the
# log-likelihood, the best path and the state marginals.
enumerate_paths <- function(X, pi, A, means, covariances, labels = NULL) {
  logB <- dens_by_hand(X, means, covariances)
  T <- nrow(logB)
  K <- length(pi)
  if (is.null(labels)) labels <- rep(NA, T)
  paths <- as.matrix(expand.grid(rep(list(seq_len(K)), T)))
  score <- apply(paths, 1, function(s) {
    if (any(!is.na(labels) & labels != s)) return(-Inf)
    v <- log(pi[s[1]]) + sum(logB[cbind(seq_len(T), s)])
    if (T > 1) v <- v + sum(log(A[cbind(s[-T], s[-1])]))
    v
  })
  top <- max(score)
  loglik <- top + log(sum(exp(score - top)))
  weight <- exp(score - loglik)
  marginal <- sapply(seq_len(K), function(k) colSums(weight * (paths == k)))
  list(loglik = loglik, best = unname(paths[which.max(score), ]),
       best_score = top, posterior = matrix(marginal, T, K))
}

# Draws a series from a model through simulate().
draw_series <- function(model, n, seed) {
  simulate(model, nsim = 1, seed = seed, n = n)[[1]]
}
