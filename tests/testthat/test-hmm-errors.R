# Every failure of the model routines as R sees it: the exception's class
# and its exact message. Where one call has several faults, the row shows
# which is reported first.

test_that("each bad input fails with its own class and message", {
  lp <- log(c(.5, .5))
  A2 <- log(matrix(.5, 2, 2))
  B4 <- matrix(0, 4, 2)
  lab4 <- rep(NA, 4)
  oob <- "std::out_of_range"
  size <- "std::logic_error"
  X <- matrix(rnorm(6), 3, 2)
  no_means <- list(c(0, 0), c(1, 1))
  covs <- list(diag(2), diag(2))
  bw <- function(X = matrix(rnorm(8), 4, 2), n_states = 2L, means = no_means,
                 covariances = covs) {
    baum_welch(X, rep(NA, nrow(X)), n_states, c(.5, .5), matrix(.5, 2, 2),
               means, covariances, 5L, 1e-6, TRUE)
  }

  # each row: what is wrong, the call (evaluated later), class, message
  fault <- function(what, call, class, message) {
    list(what, substitute(call), class, message)
  }
  cases <- list(
    # forward pass, in the order its checks fire
    fault("forward: empty labels, even without rows",
         log_forward_algorithm_cpp(lp, A2, matrix(0, 0, 3), numeric(0)),
         oob, "Mat::operator(): index out of bounds"),
    fault("forward: logB without rows, before its column count",
         log_forward_algorithm_cpp(lp, A2, matrix(0, 0, 3), NA),
         oob, "Mat::row(): index out of bounds"),
    fault("forward: logB columns, before logA",
         log_forward_algorithm_cpp(lp, matrix(0, 3, 3), matrix(0, 4, 3), lab4),
         size, "addition: incompatible matrix dimensions: 1x3 and 1x2"),
    fault("forward: logA rows, before its columns",
         log_forward_algorithm_cpp(lp, matrix(0, 3, 3), B4, lab4),
         size, "each_col(): incompatible size; expected 3x1, got 2x1"),
    fault("forward: logA columns, before short labels",
         log_forward_algorithm_cpp(lp, matrix(0, 2, 3), B4, NA),
         size, "addition: incompatible matrix dimensions: 1x2 and 1x3"),
    fault("forward: labels shorter than T",
         log_forward_algorithm_cpp(lp, A2, B4, c(NA, NA)),
         oob, "Mat::operator(): index out of bounds"),
    # backward pass
    fault("backward: logA columns, before its rows",
         log_backward_algorithm_cpp(matrix(0, 3, 3), B4, lab4),
         size, "each_row(): incompatible size; expected 1x3, got 1x2"),
    fault("backward: logA rows, before short labels",
         log_backward_algorithm_cpp(matrix(0, 3, 2), B4, NA),
         size, "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3"),
    fault("backward: labels shorter than T - 1",
         log_backward_algorithm_cpp(A2, B4, c(NA, NA)),
         oob, "Mat::operator(): index out of bounds"),
    # posteriors
    fault("gamma: shapes differ",
         log_gamma_cpp(matrix(0, 5, 2), matrix(0, 4, 2)),
         size, "addition: incompatible matrix dimensions: 5x2 and 4x2"),
    fault("xi: log_beta one row short",
         log_xi_cpp(B4, A2, B4[1:3, ], B4),
         oob, "Mat::operator(): index out of bounds"),
    fault("xi: logA smaller than K x K",
         log_xi_cpp(B4, A2[1, , drop = FALSE], B4, B4),
         oob, "Mat::operator(): index out of bounds"),
    fault("xi: no states",
         log_xi_cpp(matrix(0, 3, 0), A2, B4, B4),
         size, "max(): object has no elements"),
    # M-step
    fault("M-step: cube with fewer than K slices",
         maximization_step(X, matrix(0, 3, 2), array(0, c(2, 2, 1))),
         oob, "Cube::subcube(): indices out of bounds or incorrectly used"),
    fault("M-step: cube without rows (T = 1)",
         maximization_step(X[1, , drop = FALSE], matrix(0, 1, 2),
                           array(0, c(0, 2, 2))),
         size, "max(): object has no elements"),
    fault("M-step: X and log_gamma of different lengths",
         maximization_step(matrix(0, 10, 2), matrix(0, 9, 2),
                           array(0, c(8, 2, 2))),
         size, "each_col(): incompatible size; expected 10x1, got 9x1"),
    # driver
    fault("driver: one time point",
         bw(X = matrix(1:2, 1, 2)), size, "max(): object has no elements"),
    fault("driver: covariance that is not a matrix",
         bw(covariances = list(diag(2), c(1, 0, 0, 1))),
         "Rcpp::not_a_matrix", "Not a matrix."),
    fault("driver: mean of the wrong length",
         bw(means = list(c(0, 0), c(1, 1, 1))),
         size, "subtraction: incompatible matrix dimensions: 2x1 and 3x1"),
    fault("driver: singular covariance",
         bw(covariances = list(diag(2), matrix(1, 2, 2))),
         "std::runtime_error", "inv(): matrix is singular")
  )
  for (case in cases) {
    expect_cpp_error(eval(case[[2]]), case[[3]], case[[4]], label = case[[1]])
  }
})

test_that("a starting list shorter than n_states warns, then fails", {
  X <- matrix(rnorm(8), 4, 2)
  fit <- function(means, covariances, max_iter = 5L) {
    baum_welch(X, rep(NA, 4), 3L, rep(1 / 3, 3), matrix(1 / 3, 3, 3),
               means, covariances, max_iter, 1e-6, TRUE)
  }
  three <- list(c(0, 0), c(1, 1), c(2, 2))
  covs <- rep(list(diag(2)), 3)
  for (max_iter in c(5L, 0L)) {
    expect_error(
      expect_warning(fit(three[1:2], covs, max_iter),
                     "subscript out of bounds (index 2 >= vector size 2)",
                     fixed = TRUE),
      "means has 2 elements; n_states is 3", class = "std::out_of_range")
    expect_error(
      expect_warning(fit(three, covs[1], max_iter),
                     "subscript out of bounds (index 1 >= vector size 1)",
                     fixed = TRUE),
      "covariances has 1 elements; n_states is 3", class = "std::out_of_range")
  }
})

test_that("the driver rejects n_states below 1 or NA, and relays as.list errors", {
  X <- matrix(rnorm(8), 4, 2)
  fit <- function(n_states, means = list(c(0, 0)), max_iter = 3L) {
    baum_welch(X, rep(NA, 4), n_states, 1, matrix(1, 1, 1), means,
               list(diag(2)), max_iter, 1e-6, TRUE)
  }
  expect_identical(fit(1L)$n_iterations, 3L)
  for (n_states in list(0L, -2L, NA_integer_)) {
    expect_cpp_error(fit(n_states), "std::invalid_argument",
                     "baum_welch(): n_states must be at least 1",
                     label = paste("n_states", n_states))
  }

  # a value that is not a list goes through as.list(); its error reaches R
  # as it was raised, not wrapped as a C++ failure
  assign("as.list.tarnwick_unlistable", envir = globalenv(),
         function(x, ...) {
           stop(structure(class = c("unlistable", "error", "condition"),
                          list(message = "cannot list this", call = NULL)))
         })
  on.exit(rm("as.list.tarnwick_unlistable", envir = globalenv()))
  e <- caught(fit(1L, means = structure(1, class = "tarnwick_unlistable")))
  expect_identical(class(e), c("unlistable", "error", "condition"))
  expect_identical(conditionMessage(e), "cannot list this")
  # a value that as.list() can convert is accepted
  expect_identical(fit(1L, means = list2env(list(m = c(0, 0))))$n_iterations, 3L)
  # an as.list() that returns no list is refused, never read as a list
  assign("as.list.tarnwick_not_listed", envir = globalenv(),
         function(x, ...) 42)
  on.exit(rm("as.list.tarnwick_not_listed", envir = globalenv()), add = TRUE)
  expect_cpp_error(
    fit(1L, means = structure(1, class = "tarnwick_not_listed")),
    "Rcpp::not_compatible",
    "Not compatible with requested type: [type=double; target=list].")
})

test_that("xi rejects log_alpha without rows before allocating", {
  # T - 1 rows would be negative: refused with the routine's own error
  expect_cpp_error(log_xi_cpp(matrix(0, 0, 2), matrix(0, 2, 2),
                              matrix(0, 0, 2), matrix(0, 0, 2)),
                   "std::invalid_argument",
                   "log_xi_cpp(): log_alpha must have at least one row")
})

test_that("a failing fit prints nothing for an iteration it does not finish", {
  out <- capture.output(
    e <- caught(baum_welch(matrix(1:2, 1, 2), NA, 1L, 1, matrix(1, 1, 1),
                           list(c(0, 0)), list(diag(2)), 5L, 1e-6, FALSE)))
  expect_identical(out, character(0))
  expect_identical(e$message, "max(): object has no elements")
})

test_that("results beyond 32-bit element counts are refused before allocation", {
  # T x K = 6.4e9 elements: counted in 32 bits it would wrap, and the
  # result matrices would be read and written at wrapped offsets
  X <- matrix(0, .Machine$integer.max, 0)
  expect_cpp_error(
    baum_welch(X, NA, 3L, rep(1 / 3, 3), matrix(1 / 3, 3, 3),
               rep(list(numeric(0)), 3), rep(list(matrix(0, 0, 0)), 3), 1L,
               0, TRUE),
    "std::logic_error",
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
})
