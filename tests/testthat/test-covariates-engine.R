# Transitions that vary by row (a multinomial logit of the row's transition
# covariates) and first-row probabilities per sequence, in the compiled
# E-step and Viterbi: checked against every path of tiny models, on the
# scaled path, in log space throughout, and on two threads.

# The move from a row with design row z: softmax over j of
# sum_c coef[i, j, c] z[c].
move_matrix <- function(coef, z) {
  K <- dim(coef)[1]
  eta <- matrix(0, K, K)
  for (c in seq_along(z)) eta <- eta + coef[, , c] * z[c]
  E <- exp(eta - apply(eta, 1, max))
  E / rowSums(E)
}

# Log densities of row x (NA: missing) in each state: those of its observed
# values; 0 when none is observed.
row_log_densities <- function(x, means, covs) {
  obs <- !is.na(x)
  vapply(seq_len(nrow(means)), function(k) {
    if (!any(obs)) return(0)
    R <- chol(covs[obs, obs, k])
    d <- backsolve(R, x[obs] - means[k, obs], transpose = TRUE)
    -sum(obs) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(d^2) / 2
  }, numeric(1))
}

log_sum <- function(x) {
  m <- max(x)
  if (m == -Inf) m else m + log(sum(exp(x - m)))
}

# Every path of every sequence of model m: log-likelihoods, posteriors,
# first-row posteriors, the sums of xi and of xi times the move's design
# row, and the most probable path with its log probability.
enumerate_paths <- function(m) {
  K <- nrow(m$means)
  q <- if (is.null(m$design)) 0 else ncol(m$design)
  starts <- cumsum(c(0, m$lengths))
  out <- list(loglik = numeric(0), posteriors = matrix(0, nrow(m$X), K),
              first = numeric(K), transitions = matrix(0, K, K),
              by_covariate = array(0, c(K, K, q)), path = integer(0),
              log_prob = numeric(0))
  for (s in seq_along(m$lengths)) {
    rows <- starts[s] + seq_len(m$lengths[s])
    n <- length(rows)
    logB <- t(vapply(rows, function(r) {
      v <- row_log_densities(m$X[r, ], m$means, m$covs)
      if (!is.na(m$labels[r])) v[-m$labels[r]] <- -Inf
      v
    }, numeric(K)))
    init <- if (is.null(m$initial)) m$pi else m$initial[, s]
    moves <- lapply(rows[-n], function(r) {
      if (q == 0) m$A else move_matrix(m$coef, m$design[r, ])
    })
    paths <- as.matrix(expand.grid(rep(list(seq_len(K)), n)))
    lp <- log(init[paths[, 1]]) + logB[cbind(1, paths[, 1])]
    for (t in seq_len(n)[-1]) {
      lp <- lp + log(moves[[t - 1]][paths[, c(t - 1, t)]]) +
        logB[cbind(t, paths[, t])]
    }
    ll <- log_sum(lp)
    w <- exp(lp - ll)
    for (t in seq_len(n)) {
      out$posteriors[rows[t], ] <- tapply(w, factor(paths[, t], 1:K), sum)
      if (t == n) break
      xi <- tapply(w, list(factor(paths[, t], 1:K), factor(paths[, t + 1], 1:K)),
                   sum)
      xi[is.na(xi)] <- 0
      out$transitions <- out$transitions + xi
      for (c in seq_len(q)) {
        out$by_covariate[, , c] <- out$by_covariate[, , c] +
          xi * m$design[rows[t], c]
      }
    }
    out$first <- out$first + out$posteriors[rows[1], ]
    out$loglik <- c(out$loglik, ll)
    out$path <- c(out$path, paths[which.max(lp), ])
    out$log_prob <- c(out$log_prob, max(lp))
  }
  out
}

covariate_list <- function(m) {
  list(transition_design = m$design, transition_coef = m$coef,
       initial = m$initial)
}

estep_call <- function(m, exact = Tarnwick:::.exact()) {
  .Call(`_Tarnwick_hmm_estep`, m$X, as.double(m$lengths), m$labels,
        m$pi, m$A, t(m$means), m$covs, NULL, TRUE, exact, NULL,
        covariate_list(m))
}

viterbi_call <- function(m) {
  .Call(`_Tarnwick_hmm_viterbi`, m$X, as.double(m$lengths), m$labels,
        m$pi, m$A, t(m$means), m$covs, NULL, covariate_list(m))
}

# A K-state model on two variables with q = 2 transition covariates (an
# intercept and a varying one) and first-row probabilities per sequence;
# either can be left out. The last design row of the first sequence is
# NaN: no move reads it.
tiny_model <- function(K, lengths, seed, transition = TRUE, initial = TRUE) {
  set.seed(seed)
  n <- sum(lengths)
  S <- length(lengths)
  means <- cbind(seq(0, 2 * (K - 1), length.out = K), c(0, 1.5, -1)[1:K])
  covs <- array(0, c(2, 2, K))
  for (k in 1:K) covs[, , k] <- matrix(c(1 + k / 4, 0.3, 0.3, 0.8), 2, 2)
  states <- sample.int(K, n, replace = TRUE)
  X <- means[states, ] + matrix(rnorm(2 * n, sd = 0.8), n, 2)
  A <- matrix(0.2 / (K - 1), K, K)
  diag(A) <- 0.8
  m <- list(X = X, lengths = lengths, labels = rep(NA_real_, n),
            pi = rep(1 / K, K), A = A, means = means, covs = covs)
  if (transition) {
    m$design <- cbind(1, rnorm(n))
    m$design[lengths[1], ] <- NaN
    m$coef <- array(rnorm(K * K * 2, sd = 1.2), c(K, K, 2))
    for (k in 1:K) m$coef[k, k, ] <- 0
  }
  if (initial) {
    init <- matrix(runif(K * S, 0.2, 1), K, S)
    m$initial <- sweep(init, 2, colSums(init), "/")
  }
  m
}

# Labels on the first and last rows and a middle one; a wholly and a
# partly missing row.
with_gaps <- function(m) {
  n <- nrow(m$X)
  m$labels[c(1, n, 3)] <- c(2, 1, 2)
  m$X[m$lengths[1] + 2, ] <- NA
  m$X[n - 1, 2] <- NA
  m
}

# |got - want| <= tol * max(|want|, 1), element by element.
expect_close <- function(got, want, label, tol = 1e-10) {
  err <- max(abs(got - want) / pmax(abs(want), 1))
  expect(isTRUE(err <= tol),
         sprintf("%s: largest relative difference %.3g", label, err))
}

expect_matches_paths <- function(got, want, label) {
  expect_close(got$loglik, want$loglik, paste(label, "log-likelihoods"))
  expect_close(got$posteriors, want$posteriors, paste(label, "posteriors"))
  expect_close(got$first, want$first, paste(label, "first rows"))
  expect_close(got$weight, colSums(want$posteriors), paste(label, "weights"))
  expect_close(got$transitions, want$transitions, paste(label, "transitions"))
  if (dim(want$by_covariate)[3] == 0) {
    expect_null(got$transitions_by_covariate)
  } else {
    expect_close(got$transitions_by_covariate, want$by_covariate,
                 paste(label, "transitions by covariate"))
  }
}

cases <- list(
  list(name = "K = 2, both", K = 2, lengths = c(5, 4, 6), seed = 1),
  list(name = "K = 3, both", K = 3, lengths = c(4, 6, 5), seed = 2),
  list(name = "K = 3, transitions only", K = 3, lengths = c(6, 4), seed = 3,
       initial = FALSE),
  list(name = "K = 3, first rows only", K = 3, lengths = c(5, 4), seed = 4,
       transition = FALSE),
  # A sequence of one row makes no move (its design row is NaN).
  list(name = "K = 2, a one-row sequence", K = 2, lengths = c(1, 5, 4),
       seed = 8),
  # Logits on staying too (fits keep them at 0): every entry of a move made.
  list(name = "K = 3, logits on staying", K = 3, lengths = c(5, 4), seed = 9,
       staying = TRUE)
)

test_that("the E-step and Viterbi equal enumeration of every path", {
  for (case in cases) {
    m <- with_gaps(tiny_model(case$K, case$lengths, case$seed,
                              transition = !isFALSE(case$transition),
                              initial = !isFALSE(case$initial)))
    if (isTRUE(case$staying)) {
      for (k in seq_len(case$K)) m$coef[k, k, ] <- c(0.7, -0.4) * k
    }
    want <- enumerate_paths(m)
    S <- length(m$lengths)
    scaled <- estep_call(m, exact = FALSE)
    expect_identical(scaled$log_space_sequences, 0L)
    expect_matches_paths(scaled, want, paste(case$name, "scaled"))
    exact <- with_exact(estep_call(m))
    expect_identical(exact$log_space_sequences, S)
    expect_matches_paths(exact, want, paste(case$name, "exact"))
    for (exact_on in c(FALSE, TRUE)) {
      old <- options(Tarnwick.exact = exact_on)
      v <- viterbi_call(m)
      options(old)
      expect_identical(v$path, as.integer(want$path), label = case$name)
      expect_close(v$log_prob, want$log_prob, paste(case$name, "Viterbi"))
    }
  }
})

test_that("moves made 16 at a time agree with log space on long sequences, at every size", {
  # Sequences longer and shorter than a batch of moves, not multiples of
  # it; staying as the baseline (its logits skipped) or with logits of its
  # own; and moves whose logits pass 350, which a batch leaves to a move
  # made alone (shifted by its largest logit).
  grid <- expand.grid(K = c(2, 4, 6), staying = c(FALSE, TRUE))
  for (g in seq_len(nrow(grid))) {
    K <- grid$K[g]
    m <- tiny_model(K, c(37, 1, 150), 20 + g)
    # (tiny_model's second mean column has three states' values.)
    m$means[, 2] <- rep(c(0, 1.5, -1), length.out = K)
    gone <- is.na(m$X[, 2])
    if (any(gone)) m$X[gone, 2] <- rnorm(sum(gone), m$means[4, 2])
    m <- with_gaps(m)
    # The same slope off the diagonal: on the two far rows a move's logits
    # stay within 700 of each other, which scaled space holds.
    m$coef[, , 2] <- 0.45 * (1 - diag(K))
    m$design[c(20, 100), 2] <- c(900, -1100)
    if (grid$staying[g]) {
      # Then a row where some logits pass 709, the exponential's range,
      # though they lie within 300 of each other.
      for (k in seq_len(K)) m$coef[k, k, ] <- c(0.5, 0.3 + 0.01 * k / K)
      m$design[60, 2] <- 2000
    }
    label <- sprintf("K = %d, staying %s", K, grid$staying[g])
    scaled <- estep_call(m, exact = FALSE)
    exact <- with_exact(estep_call(m))
    expect_identical(scaled$log_space_sequences, 0L, label = label)
    for (name in c("loglik", "posteriors", "transitions",
                   "transitions_by_covariate", "first")) {
      expect_close(scaled[[name]], exact[[name]], paste(label, name))
    }
    fast <- viterbi_call(m)
    old <- options(Tarnwick.exact = TRUE)
    slow <- viterbi_call(m)
    options(old)
    expect_identical(fast$path, slow$path, label = label)
    expect_close(fast$log_prob, slow$log_prob, paste(label, "Viterbi"))
  }
})

test_that("sequences the scaled passes cannot hold are computed in log space", {
  m <- with_gaps(tiny_model(3, c(5, 4, 6), 5))
  # A narrow state far from every row but one, entered with probability
  # exp(-620): the value the scaled pass drops the row before (its density
  # is thousands of nats below the others') outweighs what the moves into
  # it bring, so only log space holds the sequence.
  far <- m
  far$means[3, ] <- c(60, 60)
  far$covs[, , 3] <- diag(0.01, 2)
  far$X[8, ] <- c(60, 60)
  far$coef[1:2, 3, 1] <- -620
  # Moves with logits 800 apart: probabilities below exp(-700), which
  # only log space holds.
  steep <- m
  steep$coef[1, 2, 2] <- 400
  steep$design[2, 2] <- 2
  steep$design[3, 2] <- -2
  for (case in list(far = far, steep = steep)) {
    want <- enumerate_paths(case)
    got <- estep_call(case, exact = FALSE)
    expect_identical(got$log_space_sequences, 1L)
    expect_matches_paths(got, want, "log-space fallback")
    expect_identical(viterbi_call(case)$path, as.integer(want$path))
  }
  # Tiny but representable moves stay on the scaled path.
  tiny <- m
  tiny$coef[2, 1, 2] <- 20
  tiny$design[c(2, 7, 9), 2] <- -2.5
  got <- estep_call(tiny, exact = FALSE)
  expect_identical(got$log_space_sequences, 0L)
  expect_matches_paths(got, enumerate_paths(tiny), "tiny moves")
})

test_that("a missing transition covariate on a row that drives a move is an error", {
  m <- tiny_model(2, c(5, 4), 6)
  m$design[7, 2] <- NA
  expect_error(estep_call(m), "finite where it drives a move: row 7, column 2")
  expect_error(viterbi_call(m), "row 7, column 2")
})

test_that("one and two threads give the same sums", {
  # One sequence long enough for the two passes to run side by side, and
  # short ones that run a thread each.
  set.seed(7)
  lengths <- c(6000, rep(300, 8))
  n <- sum(lengths)
  K <- 3
  m <- tiny_model(K, c(6, 4), 7)
  states <- rep(rep(1:K, length.out = n %/% 50 + 1), each = 50)[1:n]
  m$X <- m$means[states, ] + matrix(rnorm(2 * n), n, 2)
  m$lengths <- lengths
  m$labels <- replace(rep(NA_real_, n), seq(1, n, 301), states[seq(1, n, 301)])
  m$design <- cbind(1, sin(seq_len(n) / 40), rnorm(n))
  m$coef <- array(rnorm(K * K * 3), c(K, K, 3))
  for (k in 1:K) m$coef[k, k, ] <- 0
  m$initial <- matrix(runif(K * length(lengths)), K)
  m$initial <- sweep(m$initial, 2, colSums(m$initial), "/")
  run <- function(threads, exact = FALSE) {
    with_threads(threads, {
      Tarnwick:::.threads_used()
      value <- estep_call(m, exact)
      list(value = value, threads = Tarnwick:::.threads_used())
    })
  }
  one <- run(1)
  two <- run(2)
  expect_identical(two$threads, 2L)
  expect_identical(one$value$log_space_sequences, 0L)
  expect_identical(two$value, one$value)
  # The log-space passes agree with the scaled ones on the long data.
  exact <- run(2, exact = TRUE)
  expect_identical(exact$value$log_space_sequences, length(lengths))
  for (name in c("loglik", "posteriors", "transitions",
                 "transitions_by_covariate", "first")) {
    expect_close(one$value[[name]], exact$value[[name]], name, tol = 1e-9)
  }
})

test_that("posteriors kept in the workspace are the ones the E-step returns", {
  set.seed(3)
  n <- 300
  K <- 3
  d <- list(X = matrix(rnorm(2 * n), n, 2) + rep(1:K, length.out = n),
            lengths = c(120, 180), labels = numeric(0),
            observed = rep(TRUE, n), var_names = c("a", "b"),
            covariates = list(transition = cbind(1, rnorm(n))))
  coef <- array(rnorm(K * K * 2, sd = 0.5), c(K, K, 2))
  for (k in 1:K) coef[k, k, ] <- 0
  par <- list(pi = rep(1 / K, K), A = diag(K), means = matrix(1:K, K, 2),
              covariances = array(diag(2), c(2, 2, K)),
              transition_coef = coef)
  work <- Tarnwick:::.workspace(d, K, keep = TRUE)
  on.exit(Tarnwick:::.free_workspace(work))
  kept <- Tarnwick:::.estep(d, par, posteriors = "keep", work = work)
  full <- Tarnwick:::.estep(d, par, posteriors = TRUE)
  expect_null(kept$posteriors)
  expect_identical(kept$posteriors_first, full$posteriors[c(1, 121), ])
  # The transition update reads them in place: the same coefficients.
  expect_identical(Tarnwick:::.transition_mstep(kept, par, d),
                   Tarnwick:::.transition_mstep(full, par, d))
  small <- Tarnwick:::.workspace(d, K)
  on.exit(Tarnwick:::.free_workspace(small), add = TRUE)
  expect_error(Tarnwick:::.estep(d, par, posteriors = "keep", work = small),
               "posteriors kept in the workspace need 3 K T doubles")
})
