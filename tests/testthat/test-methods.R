# Methods of a fitted model: summary, coef, predict, simulate, plot.

example_fit <- function() {
  series <- read.csv(system.file("extdata", "example-series.csv",
                                 package = "Tarnwick"))
  set.seed(1)
  list(series = series,
       fit = hmm_fit(series[, c("x1", "x2")], 3, labels = series$label))
}

test_that("the fitted object's numbers belong to the returned parameters", {
  ex <- example_fit()
  fit <- ex$fit
  X <- ex$series[, c("x1", "x2")]
  expect_equal(hmm_loglik(fit, X, labels = ex$series$label), logLik(fit)[1],
               tolerance = 1e-12)
  expect_identical(predict(fit, type = "posterior"), fit$posterior)
  expect_equal(predict(fit, X, labels = ex$series$label, type = "posterior"),
               fit$posterior, tolerance = 1e-12)
  expect_equal(rowSums(fit$posterior), rep(1, 600))
  expect_identical(as.integer(predict(fit)), max.col(fit$posterior, "first"))
  expect_identical(coef(fit), fit[c("pi", "A", "means", "covariances")])
  expect_identical(nobs(fit), 1200L)  # observed values
  # the trace never decreases in a plain fit, and its last value is at most
  # the returned log-likelihood
  expect_true(all(diff(fit$loglik_trace) > -1e-8))
  expect_gte(fit$loglik, tail(fit$loglik_trace, 1) - 1e-8)
})

test_that("summary reports states, stationary distribution and criteria", {
  fit <- example_fit()$fit
  s <- summary(fit)
  expect_equal(drop(s$states$stationary %*% fit$A), s$states$stationary,
               ignore_attr = TRUE)
  expect_equal(sum(s$states$stationary), 1)
  expect_equal(s$sd, t(sqrt(apply(fit$covariances, 3, diag))),
               ignore_attr = TRUE)
  expect_identical(c(s$AIC, s$BIC), c(AIC(fit), BIC(fit)))
  expect_output(print(s), "Transition matrix")
  expect_output(print(s), "AIC")
  expect_output(print(fit), "3 states, 2 variables, full covariance")
})

test_that("new data must match the fitted columns and states", {
  fit <- example_fit()$fit
  expect_error(hmm_loglik(fit, matrix(0, 3, 3)), "must have 2 columns")
  # a data frame with the fitted columns among others is fine
  series <- example_fit()$series
  expect_identical(hmm_decode(fit, series, labels = series$label),
                   hmm_decode(fit))
  expect_error(hmm_loglik(fit, data.frame(a = 1:3, b = 1:3)),
               "columns of `x` \\(a, b\\) are not those of the fitted data \\(x1, x2\\)")
  expect_error(hmm_decode(fit, matrix(0, 3, 2), labels = factor(c("S1", "up", NA))),
               "position 2 is 'up', which names no state")
  expect_error(hmm_decode(list(), NULL), "model fitted by hmm_fit")
  expect_error(hmm_loglik(fit), "`x` is required")
  path <- hmm_decode(fit, matrix(0, 3, 2), labels = factor(c(NA, "S3", NA)))
  expect_identical(as.character(path[2]), "S3")
})

test_that("simulate follows stats::simulate's seed convention", {
  fit <- example_fit()$fit
  set.seed(99)
  before <- .Random.seed
  a <- simulate(fit, nsim = 2, seed = 5, n = 50)
  expect_identical(.Random.seed, before)  # generator restored
  expect_identical(simulate(fit, nsim = 2, seed = 5, n = 50), a)
  expect_length(a, 2)
  expect_identical(names(a[[1]]), c("state", "x1", "x2"))
  expect_identical(levels(a[[1]]$state), c("S1", "S2", "S3"))
  expect_identical(attr(a, "seed")[1], 5)
  # without a seed, the stream goes on and the state is recorded
  set.seed(1)
  b <- simulate(fit)
  expect_identical(nrow(b[[1]]), 600L)
  set.seed(1)
  expect_identical(attr(simulate(fit), "seed"), attr(b, "seed"))
  # a long draw reproduces the model's means and state frequencies
  big <- simulate(fit, seed = 2, n = 20000)[[1]]
  by_state <- sapply(split(big[, c("x1", "x2")], big$state), colMeans)
  expect_equal(t(by_state), fit$means, tolerance = 0.05, ignore_attr = TRUE)
  expect_equal(as.numeric(prop.table(table(big$state))),
               unname(summary(fit)$states$stationary), tolerance = 0.1)
})

test_that("every plot type draws, and scatter needs two variables", {
  fit <- example_fit()$fit
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("posterior", "loglik", "scatter")) {
    expect_identical(plot(fit, type = type), fit)
  }
  one <- hmm_fit(c(rnorm(30), rnorm(30, 3)), 2)
  expect_error(plot(one, type = "scatter"), "needs at least two variables")
  expect_error(plot(fit, type = "pie"), "should be one of")
})
