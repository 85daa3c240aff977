# Paths that scaled sums would lose to underflow: emissions hundreds of nats
# apart, transitions exactly zero, narrow states far from the others, labels
# on the first and last rows. Enumeration of every state path is the
# oracle; the exact option (log space throughout) must agree with the
# default path on everything else.

# Two paths only (A = I); the second row is 750 nats less likely under the
# state of the better path, which wins by 50 nats over the three rows.
far_path_case <- function() {
  list(x = 5 + c(400, -750, 400) / 10,
       start = list(pi = c(.5, .5), A = diag(2), means = matrix(c(0, 10), 2),
                    covariances = array(1, c(1, 1, 2))))
}

test_that("a path whose emission is far below its row's largest is kept", {
  case <- far_path_case()
  st <- case$start
  truth <- enumerate_paths(matrix(case$x), st$pi, st$A, st$means,
                           st$covariances)
  expect_equal(truth$loglik, -4428.45, tolerance = 1e-6)
  fit <- expect_silent(hmm_fit(case$x, 2, start = st, max_iter = 0))
  expect_equal(hmm_loglik(fit, case$x), truth$loglik, tolerance = 1e-8)
  post <- predict(fit, type = "posterior")
  expect_true(all(is.finite(post)))
  expect_equal(rowSums(post), rep(1, 3), tolerance = 1e-12)
  expect_equal(unname(post), truth$posterior, tolerance = 1e-8)
  # the scaled pass gave up on the sequence and log space took it
  d <- Tarnwick:::.method_data(fit, case$x, NULL, NULL)
  es <- Tarnwick:::.estep(d, Tarnwick:::.params(fit), 0)
  expect_identical(es$log_space_sequences, 1L)
  # EM runs through such rows (state 1 keeps almost no weight, and says
  # so); the rows repeated, as three values cannot estimate 7 parameters
  expect_no_error(suppressWarnings(
    hmm_fit(rep(case$x, 4), 2, start = st, max_iter = 3)))
  expect_error(hmm_fit(case$x, 2, start = st, max_iter = 3),
               class = "tarnwick_too_few_observations")
})

# A random small model with the extremes switched on at random, and data
# drawn near its states (sometimes between them).
extreme_case <- function(seed) {
  set.seed(seed)
  K <- sample(2:3, 1)
  T <- sample(3:6, 1)
  A <- matrix(runif(K * K), K, K)
  A[sample(K * K, sample(0:K, 1))] <- 0           # transitions exactly 0
  diag(A) <- pmax(diag(A), 0.05)
  A <- A / rowSums(A)
  spread <- sample(c(2, 45, 200), 1)               # 45 sd: ~1000 nats
  means <- matrix((seq_len(K) - 1) * spread + rnorm(K), K, 1)
  v <- ifelse(runif(K) < 0.3, 1e-4, 1)            # narrow states
  s <- sample(K, T, replace = TRUE)
  x <- means[s] + rnorm(T) * sqrt(v[s]) + sample(c(0, 0, spread / 2), T, TRUE)
  labels <- rep(NA, T)
  if (runif(1) < 0.4) labels[1] <- sample(K, 1)
  if (runif(1) < 0.4) labels[T] <- sample(K, 1)
  list(x = x, K = K, labels = labels,
       start = list(pi = rep(1 / K, K), A = A, means = means,
                    covariances = array(v, c(1, 1, K))))
}

fit_or_error <- function(case, max_iter) {
  tryCatch(
    suppressWarnings(
      hmm_fit(case$x, case$K, labels = case$labels, start = case$start,
              max_iter = max_iter, min_covar = 1e-6)),
    error = function(e) conditionMessage(e))
}

# Log posteriors are differences of log probabilities as large as the
# largest finite one: compared relative to that.
log_size <- function(e) max(1, abs(e$log_alpha[is.finite(e$log_alpha)]))

test_that("fits on extreme cases match enumeration and the exact path", {
  for (seed in 1:60) {
    case <- extreme_case(seed)
    st <- case$start
    truth <- enumerate_paths(matrix(case$x), st$pi, st$A, st$means,
                             st$covariances, labels = case$labels)
    what <- paste("case", seed)
    fixed <- fit_or_error(case, 0)
    if (!is.finite(truth$loglik)) {
      # labels the model rules out
      expect_match(fixed, "probability zero", label = what)
    } else {
      expect_equal(fixed$loglik, truth$loglik, tolerance = 1e-8, label = what)
      expect_equal(unname(fixed$posterior), truth$posterior,
                   tolerance = 1e-8, label = what)
    }
    fast <- fit_or_error(case, 4)
    exact <- with_exact(fit_or_error(case, 4))
    if (is.character(exact)) {
      expect_identical(fast, exact, label = what)
      next
    }
    parts <- c("pi", "A", "means", "covariances", "loglik", "posterior")
    expect_like_reference(fast[parts], exact[parts], tol = 1e-8, label = what)
  }
})

test_that("the driver and the routines match the exact path on extreme cases", {
  for (seed in 1:40) {
    case <- extreme_case(seed)
    st <- case$start
    K <- case$K
    X <- matrix(case$x)
    logB <- sapply(seq_len(K), function(k) {
      dnorm(case$x, st$means[k], sqrt(st$covariances[1, 1, k]), log = TRUE)
    })
    what <- paste("case", seed)
    run <- function() {
      list(estep = expectation_step(log(st$pi), logB, log(st$A), case$labels),
           forward = log_forward_algorithm_cpp(log(st$pi), log(st$A), logB,
                                               case$labels),
           backward = log_backward_algorithm_cpp(log(st$A), logB,
                                                 case$labels))
    }
    ref <- ref_estep(log(st$pi), logB, log(st$A), case$labels)
    expect_like_reference(run(), with_exact(run()), label = what,
                          scale = log_size(ref))
    expect_like_reference(run()$estep, ref, scale = log_size(ref),
                          label = paste(what, "against the R model"))
    args <- list(X, case$labels, K, st$pi, st$A, as.list(st$means[, 1]),
                 lapply(seq_len(K), function(k) matrix(st$covariances[, , k])),
                 3L, -1, TRUE)
    fast <- tryCatch(do.call(baum_welch, args), error = conditionMessage)
    exact <- with_exact(tryCatch(do.call(baum_welch, args),
                                 error = conditionMessage))
    if (is.character(exact)) {
      expect_identical(fast, exact, label = what)
    } else {
      expect_like_reference(fast[names(fast) != "Estep"],
                            exact[names(exact) != "Estep"], label = what)
      expect_like_reference(fast$Estep, exact$Estep,
                            scale = log_size(exact$Estep),
                            label = paste(what, "E-step"))
    }
  }
})

test_that("a narrow state far from the other stays on the scaled path", {
  # log densities near -5e15 in every row of the other state: far, and
  # dropped as negligible, not a reason for log space
  set.seed(1)
  s <- rep(rep(1:2, each = 50), 4)
  x <- ifelse(s == 1, rnorm(400, 0, 1e-2), rnorm(400, 1e6, 50))
  st <- list(pi = c(.5, .5), A = matrix(c(.99, .01, .01, .99), 2),
             means = matrix(c(0, 1e6), 2),
             covariances = array(c(1e-4, 2500), c(1, 1, 2)))
  fast <- hmm_fit(x, 2, start = st, max_iter = 0)
  d <- Tarnwick:::.method_data(fast, x, NULL, NULL)
  es <- Tarnwick:::.estep(d, Tarnwick:::.params(fast), 0)
  expect_identical(es$log_space_sequences, 0L)
  exact <- with_exact(hmm_fit(x, 2, start = st, max_iter = 0))
  expect_equal(fast$loglik, exact$loglik, tolerance = 1e-12)
  expect_equal(fast$posterior, exact$posterior, tolerance = 1e-12)
  expect_equal(unname(max.col(fast$posterior)), s)
})
