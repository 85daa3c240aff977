# hmm_fit(fixed = ): fixed entries held exactly, the free ones at the
# constrained maximum, checked against enumeration of every path, closed
# forms on fully labelled data and the monotone log-likelihood of EM.

# A 3-state model with structural zeros: "normal" -> "fault" -> "repair"
# -> "normal", no way back from fault to normal.
three <- list(
  pi = c(0.6, 0.3, 0.1),
  A = rbind(c(0.9, 0.1, 0), c(0, 0.7, 0.3), c(0.4, 0, 0.6)),
  means = rbind(c(0, 0), c(3, 1), c(1, 4)),
  covariances = array(c(diag(2), matrix(c(1, 0.4, 0.4, 0.8), 2), diag(2) * 0.6),
                      c(2, 2, 3)))
zeros <- ifelse(three$A == 0, 0, NA)

draw_three <- function(n, seed) {
  m <- fixed_model(matrix(c(0, 1, 2, 0, 1, 3), 3), three$pi, three$A,
                   three$means, three$covariances)
  s <- draw_series(m, n, seed)
  list(x = as.matrix(s[, -1]), state = as.integer(s$state))
}
series <- draw_three(300, 11)

# Runs that stop after a set number of iterations on purpose, without the
# warning that they did not converge.
capped <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("did not converge|too few to tell", conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  })
}

# The weight of every path of a tiny model given the data, from which the
# expected first states and transition counts follow.
path_posteriors <- function(X, par) {
  T <- nrow(X)
  K <- length(par$pi)
  logB <- dens_by_hand(X, par$means, par$covariances)
  paths <- as.matrix(expand.grid(rep(list(seq_len(K)), T)))
  score <- apply(paths, 1, function(s) {
    log(par$pi[s[1]]) + sum(logB[cbind(seq_len(T), s)]) +
      sum(log(par$A[cbind(s[-T], s[-1])]))
  })
  w <- exp(score - max(score))
  w <- w / sum(w)
  first <- vapply(seq_len(K), function(k) sum(w[paths[, 1] == k]), 0)
  trans <- matrix(0, K, K)
  for (t in seq_len(T - 1)) {
    for (i in seq_len(K)) for (j in seq_len(K)) {
      trans[i, j] <- trans[i, j] + sum(w[paths[, t] == i & paths[, t + 1] == j])
    }
  }
  gamma <- sapply(seq_len(K), function(k) colSums(w * (paths == k)))
  list(first = first, trans = trans, gamma = gamma)
}

test_that("every parameter fixed at the truth gives the enumerated log-likelihood and never moves", {
  x <- series$x[1:6, ]
  lab <- c(NA, NA, 2, NA, NA, NA)
  fit <- hmm_fit(x, 3, labels = lab, fixed = three, max_iter = 4, tol = 0)
  oracle <- enumerate_paths(x, three$pi, three$A, three$means,
                            three$covariances, lab)
  expect_equal(fit$loglik, oracle$loglik, tolerance = 1e-10)
  # No change at the second iteration: converged with tol = 0.
  expect_true(fit$converged)
  expect_equal(fit$loglik_trace, rep(oracle$loglik, 2), tolerance = 1e-10)
  expect_equal(unname(fit$posterior), oracle$posterior, tolerance = 1e-10)
  expect_identical(unname(fit$A), three$A)
  expect_identical(unname(fit$covariances), three$covariances)
  expect_length(coef(fit), 0)
  expect_identical(attr(logLik(fit), "df"), 0)
})

test_that("one update from a start is the constrained maximum of the enumerated expectations", {
  x <- unname(series$x[1:8, ])
  start <- list(pi = c(0.5, 0.25, 0.25),
                A = rbind(c(0.8, 0.2, 0), c(0, 0.6, 0.4), c(0.3, 0, 0.7)),
                means = rbind(c(0.5, 0), c(2, 1), c(1, 3)),
                covariances = array(diag(2), c(2, 2, 3)))
  fixed <- list(pi = c(NA, NA, 0.25),
                A = rbind(c(NA, NA, 0), c(0, NA, NA), c(NA, 0, 0.7)),
                means = rbind(c(0.5, NA), c(NA, NA), c(NA, NA)),
                covariances = list(NULL, NULL, diag(2)))
  fit <- capped(hmm_fit(x, 3, start = start, fixed = fixed, max_iter = 1,
                        min_covar = 0))
  post <- path_posteriors(x, start)
  share <- function(v, rest) rest * v / sum(v)
  expect_equal(unname(fit$pi), c(share(post$first[1:2], 0.75), 0.25))
  expect_equal(unname(fit$A[1, ]), c(share(post$trans[1, 1:2], 1), 0))
  expect_equal(unname(fit$A[2, ]), c(0, share(post$trans[2, 2:3], 1)))
  expect_equal(unname(fit$A[3, ]), c(0.3, 0, 0.7))
  expect_identical(fit$A[3, 2:3], c(S2 = 0, S3 = 0.7))
  # State 1: x1 fixed, x2 from the current covariance (identity: its
  # weighted mean), the covariance around that mean.
  g <- post$gamma[, 1]
  xbar <- colSums(g * x) / sum(g)
  mu <- c(0.5, xbar[2])
  z <- sweep(x, 2, mu)
  expect_equal(unname(fit$means[1, ]), mu)
  expect_equal(unname(fit$covariances[, , 1]), crossprod(z * sqrt(g)) / sum(g))
  g2 <- post$gamma[, 2]
  expect_equal(unname(fit$means[2, ]), colSums(g2 * x) / sum(g2))
  expect_identical(unname(fit$covariances[, , 3]), diag(2))
})

test_that("fixed means on a fully labelled series give the closed-form maximum likelihood", {
  x <- series$x
  s <- series$state
  mu1 <- c(0.2, -0.1)
  fit <- hmm_fit(x, 3, labels = s, fixed = list(
    means = rbind(mu1, c(NA, 1.5), c(NA, NA))), min_covar = 0, tol = 1e-14,
    max_iter = 2000)
  # State 1, whole mean fixed: the scatter around it.
  x1 <- x[s == 1, ]
  expect_equal(unname(fit$covariances[, , 1]),
               unname(crossprod(sweep(x1, 2, mu1))) / nrow(x1), tolerance = 1e-8)
  # State 2, x2 fixed at 1.5: the marginal of x2 around 1.5 and the
  # regression of x1 on x2 (variation independent).
  x2 <- x[s == 2, ]
  v2 <- mean((x2[, 2] - 1.5)^2)
  reg <- stats::lm(x2[, 1] ~ x2[, 2])
  b <- unname(coef(reg)[2])
  resid_var <- mean(residuals(reg)^2)
  expect_equal(unname(fit$means[2, ]), c(unname(coef(reg)[1]) + b * 1.5, 1.5),
               tolerance = 1e-7)
  expect_equal(unname(fit$covariances[, , 2]),
               matrix(c(resid_var + b^2 * v2, b * v2, b * v2, v2), 2),
               tolerance = 1e-7)
  # State 3, free: the sample moments; A: the transition counts.
  x3 <- x[s == 3, ]
  expect_equal(unname(fit$means[3, ]), unname(colMeans(x3)), tolerance = 1e-10)
  counts <- table(factor(s[-300], 1:3), factor(s[-1], 1:3))
  expect_equal(unname(fit$A), unname(unclass(counts / rowSums(counts))),
               tolerance = 1e-10)
  expect_equal(unname(fit$pi), as.numeric(1:3 == s[1]))
})

test_that("with diagonal covariance single variances are fixed, the others at their maximum", {
  x <- series$x
  s <- series$state
  covs <- array(NA, c(2, 2, 3))
  covs[1, 1, 3] <- 0.5
  covs[2, 2, 1] <- 2
  fit <- hmm_fit(x, 3, labels = s, covariance = "diagonal", min_covar = 0,
                 fixed = list(covariances = covs))
  var_ml <- function(v) mean((v - mean(v))^2)
  expect_identical(unname(fit$covariances[1, 1, 3]), 0.5)
  expect_identical(unname(fit$covariances[2, 2, 1]), 2)
  expect_equal(unname(fit$covariances[2, 2, 3]), var_ml(x[s == 3, 2]),
               tolerance = 1e-10)
  expect_equal(unname(fit$covariances[1, 1, 1]), var_ml(x[s == 1, 1]),
               tolerance = 1e-10)
  expect_identical(fit$fixed$covariances[1, 2, 3], 0)
  expect_false(any(c("cov[S3,x1,x1]", "cov[S1,x2,x2]") %in% names(coef(fit))))
  expect_length(coef(fit), 20 - 2)
  expect_output(print(fit), "cov\\[S1,x2,x2\\] = 2, cov\\[S3,x1,x1\\] = 0.5")
  expect_error(hmm_fit(x, 3, fixed = list(covariances = covs)),
               "partly NA: with full covariance .*\\(with covariance = \"diagonal\", single variances")
})

test_that("the log-likelihood never decreases and fixed entries hold, over structures, families and data forms", {
  x <- series$x
  x[c(10, 40:42), 2] <- NA
  x[77, ] <- NA
  lab <- ifelse(seq_len(300) %% 25 == 0, series$state, NA)
  covs <- list(full = three$covariances[, , 2],
               diagonal = diag(c(1, 0.8)), spherical = diag(2) * 0.9,
               tied = matrix(c(1, 0.2, 0.2, 0.9), 2))
  cases <- expand.grid(covariance = names(covs), family = c("gaussian", "t"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cov <- cases$covariance[i]
    S <- covs[[cov]]
    fixed <- list(A = zeros, means = rbind(c(NA, NA), c(2.5, NA), c(NA, NA)),
                  covariances = if (cov == "tied") list(S, S, S) else
                    list(NULL, NULL, S))
    set.seed(i)
    # (The decrease of the log-likelihood would warn too.)
    expect_no_warning(fit <- capped(hmm_fit(
      list(x[1:180, ], x[181:300, ]), 3, labels = list(lab[1:180], lab[181:300]),
      covariance = cov, family = cases$family[i], fixed = fixed,
      n_candidates = 3, max_iter = 60, tol = 1e-9)))
    ll <- fit$loglik_trace
    expect_true(all(diff(ll) >= -1e-9 * abs(ll[-1])), label = paste(cases[i, ]))
    expect_identical(unname(fit$A[three$A == 0]), rep(0, 3))
    expect_identical(unname(fit$means[2, 1]), 2.5)
    expect_identical(unname(fit$covariances[, , 3]), S)
    expect_length(coef(fit), attr(logLik(fit), "df"))
  }
})

test_that("every candidate start respects the fixed entries", {
  fit <- hmm_fit(series$x, 3, fixed = list(A = zeros), n_candidates = 6,
                 max_iter = 30, tol = 1e-6)
  screened <- fit$starts$stage == "screening"
  expect_true(any(screened))
  expect_true(all(is.finite(fit$starts$screen_loglik)))
  # A given start without the zeros gets them.
  start <- three
  start$A <- matrix(1 / 3, 3, 3)
  fit <- capped(hmm_fit(series$x, 3, start = start, fixed = list(A = zeros),
                        max_iter = 5))
  expect_identical(unname(fit$A[three$A == 0]), rep(0, 3))
})

test_that("coef(), logLik() and print() count and mark only the free entries", {
  free <- capped(hmm_fit(series$x, 3, start = three, max_iter = 3))
  fit <- capped(hmm_fit(series$x, 3, start = three, max_iter = 3,
                        fixed = list(pi = c(NA, 0.3, NA), A = zeros,
                                     means = rbind(c(0, NA), c(NA, NA), c(NA, NA)),
                                     covariances = list(diag(2), NULL, NULL))))
  dropped <- c("pi[S2]", "A[S1,S2]", "A[S2,S1]", "A[S3,S2]",
               "mean[S1,x1]", "cov[S1,x1,x1]", "cov[S1,x1,x2]", "cov[S1,x2,x2]")
  # A row's free entries less the last free one stay, with today's names.
  expect_identical(names(coef(fit)), setdiff(names(coef(free)), dropped))
  expect_identical(attr(logLik(fit), "df"), attr(logLik(free), "df") - 8)
  expect_identical(rownames(fit$fixed$A), c("S1", "S2", "S3"))
  expect_output(print(fit), "Fixed \\(not estimated\\): pi\\[S2\\] = 0.3; A\\[S2,S1\\] = 0, A\\[S3,S2\\] = 0, A\\[S1,S3\\] = 0; mean\\[S1,x1\\] = 0; covariance of state S1")
  expect_output(print(summary(fit)), "Fixed \\(not estimated\\)")
  expect_null(free$fixed)
  # Fixed entries in a tied structure: all states, counted once.
  tied <- capped(hmm_fit(series$x, 3, covariance = "tied", start = three,
                         max_iter = 2,
                         fixed = list(covariances = array(diag(2), c(2, 2, 3)))))
  expect_false(any(grepl("^cov", names(coef(tied)))))
  expect_length(coef(tied), attr(logLik(tied), "df"))
})

test_that("hmm_select() passes `fixed` to every model and counts it", {
  set.seed(3)
  sel <- hmm_select(series$x, n_states = 3, covariance = c("full", "diagonal"),
                    n_starts = 1, fixed = list(A = zeros), n_candidates = 2,
                    max_iter = 40, tol = 1e-6)
  expect_equal(sel$table$df, c(23 - 3, 20 - 3))
  expect_identical(unname(sel$best$A[three$A == 0]), rep(0, 3))
  expect_equal(attr(logLik(sel$best), "df"),
               sel$table$df[which.min(sel$table$BIC)])
  expect_error(hmm_select(series$x, n_states = 2:3, fixed = list(A = zeros)),
               "give hmm_select\\(\\) one value of `n_states`")
  expect_error(hmm_select(series$x, n_states = 3, covariance = c("full", "spherical"),
                          fixed = list(covariances = list(NULL, three$covariances[, , 2], NULL))),
               "nonzero off-diagonal")
})

test_that("data held by workers take the same fixed entries", {
  skip_if_not_installed("parallelly")
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  on.exit(parallel::stopCluster(cl))
  parts <- list(series$x[1:150, ], series$x[151:300, ])
  sh <- hmm_shards(cl, 1:2, function(i) parts[[i]], threads = 1)
  on.exit(close(sh), add = TRUE, after = FALSE)
  fixed <- list(A = zeros, means = rbind(c(0, NA), c(NA, NA), c(NA, NA)))
  a <- capped(hmm_fit(sh, 3, start = three, fixed = fixed, max_iter = 8))
  b <- capped(hmm_fit(parts, 3, start = three, fixed = fixed, max_iter = 8))
  expect_equal(a$loglik_trace, b$loglik_trace, tolerance = 1e-10)
  expect_equal(a$A, b$A, tolerance = 1e-10)
  expect_identical(a$fixed, b$fixed)
  expect_equal(attr(logLik(a), "df"), attr(logLik(b), "df"))
})

test_that("`fixed` is checked, and errors name the argument and the fix", {
  x <- series$x
  S <- three$covariances
  bad <- function(fixed, covariance = "full") {
    hmm_fit(x, 3, fixed = fixed, covariance = covariance, max_iter = 1)
  }
  cases <- list(
    list(list(B = 1), "`fixed` takes elements pi, A, means, covariances; it has 'B'"),
    list(list(0.5), "`fixed` must be NULL or a list"),
    list(list(pi = c(0.5, NA)), "`fixed\\$pi` must have one entry per state \\(3\\)"),
    list(list(pi = c(0.5, 0.6, NA)), "sum to 1.1, more than 1"),
    list(list(pi = c(0.5, 0.3, 0.1)), "has no NA \\(estimated\\) entry, so it must sum to 1"),
    list(list(pi = c(-0.1, NA, NA)), "probabilities in \\[0, 1\\]"),
    list(list(A = diag(2)), "`fixed\\$A` must be a 3 x 3 matrix"),
    list(list(A = rbind(c(0.6, 0.6, NA), NA, NA)), "`fixed\\$A\\[1, \\]` sum to 1.2"),
    list(list(A = rbind(NA, NA, c(Inf, NA, NA))), "finite numbers or NA"),
    list(list(means = matrix(0, 2, 2)), "`fixed\\$means` must be a 3 x 2 matrix"),
    list(list(means = matrix("a", 3, 2)), "`fixed\\$means` must be numeric"),
    list(list(covariances = S[, , 1:2]), "must be a 2 x 2 x 3 array"),
    list(list(covariances = list(NULL, matrix(c(1, NA, NA, 1), 2), NULL)),
         "state 2 is partly NA: with full covariance a state's covariance is fixed whole"),
    list(list(covariances = list(NULL, matrix(c(1, 2, 2, 1), 2), NULL)),
         "state 2 must be symmetric positive definite"),
    list(list(covariances = list(NULL, NULL)), "as a list must hold 3 entries"))
  for (case in cases) expect_error(bad(case[[1]]), case[[2]])
  expect_error(bad(list(covariances = list(NULL, S[, , 2], NULL)), "diagonal"),
               "nonzero off-diagonal entries, which diagonal covariance does not allow")
  expect_error(bad(list(covariances = list(NULL, matrix(c(NA, 0, 0, -1), 2), NULL)),
                   "diagonal"), "state 2 must have positive variances")
  expect_error(bad(list(covariances = list(diag(c(1, 2)), NULL, NULL)), "spherical"),
               "unequal variances, which spherical covariance does not allow")
  expect_error(bad(list(covariances = list(diag(2), NULL, NULL)), "tied"),
               "the same matrix for every state, or NA for all")
  # A fixed zero that the labels contradict gives probability zero.
  expect_error(hmm_fit(x[1:3, ], 3, labels = c(2, 1, NA), start = three,
                       fixed = list(A = zeros), max_iter = 0),
               "probability zero .* \\(and of `fixed`\\)")
  # All NA fixes nothing.
  expect_null(hmm_fit(x, 3, start = three, max_iter = 0,
                      fixed = list(A = matrix(NA, 3, 3)))$fixed)
})

test_that("with covariates the parts they do not drive can be fixed, and fits keep them and never lower the log-likelihood", {
  x <- series$x
  x[c(10, 40:42), 2] <- NA
  set.seed(8)
  frame <- data.frame(load = rnorm(300), temp = series$x[, 1] * 0.3 + rnorm(300),
                      site = rep(c("u", "v"), c(180, 120)))
  S <- three$covariances[, , 3]
  cases <- list(
    list(form = list(transition = ~ load), covariance = "full",
         fixed = list(pi = c(NA, NA, 0.1), means = rbind(c(NA, NA), c(2.5, NA), c(NA, NA)),
                      covariances = list(NULL, NULL, S))),
    list(form = list(means = ~ temp), covariance = "full",
         fixed = list(pi = c(NA, NA, 0.1), A = zeros, covariances = list(NULL, NULL, S))),
    list(form = list(transition = ~ load, initial = ~ site), covariance = "diagonal",
         fixed = list(means = rbind(c(NA, NA), c(2.5, NA), c(NA, NA)),
                      covariances = array(c(NA, 0, 0, 0.6), c(2, 2, 3)))),
    list(form = list(transition = ~ load, means = ~ temp, initial = ~ site),
         covariance = "tied", fixed = list(covariances = list(S, S, S))))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    set.seed(i)
    expect_no_warning(fit <- capped(do.call(hmm_fit, c(
      list(list(x[1:180, ], x[181:300, ]), 3, covariance = case$covariance,
           fixed = case$fixed, n_candidates = 3, max_iter = 40, tol = 1e-9,
           data = frame), case$form))))
    ll <- fit$loglik_trace
    expect_true(all(diff(ll) >= -1e-9 * abs(ll[-1])), label = paste("case", i))
    f <- case$fixed
    if (!is.null(f$pi)) expect_identical(unname(fit$pi[3]), 0.1)
    if (!is.null(f$A)) expect_identical(unname(fit$A[three$A == 0]), rep(0, 3))
    if (!is.null(f$means)) expect_identical(unname(fit$means[2, 1]), 2.5)
    given <- Tarnwick:::.check_fixed(f, 3, 2, case$covariance)$covariances
    at <- !is.na(given)
    expect_identical(unname(fit$covariances)[at], given[at], label = paste("case", i))
    expect_length(coef(fit), attr(logLik(fit), "df"))
  }
  # Fixing a covariance at the free maximum leaves the maximum where it was.
  free <- hmm_fit(x, 3, means = ~ temp, data = frame, n_candidates = 3,
                  max_iter = 500, tol = 1e-12)
  held <- hmm_fit(x, 3, means = ~ temp, data = frame, max_iter = 500, tol = 1e-12,
                  start = Tarnwick:::.params(free),
                  fixed = list(covariances = list(NULL, free$covariances[, , 2], NULL)))
  expect_equal(held$loglik, free$loglik, tolerance = 1e-8)
  expect_equal(held$mean_coef, free$mean_coef, tolerance = 1e-5)
  expect_identical(held$covariances[, , 2], free$covariances[, , 2])
  expect_identical(attr(logLik(held), "df"), attr(logLik(free), "df") - 3)
})

test_that("a part that covariates drive cannot be fixed, and the error names the clash", {
  frame <- data.frame(load = rnorm(300), temp = rnorm(300),
                      site = rep(c("u", "v"), c(180, 120)))
  two <- list(series$x[1:180, ], series$x[181:300, ])
  clashes <- list(
    list(list(A = zeros), list(transition = ~ load), "`fixed\\$A` clashes with `transition = ~load`"),
    list(list(means = rbind(c(0, NA), NA, NA)), list(means = ~ temp), "`fixed\\$means` clashes with `means = ~temp`.*change from row to row"),
    list(list(pi = c(NA, 0.2, NA)), list(initial = ~ site), "`fixed\\$pi` clashes with `initial = ~site`.*from sequence to sequence"))
  for (case in clashes) {
    args <- c(list(two, 3, fixed = case[[1]], data = frame), case[[2]])
    expect_error(do.call(hmm_fit, args), case[[3]])
    expect_error(do.call(hmm_select, c(args[-2], n_states = 3)), case[[3]])
  }
  # An all-NA part fixes nothing and is no clash.
  expect_s3_class(capped(hmm_fit(two, 3, transition = ~ load, data = frame,
                                 fixed = list(A = matrix(NA, 3, 3)), max_iter = 2)),
                  "tarnwick_hmm")
})
