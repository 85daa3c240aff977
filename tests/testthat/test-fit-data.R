# What the data may hold: values missing here and there, any scale, and
# data that no Gaussian model can be fitted to.

two_state_mar <- function(n, seed) {
  set.seed(seed)
  s <- rep(rep(1:2, each = 50), length.out = n)
  z1 <- rnorm(n)
  z2 <- 0.9 * z1 + sqrt(1 - 0.9^2) * rnorm(n)
  X <- cbind(a = c(0, 6)[s] + z1, b = c(0, 4)[s] + z2)
  list(X = X, states = s)
}

test_that("partly missing rows: monotone EM, and better estimates than dropping rows", {
  sim <- two_state_mar(2000, seed = 3)
  X <- sim$X
  # b goes missing where a is high within its state: missing at random,
  # and dropping those rows biases b's means downwards.
  high <- X[, "a"] > c(0, 6)[sim$states]
  X[high & runif(nrow(X)) < 0.8, "b"] <- NA
  X[sample(nrow(X), 40), "a"] <- NA
  set.seed(1)
  fit <- expect_silent(hmm_fit(X, 2, min_covar = 0, tol = 1e-10))
  trace <- fit$loglik_trace
  expect_true(all(diff(trace) >= -1e-9 * abs(trace[-1])))
  expect_identical(nrow(fit$posterior), nrow(X))
  expect_identical(fit$nobs, sum(rowSums(!is.na(X)) > 0))
  dropped <- X
  dropped[!complete.cases(X), ] <- NA
  set.seed(1)
  fit_dropped <- hmm_fit(dropped, 2, min_covar = 0, tol = 1e-10)
  truth <- rbind(c(0, 0), c(6, 4))
  error <- function(f) abs(f$means[order(f$means[, "a"]), "b"] - truth[, 2])
  expect_true(all(error(fit) < 0.1))
  expect_true(all(error(fit) < error(fit_dropped) / 4))
})

test_that("airquality is fitted on all its rows, and scored by the marginal densities", {
  aq <- airquality[, c("Ozone", "Solar.R", "Wind", "Temp")]
  set.seed(1)
  fit <- hmm_fit(aq, 2)
  expect_identical(nrow(fit$posterior), 153L)
  expect_identical(nobs(fit), 153L)  # every row has an observed value
  logB <- dens_by_hand(aq, fit$means, fit$covariances)
  la <- log_forward_algorithm_cpp(log(fit$pi), log(fit$A), logB,
                                  rep(NA_real_, 153))
  expect_equal(hmm_loglik(fit, aq, initial = "fitted"),
               log_sum_cpp(la[153, , drop = FALSE]), tolerance = 1e-10)
  expect_equal(fit$loglik, hmm_loglik(fit, aq, initial = "fitted"),
               tolerance = 1e-10)
})

test_that("the fit of x * c is the fit of x, rescaled, for c from 1e-8 to 1e8", {
  sim <- two_state_mar(400, seed = 8)
  X <- sim$X
  X[c(3, 50, 51), 2] <- NA
  n_values <- sum(!is.na(X))
  fit_at <- function(c) {
    set.seed(2)
    suppressWarnings(hmm_fit(X * c, 2, max_iter = 40, tol = 0,
                             n_candidates = 1))
  }
  base <- fit_at(1)
  for (c in 10^c(-8, -3, 5, 8)) {
    f <- fit_at(c)
    info <- paste("c =", c)
    # -log(c) for every observed value
    expect_equal(f$loglik, base$loglik - n_values * log(c), tolerance = 1e-9,
                 info = info)
    expect_equal(f$means / c, base$means, tolerance = 1e-8, info = info)
    expect_equal(f$covariances / c^2, base$covariances, tolerance = 1e-8,
                 info = info)
    expect_equal(f$floors / c^2, base$floors, tolerance = 1e-12, info = info)
  }
})

test_that("EuStockMarkets log returns reach the better optimum with the defaults", {
  x <- diff(log(EuStockMarkets))
  set.seed(1)
  fit <- expect_silent(hmm_fit(x, 2))
  expect_gte(fit$loglik, 26419.0)
})

test_that("data no model can be fitted to are refused with the cause", {
  set.seed(5)
  X <- cbind(a = rnorm(40), b = rnorm(40))
  faithful3 <- faithful[1:3, ]
  cases <- list(
    list(quote(hmm_fit(cbind(X, c = 3), 2)), "degenerate_data",
         "column 'c' of `x` is constant"),
    list(quote(hmm_fit(X * 1e200, 2)), "degenerate_data",
         "column 'a' of `x` holds values up to .* squares overflow"),
    list(quote(hmm_fit(X * 1e-200, 2)), "degenerate_data",
         "values of column 'a' .* too small"),
    list(quote(hmm_fit(faithful3, 3)), "too_few_observations",
         "23 free parameters, not fewer than the 6 observed values"),
    list(quote(hmm_fit(faithful[1:30, ], 25)), "too_few_observations",
         "not fewer than the 60 observed values"),
    list(quote(hmm_fit(replace(X, c(3:40, 43:80), NA), 2,
                       covariance = "spherical")),
         "too_few_observations", "9 free parameters, not fewer than the 4"),
    list(quote(hmm_fit(replace(X, 41:80, NA), 1)), "degenerate_data",
         "column 'b' of `x` has no observed value"),
    list(quote(hmm_fit(X[1:2, ], 3, covariance = "spherical")),
         "too_few_observations", "more than the 2 rows"),
    list(quote(hmm_select(faithful[1:2, ], 1:3)), "too_few_observations",
         "every model has at least as many free parameters")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = paste0("tarnwick_", case[[2]]),
                        info = deparse(case[[1]]))
    expect_match(conditionMessage(err), case[[3]], info = deparse(case[[1]]))
  }
  # hmm_select() leaves out the models that are too large, in one warning
  set.seed(1)
  expect_warning(sel <- hmm_select(faithful[1:5, ], 1:10, n_starts = 1),
                 "left out 9 models .* 10 observed values")
  expect_identical(sel$table$n_states, 1L)
})
