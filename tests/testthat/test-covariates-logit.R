# The compiled Newton steps of the covariate logits against the plain-R
# update they replaced (helper-covariates.R), one logit at a time and all
# origin states of the transition update in one call.

softmax_rows <- function(eta) {
  P <- exp(eta - apply(eta, 1, max))
  P / rowSums(P)
}

# A weighted logit of K categories on q covariates (intercept first):
# weights drawn from the model with coefficients `true` (sd `scale`), a
# share of rows with no weight whose covariates are NaN, and a start.
logit_problem <- function(K, q, seed, n = 150, scale = 1) {
  set.seed(seed)
  Z <- cbind(1, matrix(rnorm(n * (q - 1)), n))
  true <- matrix(rnorm(K * q, sd = scale), K, q)
  Y <- softmax_rows(Z %*% t(true)) * runif(n, 0.2, 1)
  empty <- sample(n, n %/% 5)
  Y[empty, ] <- 0
  obs <- crossprod(Y[-empty, , drop = FALSE], Z[-empty, , drop = FALSE])
  if (q > 1) Z[empty, -1] <- NaN
  base <- seed %% K + 1L
  start <- matrix(rnorm(K * q, sd = 0.5), K, q)
  start[base, ] <- 0
  list(Z = Z, n = rowSums(Y), obs = obs, start = start, base = base)
}

test_that("the compiled logit steps are the R ones, and never lower Q", {
  cases <- expand.grid(K = 2:5, q = 1:4, steps = c(1L, 3L, 40L))
  cases$scale <- 1
  # Nearly separable: probabilities within 1e-6 of 0 or 1 on most rows.
  cases <- rbind(cases, data.frame(K = c(2L, 3L, 3L), q = c(2L, 2L, 3L),
                                   steps = c(3L, 8L, 40L), scale = 8))
  # More covariates than the kernel's fixed-size loops take.
  cases <- rbind(cases, data.frame(K = c(3L, 4L), q = c(5L, 6L),
                                   steps = c(3L, 40L), scale = 1))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    pb <- logit_problem(cs$K, cs$q, seed = r, scale = cs$scale)
    label <- paste(names(cs), unlist(cs), collapse = " ")
    ours <- Tarnwick:::.logit_newton(pb$Z, pb$n, pb$obs, pb$start, pb$base,
                                     steps = cs$steps)
    want <- ref_logit_newton(pb$Z, pb$n, pb$obs, pb$start, pb$base,
                             steps = cs$steps)
    # Run to convergence, the last step (about 1e-8) gains less than Q's
    # rounding error, so whether it is taken is up to rounding in either.
    tol <- if (cs$steps > 3) 1e-6 else 1e-10
    expect_equal(ours, want, tolerance = tol, label = label)
    expect_identical(ours[pb$base, ], numeric(cs$q), label = label)
    expect_gte(ref_logit_q(pb$Z, pb$n, pb$obs, ours),
               ref_logit_q(pb$Z, pb$n, pb$obs, pb$start))
  }
})

test_that("from near the optimum, where a full step is sure to gain, the steps are still the R ones", {
  for (K in 2:4) {
    pb <- logit_problem(K, 3, seed = 10 + K)
    opt <- ref_logit_newton(pb$Z, pb$n, pb$obs, pb$start, pb$base, steps = 40)
    set.seed(K)
    near <- opt + matrix(rnorm(K * 3, sd = 1e-3), K)
    near[pb$base, ] <- 0
    for (steps in c(1L, 3L)) {
      ours <- Tarnwick:::.logit_newton(pb$Z, pb$n, pb$obs, near, pb$base,
                                       steps = steps)
      want <- ref_logit_newton(pb$Z, pb$n, pb$obs, near, pb$base, steps = steps)
      expect_equal(ours, want, tolerance = 1e-10, label = paste(K, steps))
      expect_gt(ref_logit_q(pb$Z, pb$n, pb$obs, ours),
                ref_logit_q(pb$Z, pb$n, pb$obs, near))
    }
  }
})

test_that("a logit without weight, without free categories or without steps keeps its coefficients", {
  pb <- logit_problem(3, 2, seed = 1)
  expect_identical(Tarnwick:::.logit_newton(pb$Z, 0 * pb$n, pb$obs, pb$start,
                                            pb$base), pb$start)
  expect_identical(Tarnwick:::.logit_newton(pb$Z, pb$n, pb$obs, pb$start,
                                            pb$base, steps = 0), pb$start)
  one <- matrix(0, 1, 2)
  expect_identical(Tarnwick:::.logit_newton(pb$Z, pb$n, one, one, 1L), one)
})

# The transition update's inputs on sequences of `lengths`: posteriors
# (origin `idle` without weight), the sums of the transition posteriors by
# covariate, a design with NaN on every sequence's last row, a start.
transition_problem <- function(lengths, K = 3, q = 3, idle = 2L, seed = 1) {
  set.seed(seed)
  n <- sum(lengths)
  Z <- cbind(1, matrix(rnorm(n * (q - 1)), n))
  last <- cumsum(lengths)
  Z[last, -1] <- NaN
  G <- matrix(runif(n * K), n)
  G[, idle] <- 0
  G <- G / rowSums(G)
  moving <- Tarnwick:::.moving_rows(lengths)
  by_cov <- array(0, c(K, K, q))
  Y <- list()
  for (i in seq_len(K)) {
    P <- softmax_rows(Z[moving, ] %*% matrix(rnorm(K * q), q))
    Y[[i]] <- P * G[moving, i]
    by_cov[i, , ] <- crossprod(Y[[i]], Z[moving, ])
  }
  coef <- array(rnorm(K * K * q, sd = 0.3), c(K, K, q))
  for (i in seq_len(K)) coef[i, i, ] <- 0
  list(es = list(posteriors = G, transitions_by_covariate = by_cov),
       par = list(transition_coef = coef),
       d = list(lengths = lengths, covariates = list(transition = Z)),
       Z = Z[moving, ], Y = Y, idle = idle)
}

test_that("all origin states in one call are each origin's R update", {
  tp <- transition_problem(c(60L, 1L, 80L))
  for (steps in c(1L, 3L, 30L)) {
    withr::local_options(Tarnwick.newton_steps = steps)
    ours <- Tarnwick:::.transition_mstep(tp$es, tp$par, tp$d)
    for (i in seq_len(3)) {
      start <- Tarnwick:::.coef_row(tp$par$transition_coef, i)
      want <- if (i == tp$idle) start else {
        ref_logit_newton(tp$Z, rowSums(tp$Y[[i]]),
                         matrix(tp$es$transitions_by_covariate[i, , ], 3),
                         start, base = i, steps = steps)
      }
      expect_equal(Tarnwick:::.coef_row(ours, i), want, tolerance = 1e-10,
                   label = paste("steps", steps, "origin", i))
    }
  }
})

test_that("the transition update is the same on 1 and 2 threads", {
  tp <- transition_problem(c(3000L, 2500L), K = 4, idle = 3L)
  withr::local_options(Tarnwick.newton_steps = 4L)
  one <- with_threads(1, Tarnwick:::.transition_mstep(tp$es, tp$par, tp$d))
  Tarnwick:::.threads_used()
  two <- with_threads(2, Tarnwick:::.transition_mstep(tp$es, tp$par, tp$d))
  expect_identical(Tarnwick:::.threads_used(), 2L)
  expect_identical(two, one)
  expect_false(identical(one, tp$par$transition_coef))
})

test_that("inputs that do not fit together are errors", {
  Z <- cbind(1, 1:4)
  beta <- array(0, c(1, 2, 2))
  call <- function(n = matrix(1, 4, 1), obs = beta, base = 1L, z = Z,
                   lengths = NULL) {
    .Call(Tarnwick:::`_Tarnwick_logit_newton`, z, n, obs, beta, base, 3L,
          lengths)
  }
  cases <- list(
    list(quote(call(n = matrix(1, 3, 1))), "do not conform"),
    list(quote(call(z = Z[, 1, drop = FALSE])), "do not conform"),
    list(quote(call(obs = array(0, c(1, 3, 2)))), "shape of the coefficients"),
    list(quote(call(base = 3L)), "baseline category"),
    list(quote(call(base = 1.5)), "baseline categories must be integers"),
    list(quote(call(n = matrix(c(1, -1, 1, 1), 4, 1))), "finite and not negative"),
    list(quote(call(n = matrix(c(1, NA, 1, 1), 4, 1))), "finite and not negative"),
    list(quote(call(lengths = c(2L, 1L))), "add up to the rows"),
    list(quote(call(lengths = c(2L, 0L, 2L))), "every sequence needs a row"),
    list(quote(call(lengths = c(2, 2))), "lengths must be integers"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})
