# A plain R model of the hidden Markov model routines, written for clarity
# rather than speed: every recursion, posterior and update is spelled out
# step by step in log space, exactly as the compiled routines are meant to
# compute them. The tests compare the compiled routines with it.

# log-sum-exp of a set: maximum over the non-NaN values (-Inf when there are
# none), shifted exponentials, log of the sum plus the maximum; a NaN result
# (R's NA included) is reported as -Inf.
ref_lse <- function(x) {
  x <- as.numeric(x)
  if (length(x) == 0) stop("max(): object has no elements")
  z <- -Inf
  for (v in x) if (!is.na(v) && v > z) z <- v
  v <- log(sum(exp(x - z))) + z
  if (is.na(v)) -Inf else v
}

# The row form: the running maximum starts from the first element, so a NaN
# there stays the maximum; later NaNs are passed over.
ref_lse_row <- function(x) {
  z <- x[1]
  for (v in x[-1]) if (isTRUE(v > z)) z <- v
  v <- log(sum(exp(x - z))) + z
  if (is.na(v)) -Inf else v
}

# The states a label leaves possible: all of them when it is NA/NaN, the one
# state whose number equals it exactly, or none.
ref_allowed <- function(label, K) {
  if (is.na(label)) rep(TRUE, K) else seq_len(K) == label
}

ref_forward <- function(log_pi, logA, logB, labels) {
  K <- length(log_pi)
  T <- nrow(logB)
  if (!is.na(labels[1])) log_pi <- ifelse(seq_len(K) == labels[1], 0, -Inf)
  la <- matrix(0, T, K)
  la[1, ] <- logB[1, ] + log_pi
  for (t in seq_len(T)[-1]) {
    M <- logA + la[t - 1, ]                 # M[i, j] = logA[i, j] + la[t-1, i]
    la[t, ] <- logB[t, ] + apply(M, 2, ref_lse)
    la[t, !ref_allowed(labels[t], K)] <- -Inf
  }
  la
}

ref_backward <- function(logA, logB, labels) {
  T <- nrow(logB)
  K <- ncol(logB)
  lb <- matrix(0, T, K)
  for (t in rev(seq_len(T - 1))) {
    v <- lb[t + 1, ] + logB[t + 1, ]
    M <- logA + matrix(v, K, K, byrow = TRUE)  # M[i, j] = logA[i, j] + v[j]
    lb[t, ] <- apply(M, 1, ref_lse_row)
    lb[t, !ref_allowed(labels[t], K)] <- -Inf
  }
  lb
}

ref_gamma <- function(la, lb) {
  S <- la + lb
  S - apply(S, 1, ref_lse_row)
}

ref_xi <- function(la, logA, lb, logB) {
  T <- nrow(la)
  K <- ncol(la)
  xi <- array(0, c(T - 1, K, K))
  for (t in seq_len(T - 1)) {
    for (i in seq_len(K)) for (j in seq_len(K)) {
      xi[t, i, j] <- ((la[t, i] + logA[i, j]) + lb[t + 1, j]) + logB[t + 1, j]
    }
    xi[t, , ] <- xi[t, , ] - ref_lse(xi[t, , ])
  }
  xi
}

ref_estep <- function(log_pi, logB, logA, labels) {
  la <- ref_forward(log_pi, logA, logB, labels)
  lb <- ref_backward(logA, logB, labels)
  list(log_alpha = la, log_beta = lb, log_gamma = ref_gamma(la, lb),
       log_xi = ref_xi(la, logA, lb, logB))
}

ref_mstep <- function(X, log_gamma, log_xi) {
  K <- ncol(log_gamma)
  c <- apply(log_gamma, 2, ref_lse)
  L <- matrix(0, K, K)
  for (i in seq_len(K)) for (j in seq_len(K)) {
    L[i, j] <- ref_lse(log_xi[, i, j]) - c[i]
  }
  L <- L - apply(L, 1, ref_lse_row)
  G <- exp(log_gamma)
  w <- colSums(G)
  means <- covariances <- vector("list", K)
  for (i in seq_len(K)) {
    m <- colSums(X * G[, i]) / w[i]
    Z <- sweep(X, 2, m)
    means[[i]] <- matrix(m, ncol = 1)
    covariances[[i]] <- crossprod(Z, Z * G[, i]) / w[i]
  }
  list(logAhat = L, means_hat = means, covariances_hat = covariances,
       log_pi_hat = matrix(log_gamma[1, ], ncol = 1))
}

ref_density <- function(X, mu, Sigma) {
  Sigma_inv <- solve(Sigma)
  const <- (-0.5 * ncol(X)) * 1.8378770664093453
  log_det <- suppressWarnings(log(det(Sigma)))
  out <- numeric(nrow(X))
  for (t in seq_len(nrow(X))) {
    d <- X[t, ] - as.numeric(mu)
    q <- drop(t(d) %*% Sigma_inv %*% d)
    out[t] <- (const - 0.5 * log_det) + (-0.5 * q)
  }
  matrix(out, ncol = 1)
}

ref_baum_welch <- function(X, labels, n_states, pi, A, means, covariances,
                           max_iter, tol, quiet = TRUE) {
  K <- n_states
  log_pi <- log(pi)
  logA <- log(A)
  mu <- lapply(seq_len(K), function(i) matrix(as.numeric(means[[i]]), ncol = 1))
  Sigma <- lapply(seq_len(K), function(i) covariances[[i]])
  Estep <- list()
  Mstep <- list()
  logB <- matrix(0, nrow(X), K)
  log_lik_vec <- -1e30
  new_logLik <- 0
  loglik_change <- 1e5
  n <- 0L
  again <- isTRUE(max_iter >= 1 && abs(loglik_change) > tol)
  while (again) {
    n <- n + 1L
    for (i in seq_len(K)) logB[, i] <- ref_density(X, mu[[i]], Sigma[[i]])
    Estep <- ref_estep(log_pi, logB, logA, labels)
    Mstep <- ref_mstep(X, Estep$log_gamma, Estep$log_xi)
    log_pi <- as.numeric(Mstep$log_pi_hat)
    mu <- Mstep$means_hat
    Sigma <- Mstep$covariances_hat
    logA <- Mstep$logAhat
    new_logLik <- ref_lse(Estep$log_alpha[nrow(X), ])
    if (!quiet) cat(sprintf("log-likelihood value: %f\n", new_logLik))
    log_lik_vec <- c(log_lik_vec, new_logLik)
    loglik_change <- log_lik_vec[n + 1] - log_lik_vec[n]
    again <- isTRUE(abs(loglik_change) > tol && n < max_iter)
  }
  list(Estep = Estep, Mstep = Mstep, logB = logB, log_lik = -1e30,
       log_lik_vec = matrix(log_lik_vec, ncol = 1), n_iterations = n,
       new_logLik = new_logLik, loglik_change = loglik_change)
}

# Compiled result against the reference: the same structure (names, dims),
# NaN, +Inf and -Inf at the same places, and finite values within
# tol * max(1, |expected|), or within tol * max(1, scale) when a scale is
# given (for entries that are differences of numbers of that size). One
# expectation per call; its message names every part that differs.
reference_mismatches <- function(actual, expected, tol, where, scale = NULL) {
  if (is.list(expected)) {
    if (!is.list(actual) || !identical(names(actual), names(expected)) ||
        length(actual) != length(expected)) {
      return(paste(where, "is not a list of the same names and length"))
    }
    parts <- lapply(seq_along(expected), function(k) {
      reference_mismatches(actual[[k]], expected[[k]], tol,
                           paste0(where, "$", if (is.null(names(expected))) k else names(expected)[k]),
                           scale)
    })
    return(unlist(parts))
  }
  if (!identical(dim(actual), dim(expected)) ||
      length(actual) != length(expected)) {
    return(sprintf("%s has shape %s, expected %s", where,
                   shape_of(actual), shape_of(expected)))
  }
  a <- as.numeric(actual)
  b <- as.numeric(expected)
  kind <- function(x) ifelse(is.na(x), "NaN", ifelse(is.finite(x), "finite",
                             ifelse(x > 0, "Inf", "-Inf")))
  ka <- kind(a)
  kb <- kind(b)
  if (any(ka != kb)) {
    i <- which(ka != kb)[1]
    return(sprintf("%s[%d] is %s, expected %s", where, i, format(a[i]),
                   format(b[i])))
  }
  ok <- ka == "finite"
  err <- abs(a[ok] - b[ok]) /
    pmax(1, if (is.null(scale)) abs(b[ok]) else abs(scale))
  if (length(err) && max(err) > tol) {
    i <- which(ok)[which.max(err)]
    return(sprintf("%s[%d] is %.17g, expected %.17g", where, i, a[i], b[i]))
  }
  character(0)
}

expect_like_reference <- function(actual, expected, tol = 1e-10,
                                  label = "result", scale = NULL) {
  bad <- reference_mismatches(actual, expected, tol, label, scale)
  expect(length(bad) == 0, paste(bad, collapse = "\n"))
  invisible(actual)
}

shape_of <- function(x) paste(if (is.null(dim(x))) length(x) else dim(x), collapse = "x")

# Evaluates expr with the compiled routines on their plain log-space path
# (no linear-space shortcut), or on the given number of threads.
with_exact <- function(expr) {
  old <- options(Tarnwick.exact = TRUE)
  on.exit(options(old))
  expr
}

# Evaluates expr on n threads, each parallel region waiting for its whole
# team (a test-only setting), so that .threads_used() tells whether the
# data were large enough for two threads, however busy the machine is.
with_threads <- function(n, expr) {
  tarnwick_threads(n)
  old_team <- Tarnwick:::.test_full_team(TRUE)
  on.exit({
    tarnwick_threads(NULL)
    Tarnwick:::.test_full_team(old_team)
  })
  expr
}

# Evaluates expr on n threads with every size from which the compiled code
# splits work across threads lowered to two rows (a test-only setting), so
# that small data run on two threads. Returns the value and the most threads
# a parallel region ran on (0 when none ran).
on_threads <- function(n, expr) {
  old <- tarnwick_threads(n)
  old_rows <- Tarnwick:::.test_thread_rows(2)
  on.exit({
    tarnwick_threads(old)
    Tarnwick:::.test_thread_rows(old_rows)
  })
  Tarnwick:::.threads_used()
  value <- expr
  list(value = value, threads = Tarnwick:::.threads_used())
}

# Two fits of the same model: parameters and log-likelihoods within 1e-10
# relative, posteriors within 1e-10 of the log-likelihood's size (they are
# differences of numbers that large).
expect_fits_agree <- function(got, want, label) {
  expect_like_reference(got[names(got) != "Estep"], want[names(want) != "Estep"],
                        label = label)
  # posteriors are differences of numbers of the log-likelihood's size
  expect_like_reference(got$Estep, want$Estep, label = paste(label, "E-step"),
                        scale = want$new_logLik)
}

# Every state path of a tiny chain at once (K^T paths), the oracle of the
# randomized differentials. log_start holds the first row's log weights;
# `labels` rule states out by the label rule (NA: unknown). Each row of
# log densities is renormalised by its largest possible value and the row
# maxima summed apart, and every path is scored against the best one row
# by row, so that the terms of rows where two paths agree cancel exactly:
# log densities of 1e15 nats and more lose nothing that the posteriors
# depend on. Returns the log-likelihood, the state and transition
# posteriors, the best path, its score and its lead over the second best.
all_paths <- local({
  cache <- list()
  function(T, K) {
    key <- paste(T, K)
    if (is.null(cache[[key]])) {
      cache[[key]] <<- as.matrix(expand.grid(rep(list(seq_len(K)), T)))
    }
    cache[[key]]
  }
})

enumerate_chain <- function(log_start, logA, logB,
                            labels = rep(NA, nrow(logB))) {
  T <- nrow(logB)
  K <- ncol(logB)
  P <- all_paths(T, K)
  n <- nrow(P)
  L <- logB
  for (t in which(!is.na(labels))) L[t, seq_len(K) != labels[t]] <- -Inf
  L[1, ] <- L[1, ] + log_start
  m <- apply(L, 1, function(r) max(c(-Inf, r[is.finite(r)])))
  m[!is.finite(m)] <- 0
  L <- L - m
  emit <- matrix(L[cbind(rep(seq_len(T), each = n), as.vector(P))], n, T)
  move <- if (T > 1) {
    matrix(logA[cbind(as.vector(P[, -T]), as.vector(P[, -1]))], n, T - 1)
  } else matrix(0, n, 0)
  rough <- rowSums(emit) + rowSums(move)
  if (max(rough) == -Inf) {
    return(list(loglik = -Inf, gamma = matrix(NaN, T, K),
                xi = array(NaN, c(T - 1, K, K)), best = rep(NA, T),
                best_score = -Inf, lead = 0))
  }
  r <- which.max(rough)
  d <- rowSums(emit - rep(emit[r, ], each = n)) +
    rowSums(move - rep(move[r, ], each = n))
  best <- which.max(d)
  w <- exp(d - d[best])
  z <- sum(w)
  w <- w / z
  gamma <- vapply(seq_len(K), function(k) colSums(w * (P == k)), numeric(T))
  xi <- array(0, c(T - 1, K, K))
  for (i in seq_len(K)) for (j in seq_len(K)) {
    if (T > 1) xi[, i, j] <- colSums(w * (P[, -T, drop = FALSE] == i &
                                           P[, -1, drop = FALSE] == j))
  }
  base <- sum(m) + rough[r] + d[best]
  list(loglik = base + log(z), gamma = matrix(gamma, T, K), xi = xi,
       best = unname(P[best, ]), best_score = base,
       lead = d[best] - max(-Inf, d[-best]))
}

# The driver's label rules, which the low-level routines share: a label on
# the first row replaces the initial weights by a point mass, and the
# backward pass never sees the last row's label, so the posteriors before
# the last row and every transition posterior ignore it, while the
# log-likelihood and the last row's state posteriors see it.
enumerate_driver <- function(log_pi, logA, logB, labels) {
  T <- nrow(logB)
  start <- if (is.na(labels[1])) log_pi else
    ifelse(seq_along(log_pi) == labels[1], 0, -Inf)
  all <- enumerate_chain(start, logA, logB, labels)
  before <- enumerate_chain(start, logA, logB, replace(labels, T, NA))
  gamma <- before$gamma
  gamma[T, ] <- all$gamma[T, ]
  list(loglik = all$loglik, gamma = gamma, xi = before$xi)
}
