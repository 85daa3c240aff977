# The two ways the compiled model code computes: sums in scaled linear space
# where that is safe, and the plain log-space recursions, which the option
# Tarnwick.exact forces everywhere. Both must give the same numbers, also on
# fits that move from one to the other between iterations.

# Forward pass written with plain double sums in log space: what the exact
# path must reproduce up to rounding (it renormalises every row).
plain_lse <- function(x) {
  z <- max(c(-Inf, x[!is.na(x)]))
  if (is.infinite(z)) return(-Inf)
  v <- log(Reduce(`+`, exp(x - z), 0)) + z
  if (is.na(v)) -Inf else v
}

plain_forward <- function(log_pi, logA, logB) {
  la <- matrix(0, nrow(logB), ncol(logB))
  la[1, ] <- logB[1, ] + log_pi
  for (t in seq_len(nrow(logB))[-1]) {
    for (j in seq_len(ncol(logB))) {
      la[t, j] <- logB[t, j] + plain_lse(logA[, j] + la[t - 1, ])
    }
  }
  la
}

test_that("the exact option switches every shortcut off", {
  set.seed(41)
  K <- 3
  T <- 30
  M <- matrix(runif(K * K), K, K)
  logA <- log(M / rowSums(M))
  log_pi <- log(rep(1 / K, K))
  logB <- matrix(rnorm(T * K, sd = 3), T, K)
  plain <- plain_forward(log_pi, logA, logB)
  fast <- log_forward_algorithm_cpp(log_pi, logA, logB, rep(NA, T))
  exact <- with_exact(log_forward_algorithm_cpp(log_pi, logA, logB, rep(NA, T)))
  expect_like_reference(exact, plain, tol = 1e-13)
  # the shortcut rounds differently, so the switch is seen to act
  expect_false(identical(fast, exact))
  expect_like_reference(fast, plain)
  # only TRUE switches it on
  for (value in list(FALSE, NA, "yes", c(TRUE, TRUE), 1)) {
    old <- options(Tarnwick.exact = value)
    expect_identical(
      log_forward_algorithm_cpp(log_pi, logA, logB, rep(NA, T)), fast,
      label = paste("Tarnwick.exact =", deparse(value)))
    options(old)
  }
})

# A two-state series on one variable, every point labelled, fitted from a
# start whose state-1 variance is v.
labelled_fit_args <- function(X, labels, v, max_iter = 6L) {
  list(X, labels, 2L, c(.5, .5), matrix(.5, 2, 2), list(0, 5),
       list(matrix(v), matrix(1)), max_iter, -1, TRUE)
}

test_that("transitions too small for exp() stay possible", {
  # After the first iteration state 1 barely explains the last point, so
  # the fitted transition 2 -> 1 has a log-probability of -1e4 to -1e6:
  # finite, though exp() of it is 0.
  set.seed(42)
  X <- matrix(c(rnorm(20), rnorm(20, 5)), 40, 1)
  labels <- rep(1:2, each = 20)
  for (v in c(1e-5, 1e-4, 1e-3)) {
    args <- labelled_fit_args(X, labels, v)
    got <- do.call(baum_welch, args)
    want <- do.call(ref_baum_welch, args)
    expect_true(all(is.finite(want$Mstep$logAhat)))
    expect_like_reference(got, want, tol = 1e-8,
                          label = paste("start variance", v))
  }
})

# Fits that take the scaled path in some iterations and the log-space path
# in others; the exact option runs every iteration in log space.
path_switching_fits <- function() {
  set.seed(43)
  T <- 40
  X <- matrix(c(rnorm(14), rnorm(13, 5), rnorm(13)), T, 1)
  segments <- rep(c(1, 2, 1), c(14, 13, 13))
  tight <- matrix(c(rnorm(20, 0, .01), rnorm(20, 5)), T, 1)
  halves <- rep(1:2, each = 20)
  list(
    # far emissions first (log space), then ordinary ones (scaled)
    "log space, then scaled" = labelled_fit_args(X, segments, 1e-5),
    # the first update shrinks state 1's variance to 1e-4: scaled, then
    # log space
    "scaled, then log space" = labelled_fit_args(tight, halves, 1),
    "scaled, then log space, partly labelled" =
      labelled_fit_args(tight, replace(halves, c(5, 30), NA), 1),
    "tiny transitions" = labelled_fit_args(
      matrix(c(rnorm(20), rnorm(20, 5)), T, 1), halves, 1e-4)
  )
}

test_that("fits give the same numbers on both paths, also when they switch", {
  fits <- path_switching_fits()
  for (what in names(fits)) {
    args <- fits[[what]]
    fast <- do.call(baum_welch, args)
    exact <- with_exact(do.call(baum_welch, args))
    expect_fits_agree(fast, exact, what)
    expect_like_reference(fast, do.call(ref_baum_welch, args), tol = 1e-8,
                          label = paste(what, "against the R model"))
  }
})
