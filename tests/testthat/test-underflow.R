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

# ---------------------------------------------------------------------------
# The randomized differential: tiny chains with the extremes switched on at
# random (log densities up to 1e15 nats and beyond from narrow states far
# from the data, transitions and initial weights exactly zero, labels on the
# first and last rows, wholly and partly missing rows, two sequences), and
# every path of the model enumerated. The fit's E-step and Viterbi path, the
# driver's one iteration and the routines' E-step, on the default and the
# exact path, must agree with enumeration to 1e-8: log-likelihoods
# relative, probabilities absolute.

extreme_chain <- function(seed) {
  set.seed(seed)
  K <- sample(2:3, 1)
  T <- sample(2:5, 1)
  p <- sample(1:2, 1)
  A <- matrix(runif(K * K), K, K)
  A[sample(K * K, sample(0:K, 1))] <- 0
  diag(A) <- pmax(diag(A), 0.05)
  A <- A / rowSums(A)
  pi <- runif(K)
  if (runif(1) < 0.3) pi[sample(K, 1)] <- 0
  pi <- pi / sum(pi)
  spread <- sample(c(3, 1e3, 1e4, 1e6), 1)
  # narrow states: log densities up to about 1e16 nats away from them
  sd <- sample(c(1, 1, 1e-2, 1e-4), K, replace = TRUE)
  if (spread > 1e4) sd <- pmax(sd, 1e-2)
  means <- outer((seq_len(K) - 1) * spread, rep(1, p)) + rnorm(K * p)
  s <- sample(K, T, replace = TRUE)
  X <- means[s, , drop = FALSE] + matrix(rnorm(T * p), T, p) * sd[s]
  # rows between the states: far from every one of them
  far <- runif(T) < 0.2
  X[far, ] <- X[far, ] + spread / 2
  labels <- rep(NA, T)
  if (runif(1) < 0.4) labels[1] <- s[1]
  if (runif(1) < 0.4) labels[T] <- sample(K, 1)
  if (runif(1) < 0.2) labels[sample(T, 1)] <- sample(K, 1)
  list(K = K, T = T, pi = pi, A = A, means = means,
       covariances = array(diag(p), c(p, p, K)) *
         rep(sd^2, each = p * p),
       X = X, labels = labels)
}

# Partly and wholly missing rows, and a split into two sequences, for the
# fit.
with_gaps <- function(case) {
  X <- case$X
  T <- nrow(X)
  gone <- runif(T) < 0.2
  X[gone, 1] <- NA
  if (ncol(X) > 1) X[runif(T) < 0.15, ] <- NA
  split <- if (T >= 3 && runif(1) < 0.4) sample(T - 1, 1) else T
  lengths <- if (split < T) c(split, T - split) else T
  list(X = X, lengths = lengths)
}

test_that("a randomized differential against enumeration finds no disagreement", {
  bad <- character(0)
  checked <- c(fit = 0, viterbi = 0, driver = 0, routines = 0)
  huge <- 0
  flag <- function(seed, what, got, want, relative) {
    err <- abs(got - want) / if (relative) pmax(1, abs(want)) else 1
    same <- (is.na(got) & is.na(want)) | (!is.na(got) & !is.na(want) &
                                             (got == want | err <= 1e-8))
    if (!all(same)) {
      i <- which(!same)[1]
      bad <<- c(bad, sprintf("seed %d, %s: %.17g, expected %.17g", seed,
                             what, got[i], want[i]))
    }
  }
  for (seed in 1:1000) {
    case <- extreme_chain(seed)
    K <- case$K
    gaps <- with_gaps(case)
    logB <- dens_by_hand(gaps$X, case$means, case$covariances)
    huge <- max(huge, abs(logB[is.finite(logB)]))
    log_pi <- log(case$pi)
    logA <- log(case$A)

    # the fit's E-step and Viterbi path: every label rules states out,
    # each sequence starts from pi
    ends <- cumsum(gaps$lengths)
    truth <- lapply(seq_along(ends), function(q) {
      r <- (ends[q] - gaps$lengths[q] + 1):ends[q]
      enumerate_chain(log_pi, logA, logB[r, , drop = FALSE], case$labels[r])
    })
    loglik <- vapply(truth, `[[`, 0, "loglik")
    for (exact in c(FALSE, TRUE)) {
      e <- .Call(`_Tarnwick_hmm_estep`, gaps$X, as.double(gaps$lengths),
                 as.double(case$labels), case$pi, case$A, t(case$means),
                 case$covariances, NULL, TRUE, exact, NULL, NULL)
      flag(seed, "fit log-likelihood", e$loglik, loglik, TRUE)
      # posteriors where the densities that decide them are computed to
      # 1e-10 here and in the package alike (both round log densities to
      # 1e-16 of their size)
      gamma <- do.call(rbind, lapply(truth, `[[`, "gamma"))
      if (!all(is.finite(loglik))) next
      live <- gamma > 1e-12
      decided <- rowSums(live) < 2 |
        apply(ifelse(live, abs(logB), 0), 1, max) < 1e6
      if (all(decided)) {
        flag(seed, "fit posteriors", e$posteriors, gamma, FALSE)
        checked["fit"] <- checked["fit"] + !exact
      }
    }
    v <- .Call(`_Tarnwick_hmm_viterbi`, gaps$X, as.double(gaps$lengths),
               as.double(case$labels), case$pi, case$A, t(case$means),
               case$covariances, NULL, NULL)
    for (q in seq_along(truth)) {
      r <- (ends[q] - gaps$lengths[q] + 1):ends[q]
      tq <- truth[[q]]
      if (!is.finite(tq$loglik)) {
        flag(seed, "Viterbi log probability", v$log_prob[q], -Inf, TRUE)
        next
      }
      # a lead that rounding of the densities cannot overturn
      if (tq$lead > 1e-6 + 1e-14 * sum(abs(logB[r, ]))) {
        flag(seed, "Viterbi path", v$path[r], tq$best, FALSE)
        checked["viterbi"] <- checked["viterbi"] + 1
      }
      flag(seed, "Viterbi log probability", v$log_prob[q], tq$best_score,
           TRUE)
    }

    # the routines' E-step on the same densities, with the driver's rules
    want <- enumerate_driver(log_pi, logA, logB, case$labels)
    for (exact in c(FALSE, TRUE)) {
      old <- options(Tarnwick.exact = exact)
      es <- expectation_step(log_pi, logB, logA, case$labels)
      fw <- log_forward_algorithm_cpp(log_pi, logA, logB, case$labels)
      options(old)
      flag(seed, "E-step log-likelihood", log_sum_cpp(es$log_alpha[case$T, , drop = FALSE]),
           want$loglik, TRUE)
      flag(seed, "forward log-likelihood",
           log_sum_cpp(fw[case$T, , drop = FALSE]), want$loglik, TRUE)
      if (is.finite(want$loglik)) {
        flag(seed, "E-step gamma", exp(es$log_gamma), want$gamma, FALSE)
        flag(seed, "E-step xi", exp(es$log_xi), want$xi, FALSE)
        checked["routines"] <- checked["routines"] + !exact
      }
    }

    # the driver's one iteration on complete data, against enumeration on
    # the densities it returns
    args <- list(case$X, case$labels, K, case$pi, case$A,
                 lapply(seq_len(K), function(k) case$means[k, ]),
                 lapply(seq_len(K), function(k) {
                   matrix(case$covariances[, , k], ncol(case$X))
                 }),
                 1L, -1, TRUE)
    for (exact in c(FALSE, TRUE)) {
      old <- options(Tarnwick.exact = exact)
      fit <- tryCatch(do.call(baum_welch, args), error = function(e) NULL)
      options(old)
      if (is.null(fit)) next
      want <- enumerate_driver(log_pi, logA, fit$logB, case$labels)
      flag(seed, "driver log-likelihood", fit$new_logLik, want$loglik, TRUE)
      if (is.finite(want$loglik)) {
        flag(seed, "driver gamma", exp(fit$Estep$log_gamma), want$gamma,
             FALSE)
        flag(seed, "driver xi", exp(fit$Estep$log_xi), want$xi, FALSE)
        checked["driver"] <- checked["driver"] + !exact
      }
    }
  }
  expect(length(bad) == 0,
         sprintf("%d disagreements:\n%s", length(bad),
                 paste(head(bad, 20), collapse = "\n")))
  # the generator reaches the sizes it is meant to, and most cases are
  # compared in full
  expect_gt(huge, 1e15)
  expect_true(all(checked >= 700), label = paste(names(checked), checked,
                                                 collapse = ", "))
})

test_that("Viterbi finds the best path when a label forces a state 5e15 nats down", {
  # state 2 is narrow and far: the first row's label puts the path there at
  # -5e15 nats, where the scores of the two ways on differ by less than
  # their rounding unless every row is renormalised
  st <- list(pi = c(.5, .5), A = matrix(c(.66, .11, .34, .89), 2),
             means = matrix(c(0, 1e4), 2),
             covariances = array(c(1, 1e-8), c(1, 1, 2)))
  x <- c(0, NA, 0)
  labels <- c(2, NA, NA)
  truth <- enumerate_chain(log(st$pi), log(st$A),
                           dens_by_hand(matrix(x), st$means, st$covariances),
                           labels)
  expect_identical(truth$best, c(2L, 2L, 1L))
  fit <- hmm_fit(x, 2, labels = labels, start = st, max_iter = 0)
  path <- hmm_decode(fit)
  expect_identical(as.integer(path), truth$best)
  expect_equal(attr(path, "log_prob"), truth$best_score, tolerance = 1e-12)
  expect_equal(unname(fit$posterior), truth$gamma, tolerance = 1e-12)
})
