# vcov(), confint() and the standard errors of summary(). The oracle is
# numDeriv's Hessian of the log-likelihood (hmm_loglik()) written here as a
# function of its own unconstrained parameters (softmax rows against the
# last state, log-Cholesky covariances), taken to the parameters of coef()
# by numDeriv's Jacobian: at the maximum the result does not depend on the
# parametrisation, so it checks the score, the differencing and the delta
# method of vcov() at once.

# Four sequences with switches, labels at a few rows, missing values
# (single ones and whole rows).
inference_data <- function(seed = 11, t_family = FALSE) {
  set.seed(seed)
  s <- rep(c(1, 2, 1, 2, 2, 1, 2, 1), c(40, 35, 30, 45, 30, 40, 35, 45))
  noise <- if (t_family) function(n) rt(n, 4) else stats::rnorm
  x <- cbind(a = noise(300) + 2.5 * (s == 2), b = 0.6 * noise(300) - (s == 2))
  x[c(7, 90, 201), 1] <- NA
  x[c(33, 150), 2] <- NA
  x[c(60, 61), ] <- NA
  labels <- rep(NA, 300)
  labels[c(20, 100, 180, 260)] <- s[c(20, 100, 180, 260)]
  list(x = x, labels = labels, lengths = c(75, 75, 70, 80))
}

# Parameters of the fit from theta for the structure, in plain R.
oracle_params <- function(fit, theta) {
  K <- fit$n_states
  p <- ncol(fit$means)
  at <- 0
  take <- function(n) {
    v <- theta[at + seq_len(n)] - shift
    at <<- at + n
    v
  }
  softmax <- function(v) exp(c(v, 0)) / sum(exp(c(v, 0)))
  pi <- softmax(take(K - 1))
  A <- t(vapply(seq_len(K), function(i) softmax(take(K - 1)), numeric(K)))
  means <- matrix(take(K * p), K, p, byrow = TRUE)
  chol_cov <- function() {
    L <- matrix(0, p, p)
    L[lower.tri(L, diag = TRUE)] <- take(p * (p + 1) / 2)
    diag(L) <- exp(diag(L))
    tcrossprod(L)
  }
  covs <- switch(fit$covariance,
    full = lapply(seq_len(K), function(k) chol_cov()),
    diagonal = lapply(seq_len(K), function(k) diag(exp(take(p)), p)),
    spherical = lapply(seq_len(K), function(k) diag(exp(take(1)), p)),
    tied = rep(list(chol_cov()), K))
  df <- if (isTRUE(fit$df_estimated)) exp(take(K))
  list(pi = pi, A = A, means = means,
       covariances = array(unlist(covs), c(p, p, K)), df = df)
}

oracle_theta <- function(fit) {
  K <- fit$n_states
  lr <- function(v) log(v[-K] / v[K])
  chol_theta <- function(S) {
    L <- t(chol(S))
    diag(L) <- log(diag(L))
    L[lower.tri(L, diag = TRUE)]
  }
  S <- fit$covariances
  c(lr(fit$pi), unlist(lapply(seq_len(K), function(i) lr(fit$A[i, ]))),
    as.vector(t(fit$means)),
    switch(fit$covariance,
           full = unlist(lapply(seq_len(K), function(k) chol_theta(S[, , k]))),
           diagonal = log(unlist(lapply(seq_len(K), function(k) diag(as.matrix(S[, , k]))))),
           spherical = log(S[1, 1, ]),
           tied = chol_theta(S[, , 1])),
    if (isTRUE(fit$df_estimated)) log(fit$df)) + shift
}

# numDeriv steps in proportion to |theta|, too finely near 0: theta is
# shifted away from it.
shift <- 3

with_params <- function(fit, par) {
  fit$pi[] <- par$pi
  fit$A[] <- par$A
  fit$means[] <- par$means
  fit$covariances[] <- par$covariances
  if (!is.null(par$df)) fit$df[] <- par$df
  fit
}

oracle_vcov <- function(fit, data) {
  loglik <- function(theta) {
    par <- oracle_params(fit, theta)
    hmm_loglik(with_params(fit, par), data$x, labels = data$labels,
               lengths = data$lengths, initial = "fitted")
  }
  natural <- function(theta) coef(with_params(fit, oracle_params(fit, theta)))
  theta <- oracle_theta(fit)
  H <- numDeriv::hessian(loglik, theta)
  J <- numDeriv::jacobian(natural, theta)
  V <- J %*% solve(-H) %*% t(J)
  dimnames(V) <- list(names(coef(fit)), names(coef(fit)))
  V
}

expect_vcov_close <- function(V, oracle, tol = 1e-4) {
  expect_identical(dimnames(V), dimnames(oracle))
  scale <- sqrt(outer(diag(oracle), diag(oracle)))
  expect_lt(max(abs(V - oracle) / scale), tol)
  expect_equal(V, t(V))
}

test_that("vcov() is the inverse observed information of every covariance structure, with labels and missing values", {
  skip_if_not_installed("numDeriv")
  data <- inference_data()
  one <- modifyList(data, list(x = data$x[, 1, drop = FALSE]))
  cases <- list(list("full", data), list("diagonal", data),
                list("spherical", data), list("tied", data),
                list("diagonal", one))
  for (case in cases) {
    cv <- case[[1]]
    data <- case[[2]]
    fit <- hmm_fit(data$x, 2, labels = data$labels, lengths = data$lengths,
                   covariance = cv, tol = 1e-13, max_iter = 5000)
    expect_true(fit$converged)
    V <- expect_silent(vcov(fit))
    expect_vcov_close(V, oracle_vcov(fit, data))
  }
})

test_that("vcov() of Student-t states covers the degrees of freedom", {
  skip_if_not_installed("numDeriv")
  data <- inference_data(5, t_family = TRUE)
  fit <- hmm_fit(data$x, 2, labels = data$labels, lengths = data$lengths,
                 family = "t", tol = 1e-13, max_iter = 5000)
  expect_true(all(fit$df > 1 & fit$df < 1000))
  V <- vcov(fit)
  expect_true(all(c("df[S1]", "df[S2]") %in% rownames(V)))
  expect_vcov_close(V, oracle_vcov(fit, data))
})

test_that("fixed entries are constants of the information", {
  skip_if_not_installed("numDeriv")
  data <- inference_data()
  free_fit <- hmm_fit(data$x, 2, labels = data$labels, lengths = data$lengths,
                      covariance = "diagonal", tol = 1e-13, max_iter = 5000)
  all_names <- names(coef(free_fit))
  fit <- free_fit
  fit$fixed <- list(means = matrix(c(NA, NA, fit$means[1, 2], NA), 2, 2))
  V <- vcov(fit)
  # The oracle with mean[S1,b] held: drop it from theta. (coef() may list
  # a fixed entry, with variance 0, or leave it out.)
  theta <- oracle_theta(free_fit)
  skip_at <- which(all_names == "mean[S1,b]")
  full <- function(th) append(th, theta[skip_at], after = skip_at - 1L)
  loglik <- function(th) {
    par <- oracle_params(free_fit, full(th))
    hmm_loglik(with_params(free_fit, par), data$x, labels = data$labels,
               lengths = data$lengths, initial = "fitted")
  }
  natural <- function(th) {
    coef(with_params(free_fit, oracle_params(free_fit, full(th))))[-skip_at]
  }
  H <- numDeriv::hessian(loglik, theta[-skip_at])
  J <- numDeriv::jacobian(natural, theta[-skip_at])
  oracle <- J %*% solve(-H) %*% t(J)
  dimnames(oracle) <- list(all_names[-skip_at], all_names[-skip_at])
  free <- setdiff(rownames(V), "mean[S1,b]")
  expect_identical(free, all_names[-skip_at])
  expect_vcov_close(V[free, free], oracle)
  if ("mean[S1,b]" %in% rownames(V)) {
    expect_equal(unname(V["mean[S1,b]", ]), rep(0, ncol(V)))
  }
  # A transition fixed: the other of its row follows exactly from it.
  fit$fixed$A <- matrix(c(NA, NA, fit$A[1, 2], NA), 2, 2)
  V <- expect_silent(vcov(fit))
  if ("A[S1,S1]" %in% rownames(V)) {
    expect_equal(unname(V["A[S1,S1]", ]), rep(0, ncol(V)))
  }
  expect_gt(V["A[S2,S1]", "A[S2,S1]"], 0)
})

test_that("parameters on the boundary or with singular information get NA and a warning naming them", {
  set.seed(3)
  x <- c(rnorm(100), rnorm(100, 4), rnorm(60, 8))
  # One sequence: pi is a unit vector; state 3 is never left, state 1
  # never entered again.
  fit <- hmm_fit(x, 3, labels = c(1, rep(NA, 259)))
  est <- coef(fit)
  edge <- names(est)[grepl("^(pi|A)", names(est)) & (est < 1e-8 | est > 1 - 1e-8)]
  expect_gt(length(edge), 3)
  expect_warning(V <- vcov(fit), paste0("on the boundary: pi\\[S1\\], pi\\[S2\\], A\\["))
  expect_identical(names(which(is.na(diag(V)))), edge)
  expect_false(anyNA(V[grep("^mean", rownames(V)), grep("^mean", rownames(V))]))
  ok <- !is.na(diag(V))
  expect_true(all(eigen(V[ok, ok], only.values = TRUE)$values > 0))
  # A state with nothing in it: its mean and variance have no information.
  fit0 <- hmm_fit(x, 3, start = list(means = matrix(c(0, 4, 50), 3, 1),
                                     covariances = array(1, c(1, 1, 3))),
                  max_iter = 0)
  fit0$A[] <- 1 / 3
  expect_warning(V0 <- vcov(fit0), "singular or indefinite information: .*mean\\[S3,x\\]")
  expect_true(is.na(V0["cov[S3,x,x]", "cov[S3,x,x]"]))
  expect_false(is.na(V0["mean[S1,x]", "mean[S1,x]"]))
})

test_that("the information is inverted on the directions where it is positive definite", {
  info <- matrix(c(4, 2, 0, 0,
                   2, 3, 0, 0,
                   0, 0, 1, 1,
                   0, 0, 1, 1), 4, 4)
  inv <- Tarnwick:::.invert_information(info)
  expect_identical(inv$keep, c(TRUE, TRUE, FALSE, FALSE))
  expect_equal(inv$inverse, solve(info[1:2, 1:2]))
  inv <- Tarnwick:::.invert_information(diag(c(2, -1, 3)))
  expect_identical(inv$keep, c(TRUE, FALSE, TRUE))
  expect_equal(inv$inverse, diag(c(0.5, 1 / 3)))
})

test_that("Wald intervals are made on the logit and log scales and stay in range", {
  data <- inference_data()
  fit <- hmm_fit(data$x, 2, labels = data$labels, lengths = data$lengths)
  ci <- confint(fit, level = 0.9)
  est <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  z <- qnorm(0.95)
  expect_identical(dimnames(ci), list(names(est), c("5 %", "95 %")))
  prob <- grep("^(pi|A)\\[", names(est))
  expect_equal(qlogis(ci[prob, ]) - qlogis(est[prob]),
               cbind(-1, 1) %x% (z * se[prob] / (est[prob] * (1 - est[prob]))),
               ignore_attr = TRUE)
  var <- c("cov[S1,a,a]", "cov[S2,b,b]")
  expect_equal(log(ci[var, 2]) - log(est[var]), z * se[var] / est[var],
               ignore_attr = TRUE)
  off <- c("mean[S1,a]", "cov[S2,a,b]")
  expect_equal(ci[off, 2] - est[off], z * se[off], ignore_attr = TRUE)
  expect_true(all(ci[prob, 1] > 0 & ci[prob, 2] < 1))
  expect_identical(confint(fit, c(3, 5)), confint(fit, names(est)[c(3, 5)]))
  expect_error(confint(fit, "mean[S9,a]"), "not a parameter")
  expect_error(confint(fit, level = 2), "between 0 and 1")
})

test_that("summary() shows the standard errors, NA where there are none, and can skip them", {
  set.seed(4)
  x <- c(rnorm(100), rnorm(100, 3))
  fit <- hmm_fit(x, 2)
  s <- expect_silent(summary(fit))
  V <- suppressWarnings(vcov(fit))
  expect_equal(s$coefficients[, "Std. Error"], sqrt(diag(V)))
  expect_true(is.na(s$coefficients["pi[S1]", "Std. Error"]))
  expect_output(print(s), "Std. Error")
  expect_null(summary(fit, se = FALSE)$coefficients)
  nodata <- fit
  nodata$data <- NULL
  expect_true(all(is.na(summary(nodata)$coefficients[, 2])))
  # The reason vcov() gave, not the boundary footnote.
  why <- tryCatch(vcov(nodata), error = conditionMessage)
  out <- capture.output(print(summary(nodata)))
  expect_true(any(grepl(why, out, fixed = TRUE)))
  expect_false(any(grepl("probability at 0 or 1", out, fixed = TRUE)))
})

test_that("bootstrap series keep the lengths, labels and missing values of the data, and intervals repeat under a seed", {
  data <- inference_data()
  fit <- hmm_fit(data$x, 2, labels = data$labels, lengths = data$lengths)
  set.seed(9)
  sim <- Tarnwick:::.simulate_like(fit, !is.na(data$labels), is.na(data$x))
  expect_identical(is.na(sim$x), is.na(data$x))
  expect_identical(is.na(sim$labels), is.na(data$labels))
  expect_equal(sim$lengths, data$lengths)
  set.seed(1)
  ci <- confint(fit, c("A[S1,S1]", "mean[S2,a]"), method = "bootstrap", R = 6)
  set.seed(1)
  expect_identical(confint(fit, c("A[S1,S1]", "mean[S2,a]"), method = "bootstrap", R = 6), ci)
  # Each refit has its own stream: workers give the same intervals.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(1)
  expect_identical(confint(fit, c("A[S1,S1]", "mean[S2,a]"), method = "bootstrap", R = 6), ci)
  expect_identical(attr(ci, "R"), 6L)
  expect_true(ci[1, 1] < coef(fit)["A[S1,S1]"] && coef(fit)["A[S1,S1]"] < ci[1, 2])
  expect_true(ci[2, 1] < coef(fit)["mean[S2,a]"] && coef(fit)["mean[S2,a]"] < ci[2, 2])
})

test_that("vcov() of a fit to data held by workers is that of the same fit in memory", {
  skip_if_not_installed("parallelly")
  data <- inference_data()
  ends <- cumsum(data$lengths)
  seqs <- lapply(seq_along(ends), function(i) data$x[(ends[i] - data$lengths[i] + 1):ends[i], ])
  dir <- withr::local_tempdir()
  files <- file.path(dir, c("a.rds", "b.rds"))
  saveRDS(seqs[1:2], files[1])
  saveRDS(seqs[3:4], files[2])
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(), verbose = FALSE)
  on.exit(parallel::stopCluster(cl))
  shards <- hmm_shards(cl, files, readRDS, threads = 1)
  memory <- hmm_fit(seqs, 2, tol = 1e-12)
  start <- lapply(Tarnwick:::.params(memory)[1:4], unname)
  sharded <- hmm_fit(shards, 2, start = start, tol = 1e-12)
  V <- vcov(memory)
  expect_equal(vcov(sharded), V, tolerance = 1e-7)
  expect_equal(vcov(sharded, shards), V, tolerance = 1e-7)
  expect_error(confint(sharded, method = "bootstrap", R = 2), "does not keep")
})
