# Student-t emissions (family = "t") against plain-R oracles: the
# multivariate t density of the observed values, enumeration of every path,
# the Gaussian fit as the degrees of freedom grow, and data with outliers.

# Log density of the observed values of x under a multivariate t with
# location mu, scale S and nu degrees of freedom (0 when none is observed).
t_density <- function(x, mu, S, nu) {
  o <- !is.na(x)
  if (!any(o)) return(0)
  p <- sum(o)
  R <- chol(S[o, o, drop = FALSE])
  z <- backsolve(R, x[o] - mu[o], transpose = TRUE)
  lgamma((nu + p) / 2) - lgamma(nu / 2) - p / 2 * log(nu * pi) -
    sum(log(diag(R))) - (nu + p) / 2 * log1p(sum(z^2) / nu)
}

t_log_densities <- function(X, means, covariances, df) {
  X <- as.matrix(X)
  sapply(seq_len(nrow(means)), function(k) {
    apply(X, 1, t_density, means[k, ], covariances[, , k], df[k])
  })
}

t_model <- function(x, df, labels = NULL, lengths = NULL, ...) {
  hmm_fit(x, 2, labels = labels, lengths = lengths, family = "t", df = df,
          start = list(pi = c(0.6, 0.4), A = matrix(c(0.7, 0.2, 0.3, 0.8), 2),
                       means = rbind(c(0, 1), c(2, -1)),
                       covariances = array(c(1, 0.3, 0.3, 2, 0.5, -0.1, -0.1,
                                             0.4), c(2, 2, 2))),
          max_iter = 0, ...)
}

test_that("t log-likelihood, posteriors and Viterbi path equal enumeration", {
  X <- rbind(c(0.1, 1.2), c(NA, -0.4), c(2.5, NA), c(NA, NA), c(9, -7),
             c(1.9, -1.3))
  cases <- list(
    list(df = c(3, 7), labels = NULL, lengths = NULL),
    list(df = c(0.8, 40), labels = c(NA, 2, NA, NA, NA, 1), lengths = NULL),
    list(df = c(2.5, 2.5), labels = NULL, lengths = c(2, 4)))
  for (case in cases) {
    fit <- t_model(X, case$df, case$labels, case$lengths)
    logB <- t_log_densities(X, fit$means, fit$covariances, case$df)
    lengths <- if (is.null(case$lengths)) nrow(X) else case$lengths
    ends <- cumsum(lengths)
    labels <- if (is.null(case$labels)) rep(NA, nrow(X)) else case$labels
    want_ll <- 0
    want_post <- NULL
    want_path <- NULL
    for (s in seq_along(ends)) {
      rows <- (ends[s] - lengths[s] + 1):ends[s]
      e <- enumerate_chain(log(fit$pi), log(fit$A), logB[rows, , drop = FALSE],
                           labels[rows])
      want_ll <- want_ll + e$loglik
      want_post <- rbind(want_post, e$gamma)
      want_path <- c(want_path, e$best)
    }
    label <- paste("df", paste(case$df, collapse = "/"))
    expect_equal(fit$loglik, want_ll, tolerance = 1e-10, label = label)
    expect_equal(unname(fit$posterior), want_post, tolerance = 1e-9,
                 label = label)
    expect_equal(as.integer(hmm_decode(fit)), want_path, label = label)
    expect_equal(hmm_loglik(fit, X, labels = case$labels,
                            lengths = case$lengths, initial = "fitted"),
                 want_ll, tolerance = 1e-10, label = label)
  }
})

test_that("infinite df is the Gaussian and a huge df approaches it", {
  X <- rbind(c(0.1, 1.2), c(NA, -0.4), c(2.5, 0.3), c(1.9, -1.3))
  g <- fixed_model(X, c(0.6, 0.4), matrix(c(0.7, 0.2, 0.3, 0.8), 2),
                   rbind(c(0, 1), c(2, -1)),
                   array(c(1, 0.3, 0.3, 2, 0.5, -0.1, -0.1, 0.4), c(2, 2, 2)))
  expect_equal(t_model(X, Inf)$loglik, g$loglik, tolerance = 1e-12)
  expect_equal(t_model(X, 1e6)$loglik, g$loglik, tolerance = 1e-5)
  # The fits too: from the same start, df = 1e6 lands where the Gaussian
  # fit does (its scale weights are 1 to within 1e-5; df = 1e3 misses by
  # 1e-4).
  set.seed(2)
  x <- rbind(matrix(rnorm(400), 200), matrix(rnorm(400, 2), 200))
  x[c(7, 300), 2] <- NA
  fit <- function(...) hmm_fit(x, 2, n_candidates = 1, tol = 1e-12, ...)
  set.seed(3)
  gauss <- fit()
  set.seed(3)
  big <- fit(family = "t", df = 1e6)
  for (name in c("loglik", "means", "covariances", "A")) {
    expect_equal(big[[name]], gauss[[name]], tolerance = 1e-5, label = name)
  }
})

# Two sticky states in 2 columns, with a share of rows replaced by gross
# outliers (a sensor spike: one column at +-40 to 80 sd).
spiky_series <- function(n, seed, share = 0.01) {
  set.seed(seed)
  state <- rep(rep(1:2, each = 100), length.out = n)
  means <- rbind(c(0, 0), c(2.5, 1.5))
  x <- means[state, ] + matrix(rnorm(2 * n), n)
  spikes <- sample(n, round(share * n))
  col <- sample(2, length(spikes), replace = TRUE)
  x[cbind(spikes, col)] <- sample(c(-1, 1), length(spikes), TRUE) *
    runif(length(spikes), 40, 80)
  list(x = x, state = state, means = means, spikes = spikes)
}

test_that("with 1 % gross outliers the t fit finds the states and the Gaussian fit does not", {
  s <- spiky_series(2000, 11)
  fits <- lapply(c("gaussian", "t"), function(f) {
    suppressWarnings(hmm_fit(s$x, 2, family = f, n_candidates = 4))
  })
  err <- sapply(fits, function(fit) {
    m <- fit$means[order(fit$means[, 1]), ]
    max(abs(m - s$means))
  })
  agree <- sapply(fits, function(fit) {
    path <- as.integer(hmm_decode(fit))
    lab <- order(order(fit$means[, 1]))[path]
    mean(lab == s$state)
  })
  expect_lt(err[2], 0.1)
  expect_gt(agree[2], 0.99)
  expect_true(err[1] > 0.5 || agree[1] < 0.9)
  # The spikes are heavy tails, not Gaussian ones.
  expect_lt(min(fits[[2]]$df), 10)
})

test_that("t fits agree across thread counts and with the log-space path", {
  s <- spiky_series(1500, 8)
  x <- s$x
  x[c(3, 700), 1] <- NA
  fit <- function() {
    set.seed(1)
    suppressWarnings(hmm_fit(x, 2, lengths = c(500, 1000), family = "t",
                             n_candidates = 1, max_iter = 15))
  }
  one <- on_threads(1, fit())
  two <- on_threads(2, fit())
  expect_equal(two$threads, 2)
  expect_equal(two$value$loglik_trace, one$value$loglik_trace,
               tolerance = 1e-12)
  expect_equal(two$value$df, one$value$df, tolerance = 1e-12)
  expect_equal(with_exact(fit())$loglik_trace, one$value$loglik_trace,
               tolerance = 1e-10)
})

test_that("a t E-step keeps its distances in the run's workspace without touching the kept posteriors", {
  # Each placement of the distances (after the passes' storage, after the
  # posteriors kept there, or in storage of the call when the workspace
  # has no room) gives the sums of an E-step without workspace; the
  # transition update reads the kept posteriors in place.
  set.seed(5)
  n <- 400
  K <- 3
  X <- matrix(rt(2 * n, 3), n, 2) + rep(1:K, length.out = n)
  X[c(4, 50, 51, 300), 2] <- NA
  X[c(7, 250), 1] <- NA
  X[100, ] <- NA
  d <- list(X = X, lengths = c(150, 250), labels = numeric(0),
            observed = rowSums(!is.na(X)) > 0, var_names = c("a", "b"),
            covariates = list(transition = cbind(1, rnorm(n))))
  coef <- array(rnorm(K * K * 2, sd = 0.5), c(K, K, 2))
  for (k in 1:K) coef[k, k, ] <- 0
  par <- list(pi = rep(1 / K, K), A = diag(K), means = matrix(1:K, K, 2),
              covariances = array(c(1, 0.4, 0.4, 2), c(2, 2, K)),
              df = c(2.5, 6, 30), transition_coef = coef)
  full <- Tarnwick:::.estep(d, par, posteriors = TRUE)
  sums <- setdiff(names(full),
                  c("posteriors", "posteriors_first", "workspace_used"))
  for (keep in c(FALSE, TRUE)) for (distances in c(FALSE, TRUE)) {
    info <- paste("keep", keep, "distances", distances)
    work <- Tarnwick:::.workspace(d, K, keep, distances)
    es <- Tarnwick:::.estep(d, par, posteriors = if (keep) "keep" else FALSE,
                            work = work)
    expect_true(es$workspace_used, info = info)
    # Values only: waldo cannot print a difference of three-way arrays.
    for (nm in sums) {
      expect_identical(c(es[[nm]]), c(full[[nm]]), info = paste(info, nm))
    }
    if (keep) {
      expect_identical(es$posteriors_first, full$posteriors[c(1, 151), ],
                       info = info)
      expect_identical(Tarnwick:::.transition_mstep(es, par, d),
                       Tarnwick:::.transition_mstep(full, par, d),
                       info = info)
    }
    Tarnwick:::.free_workspace(work)
  }
})

test_that("estimated df: EM never decreases, df near the truth, counted in df and coef", {
  set.seed(4)
  n <- 3000
  state <- rep(rep(1:2, each = 150), length.out = n)
  tau <- rchisq(n, 4) / 4
  x <- cbind(c(0, 3)[state], c(0, -2)[state]) + matrix(rnorm(2 * n), n) / sqrt(tau)
  fit <- hmm_fit(x, 2, family = "t", n_candidates = 1)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik_trace) > -1e-8 * abs(fit$loglik)))
  expect_true(all(fit$df > 2.5 & fit$df < 7))
  fixed <- hmm_fit(x, 2, family = "t", df = 4, n_candidates = 1)
  gauss <- hmm_fit(x, 2, n_candidates = 1)
  expect_equal(attr(logLik(fit), "df"), attr(logLik(gauss), "df") + 2)
  expect_equal(attr(logLik(fixed), "df"), attr(logLik(gauss), "df"))
  expect_length(coef(fit), attr(logLik(fit), "df"))
  expect_equal(unname(tail(coef(fit), 2)), unname(fit$df))
  expect_gt(fit$loglik, gauss$loglik)
  expect_output(print(fit), "Student-t hidden Markov model")
  expect_output(print(summary(fit)), "df")
})

test_that("t fits run with every covariance structure, missing values, labels and sequences", {
  s <- spiky_series(600, 3)
  x <- s$x
  x[sample(length(x), 60)] <- NA
  x[5, ] <- NA
  labels <- rep(NA, nrow(x))
  labels[c(1, 350)] <- c(1, 2)
  for (cov in c("full", "diagonal", "spherical", "tied")) {
    fit <- suppressWarnings(hmm_fit(x, 2, labels = labels, lengths = c(250, 350),
                                    covariance = cov, family = "t",
                                    n_candidates = 2))
    expect_true(all(diff(fit$loglik_trace) > -1e-7 * abs(fit$loglik)),
                label = cov)
    m <- fit$means[order(fit$means[, 1]), ]
    expect_lt(max(abs(m - s$means)), 0.3, label = cov)
    expect_equal(hmm_loglik(fit, x, labels = labels, lengths = c(250, 350),
                            initial = "fitted"),
                 fit$loglik, tolerance = 1e-8, label = cov)
    post <- predict(fit, type = "posterior")
    expect_equal(unname(rowSums(post)), rep(1, nrow(x)), tolerance = 1e-12)
  }
})

test_that("simulate() of a t fit draws heavy tails; hmm_select counts df", {
  s <- spiky_series(800, 5)
  fit <- suppressWarnings(hmm_fit(s$x, 2, family = "t", df = 2.5,
                                  n_candidates = 2))
  sim <- simulate(fit, seed = 1, n = 20000)[[1]]
  S1 <- sim[sim$state == levels(sim$state)[1], 2]
  z <- (S1 - fit$means[1, 1]) / sqrt(fit$covariances[1, 1, 1])
  # P(|t_2.5| > 6) is about 0.014; a normal gives 2e-9.
  expect_gt(mean(abs(z) > 6), 0.005)
  sel <- suppressWarnings(hmm_select(s$x, 1:2, covariance = "diagonal",
                                     n_starts = 1, n_candidates = 2,
                                     family = "t"))
  g <- suppressWarnings(hmm_select(s$x, 1:2, covariance = "diagonal",
                                   n_starts = 1, n_candidates = 2))
  expect_equal(sel$table$df, g$table$df + 1:2)
  expect_identical(sel$best$family, "t")
})

test_that("family and df are checked", {
  x <- c(rnorm(30), rnorm(30, 3))
  expect_error(hmm_fit(x, 2, family = "cauchy"), "`family` must be one of")
  expect_error(hmm_fit(x, 2, df = 3), "`df` is for family")
  expect_error(hmm_fit(x, 2, family = "t", df = c(1, 2, 3)),
               "one value or one per state")
  expect_error(hmm_fit(x, 2, family = "t", df = -1), "positive")
})
