test_that("min_ewma_cpp follows the EWMA recursion of a plain R loop", {
  f <- ewma_fixture
  # lambda outside (0, 1] is taken as given.
  for (lambda in c(0.2, 0.7, 1, 1.5, -0.5)) {
    for (t in c(1L, 5L, 12L)) {
      expect_equal(
        ewma_call(lambda = lambda, t = t, n = t),
        ewma_reference(f$X, f$means, f$covariances, lambda, t),
        tolerance = 1e-10, info = sprintf("lambda = %g, t = %d", lambda, t)
      )
    }
  }
})

test_that("only rows up to t count, and any n >= t gives the same value", {
  f <- ewma_fixture
  expected <- ewma_reference(f$X, f$means, f$covariances, 0.3, 6)
  X <- f$X
  X[7:12, ] <- NaN
  expect_equal(ewma_call(X = X), expected, tolerance = 1e-10)
  expect_identical(ewma_call(n = 6L), ewma_call(n = 1000L))
  # A full n x d smoothing matrix would need 32 GiB; only t rows are used.
  two <- list(X = f$X[, 1:2], means = lapply(f$means, `[`, 1:2),
              covariances = lapply(f$covariances, `[`, 1:2, 1:2), d = 2L)
  expect_identical(do.call(ewma_call, c(two, n = .Machine$integer.max)),
                   do.call(ewma_call, c(two, n = 6L)))
})

test_that("lambda = 1 gives the smallest squared Mahalanobis distance of row t", {
  f <- ewma_fixture
  distances <- mapply(function(m, S) stats::mahalanobis(f$X[9, ], m, S),
                      f$means, f$covariances)
  expect_equal(ewma_call(lambda = 1, t = 9L), min(distances), tolerance = 1e-10)
})

test_that("t = 1 gives lambda (2 - lambda) times the Mahalanobis distance of row 1", {
  f <- ewma_fixture
  for (lambda in c(0.05, 0.5, 0.9)) {
    expect_equal(
      ewma_call(means = f$means[2], covariances = f$covariances[2],
                lambda = lambda, t = 1L),
      lambda * (2 - lambda) *
        stats::mahalanobis(f$X[1, ], f$means[[2]], f$covariances[[2]]),
      tolerance = 1e-10
    )
  }
})

test_that("NaN statistics are skipped; all NaN gives Inf", {
  f <- ewma_fixture
  nan_mean <- list(c(NaN, 0, 0))
  expect_identical(ewma_call(means = c(nan_mean, f$means[2]),
                             covariances = f$covariances[1:2]),
                   ewma_call(means = f$means[2], covariances = f$covariances[2]))
  expect_identical(ewma_call(means = nan_mean), Inf)
  # A stream sitting on a candidate's mean scores 0 for it.
  on_mean <- matrix(f$means[[2]], 12, 3, byrow = TRUE)
  expect_identical(ewma_call(X = on_mean), 0)
  # Covariances beyond the last mean are ignored.
  expect_identical(ewma_call(means = f$means[1:2]),
                   ewma_call(means = f$means[1:2], covariances = f$covariances[1:2]))
})

test_that("min_ewma_cpp failures come in their order with their messages and classes", {
  f <- ewma_fixture
  row_error <- "Mat::row(): index out of bounds"
  not_square <- matrix(1, 3, 2)
  # Each case also carries the faults of later checks, to pin the order.
  cases <- list(
    list(args = list(n = -1L, X = f$X[0, ]),
         class = "std::logic_error",
         message = "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"),
    list(args = list(n = 100000L, d = 100000L),
         class = "std::logic_error",
         message = "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"),
    list(args = list(X = f$X[0, ], means = list(1:2)),
         class = "std::out_of_range", message = row_error),
    list(args = list(means = list(1:2), n = 0L),
         class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 1x3 and 1x2"),
    list(args = list(n = 0L, d = 2L),
         class = "std::out_of_range", message = row_error),
    list(args = list(d = 2L, t = 13L),
         class = "std::logic_error",
         message = "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3"),
    list(args = list(t = 13L, n = 20L, covariances = list(not_square)),
         class = "std::out_of_range", message = row_error),
    list(args = list(t = 8L, n = 7L),
         class = "std::out_of_range", message = row_error),
    list(args = list(t = 0L, covariances = list(not_square)),
         class = "std::out_of_range", message = row_error),
    list(args = list(t = -3L),
         class = "std::out_of_range", message = row_error),
    list(args = list(covariances = list(not_square)),
         class = "std::logic_error",
         message = "inv(): given matrix must be square sized"),
    list(args = list(covariances = list(diag(2))),
         class = "std::logic_error",
         message = "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1"),
    list(args = list(covariances = c(f$covariances[1], list(matrix(1, 3, 3)))),
         class = "std::runtime_error",
         message = "matrix multiplication: problem with matrix inverse; suggest to use solve() instead"),
    list(args = list(lambda = 0),
         class = "std::runtime_error",
         message = "matrix multiplication: problem with matrix inverse; suggest to use solve() instead"),
    # The second candidate's own fault comes before the first's statistic
    # could rescue the call.
    list(args = list(means = list(c(0, 0, 0), 1:2)),
         class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 1x3 and 1x2"),
    list(args = list(means = list(), n = 0L, X = f$X[0, ]),
         class = "std::logic_error",
         message = "Mat::min(): object has no elements"),
    list(args = list(covariances = list()),
         class = "std::invalid_argument",
         message = "covariances holds 0 matrices but means holds 3: no covariance matrix for candidate 1"),
    list(args = list(covariances = f$covariances[1:2]),
         class = "std::invalid_argument",
         message = "covariances holds 2 matrices but means holds 3: no covariance matrix for candidate 3"),
    # A short list is reported only once the missing matrix is needed.
    list(args = list(covariances = list(), t = 13L),
         class = "std::out_of_range", message = row_error),
    list(args = list(means = c(0, 0, 0)),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=double; target=list]."),
    list(args = list(covariances = diag(3)),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=double; target=list].")
  )
  for (case in cases) {
    expect_cpp_error(do.call(ewma_call, case$args), case$class, case$message,
                     label = paste(deparse(case$args), collapse = ""))
  }
})
