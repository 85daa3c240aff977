# Forward and backward passes, posteriors and the two EM steps, checked
# against independent truths: brute-force sums over every state path, exact
# label patterns, closed forms of the updates.

# Every state path of length n over K states, one per row.
all_paths <- function(K, n) {
  as.matrix(expand.grid(rep(list(seq_len(K)), n)))
}

# A small random model in linear space.
tiny_model <- function(K, T, seed) {
  set.seed(seed)
  A <- matrix(runif(K * K), K, K)
  pi <- runif(K)
  list(pi = pi / sum(pi), A = A / rowSums(A),
       logB = matrix(rnorm(T * K), T, K))
}

# Brute force over all K^T paths. A path's weight is its initial probability
# (a point mass when the first state is known), emissions and transitions;
# the quantities keep only the paths that agree with the labels at the time
# points given in `at`.
brute_force <- function(m, labels) {
  K <- length(m$pi)
  T <- nrow(m$logB)
  B <- exp(m$logB)
  p0 <- if (is.na(labels[1])) m$pi else as.numeric(seq_len(K) == labels[1])
  P <- all_paths(K, T)
  fits <- sapply(seq_len(T), function(u) {
    ref_allowed(labels[u], K)[P[, u]]
  })
  fits <- matrix(fits, nrow(P))
  agree <- function(at) rowSums(!fits[, at, drop = FALSE]) == 0
  # weight of the first t steps of each path, and of steps t+1 .. T
  head_w <- function(t) {
    w <- p0[P[, 1]] * B[cbind(1, P[, 1])]
    for (u in seq_len(t)[-1]) {
      w <- w * m$A[cbind(P[, u - 1], P[, u])] * B[cbind(u, P[, u])]
    }
    w
  }
  tail_w <- function(t) {
    w <- rep(1, nrow(P))
    for (u in seq_len(T)[seq_len(T) > t]) {
      w <- w * m$A[cbind(P[, u - 1], P[, u])] * B[cbind(u, P[, u])]
    }
    w
  }
  # each prefix or suffix appears K^(T - length) times among the paths
  alpha <- beta <- gamma <- matrix(0, T, K)
  for (t in seq_len(T)) {
    ha <- head_w(t) * agree(seq_len(t)) / K^(T - t)
    tb <- tail_w(t) * agree(setdiff(seq_len(T - 1), seq_len(t))) / K^(t - 1)
    full <- head_w(T) * agree(union(seq_len(T - 1), t))
    for (k in seq_len(K)) {
      alpha[t, k] <- log(sum(ha[P[, t] == k]))
      beta[t, k] <- if (t == T) 0 else
        if (ref_allowed(labels[t], K)[k]) log(sum(tb[P[, t] == k])) else -Inf
      gamma[t, k] <- sum(full[P[, t] == k])
    }
    gamma[t, ] <- log(gamma[t, ] / sum(gamma[t, ]))
  }
  xi <- array(0, c(T - 1, K, K))
  full <- head_w(T) * agree(seq_len(T - 1))
  for (t in seq_len(T - 1)) {
    for (i in seq_len(K)) for (j in seq_len(K)) {
      xi[t, i, j] <- sum(full[P[, t] == i & P[, t + 1] == j])
    }
    xi[t, , ] <- log(xi[t, , ] / sum(xi[t, , ]))
  }
  list(log_alpha = alpha, log_beta = beta, log_gamma = gamma, log_xi = xi)
}

test_that("the passes and posteriors equal sums over every state path", {
  cases <- list(
    list(K = 2, T = 4, labels = rep(NA, 4)),
    list(K = 2, T = 4, labels = c(2, NA, NA, NA)),   # point mass at t = 1
    list(K = 2, T = 4, labels = c(NA, 1, NaN, 2)),   # label at T
    list(K = 2, T = 4, labels = c(NA, NA, 0, NA)),   # rules out both states
    list(K = 3, T = 3, labels = rep(NaN, 3)),
    list(K = 3, T = 3, labels = c(3, NA, 1)),
    list(K = 3, T = 3, labels = c(NA, 2, NA, 7)),    # extra entry ignored
    list(K = 3, T = 3, labels = c(NA, 2.5, NA))
  )
  for (case in cases) {
    m <- tiny_model(case$K, case$T, seed = case$K * 10 + case$T)
    log_pi <- log(m$pi)
    logA <- log(m$A)
    what <- paste0("K = ", case$K, ", labels = ",
                   paste(case$labels, collapse = " "))
    truth <- brute_force(m, case$labels)
    expect_like_reference(
      log_forward_algorithm_cpp(log_pi, logA, m$logB, case$labels),
      truth$log_alpha, label = paste("forward,", what))
    expect_like_reference(
      log_backward_algorithm_cpp(logA, m$logB, case$labels),
      truth$log_beta, label = paste("backward,", what))
    e <- expectation_step(log_pi, m$logB, logA, case$labels)
    expect_like_reference(e$log_gamma, truth$log_gamma,
                          label = paste("gamma,", what))
    expect_like_reference(e$log_xi, truth$log_xi, label = paste("xi,", what))
  }
})

test_that("posterior rows sum to one", {
  set.seed(5)
  T <- 40
  K <- 3
  logB <- matrix(rnorm(T * K, sd = 3), T, K)
  logA <- log(matrix(c(.8, .1, .1, .2, .7, .1, .3, .3, .4), K, K, byrow = TRUE))
  labels <- rep(NA, T)
  labels[c(1, 7, 8, 20, T)] <- c(2, 1, 1, 3, 2)
  for (lab in list(rep(NA, T), labels)) {
    e <- expectation_step(log(rep(1 / K, K)), logB, logA, lab)
    expect_equal(rowSums(exp(e$log_gamma)), rep(1, T), tolerance = 1e-12)
    expect_equal(apply(exp(e$log_xi), 1, sum), rep(1, T - 1),
                 tolerance = 1e-12)
  }
})

test_that("labels pin the posteriors to exact zeros and minus infinity", {
  set.seed(6)
  T <- 6
  K <- 3
  logB <- matrix(rnorm(T * K), T, K)
  logA <- log(matrix(1 / K, K, K))
  log_pi <- log(c(.2, .3, .5))
  labels <- c(3, NA, 2, NA, NA, 1)
  e <- expectation_step(log_pi, logB, logA, labels)
  for (t in c(1, 3, 6)) {
    expect_identical(e$log_gamma[t, ],
                     ifelse(seq_len(K) == labels[t], 0, -Inf))
  }
  # the forward pass replaces pi by a point mass at t = 1
  expect_identical(e$log_alpha[1, ], c(-Inf, -Inf, logB[1, 3]))
  # backward never masks the last row, so the last transition posterior is
  # free in its to-state while log_gamma at T is not
  expect_identical(e$log_beta[T, ], rep(0, K))
  expect_true(all(is.finite(e$log_xi[T - 1, , ])))
  # from-states ruled out at t and to-states ruled out at t + 1 <= T - 1
  expect_true(all(e$log_xi[1, 1:2, ] == -Inf))
  expect_true(all(e$log_xi[2, , c(1, 3)] == -Inf))
  expect_true(all(is.finite(e$log_xi[2, , 2])))

  # a label matching no state leaves no path at all: every posterior is NaN
  for (bad in c(0, K + 1, 2.5, 1 + 1e-9, -1)) {
    e <- expectation_step(log_pi, logB, logA, c(NA, NA, bad, NA, NA, NA))
    expect_true(all(e$log_alpha[3:T, ] == -Inf), label = paste("alpha", bad))
    expect_true(all(e$log_beta[1:3, ] == -Inf), label = paste("beta", bad))
    expect_true(all(is.nan(e$log_gamma)), label = paste("gamma", bad))
    expect_true(all(is.nan(e$log_xi)), label = paste("xi", bad))
  }
})

test_that("the caller's log_pi survives a known first state", {
  log_pi <- log(c(.5, .5))
  logB <- matrix(0, 3, 2)
  log_forward_algorithm_cpp(log_pi, log(diag(2) * 0 + .5), logB, c(1, NA, NA))
  expectation_step(log_pi, logB, log(diag(2) * 0 + .5), c(1, NA, NA))
  expect_identical(log_pi, log(c(.5, .5)))
})

test_that("the E-step returns its four results by name and shape", {
  set.seed(7)
  logB <- matrix(rnorm(10), 5, 2)
  logA <- log(matrix(.5, 2, 2))
  e <- expectation_step(log(c(.5, .5)), logB, logA, rep(NA, 5))
  expect_named(e, c("log_alpha", "log_beta", "log_gamma", "log_xi"))
  expect_identical(lapply(e, dim),
                   list(log_alpha = c(5L, 2L), log_beta = c(5L, 2L),
                        log_gamma = c(5L, 2L), log_xi = c(4L, 2L, 2L)))
  # T = 1: one row each, a zero backward row, a cube without rows, and a
  # transition matrix of any shape
  e1 <- expectation_step(log(c(.5, .5)), logB[1, , drop = FALSE],
                         matrix(0, 3, 5), NA)
  expect_identical(e1$log_beta, matrix(0, 1, 2))
  expect_identical(dim(e1$log_xi), c(0L, 2L, 2L))
  expect_equal(sum(exp(e1$log_gamma)), 1)
})

test_that("the M-step returns the written list and closed-form updates", {
  set.seed(8)
  X <- matrix(rnorm(30), 10, 3)
  # one state with all weight: plain mean, covariance with divisor T,
  # transition 0 in log space
  m <- maximization_step(X, matrix(0, 10, 1), array(0, c(9, 1, 1)))
  expect_named(m, c("logAhat", "means_hat", "covariances_hat", "log_pi_hat"))
  expect_null(names(m$means_hat))
  expect_null(names(m$covariances_hat))
  expect_identical(m$logAhat, matrix(0, 1, 1))
  expect_equal(m$means_hat[[1]], matrix(colMeans(X), ncol = 1),
               tolerance = 1e-14)
  expect_equal(m$covariances_hat[[1]], cov(X) * 9 / 10, tolerance = 1e-12)
  expect_identical(m$log_pi_hat, matrix(0, 1, 1))

  # log_pi_hat is the first row of log_gamma as given, not renormalised;
  # a state without weight has NaN transitions, mean and covariance and
  # leaves the others alone; a state weighted only at the last time point
  # has no transitions out of it
  lg <- cbind(log(rep(.25, 10)), log(c(rep(.75, 9), 0)), -Inf,
              c(rep(-Inf, 9), log(.75)))
  xi <- array(-Inf, c(9, 4, 4))
  xi[, 1, 1] <- log(.25)
  xi[, 2, 2] <- log(.7)
  xi[, 2, 1] <- log(.05)
  m <- maximization_step(X, lg, xi)
  expect_identical(m$log_pi_hat, matrix(lg[1, ], ncol = 1))
  expect_true(all(is.nan(m$logAhat[3:4, ])))
  expect_equal(exp(m$logAhat[2, ]), c(.05, .7, 0, 0) / .75, tolerance = 1e-14)
  expect_identical(m$logAhat[1, ], c(0, -Inf, -Inf, -Inf))
  expect_true(all(is.nan(m$means_hat[[3]])))
  expect_true(all(is.nan(m$covariances_hat[[3]])))
  expect_identical(dim(m$means_hat[[2]]), c(3L, 1L))
  expect_equal(m$means_hat[[4]], matrix(X[10, ], ncol = 1), tolerance = 1e-14)
  expect_identical(dim(m$covariances_hat[[2]]), c(3L, 3L))
})
