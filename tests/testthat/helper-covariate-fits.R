# Fits with covariates at given parameters (no iteration), for the methods
# that take them: transition ~ load, means ~ temp and initial ~ site as
# asked for in `parts`, with coefficients drawn at random for K states and
# the variables of X.
covariate_fit <- function(X, frame, K, parts = c("transition", "means", "initial"),
                          lengths = NULL, labels = NULL, seed = 1) {
  set.seed(seed)
  p <- ncol(X)
  covs <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    M <- matrix(rnorm(p * p, sd = 0.4), p)
    covs[, , k] <- crossprod(M) + diag(0.5 + 0.3 * k, p)
  }
  tc <- array(c(matrix(-2, K, K), rnorm(K * K)), c(K, K, 2))
  for (i in seq_len(K)) tc[i, i, ] <- 0
  start <- list(pi = rep(1 / K, K), A = matrix(1 / K, K, K),
                means = matrix(seq_len(K) * 2, K, p), covariances = covs,
                transition_coef = if ("transition" %in% parts) tc,
                mean_coef = if ("means" %in% parts) {
                  mc <- array(0, c(p, 2, K))
                  for (k in seq_len(K)) mc[, , k] <- cbind(2 * k, rnorm(p))
                  mc
                },
                initial_coef = if ("initial" %in% parts) rbind(0, matrix(rnorm(2 * (K - 1)), K - 1)))
  hmm_fit(X, K, lengths = lengths, labels = labels, max_iter = 0,
          start = start[!vapply(start, is.null, NA)],
          transition = if ("transition" %in% parts) ~ load,
          means = if ("means" %in% parts) ~ temp,
          initial = if ("initial" %in% parts) ~ site, data = frame)
}

# A fit's transition matrix at covariate row z (intercept first) and its
# means at row w, by plain softmax and products.
transition_at_row <- function(fit, z) {
  tc <- unname(fit$transition_coef)
  K <- dim(tc)[1]
  t(vapply(seq_len(K), function(i) {
    eta <- drop(matrix(tc[i, , ], K) %*% z)
    exp(eta) / sum(exp(eta))
  }, numeric(K)))
}
means_at_row <- function(fit, w) {
  mc <- unname(fit$mean_coef)
  t(vapply(seq_len(dim(mc)[3]), function(k) drop(matrix(mc[, , k], dim(mc)[1]) %*% w),
           numeric(dim(mc)[1])))
}
