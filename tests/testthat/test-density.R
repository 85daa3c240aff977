# One Gaussian density (Cholesky factor, inverse factor by forward
# substitution) behind the fit, and the M-step's moments, which must stay
# exact when a narrow state's mean moves far.

# log N(x; mu, S) by R's chol, row by row.
chol_density <- function(X, mu, S) {
  L <- t(chol(S))
  z <- forwardsolve(L, t(X) - mu)
  -0.5 * ncol(X) * log(2 * pi) - sum(log(diag(L))) - 0.5 * colSums(z^2)
}

# The fit's density of each row of X under one state, through the E-step.
fit_density <- function(X, mu, S) {
  par <- list(pi = 1, A = matrix(1), means = matrix(mu, 1),
              covariances = array(S, c(dim(S), 1)))
  d <- list(X = X, lengths = rep(1L, nrow(X)), labels = numeric(0))
  drop(Tarnwick:::.estep(d, par)$loglik)
}

scaled_model <- function() {
  scales <- c(1e-8, 1e8, 1)
  R <- matrix(c(1, 0.6, -0.3, 0.6, 1, 0.2, -0.3, 0.2, 1), 3)
  list(scales = scales, S = R * tcrossprod(scales), mu = c(1e-8, -2e8, 0.5))
}

test_that("columns on scales 1e-8, 1e8 and 1 get R's chol density", {
  m <- scaled_model()
  X <- rbind(m$mu + m$scales * c(0.5, -1, 2), m$mu, m$mu - m$scales)
  X[3, 2] <- NA  # a partly missing row: the density of its observed values
  want <- c(chol_density(X[1:2, ], m$mu, m$S),
            chol_density(X[3, -2, drop = FALSE], m$mu[-2], m$S[-2, -2]))
  expect_equal(fit_density(X, m$mu, m$S), want, tolerance = 1e-12)
})

test_that("a fit on columns of scales 1e-8, 1e8 and 1 converges", {
  m <- scaled_model()
  set.seed(4)
  n <- 3000
  state <- rep(rep(1:2, each = 100), length.out = n)
  Z <- matrix(rnorm(3 * n), n) %*% chol(m$S / tcrossprod(m$scales))
  X <- sweep(Z + 3 * (state == 2), 2, m$scales, `*`)
  fit <- hmm_fit(X, 2)
  expect_true(fit$converged)
  # The two states found are the two simulated.
  found <- sweep(fit$means, 2, m$scales, `/`)
  expect_equal(unname(found[order(found[, 3]), ]), rbind(c(0, 0, 0), c(3, 3, 3)),
               tolerance = 0.1)
})

test_that("a covariance without a usable factor is an error naming the state", {
  good <- diag(2)
  bad <- list(
    "not positive definite" = matrix(c(1, 2, 2, 1), 2),
    "singular" = matrix(1, 2, 2),
    "too close to singular" = matrix(c(1, 1 - 1e-14, 1 - 1e-14, 1), 2),
    "not finite" = matrix(c(1, 0, 0, Inf), 2))
  d <- list(X = matrix(rnorm(20), 10), lengths = 10L, labels = numeric(0))
  for (name in names(bad)) {
    par <- list(pi = c(0.5, 0.5), A = matrix(0.5, 2, 2),
                means = matrix(0, 2, 2),
                covariances = array(c(good, bad[[name]]), c(2, 2, 2)))
    err <- tryCatch(Tarnwick:::.estep(d, par), error = identity)
    expect_s3_class(err, "tarnwick_not_positive_definite")
    expect_identical(err$state, 2L, info = name)
  }
})

test_that("the registered density takes the factor only where it gives the written values", {
  density <- function(X, mu, S, exact) {
    old <- options(Tarnwick.exact = exact)
    on.exit(options(old))
    drop(.Call(Tarnwick:::`_Tarnwick_log_multivariate_normal_density`,
               X, mu, S))
  }
  set.seed(8)
  X <- matrix(rnorm(30, sd = 3), 10)
  rot <- qr.Q(qr(matrix(rnorm(9), 3)))
  cases <- list(
    "identity" = diag(3),
    "correlated" = crossprod(matrix(rnorm(9), 3)) + diag(3),
    "condition 100" = rot %*% diag(c(1, 10, 100)) %*% t(rot),
    "condition 1e9" = rot %*% diag(c(1, 1e5, 1e9)) %*% t(rot),
    "tiny scale" = diag(c(1e-120, 1e-120, 1e-120)),
    "determinant underflows" = diag(1e-110, 3),
    "negative determinant" = diag(c(1, -1, 1)),
    "not symmetric" = matrix(c(2, 0.5, 0, 0.1, 2, 0, 0, 0, 2), 3),
    # as sums of products in another order leave a covariance
    "symmetric up to rounding" = matrix(c(2, 0.5, 0.1, 0.5 * (1 + 1e-13), 2,
                                          0, 0.1, 0, 2), 3))
  for (name in names(cases)) {
    S <- cases[[name]]
    fast <- density(X, c(0, 1, 0), S, FALSE)
    written <- density(X, c(0, 1, 0), S, TRUE)
    expect_identical(is.nan(fast), is.nan(written), info = name)
    expect_identical(is.infinite(fast), is.infinite(written), info = name)
    ok <- is.finite(written)
    expect_equal(fast[ok], written[ok], tolerance = 1e-11, info = name)
  }
  expect_true(all(is.nan(density(X, c(0, 1, 0), diag(c(1, -1, 1)), FALSE))))
  expect_true(all(density(X, c(0, 1, 0), diag(1e-110, 3), FALSE) == Inf))
  # Infinite data: the written pattern of NaN and infinities.
  Y <- rbind(c(Inf, 0, 0), c(-Inf, Inf, 1), c(1, 2, 3))
  S <- cases$correlated
  expect_identical(density(Y, c(0, 1, 0), S, FALSE),
                   density(Y, c(0, 1, 0), S, TRUE))
  expect_equal(density(X, c(0, 1, 0), S, FALSE), chol_density(X, c(0, 1, 0), S),
               tolerance = 1e-12)
  expect_error(density(X, c(0, 1, 0), matrix(1, 3, 3), FALSE),
               "inv(): matrix is singular", fixed = TRUE)
  expect_error(density(X, c(0, 1), diag(3), FALSE),
               "subtraction: incompatible matrix dimensions: 3x1 and 2x1",
               fixed = TRUE)
  expect_error(density(X, c(0, 1, 0), diag(2), FALSE),
               "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x2",
               fixed = TRUE)
})

test_that("on random covariances the factor's densities are the written ones to 1e-10", {
  density <- function(X, S, exact) {
    old <- options(Tarnwick.exact = exact)
    on.exit(options(old))
    drop(.Call(Tarnwick:::`_Tarnwick_log_multivariate_normal_density`, X,
               rep(0, ncol(X)), S))
  }
  set.seed(3)
  worst <- 0
  patterns_differ <- 0
  for (r in 1:600) {
    p <- sample(c(1, 2, 3, 4, 6), 1)
    Q <- qr.Q(qr(matrix(rnorm(p * p), p)))
    ev <- exp(runif(p, 0, log(10^runif(1, 0, 6)))) * 10^runif(1, -30, 30)
    S <- Q %*% diag(ev, p) %*% t(Q)
    if (r %% 2 == 0) S <- (S + t(S)) / 2
    X <- matrix(rnorm(20 * p), 20) %*% chol((S + t(S)) / 2) * exp(runif(1, 0, 5))
    fast <- density(X, S, FALSE)
    written <- density(X, S, TRUE)
    patterns_differ <- patterns_differ +
      !identical(is.finite(fast), is.finite(written))
    ok <- is.finite(written)
    worst <- max(worst, abs(fast[ok] - written[ok]) / pmax(1, abs(written[ok])))
  }
  expect_identical(patterns_differ, 0)
  expect_lt(worst, 1e-10)
})

# A state far from its start: the 20 points of state 2 at 1e4, labelled,
# with the state starting at mean 0 and no floor.
far_state <- function(sd) {
  set.seed(12)
  x <- c(rnorm(200), rnorm(20, 1e4, sd))
  list(x = x, labels = rep(1:2, c(200, 20)),
       start = list(pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2),
                    means = matrix(0, 2, 1),
                    covariances = array(1, c(1, 1, 2))))
}

test_that("a narrow state keeps its variance when its mean moves far in one step", {
  for (sd in c(1e-4, 1e-5, 1e-7)) {
    s <- far_state(sd)
    far <- s$x[201:220]
    direct <- mean((far - mean(far))^2)  # the ML variance
    fit <- hmm_fit(s$x, 2, labels = s$labels, start = s$start, min_covar = 0)
    expect_true(fit$converged)
    expect_equal(fit$means[2, 1], mean(far), tolerance = 1e-14)
    # Values at 1e4 hold a deviation of sd to about 1e4 * 2e-16 / sd.
    expect_equal(fit$covariances[1, 1, 2], direct, tolerance = 1e-11 / sd,
                 info = sprintf("sd %g", sd))
  }
})

test_that("moments of parts merged are the moments of the whole", {
  s <- far_state(1e-4)
  par <- s$start
  par$means[2, 1] <- 1e4
  # Parts cut inside the far state, so that each part sees it elsewhere.
  cuts <- list(1:205, 206:212, 213:220)
  d <- function(rows) list(X = matrix(s$x[rows]), lengths = length(rows),
                           labels = as.double(s$labels[rows]))
  whole <- Tarnwick:::.estep(list(X = matrix(s$x),
                                  lengths = lengths(cuts),
                                  labels = as.double(s$labels)), par)
  parts <- lapply(cuts, function(r) Tarnwick:::.estep(d(r), par))
  merged <- Tarnwick:::.add_stats(parts)
  for (stat in c("weight_observed", "mean", "transitions", "first")) {
    expect_equal(merged[[stat]], whole[[stat]], tolerance = 1e-12, info = stat)
  }
  # The parts' means at 1e4 are rounded to 2e-12, a deviation of 1e-4 to
  # 2e-8 of itself: the pairwise merge of the whole and the exact sums of
  # the parts both land within 3e-9 of the scatter of the data.
  far <- s$x[201:220]
  centred <- far - 1e4  # exact, so the deviations are exact too
  truth <- sum((centred - mean(centred))^2)
  expect_equal(merged$scatter[1, 1, 2], truth, tolerance = 3e-9)
  expect_equal(whole$scatter[1, 1, 2], truth, tolerance = 3e-9)
  expect_equal(merged$scatter[, , 1], whole$scatter[, , 1], tolerance = 1e-12)
})
