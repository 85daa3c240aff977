# The Baum-Welch driver: its result list, its loop control and console
# line, the likelihood climbing, and recovery of a known model.

# A two-state, two-variable Gaussian HMM path, simulated in base R.
simulate_hmm <- function(T, pi, A, means, covariances, seed) {
  set.seed(seed)
  K <- length(pi)
  s <- integer(T)
  s[1] <- sample.int(K, 1, prob = pi)
  for (t in seq_len(T)[-1]) s[t] <- sample.int(K, 1, prob = A[s[t - 1], ])
  X <- t(vapply(s, function(k) {
    means[[k]] + drop(t(chol(covariances[[k]])) %*% rnorm(length(means[[k]])))
  }, numeric(length(means[[1]]))))
  list(X = X, states = s)
}

truth <- list(
  pi = c(.6, .4),
  A = matrix(c(.9, .1, .2, .8), 2, 2, byrow = TRUE),
  means = list(c(0, 0), c(3, -1)),
  covariances = list(diag(2), matrix(c(1, .5, .5, 2), 2, 2))
)

small <- simulate_hmm(60, truth$pi, truth$A, truth$means, truth$covariances,
                      seed = 21)

fit_small <- function(max_iter, tol, quiet = TRUE, labels = rep(NA, 60),
                      X = small$X, ...) {
  baum_welch(X, labels, 2L, c(.5, .5), matrix(c(.7, .3, .3, .7), 2, 2),
             list(c(-.5, .5), c(2, 0)), list(diag(2), diag(2)),
             max_iter, tol, quiet)
}

test_that("the result list has the written names and forms", {
  res <- fit_small(4L, -1)
  expect_named(res, c("Estep", "Mstep", "logB", "log_lik", "log_lik_vec",
                      "n_iterations", "new_logLik", "loglik_change"))
  expect_named(res$Estep, c("log_alpha", "log_beta", "log_gamma", "log_xi"))
  expect_named(res$Mstep,
               c("logAhat", "means_hat", "covariances_hat", "log_pi_hat"))
  expect_identical(dim(res$logB), c(60L, 2L))
  expect_identical(res$log_lik, -1e30)
  expect_identical(res$n_iterations, 4L)
  expect_identical(dim(res$log_lik_vec), c(5L, 1L))
  expect_identical(res$log_lik_vec[1], -1e30)
  expect_identical(res$new_logLik, res$log_lik_vec[5])
  expect_identical(res$loglik_change, res$log_lik_vec[5] - res$log_lik_vec[4])
  # the log-likelihood belongs to the parameters that entered the iteration
  expect_identical(res$new_logLik, log_sum_cpp(res$Estep$log_alpha[60, , drop = FALSE]))
})

test_that("no iteration runs for max_iter below 1 or NA, or tol >= 1e5 or NaN", {
  settings <- list(list(0L, 1e-6), list(-3L, 1e-6), list(NA_integer_, 1e-6),
                   list(5L, 1e5), list(5L, 2e5), list(5L, NaN))
  for (s in settings) {
    what <- paste("max_iter", s[[1]], "tol", s[[2]])
    expect_silent(res <- fit_small(s[[1]], s[[2]], quiet = FALSE))
    expect_identical(
      res,
      list(Estep = list(), Mstep = list(), logB = matrix(0, 60, 2),
           log_lik = -1e30, log_lik_vec = matrix(-1e30, 1, 1),
           n_iterations = 0L, new_logLik = 0, loglik_change = 1e5),
      label = what)
  }
})

test_that("the loop stops on the iteration limit or a small enough change", {
  one <- fit_small(1L, 1e-6)
  expect_identical(one$n_iterations, 1L)
  expect_identical(one$loglik_change, one$new_logLik + 1e30)

  # a negative tolerance runs to the limit
  expect_identical(fit_small(7L, -1)$n_iterations, 7L)

  # otherwise n is the first iteration whose |change| is at most tol; the
  # trace up to there is the same as in a longer run, up to rounding
  long <- fit_small(200L, -1)
  changes <- abs(diff(long$log_lik_vec[, 1]))
  for (tol in c(1e-2, 1e-6)) {
    res <- fit_small(200L, tol)
    n <- which(changes <= tol)[1]
    expect_identical(res$n_iterations, n)
    expect_equal(res$log_lik_vec, long$log_lik_vec[1:(n + 1), , drop = FALSE],
                 tolerance = 1e-12)
  }

  # one state reaches its fixed point in the second update, so the third
  # change is exactly 0: the strict test stops there for tol = 0
  X <- small$X
  one_state <- function(tol) {
    baum_welch(X, rep(NA, 60), 1L, 1, matrix(1), list(c(1, 1)),
               list(diag(2) * 3), 20L, tol, TRUE)
  }
  expect_identical(one_state(0)$n_iterations, 3L)
  expect_identical(one_state(0)$loglik_change, 0)
  expect_identical(one_state(-1e-300)$n_iterations, 20L)

  # a label ruling out every state: the first log-likelihood is -Inf (an
  # infinite change), the second too, and -Inf - -Inf = NaN ends the loop
  res <- fit_small(10L, 1e-6, labels = replace(rep(NA, 60), 4, 0))
  expect_identical(res$n_iterations, 2L)
  expect_identical(res$log_lik_vec[, 1], c(-1e30, -Inf, -Inf))
  expect_identical(res$loglik_change, NaN)
})

test_that("one console line per iteration unless quiet is TRUE or NA", {
  expect_output(res <- fit_small(3L, -1, quiet = FALSE))
  lines <- capture.output(res <- fit_small(3L, -1, quiet = FALSE))
  expect_identical(lines, sprintf("log-likelihood value: %f",
                                  res$log_lik_vec[-1]))
  expect_silent(fit_small(3L, -1, quiet = TRUE))
  expect_silent(fit_small(3L, -1, quiet = NA))
})

test_that("the log-likelihood never decreases over unlabelled iterations", {
  sim <- simulate_hmm(400, c(1, 1, 1) / 3,
                      matrix(c(.8, .1, .1, .1, .8, .1, .1, .1, .8), 3, 3),
                      list(c(0, 0), c(1.5, 0), c(0, 1.5)),
                      rep(list(diag(2)), 3), seed = 22)
  res <- baum_welch(sim$X, rep(NA, 400), 3L, c(.2, .3, .5),
                    matrix(1 / 3, 3, 3), list(c(1, 1), c(-1, 0), c(0, -1)),
                    rep(list(diag(2) * 2), 3), 40L, -1, TRUE)
  ll <- res$log_lik_vec[-1, 1]
  expect_length(ll, 40)
  expect_true(all(diff(ll) >= -1e-9 * abs(ll[-1])))
})

test_that("a long sequence gives back the parameters that made it", {
  sim <- simulate_hmm(3000, truth$pi, truth$A, truth$means,
                      truth$covariances, seed = 23)
  for (labels in list(rep(NA, 3000),
                      replace(rep(NA, 3000), seq(1, 3000, 10),
                              sim$states[seq(1, 3000, 10)]))) {
    res <- baum_welch(sim$X, labels, 2L, c(.5, .5),
                      matrix(c(.6, .4, .4, .6), 2, 2),
                      list(c(1, 1), c(2, 0)), list(diag(2) * 2, diag(2) * 2),
                      300L, 1e-8, TRUE)
    expect_lt(res$n_iterations, 300L)
    m <- res$Mstep
    expect_lt(max(abs(exp(m$logAhat) - truth$A)), 0.03)
    for (k in 1:2) {
      expect_lt(max(abs(m$means_hat[[k]] - truth$means[[k]])), 0.1)
      expect_lt(max(abs(m$covariances_hat[[k]] - truth$covariances[[k]])),
                0.15)
    }
    # the posteriors recover the hidden path
    decoded <- max.col(res$Estep$log_gamma)
    expect_gt(mean(decoded == sim$states), 0.95)
  }
})
