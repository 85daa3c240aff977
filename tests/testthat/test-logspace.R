# Reference values come from plain R: log(sum(exp(x))) where that does not
# overflow, closed forms where it would, and dnorm() / solve() /
# determinant() for the normal density.

plain_lse <- function(x) log(sum(exp(x)))

test_that("the three reductions agree with plain R on ordinary values", {
  set.seed(11)
  small <- matrix(rnorm(12, sd = 3), 3, 4)
  # large enough for the element-wise loops to be split across threads
  large <- matrix(rnorm(40 * 25, mean = -5, sd = 4), 40, 25)
  for (X in list(small, large)) {
    expect_equal(log_sum_cpp(X), plain_lse(X), tolerance = 1e-12)
    expect_equal(c(log_rowSums_cpp(X)), apply(X, 1, plain_lse),
                 tolerance = 1e-12)
    expect_equal(c(log_colSums_cpp(X)), apply(X, 2, plain_lse),
                 tolerance = 1e-12)
  }
})

test_that("log_sum_cpp is exact on one element and on two equal ones", {
  for (x in c(-1e300, -800, -1, 0, 2.5, 710, 1e300)) {
    expect_identical(log_sum_cpp(matrix(x)), x)
  }
  expect_identical(log_sum_cpp(matrix(0, 1, 2)), log(2))
  # exp(1000) overflows and exp(-1000) underflows in the plain formula
  expect_equal(log_sum_cpp(matrix(1000, 2, 1)), 1000 + log(2),
               tolerance = 1e-15)
  expect_equal(log_sum_cpp(matrix(-1000, 1, 2)), -1000 + log(2),
               tolerance = 1e-15)
})

test_that("every reduced set gives log-sum-exp, with NaN reported as -Inf", {
  # One reduced set per row; the same sets are reduced as rows, as columns
  # (of the transpose) and one at a time as whole matrices.
  cases <- list(
    list(c(0, log(3), -Inf), log(4)),           # -Inf is probability 0
    list(c(-Inf, 0, -Inf), 0),
    list(c(1000, 1000, -Inf), 1000 + log(2)),   # no overflow
    list(c(-Inf, -Inf, -Inf), -Inf),            # shift is -Inf - -Inf
    list(c(NaN, 1, 2), -Inf),                   # NaN leading the row
    list(c(1, NaN, 2), -Inf),
    list(c(1, 2, NA), -Inf),                    # R's NA is a NaN too
    list(c(-Inf, NaN, -Inf), -Inf),
    list(c(1, Inf, 2), -Inf),                   # shift is Inf - Inf
    list(c(Inf, Inf, Inf), -Inf),
    list(c(-Inf, Inf, NaN), -Inf)
  )
  X <- do.call(rbind, lapply(cases, `[[`, 1))
  expected <- vapply(cases, `[[`, numeric(1), 2)

  expect_equal(c(log_rowSums_cpp(X)), expected, tolerance = 1e-15)
  expect_equal(c(log_colSums_cpp(t(X))), expected, tolerance = 1e-15)
  for (i in seq_along(cases)) {
    expect_equal(log_sum_cpp(X[i, , drop = FALSE]), expected[i],
                 tolerance = 1e-15, label = paste("row", i))
    expect_equal(log_sum_cpp(t(X[i, , drop = FALSE])), expected[i],
                 tolerance = 1e-15, label = paste("column", i))
  }
  # a bad entry spoils its own row only
  expect_identical(log_sum_cpp(X), -Inf)
})

test_that("empty shapes give empty columns or the size failures", {
  expect_identical(log_rowSums_cpp(matrix(0, 0, 3)), matrix(0, 0, 1))
  expect_identical(log_rowSums_cpp(matrix(0, 0, 0)), matrix(0, 0, 1))
  expect_identical(log_colSums_cpp(matrix(0, 3, 0)), matrix(0, 0, 1))
  expect_identical(log_colSums_cpp(matrix(0, 0, 0)), matrix(0, 0, 1))
  # one row or one column is no special case
  expect_identical(log_rowSums_cpp(matrix(c(-Inf, 0), 1)), matrix(0))
  expect_identical(log_colSums_cpp(matrix(c(-Inf, 0), 2)), matrix(0))

  no_elements <- "max(): object has no elements"
  expect_cpp_error(log_sum_cpp(matrix(0, 0, 3)), "std::logic_error",
                   no_elements)
  expect_cpp_error(log_sum_cpp(matrix(0, 3, 0)), "std::logic_error",
                   no_elements)
  expect_cpp_error(log_sum_cpp(matrix(0, 0, 0)), "std::logic_error",
                   no_elements)
  expect_cpp_error(
    log_rowSums_cpp(matrix(0, 3, 0)), "std::logic_error",
    "Mat::init(): requested size is not compatible with column vector layout")
  expect_cpp_error(
    log_colSums_cpp(matrix(0, 0, 3)), "std::logic_error",
    "Mat::init(): requested size is not compatible with row vector layout")
})

# Direct evaluation of the normal log density of every row of X.
plain_density <- function(X, mu, sigma) {
  D <- sweep(X, 2, mu)
  logdet <- determinant(sigma, logarithm = TRUE)$modulus
  -ncol(X) / 2 * log(2 * pi) - 0.5 * c(logdet) -
    0.5 * rowSums((D %*% solve(sigma)) * D)
}

test_that("the normal log density matches dnorm and the direct formula", {
  x <- c(-3, -1, 0, 0.5, 2.5, 40)
  expect_equal(
    log_multivariate_normal_density(matrix(x), 0.5, matrix(4)),
    matrix(dnorm(x, mean = 0.5, sd = 2, log = TRUE)), tolerance = 1e-13)

  set.seed(3)
  X <- matrix(rnorm(15), 5, 3)
  mu <- c(0.3, -1, 2)
  sigma <- matrix(c(2, 0.5, -0.3,
                    0.5, 1, 0.2,
                    -0.3, 0.2, 1.5), 3, 3)
  expect_equal(log_multivariate_normal_density(X, mu, sigma),
               matrix(plain_density(X, mu, sigma)), tolerance = 1e-12)

  # identity covariance, zero mean: -(p/2) log(2 pi) - 0.5 * |x|^2
  expect_equal(c(log_multivariate_normal_density(X, c(0, 0, 0), diag(3))),
               -1.5 * 1.8378770664093453 - 0.5 * rowSums(X^2),
               tolerance = 1e-14)

  # a general (non-symmetric) matrix is inverted as it is
  asym <- matrix(c(2, 1, 0, 3), 2, 2)
  Y <- X[, 1:2]
  expect_equal(
    c(log_multivariate_normal_density(Y, c(0, 0), asym)),
    -log(2 * pi) - 0.5 * log(6) - 0.5 * rowSums((Y %*% solve(asym)) * Y),
    tolerance = 1e-13)
})

test_that("the density's NaN and infinite results stay where they belong", {
  X <- rbind(c(1, 2), c(NaN, 0), c(0, NA), c(-1, 0.5))
  sigma <- matrix(c(1, 0.3, 0.3, 2), 2, 2)
  out <- c(log_multivariate_normal_density(X, c(0, 1), sigma))
  # (R's NA, a NaN, may come back as NA)
  expect_identical(is.na(out), c(FALSE, TRUE, TRUE, FALSE))
  expect_equal(out[c(1, 4)], plain_density(X[c(1, 4), ], c(0, 1), sigma),
               tolerance = 1e-13)

  # not positive definite: the log of a negative determinant is NaN, quietly
  expect_no_warning(
    out <- log_multivariate_normal_density(X[c(1, 4), ], c(0, 0),
                                           matrix(c(1, 2, 2, 1), 2)))
  expect_true(all(is.nan(out)))

  # the determinant (3e-340) underflows to 0 while the inverse is fine
  tiny <- 1e-170 * matrix(c(2, 1, 1, 2), 2, 2)
  expect_identical(
    log_multivariate_normal_density(rbind(c(0, 0), c(1e-170, 0), c(NaN, 0)),
                                    c(0, 0), tiny),
    matrix(c(Inf, Inf, NaN)))
})

test_that("with no observations the covariance is still inverted", {
  none <- matrix(0, 0, 3)
  expect_identical(
    log_multivariate_normal_density(none, c(0, 0, 0), diag(3)),
    matrix(0, 0, 1))
  # the mean is only compared with the observations row by row
  expect_identical(
    log_multivariate_normal_density(none, c(1, 2), diag(3)),
    matrix(0, 0, 1))
  expect_cpp_error(
    log_multivariate_normal_density(none, c(0, 0, 0), matrix(0, 3, 2)),
    "std::logic_error", "inv(): given matrix must be square sized")
  expect_cpp_error(
    log_multivariate_normal_density(none, c(0, 0, 0), matrix(1, 3, 3)),
    "std::runtime_error", "inv(): matrix is singular")
})

test_that("density failures are reported in order", {
  X <- matrix(c(0.1, 0.2, 0.3, 1, 2, 3), 2, 3, byrow = TRUE)  # p = 3
  cases <- list(
    # non-square wins over a wrong mean
    list(mu = c(1, 2), sigma = matrix(1, 2, 3), class = "std::logic_error",
         message = "inv(): given matrix must be square sized"),
    # singular wins over a wrong mean and a wrong order
    list(mu = c(1, 2), sigma = matrix(c(1, 2, 2, 4), 2),
         class = "std::runtime_error", message = "inv(): matrix is singular"),
    list(mu = 0, sigma = matrix(0), class = "std::runtime_error",
         message = "inv(): matrix is singular"),
    # the mean's length is checked before the covariance's order
    list(mu = c(1, 2), sigma = diag(2), class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 3x1 and 2x1"),
    list(mu = c(1, 2, 3, 4), sigma = diag(3), class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 3x1 and 4x1"),
    list(mu = c(1, 2, 3), sigma = diag(2), class = "std::logic_error",
         message = paste("matrix multiplication: incompatible matrix",
                         "dimensions: 1x3 and 2x2")),
    list(mu = c(1, 2, 3), sigma = diag(4), class = "std::logic_error",
         message = paste("matrix multiplication: incompatible matrix",
                         "dimensions: 1x3 and 4x4"))
  )
  for (i in seq_along(cases)) {
    k <- cases[[i]]
    expect_cpp_error(log_multivariate_normal_density(X, k$mu, k$sigma),
                     k$class, k$message, label = paste("case", i))
  }
})
