# Methods of a fitted model: summary, coef, predict, simulate.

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
  expect_equal(hmm_loglik(fit, X, labels = ex$series$label, initial = "fitted"),
               logLik(fit)[1], tolerance = 1e-12)
  expect_identical(predict(fit, type = "posterior"), fit$posterior)
  expect_equal(predict(fit, X, labels = ex$series$label, type = "posterior",
                       initial = "fitted"),
               fit$posterior, tolerance = 1e-12)
  expect_equal(rowSums(fit$posterior), rep(1, 600))
  expect_identical(as.integer(predict(fit)), max.col(fit$posterior, "first"))
  expect_identical(nobs(fit), 600L)  # rows with an observed value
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
  series <- example_fit()$series
  X <- as.matrix(series[c("x1", "x2")])
  # Columns are matched by name when both sides have names, by position
  # otherwise, whatever the function.
  decoded <- hmm_decode(fit, X, labels = series$label, initial = "fitted")
  expect_identical(decoded, hmm_decode(fit))
  for (same in list(X[, 2:1], series[c("x2", "x1")], unname(X))) {
    expect_identical(hmm_decode(fit, same, labels = series$label,
                                initial = "fitted"), decoded)
  }
  expect_identical(predict(fit, X[, 2:1], type = "posterior"),
                   predict(fit, X, type = "posterior"))
  expect_identical(hmm_loglik(fit, series[c("x2", "x1")]), hmm_loglik(fit, X))
  cases <- list(
    list(quote(hmm_loglik(fit, data.frame(a = 1:3, x2 = 1:3, b = 1:3))),
         "`x` has no column 'x1'; the model was fitted to 'x1', 'x2'"),
    list(quote(predict(fit, series)),
         "`newdata` has columns 't', 'label', 'state', which the model was not fitted to"),
    list(quote(hmm_decode(fit, cbind(X, x3 = 1))), "`x` has column 'x3'"),
    list(quote(hmm_decode(fit, cbind(X, x1 = 1))), "`x` has more than one column named 'x1'"),
    list(quote(hmm_loglik(fit, matrix(0, 3, 3))),
         "`x` has 3 columns, the model 2: column 3 is extra"),
    list(quote(predict(fit, list(X, X[, 1, drop = FALSE]))),
         "`newdata\\[\\[2\\]\\]` has no column 'x2'"),
    list(quote(predict(fit, unname(X)[, 1, drop = FALSE])),
         "`newdata` has 1 column, the model 2: column 2 \\('x2'\\) is missing"),
    list(quote(predict(fit, lengths = c(100, 500))),
         "`lengths` describes new data: give them as `newdata`"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # The chart follows the same rule.
  expect_identical(mewma_chart(series[c("x2", "x1")], fit)$statistic,
                   mewma_chart(X, fit)$statistic)
  expect_error(mewma_chart(series, fit), "`x` has columns 't', 'label', 'state'")
  # Fitted without column names: new data are matched by position.
  unnamed <- fixed_model(unname(X), fit$pi, fit$A, unname(fit$means),
                         unname(fit$covariances))
  named <- data.frame(a = X[, 1], b = X[, 2])
  expect_identical(hmm_loglik(unnamed, named), hmm_loglik(fit, X))
  expect_identical(mewma_chart(named, unnamed)$statistic,
                   mewma_chart(X, fit)$statistic)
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
  for (n in list(Inf, 1e10, 0, 2.5, NA)) {
    expect_error(simulate(fit, n = n), "`n` must be", info = format(n))
  }
  expect_error(simulate(fit, n = 1e10), "`n` must be at most 1,073,741,823")
})

test_that("coef gives every free parameter once, named by its place", {
  set.seed(6)
  x <- cbind(a = c(rnorm(40), rnorm(40, 3)), b = rnorm(80), c = rnorm(80))
  # Looks a name such as "cov[S2,a,c]" up in the fit's own fields.
  lookup <- function(fit, name) {
    parts <- strsplit(sub("\\]$", "", name), "[[,]")[[1]]
    at <- parts[-1]
    switch(parts[1],
           pi = fit$pi[[at]],
           A = fit$A[at[1], at[2]],
           mean = fit$means[at[1], at[2]],
           cov = switch(length(at),
                        fit$covariances[1, 1, at],             # spherical
                        fit$covariances[at[1], at[2], 1],      # tied
                        fit$covariances[at[2], at[3], at[1]]))
  }
  for (covariance in c("full", "diagonal", "spherical", "tied")) {
    # the spherical fit puts a state on one row (and warns of its floor):
    # the names are what is checked here
    fit <- suppressWarnings(hmm_fit(x, 3, covariance = covariance))
    cf <- coef(fit)
    expect_type(cf, "double")
    expect_length(cf, attr(logLik(fit), "df"))
    expect_false(anyDuplicated(names(cf)) > 0)
    expect_equal(cf, vapply(names(cf), lookup, 0, fit = fit), info = covariance)
  }
  # pi and every row of A drop their last state; the tied and spherical
  # covariances have one name form each
  expect_identical(grep("^(pi|A)\\[", names(cf), value = TRUE),
                   c("pi[S1]", "pi[S2]", paste0("A[S", rep(1:3, each = 2),
                                                ",S", 1:2, "]")))
  one <- hmm_fit(x[, 1], 1)
  expect_identical(names(coef(one)), c("mean[S1,x]", "cov[S1,x,x]"))
})
