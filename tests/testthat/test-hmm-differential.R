# The compiled routines against the plain R model of helper-reference.R,
# on random inputs and on inputs where scaled linear-space sums would go
# wrong: -Inf entries, log values far below the underflow of exp(), NaN,
# labels that rule states out, states without weight, T = 1 and K = 1.

# Every routine of the inference layer on one input, and the M-step on the
# posteriors it yields.
expect_all_like_reference <- function(log_pi, logA, logB, labels, what) {
  ref <- ref_estep(log_pi, logB, logA, labels)
  expect_like_reference(
    log_forward_algorithm_cpp(log_pi, logA, logB, labels), ref$log_alpha,
    label = paste(what, "forward"))
  expect_like_reference(
    log_backward_algorithm_cpp(logA, logB, labels), ref$log_beta,
    label = paste(what, "backward"))
  expect_like_reference(
    log_gamma_cpp(ref$log_alpha, ref$log_beta), ref$log_gamma,
    label = paste(what, "gamma"))
  expect_like_reference(
    log_xi_cpp(ref$log_alpha, logA, ref$log_beta, logB), ref$log_xi,
    label = paste(what, "xi"))
  expect_like_reference(expectation_step(log_pi, logB, logA, labels), ref,
                        label = paste(what, "E-step"))
  T <- nrow(logB)
  if (T >= 2) {
    X <- matrix(sin(seq_len(2 * T)) * 3, T, 2)
    expect_like_reference(
      maximization_step(X, ref$log_gamma, ref$log_xi),
      ref_mstep(X, ref$log_gamma, ref$log_xi),
      label = paste(what, "M-step"))
  }
}

# The same routines with the linear-space shortcuts and on the exact path;
# entries of long sequences are compared relative to the size of the
# log-likelihood (scale), since they are differences of numbers that large.
expect_fast_equals_exact <- function(log_pi, logA, logB, labels, what,
                                     scale = NULL) {
  run <- function() {
    e <- expectation_step(log_pi, logB, logA, labels)
    list(forward = log_forward_algorithm_cpp(log_pi, logA, logB, labels),
         backward = log_backward_algorithm_cpp(logA, logB, labels),
         xi = log_xi_cpp(e$log_alpha, logA, e$log_beta, logB),
         estep = e)
  }
  expect_like_reference(run(), with_exact(run()), scale = scale,
                        label = paste(what, "fast against exact"))
}

random_log_stochastic <- function(r, K) {
  M <- matrix(runif(r * K), r, K)
  log(M / rowSums(M))
}

test_that("the routines match the reference on random inputs", {
  set.seed(31)
  for (case in 1:40) {
    K <- sample(1:4, 1)
    T <- sample(c(1:8, 30), 1)
    labels <- sample(c(NA, NaN, seq_len(K), 0, K + 1, 2.5), T, replace = TRUE,
                     prob = c(8, 2, rep(2, K), .3, .3, .3))
    expect_all_like_reference(
      c(random_log_stochastic(1, K)), random_log_stochastic(K, K),
      matrix(rnorm(T * K, sd = 4), T, K), labels,
      what = sprintf("case %d (K = %d, T = %d)", case, K, T))
  }
})

test_that("the routines match the reference on extreme inputs", {
  set.seed(32)
  T <- 7
  K <- 3
  log_pi <- log(c(.5, .3, .2))
  logA <- random_log_stochastic(K, K)
  logB <- matrix(rnorm(T * K), T, K)
  none <- rep(NA, T)
  # emissions that differ by 800 to 2000 between states, so that the
  # weaker states underflow exp() after scaling by the largest
  far <- t(replicate(T, sample(c(0, -800, -2000)))) + rnorm(T * K)
  chain <- log(rbind(c(.6, .4, 0), c(0, .7, .3), c(0, 0, 1)))
  cases <- list(
    "emissions 800 to 2000 apart" = list(log_pi, logA, far, none),
    "all emissions near -1e4" = list(log_pi, logA, logB - 1e4, none),
    "emissions near +700" = list(log_pi, logA, logB + 700, none),
    "transitions with structural zeros" = list(log_pi, chain, logB, none),
    "structural zeros, labelled" =
      list(log_pi, chain, far, c(NA, 2, NA, NA, 3, NA, NA)),
    "transitions of -800" = list(log_pi, replace(logA, 2:3, -800), logB, none),
    "transitions all -800 from state 1" =
      list(log_pi, rbind(-800, logA[2:3, ]), far, none),
    "transitions above the linear range" =
      list(log_pi, replace(logA, 4, 60), logB, none),
    "transition NaN" = list(log_pi, replace(logA, 5, NaN), logB, none),
    "initial -Inf" = list(c(-Inf, log(c(.5, .5))), logA, logB, none),
    "emission -Inf" = list(log_pi, logA, replace(logB, c(3, 10, 11), -Inf), none),
    "emission row all -Inf" =
      list(log_pi, logA, replace(logB, c(4, 11, 18), -Inf), none),
    "emission NaN" = list(log_pi, logA, replace(logB, 9, NaN), none),
    "emission NA" = list(log_pi, logA, replace(logB, 9, NA), none),
    "emission +Inf" = list(log_pi, logA, replace(logB, 12, Inf), none),
    "emission NaN at the last time point" =
      list(log_pi, logA, replace(logB, T, NaN), none),
    "labels ruling out every state" =
      list(log_pi, logA, logB, c(NA, 1, 0, NA, 4, 2.5, NA)),
    "label off by 1e-9" = list(log_pi, logA, logB, c(NA, NA, 1 + 1e-9, NA, NA, NA, NA)),
    "every time point labelled" = list(log_pi, logA, far, c(1, 1, 2, 3, 3, 1, 2)),
    "a state without weight" = list(log_pi, logA, logB, rep(c(1, 3), length.out = T)),
    "a state with weight only at T" =
      list(log_pi, logA, logB, c(1, 1, 1, 1, 1, 1, NA)),
    "labels at 1 and T, far emissions" =
      list(log_pi, logA, far, c(2, NA, NA, NA, NA, NA, 1)),
    "T = 1" = list(log_pi, logA, logB[1, , drop = FALSE], NA),
    "T = 1, labelled" = list(log_pi, logA, logB[1, , drop = FALSE], 2),
    "K = 1" = list(0, matrix(0), logB[, 1, drop = FALSE], none),
    "K = 1, T = 1" = list(0, matrix(0), logB[1, 1, drop = FALSE], NA),
    "K = 1, ruled out" = list(0, matrix(0), logB[, 1, drop = FALSE],
                              c(NA, NA, 2, NA, NA, NA, NA))
  )
  for (what in names(cases)) {
    a <- cases[[what]]
    expect_all_like_reference(a[[1]], a[[2]], a[[3]], a[[4]], what)
    expect_fast_equals_exact(a[[1]], a[[2]], a[[3]], a[[4]], what)
  }
})

test_that("the routines match the reference on randomly mixed extremes", {
  # entries drawn from values around the edges of the scaled sums: exp()
  # underflow (-745) and the 1e-200 floor (-460) of a scaled sum,
  # transitions just inside and outside exp(50), overflow of exp() (710),
  # huge magnitudes, -Inf, +Inf and NaN
  near_A <- c(-Inf, -1000, -745.5, -700, -461, -460, -300, -5, 0, 2, 30,
              49.9, 50.1, 60, NaN, Inf)
  near_B <- c(-Inf, -2000, -800, -460, -100, -3, 0, 3, 300, 700, 710,
              1e300, -1e300, NaN, Inf)
  draw <- function(n, pool, p) {
    ifelse(runif(n) < p, sample(pool, n, replace = TRUE), 0) + rnorm(n)
  }
  set.seed(36)
  for (case in 1:150) {
    K <- sample(1:4, 1)
    T <- sample(1:7, 1)
    labels <- sample(c(NA, seq_len(K), 0, 2.5), T, replace = TRUE,
                     prob = c(6, rep(1, K), .3, .3))
    log_pi <- draw(K, near_A, .3)
    logA <- matrix(draw(K * K, near_A, .4), K, K)
    logB <- matrix(draw(T * K, near_B, .4), T, K)
    what <- sprintf("mixed case %d (K = %d, T = %d)", case, K, T)
    expect_all_like_reference(log_pi, logA, logB, labels, what)
    expect_fast_equals_exact(log_pi, logA, logB, labels, what)
  }
})

test_that("a long sequence with extreme stretches matches the reference", {
  # long enough for the passes and updates to be split across threads
  set.seed(33)
  T <- 2500
  K <- 3
  logB <- matrix(rnorm(T * K, sd = 3), T, K)
  logB[100:140, ] <- logB[100:140, ] + rep(c(0, -900, -1800), each = 41)
  logB[700, 2] <- NaN
  logB[1500:1510, ] <- -Inf
  labels <- rep(NA, T)
  labels[c(1, 50, 51, 2000, T)] <- c(2, 1, 3, 2, 3)
  chain <- log(rbind(c(.9, .1, 0), c(.05, .9, .05), c(0, .2, .8)))
  expect_all_like_reference(log(c(.2, .3, .5)), chain, logB, labels, "long")
  log_lik <- log_sum_cpp(
    log_forward_algorithm_cpp(log(c(.2, .3, .5)), chain, logB, labels)[T, , drop = FALSE])
  expect_fast_equals_exact(log(c(.2, .3, .5)), chain, logB, labels, "long",
                           scale = log_lik)
  logB[1500:1510, ] <- 0
  logB[700, 2] <- 1
  expect_all_like_reference(log(c(.2, .3, .5)), chain, logB, labels,
                            "long, finite")
  log_lik <- log_sum_cpp(
    log_forward_algorithm_cpp(log(c(.2, .3, .5)), chain, logB, labels)[T, , drop = FALSE])
  expect_fast_equals_exact(log(c(.2, .3, .5)), chain, logB, labels,
                           "long, finite", scale = log_lik)
})

test_that("the posteriors match the reference on non-finite forward and backward values", {
  la <- rbind(c(0, -1, -Inf), c(NaN, -2, -3), c(Inf, 0, -Inf),
              c(-Inf, -Inf, -Inf), c(-1e4, -1e4 - 900, -1e4 - 1900))
  lb <- rbind(c(-1, NaN, 0), c(0, 0, 0), c(-Inf, 0, 1), c(0, 0, 0),
              c(0, 0, 0))
  logA <- rbind(c(-Inf, 0, -1), c(NaN, -1, -1), c(-800, -2, 0))
  logB <- rbind(c(0, 0, 0), c(-1, -2, -Inf), c(0, NaN, 0), c(1, 2, 3),
                c(-900, 0, -2000))
  expect_like_reference(log_gamma_cpp(la, lb), ref_gamma(la, lb))
  expect_like_reference(log_xi_cpp(la, logA, lb, logB),
                        ref_xi(la, logA, lb, logB))
  # larger inputs than needed: only the leading block is used
  expect_like_reference(
    log_xi_cpp(la, cbind(rbind(logA, 5), 7), rbind(lb, 9), cbind(logB, 1)),
    ref_xi(la, logA, lb, logB))
})

test_that("the transition posteriors follow their written sums near the largest double", {
  # sums near the largest double: the written sums overflow to +Inf, or
  # absorb a finite term (50 + 1e308 is 1e308), and the normaliser follows
  # the element sums exactly as they come out
  near_max <- list(
    list(rbind(1e308, 0), matrix(0), rbind(0, 1e308), matrix(0, 2, 1)),
    list(rbind(c(1e308, 0), 0), matrix(0, 2, 2), rbind(0, c(1e308, 0)),
         matrix(0, 2, 2)),
    list(rbind(50, 0), matrix(0), rbind(0, 1e308), rbind(0, -1e308))
  )
  for (k in seq_along(near_max)) {
    a <- near_max[[k]]
    expect_like_reference(log_xi_cpp(a[[1]], a[[2]], a[[3]], a[[4]]),
                          ref_xi(a[[1]], a[[2]], a[[3]], a[[4]]),
                          label = paste("xi near the largest double, case", k))
  }
})

test_that("the fitted models match the reference over ten iterations", {
  set.seed(34)
  T <- 40
  X <- rbind(matrix(rnorm(30, 0, 1), 15, 2), matrix(rnorm(20, 4, 1), 10, 2),
             matrix(rnorm(30, 0, 1), 15, 2))
  states <- rep(c(1, 2, 1), c(15, 10, 15))
  some <- replace(rep(NA, T), c(1, 5, 18, 30, T), states[c(1, 5, 18, 30, T)])
  start <- list(pi = c(.5, .5), A = matrix(c(.8, .2, .3, .7), 2, 2),
                means = list(c(.5, 0), c(3, 3)),
                covariances = list(diag(2), diag(c(2, 1))))
  # states 40 standard deviations apart: most posteriors underflow exp()
  Xfar <- X + 40 * (states == 2)
  far_start <- replace(start, "means", list(list(c(0, 0), c(40, 40))))
  # three states with a structural zero in the transitions
  X3 <- rbind(X, matrix(rnorm(20, -4, 1), 10, 2))
  start3 <- list(pi = c(.4, .3, .3),
                 A = rbind(c(.8, .2, 0), c(.1, .8, .1), c(.1, .1, .8)),
                 means = list(c(0, 0), c(4, 4), c(-4, -4)),
                 covariances = rep(list(diag(2)), 3))
  fits <- list(
    "unlabelled" = list(X, rep(NA, T), start),
    "labelled" = list(X, some, start),
    "well separated" = list(Xfar, rep(NA, T), far_start),
    "well separated, labelled" = list(Xfar, some, far_start),
    "three states, structural zero" = list(X3, rep(NA, 50), start3)
  )
  for (what in names(fits)) {
    f <- fits[[what]]
    s <- f[[3]]
    args <- list(f[[1]], f[[2]], length(s$pi), s$pi, s$A, s$means,
                 s$covariances, 10L, -1, TRUE)
    got <- do.call(baum_welch, args)
    want <- do.call(ref_baum_welch, args)
    expect_fits_agree(got, with_exact(do.call(baum_welch, args)), what)
    expect_like_reference(got$log_lik_vec, want$log_lik_vec, tol = 1e-9,
                          label = paste(what, "log-likelihood trace"))
    expect_identical(got$n_iterations, want$n_iterations)
    want$n_iterations <- NULL
    got$n_iterations <- NULL
    expect_like_reference(got, want, tol = 1e-8, label = what)
  }
})

test_that("a long labelled fit matches the reference", {
  # a stretch where the second state's posteriors underflow, which sends
  # the driver to the log-space path
  set.seed(35)
  T <- 2200
  states <- rep(rep(1:2, 11), each = 100)
  X <- matrix(rnorm(2 * T), T, 2) + 3 * (states == 2)
  X[1001:1100, ] <- X[1001:1100, ] - 60
  labels <- replace(rep(NA, T), seq(1, T, 97), states[seq(1, T, 97)])
  args <- list(X, labels, 2L, c(.5, .5), matrix(c(.9, .1, .1, .9), 2, 2),
               list(c(0, 0), c(2, 2)), list(diag(2), diag(2)), 3L, -1, TRUE)
  expect_like_reference(do.call(baum_welch, args),
                        do.call(ref_baum_welch, args), tol = 1e-8)
})


test_that("the backward pass never reads the last row's label", {
  # the scaled path, the exact one and huge values: bit for bit the same
  # whatever the last label holds
  set.seed(37)
  K <- 3
  T <- 6
  logA <- random_log_stochastic(K, K)
  for (shift in c(0, -1e9)) {
    logB <- matrix(rnorm(T * K, sd = 3), T, K) + shift
    for (exact in c(FALSE, TRUE)) {
      old <- options(Tarnwick.exact = exact)
      runs <- lapply(c(NA, 1, 2, 99), function(last) {
        log_backward_algorithm_cpp(logA, logB, c(NA, 2, NA, NA, NA, last))
      })
      options(old)
      for (r in runs[-1]) expect_identical(r, runs[[1]])
    }
  }
})
