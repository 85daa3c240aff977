# State means that vary by row: mu_k(t) = B[, , k] %*% Zm[t, ]. The
# compiled E-step is called directly with the mean design and coefficients;
# the oracles are mvtnorm's densities, enumeration of every path and plain R
# sums over the enumerated posteriors.

hmm_estep_routine <- Tarnwick:::`_Tarnwick_hmm_estep`
hmm_viterbi_routine <- Tarnwick:::`_Tarnwick_hmm_viterbi`

# Arrays compared as their values (waldo cannot print a difference of
# three-way arrays) after their shapes.
expect_array_equal <- function(got, want, tolerance, info = NULL) {
  expect_identical(dim(got), dim(want), info = info)
  expect_equal(as.vector(got), as.vector(want), tolerance = tolerance,
               info = info)
}

estep_means <- function(m, lengths = nrow(m$X), exact = FALSE,
                        labels = numeric(0)) {
  .Call(hmm_estep_routine, m$X, as.double(lengths), as.double(labels),
        m$pi, m$A, t(m$means), m$covariances, m$df, TRUE, exact, NULL,
        list(mean_design = m$Zm, mean_coef = m$B))
}

# p-vector: the mean of state k at row t
row_mean <- function(m, t, k) drop(m$B[, , k] %*% m$Zm[t, ])

# Log density of row t's observed values under state k, by mvtnorm.
oracle_log_density <- function(m, t, k) {
  o <- !is.na(m$X[t, ])
  if (!any(o)) return(0)
  x <- m$X[t, o]
  mu <- row_mean(m, t, k)[o]
  S <- m$covariances[o, o, k, drop = FALSE][, , 1]
  if (is.null(m$df)) {
    mvtnorm::dmvnorm(x, mu, as.matrix(S), log = TRUE)
  } else {
    mvtnorm::dmvt(x, delta = mu, sigma = as.matrix(S), df = m$df[k],
                  log = TRUE)
  }
}

oracle_log_densities <- function(m) {
  K <- dim(m$B)[3]
  outer(seq_len(nrow(m$X)), seq_len(K),
        Vectorize(function(t, k) oracle_log_density(m, t, k)))
}

# Per state, the row's conditional expectation less the row's mean (y), the
# conditional covariance of the missing values (V, p x p, zero where
# observed) and the scale weight u (1 for Gaussian emissions).
oracle_row_moments <- function(m, t, k) {
  p <- ncol(m$X)
  o <- !is.na(m$X[t, ])
  mu <- row_mean(m, t, k)
  S <- matrix(m$covariances[, , k], p, p)
  y <- m$X[t, ] - mu
  V <- matrix(0, p, p)
  Soo_inv <- solve(S[o, o, drop = FALSE])
  if (any(!o)) {
    y[!o] <- S[!o, o, drop = FALSE] %*% Soo_inv %*% y[o]
    V[!o, !o] <- S[!o, !o] - S[!o, o, drop = FALSE] %*% Soo_inv %*%
      S[o, !o, drop = FALSE]
  }
  u <- 1
  if (!is.null(m$df)) {
    delta <- drop(t(y[o]) %*% Soo_inv %*% y[o])
    u <- (m$df[k] + sum(o)) / (m$df[k] + delta)
  }
  list(y = y, V = V, u = u)
}

# The E-step's sums under posteriors gamma, in plain R.
oracle_sums <- function(m, gamma) {
  p <- ncol(m$X)
  r <- ncol(m$Zm)
  K <- ncol(gamma)
  reg <- array(0, c(r + p, r + p, K))
  wo <- numeric(K)
  ys <- vector("list", K)
  for (k in seq_len(K)) {
    rows <- which(rowSums(!is.na(m$X)) > 0)
    mom <- lapply(rows, function(t) oracle_row_moments(m, t, k))
    g <- gamma[rows, k]
    gu <- g * vapply(mom, `[[`, 0, "u")
    for (i in seq_along(rows)) {
      v <- c(m$Zm[rows[i], ], mom[[i]]$y)
      reg[, , k] <- reg[, , k] + gu[i] * tcrossprod(v)
      yy <- r + seq_len(p)
      reg[yy, yy, k] <- reg[yy, yy, k] + g[i] * mom[[i]]$V
    }
    wo[k] <- sum(gu)
    ys[[k]] <- list(y = matrix(vapply(mom, `[[`, numeric(p), "y"),
                               ncol = p, byrow = TRUE), g = g, gu = gu,
                    V = Reduce(`+`, Map(`*`, g, lapply(mom, `[[`, "V"))))
  }
  list(regression = reg, weight_observed = wo, rows = ys)
}

# A tiny model: K = 2, p = 2, an intercept and one covariate.
tiny_model <- function(T = 6, df = NULL, seed = 1) {
  set.seed(seed)
  Zm <- cbind(1, round(rnorm(T), 2))
  B <- array(c(0, 1, 0.5, -0.3,      # state 1: p x r
               2, -1, -0.8, 0.6), c(2, 2, 2))
  covs <- array(c(1, 0.3, 0.3, 0.8, 0.6, -0.2, -0.2, 1.4), c(2, 2, 2))
  X <- t(vapply(seq_len(T), function(t) {
    drop(B[, , 1 + (t %% 2)] %*% Zm[t, ]) + rnorm(2, sd = 0.7)
  }, numeric(2)))
  list(X = X, Zm = Zm, B = B, covariances = covs, df = df,
       pi = c(0.6, 0.4), A = matrix(c(0.7, 0.4, 0.3, 0.6), 2),
       means = matrix(0, 2, 2))  # K x p; not read with a mean design
}

# p = 10 variables, r = 3 design columns, K = 2, full covariances: the
# paths for more variables than the small fixed sizes.
wide_model <- function(T = 7, df = NULL, seed = 2) {
  set.seed(seed)
  p <- 10
  Zm <- cbind(1, rnorm(T), runif(T))
  B <- array(rnorm(p * 3 * 2), c(p, 3, 2))
  covs <- array(0, c(p, p, 2))
  for (k in 1:2) {
    L <- matrix(rnorm(p * p, sd = 0.3), p)
    covs[, , k] <- crossprod(L) + diag(0.5, p)
  }
  X <- t(vapply(seq_len(T), function(t) {
    drop(B[, , 1 + (t %% 2)] %*% Zm[t, ]) + rnorm(p)
  }, numeric(p)))
  list(X = X, Zm = Zm, B = B, covariances = covs, df = df, pi = c(0.5, 0.5),
       A = matrix(c(0.8, 0.3, 0.2, 0.7), 2), means = matrix(0, 2, p))
}

test_that("log densities use each row's mean (Gaussian and t, partly missing rows)", {
  cases <- list(list(model = tiny_model, df = NULL),
                list(model = tiny_model, df = c(4, 9.5)),
                list(model = wide_model, df = NULL),
                list(model = wide_model, df = c(4, 9.5)))
  for (cs in cases) {
    m <- cs$model(T = 7, df = cs$df)
    df <- cs$df
    m$X[2, 1] <- NA
    m$X[5, 2] <- NA
    want <- oracle_log_densities(m)
    # one row per sequence, started in state k: the log-likelihood of each
    # sequence is the row's log density under k
    got <- vapply(1:2, function(k) {
      m$pi <- replace(c(0, 0), k, 1)
      estep_means(m, lengths = rep(1, nrow(m$X)))$loglik
    }, numeric(nrow(m$X)))
    expect_equal(got, want, tolerance = 1e-12,
                 info = paste(if (is.null(df)) "Gaussian" else "t", "p =",
                              ncol(m$X)))
  }
})

test_that("log-likelihood, posteriors and Viterbi path match enumeration", {
  cases <- expand.grid(family = c("gaussian", "t"), exact = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    m <- tiny_model(T = 7, df = if (cs$family == "t") c(3, 7))
    m$X[3, 2] <- NA       # partly missing
    m$X[6, ] <- NA        # wholly missing
    m$Zm[6, 2] <- NaN     # its design row is never read
    info <- paste(cs$family, if (cs$exact) "log space" else "scaled")
    truth <- enumerate_chain(log(m$pi), log(m$A), oracle_log_densities(m))
    e <- estep_means(m, exact = cs$exact)
    expect_equal(drop(e$loglik), truth$loglik, tolerance = 1e-10, info = info)
    expect_equal(e$posteriors, truth$gamma, tolerance = 1e-10, info = info,
                 ignore_attr = TRUE)
    if (!cs$exact) {
      v <- .Call(hmm_viterbi_routine, m$X, as.double(nrow(m$X)),
                 numeric(0), m$pi, m$A, t(m$means), m$covariances, m$df,
                 list(mean_design = m$Zm, mean_coef = m$B))
      expect_equal(as.integer(v$path), as.integer(truth$best), info = info)
      expect_equal(v$log_prob, truth$best_score, tolerance = 1e-10,
                   info = info)
    }
  }
})

test_that("the regression sums and moments match plain R over the enumerated posteriors", {
  cases <- list(list(model = tiny_model, df = NULL),
                list(model = tiny_model, df = c(3, 7)),
                list(model = wide_model, df = c(3, 7)))
  for (cs in cases) {
    df <- cs$df
    m <- cs$model(T = 7, df = df, seed = 3)
    m$X[2, 1] <- NA
    m$X[5, ] <- NA
    info <- paste(if (is.null(df)) "Gaussian" else "t", "p =", ncol(m$X))
    truth <- enumerate_chain(log(m$pi), log(m$A), oracle_log_densities(m))
    e <- estep_means(m)
    want <- oracle_sums(m, truth$gamma)
    expect_array_equal(e$regression, want$regression, 1e-10, info)
    expect_equal(drop(e$weight_observed), want$weight_observed,
                 tolerance = 1e-10, info = info)
    expect_equal(drop(e$weight), colSums(truth$gamma), tolerance = 1e-10,
                 info = info)
    # mean and scatter: the weighted moments of y = xhat - the row's mean
    for (k in 1:2) {
      s <- want$rows[[k]]
      mk <- colSums(s$gu * s$y) / sum(s$gu)
      d <- sweep(s$y, 2, mk)
      expect_equal(e$mean[, k], mk, tolerance = 1e-10, info = info)
      expect_equal(e$scatter[, , k], crossprod(d * sqrt(s$gu)) + s$V,
                   tolerance = 1e-10, info = info)
    }
  }
})

# K states, p variables, r design columns (an intercept first), complete
# rows, full covariances.
sized_model <- function(T, p, r, K, df = NULL, seed = 1) {
  set.seed(seed)
  Zm <- cbind(1, matrix(round(rnorm(T * (r - 1)), 2), T))
  B <- array(rnorm(p * r * K, sd = 1.5), c(p, r, K))
  covs <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    L <- matrix(rnorm(p * p, sd = 0.3), p)
    covs[, , k] <- crossprod(L) + diag(0.6, p)
  }
  X <- matrix(unlist(lapply(seq_len(T), function(t) {
    drop(B[, , 1 + t %% K] %*% Zm[t, ]) + rnorm(p, sd = 0.7)
  })), T, p, byrow = TRUE)
  list(X = X, Zm = Zm, B = B, covariances = covs, df = df,
       pi = rep(1 / K, K), A = matrix(0.2 / (K - 1), K, K) +
         diag(0.8 - 0.2 / (K - 1), K), means = matrix(0, K, p))
}

test_that("complete rows: sums and log-likelihood match enumeration for each size", {
  # the sizes compiled for small models, an odd K, and one beyond them
  cases <- data.frame(p = c(1, 2, 3, 4, 5), r = c(1, 3, 2, 3, 2),
                      K = c(3, 2, 3, 2, 2), t = c(FALSE, TRUE, TRUE, FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    m <- sized_model(T = 7, cs$p, cs$r, cs$K,
                     df = if (cs$t) seq(3, 9, length.out = cs$K), seed = i)
    info <- paste0("p = ", cs$p, ", r = ", cs$r, ", K = ", cs$K,
                   if (cs$t) ", t")
    truth <- enumerate_chain(log(m$pi), log(m$A), oracle_log_densities(m))
    e <- estep_means(m)
    want <- oracle_sums(m, truth$gamma)
    expect_equal(drop(e$loglik), truth$loglik, tolerance = 1e-10, info = info)
    expect_array_equal(e$regression, want$regression, 1e-10, info)
    expect_equal(drop(e$weight_observed), want$weight_observed,
                 tolerance = 1e-10, info = info)
    for (k in seq_len(cs$K)) {
      s <- want$rows[[k]]
      mk <- colSums(s$gu * s$y) / sum(s$gu)
      d <- sweep(s$y, 2, mk)
      expect_equal(e$mean[, k], mk, tolerance = 1e-10, info = info)
      expect_equal(matrix(e$scatter[, , k], cs$p), crossprod(d * sqrt(s$gu)),
                   tolerance = 1e-10, info = info)
    }
  }
})

test_that("a state mean far from its rows keeps a narrow state's scatter", {
  # Every row's y lies about 1e3 from zero with a spread of 1e-2: sums around
  # a fixed point would hold the scatter only as the difference of numbers
  # 1e10 times larger. Labels fix the posteriors; runs of 30 rows put both
  # states in every block of rows.
  set.seed(12)
  T <- 300
  p <- 2
  Zm <- cbind(1, rnorm(T))
  B <- array(c(0, 2, 1, -1, 4, -3, 0.5, 0.2), c(p, 2, 2))
  state <- rep(rep(1:2, each = 30), length.out = T)
  X <- matrix(unlist(lapply(seq_len(T), function(t) {
    drop(B[, , state[t]] %*% Zm[t, ]) + rnorm(p, sd = 0.01)
  })), T, p, byrow = TRUE)
  B[, 1, ] <- B[, 1, ] - 1e3
  for (df in list(NULL, c(5, 7))) {
    m <- list(X = X, Zm = Zm, B = B, covariances = array(diag(p), c(p, p, 2)),
              df = df, pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2),
              means = matrix(0, 2, p))
    e <- estep_means(m, labels = state)
    want <- oracle_sums(m, cbind(state == 1, state == 2) + 0)
    info <- if (is.null(df)) "Gaussian" else "t"
    expect_array_equal(e$regression, want$regression, 1e-12, info)
    for (k in 1:2) {
      s <- want$rows[[k]]
      mk <- colSums(s$gu * s$y) / sum(s$gu)
      d <- sweep(s$y, 2, mk)
      expect_equal(e$mean[, k], mk, tolerance = 1e-12, info = info)
      expect_equal(e$scatter[, , k], crossprod(d * sqrt(s$gu)),
                   tolerance = 1e-10, info = info)
    }
  }
})

test_that("the regression sums give the weighted least squares update", {
  # Gaussian: new coefficients = old + t(solve(S_ww, S_wy)), and the
  # residual scatter S_yy - S_yw Delta, against lm.wfit on the rows'
  # conditional expectations
  m <- tiny_model(T = 9, seed = 5)
  m$X[4, 2] <- NA
  r <- ncol(m$Zm)
  p <- ncol(m$X)
  w <- seq_len(r)
  y <- r + seq_len(p)
  truth <- enumerate_chain(log(m$pi), log(m$A), oracle_log_densities(m))
  e <- estep_means(m)
  for (k in 1:2) {
    S <- e$regression[, , k]
    Delta <- solve(S[w, w], S[w, y])
    coef_new <- m$B[, , k] + t(Delta)
    scatter_new <- S[y, y] - S[y, w] %*% Delta
    xhat <- t(vapply(seq_len(nrow(m$X)), function(t) {
      row_mean(m, t, k) + oracle_row_moments(m, t, k)$y
    }, numeric(p)))
    fit <- lm.wfit(m$Zm, xhat, truth$gamma[, k])
    V <- m$covariances[2, 2, k] - m$covariances[2, 1, k]^2 /
      m$covariances[1, 1, k]
    expect_equal(coef_new, t(fit$coefficients), tolerance = 1e-10,
                 ignore_attr = TRUE)
    want <- crossprod(fit$residuals * sqrt(truth$gamma[, k]))
    want[2, 2] <- want[2, 2] + truth$gamma[4, k] * V
    expect_equal(scatter_new, want, tolerance = 1e-10, ignore_attr = TRUE)
  }
})

test_that("a design that is constant one with the means as coefficients changes nothing", {
  m <- tiny_model(T = 40, df = c(5, 12), seed = 7)
  m$X[c(3, 17), 1] <- NA
  m$X[9, ] <- NA
  means <- matrix(c(0.4, -1, 1.5, 0.2), 2)  # p x K
  plain <- .Call(hmm_estep_routine, m$X, as.double(nrow(m$X)),
                 numeric(0), m$pi, m$A, means, m$covariances, m$df, TRUE,
                 FALSE, NULL, NULL)
  m$Zm <- matrix(1, nrow(m$X), 1)
  m$B <- array(means, c(2, 1, 2))
  e <- estep_means(m)
  for (name in c("loglik", "posteriors", "weight", "weight_observed",
                 "weight_rows", "mixing", "transitions", "first", "scatter")) {
    expect_array_equal(e[[name]], plain[[name]], 1e-12, name)
  }
  expect_equal(e$mean + means, plain$mean, tolerance = 1e-12)
  expect_null(plain$regression)
})

test_that("one and two threads give the same sums with per-row means", {
  set.seed(11)
  T <- 6000
  K <- 3
  Zm <- cbind(1, rnorm(T), runif(T))
  B <- array(rnorm(2 * 3 * K, sd = 2), c(2, 3, K))
  state <- rep(rep(1:K, each = 50), length.out = T)
  X <- t(vapply(seq_len(T), function(t) {
    drop(B[, , state[t]] %*% Zm[t, ]) + rnorm(2)
  }, numeric(2)))
  X[sample(T, 60), 1] <- NA
  X[sample(T, 20), ] <- NA
  for (df in list(NULL, c(4, 6, 30))) {
    m <- list(X = X, Zm = Zm, B = B, df = df, pi = rep(1 / K, K),
              A = matrix(0.05, K, K) + diag(0.85, K), means = matrix(0, K, 2),
              covariances = array(diag(2), c(2, 2, K)))
    lengths <- c(4000, 2000)
    one <- with_threads(1, estep_means(m, lengths))
    Tarnwick:::.threads_used()
    two <- with_threads(2, estep_means(m, lengths))
    expect_identical(Tarnwick:::.threads_used(), 2L)
    for (name in c("loglik", "posteriors", "regression", "mean", "scatter")) {
      expect_array_equal(two[[name]], one[[name]], 1e-10,
                         paste(name, if (is.null(df)) "Gaussian" else "t"))
    }
  }
})

test_that("a mean design that is not finite where a value is observed is an error", {
  m <- tiny_model(T = 5)
  m$X[4, ] <- NA
  m$Zm[4, 2] <- NA   # wholly missing row: never read
  expect_no_error(estep_means(m))
  m$Zm[2, 2] <- Inf
  m$X[2, 1] <- NA    # one value still observed
  expect_error(estep_means(m), "row 2, column 2")
  expect_error(
    .Call(hmm_viterbi_routine, m$X, as.double(nrow(m$X)), numeric(0),
          m$pi, m$A, t(m$means), m$covariances, NULL,
          list(mean_design = m$Zm, mean_coef = m$B)),
    "row 2, column 2")
})
