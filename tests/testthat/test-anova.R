# anova() of fitted hidden Markov models: the likelihood-ratio statistic
# of nested fits against the log-likelihoods and free parameters of the
# fits themselves, and the refusals with their reasons.

set.seed(21)
states <- rep(c(1, 2, 1, 2), c(80, 70, 90, 60))
x <- cbind(a = c(0, 3)[states] + rnorm(300),
           b = c(0, 1)[states] + rnorm(300, sd = c(1, 0.6)[states]))
fit <- function(...) hmm_fit(x, 2, n_candidates = 3, ...)
fits <- list(
  spherical = fit(covariance = "spherical"),
  diagonal = fit(covariance = "diagonal"),
  full = fit(covariance = "full"),
  tied = fit(covariance = "tied"),
  zero = fit(fixed = list(A = rbind(c(NA, NA), c(0, NA)))),
  mean = fit(fixed = list(means = rbind(c(0, NA), c(NA, NA)))),
  mean2 = fit(fixed = list(means = rbind(c(0, NA), c(3, NA)))),
  t4 = fit(family = "t", df = 4),
  t = fit(family = "t", tol = 1e-7))

test_that("the statistic is twice the log-likelihood difference, on the difference of free parameters", {
  pairs <- rbind(c("spherical", "diagonal"), c("diagonal", "full"),
                 c("spherical", "full"), c("tied", "full"),
                 c("mean", "full"), c("mean2", "mean"), c("t4", "t"))
  for (i in seq_len(nrow(pairs))) {
    small <- fits[[pairs[i, 1]]]
    big <- fits[[pairs[i, 2]]]
    # Given either way round, sorted by free parameters.
    tab <- anova(big, small)
    stat <- 2 * (as.numeric(logLik(big)) - as.numeric(logLik(small)))
    ddf <- attr(logLik(big), "df") - attr(logLik(small), "df")
    expect_s3_class(tab, c("anova", "data.frame"))
    expect_identical(rownames(tab), c("small", "big"))
    expect_equal(tab$npar, c(attr(logLik(small), "df"), attr(logLik(big), "df")))
    expect_equal(tab$Chisq[2], stat, tolerance = 1e-12, label = pairs[i, 2])
    expect_equal(tab$Df[2], ddf)
    expect_equal(tab[["Pr(>Chisq)"]][2], stats::pchisq(stat, ddf, lower.tail = FALSE))
    expect_equal(tab$BIC, c(BIC(small), BIC(big)))
  }
  # A sequence: each against the one before.
  tab <- anova(fits$full, fits$spherical, fits$diagonal)
  expect_identical(rownames(tab), c("fits$spherical", "fits$diagonal", "fits$full"))
  expect_equal(tab$Chisq[3], 2 * (fits$full$loglik - fits$diagonal$loglik))
  expect_true(is.na(tab$Chisq[1]))
  expect_output(print(tab), "fits\\$full: 2 states, Gaussian, full covariance")
})

test_that("a probability fixed on the boundary warns that the p-value is conservative", {
  expect_warning(tab <- anova(fits$zero, fits$full),
                 "holds a probability at 0 or 1 that fits\\$full estimates")
  expect_equal(tab$Df[2], 1)
  expect_equal(tab$Chisq[2], 2 * (fits$full$loglik - fits$zero$loglik))
})

test_that("a larger fit below the smaller one is reported with a warning", {
  poor <- hmm_fit(x, 2, start = list(means = rbind(c(5, 5), c(6, 6))),
                  max_iter = 0)
  expect_warning(tab <- anova(fits$spherical, poor), "lower log-likelihood")
  expect_lt(tab$Chisq[2], 0)
  expect_identical(tab[["Pr(>Chisq)"]][2], 1)
})

test_that("fits that a likelihood-ratio test cannot compare are refused with the reason", {
  y <- x
  y[1, 1] <- y[1, 1] + 1
  lab <- rep(NA, 300)
  lab[5] <- 1
  cases <- list(
    list(fits$full, hmm_fit(x, 3, n_candidates = 2),
         "different numbers of states \\(2 and 3\\).*chi-squared reference does not hold"),
    list(fits$full, hmm_fit(y, 2, n_candidates = 2), "fitted to different data \\(the observations"),
    list(fits$full, hmm_fit(x[-1, ], 2, n_candidates = 2),
         "fitted to different data \\(300 and 299 rows"),
    list(fits$spherical, hmm_fit(x, 2, labels = lab, n_candidates = 2), "different labels"),
    list(fits$full, fits$t, "different families \\(gaussian and t\\)"),
    list(fits$tied, fits$diagonal,
         "not nested \\(tied covariance is not a special case of diagonal covariance"),
    list(fits$mean2, hmm_fit(x, 2, n_candidates = 2,
                             fixed = list(means = rbind(c(1, NA), c(NA, NA)))),
         "fixes entries of `means` that the smaller one estimates or fixes at other values"),
    list(fits$spherical, hmm_fit(x, 2, n_candidates = 2, fixed = list(
      covariances = list(diag(2), NULL))), "fixes covariances that the smaller one estimates"),
    list(hmm_fit(x, 2, covariance = "spherical", family = "t", df = 4, n_candidates = 2),
         hmm_fit(x, 2, family = "t", df = 5, n_candidates = 2),
         "given degrees of freedom of the t"),
    list(fits$full, hmm_fit(x, 2, n_candidates = 2, covariance = "full"),
         "both have 13 free parameters"),
    list(fits$full, lm(a ~ b, data.frame(x)), "anova\\(\\) compares fits of hmm_fit\\(\\); `case\\[\\[2\\]\\]` is not one"))
  for (case in cases) {
    expect_error(anova(case[[1]], case[[2]]), case[[3]])
  }
  expect_error(anova(fits$full), "give two or more")
})
