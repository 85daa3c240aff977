# A small stream and three candidate states with positive definite
# covariances, shared by the EWMA tests.
ewma_fixture <- local({
  set.seed(101)
  p <- 3
  X <- matrix(rnorm(12 * p), 12, p)
  means <- list(c(0, 0, 0), c(1, -1, 0.5), colMeans(X))
  covariances <- lapply(1:3, function(k) {
    B <- matrix(rnorm(p * p), p)
    crossprod(B) + diag(p)
  })
  list(X = X, means = means, covariances = covariances)
})

# The statistic as a plain R loop over the stream.
ewma_reference <- function(X, means, covariances, lambda, t) {
  s <- vapply(seq_along(means), function(k) {
    z <- numeric(ncol(X))
    for (i in seq_len(t)) z <- lambda * (X[i, ] - means[[k]]) + (1 - lambda) * z
    M <- covariances[[k]] * lambda / (2 - lambda)
    drop(z %*% solve(M, z))
  }, numeric(1))
  s <- s[!is.nan(s)]
  if (length(s)) min(s) else Inf
}

# min_ewma_cpp on the fixture, with the named arguments replaced.
ewma_call <- function(...) {
  args <- list(X = ewma_fixture$X, means = ewma_fixture$means,
               covariances = ewma_fixture$covariances, n = 12L, d = 3L,
               lambda = 0.3, t = 6L)
  changes <- list(...)
  args[names(changes)] <- changes
  do.call(min_ewma_cpp, args)
}
