test_that("sample_multinomial maps each R uniform to the first running sum reaching it", {
  weights <- list(
    c(0.2, 0.3, 0.5),
    c(0.1, 0.1),        # falls through to 3 above 0.2
    1,
    c(0, 1),            # never 1: a draw is never 0
    c(0.5, NaN, 0.5),   # NaN sums never match
    c(0.7, -0.4, 0.7),  # weights are taken as given
    c(FALSE, TRUE)      # coerced to double
  )
  for (w in weights) {
    set.seed(42)
    got <- vapply(1:200, function(i) sample_multinomial(w), integer(1))
    set.seed(42)
    expected <- vapply(runif(200), category_for, integer(1), w = w)
    expect_identical(got, expected, info = deparse(w))
  }
})

test_that("a draw equal to a running sum selects that category", {
  set.seed(7)
  u <- runif(1)
  set.seed(7)
  expect_identical(sample_multinomial(c(u, 1 - u)), 1L)
  set.seed(7)
  expect_identical(sample_multinomial(c(0, u, 1)), 2L)
  set.seed(7)
  expect_identical(sample_multinomial(c(u * (1 - 1e-12), 1)), 2L)
})

test_that("an empty probability vector warns twice and falls through after its one draw", {
  set.seed(3)
  res <- with_warnings(sample_multinomial(numeric()))
  after <- runif(1)
  set.seed(3)
  expect_identical(res$value, 1L)
  expect_identical(res$warnings, rep(empty_vector_warning, 2))
  expect_identical(after, runif(2)[2])

  # As an error (warn = 2) it still leaves the generator's stream intact.
  old <- options(warn = 2)
  on.exit(options(old))
  set.seed(3)
  expect_error(sample_multinomial(numeric()), empty_vector_warning, fixed = TRUE)
  options(old)
  after <- runif(1)
  set.seed(3)
  expect_identical(after, runif(2)[2])
})

test_that("a simulated path is the sequence of single draws it is made of", {
  pi <- c(0.2, 0.5, 0.3)
  A <- matrix(c(0.6, 0.1, 0.3,
                0.2, 0.2, 0.6,
                0.5, 0.4, 0.1), 3, byrow = TRUE)
  pi_before <- pi + 0
  A_before <- A + 0
  n <- 60L

  set.seed(11)
  path <- simulate_state_sequence(pi, n, A)
  after <- runif(1)

  set.seed(11)
  expected <- integer(n)
  expected[1] <- sample_multinomial(pi)
  for (t in 2:n) expected[t] <- sample_multinomial(A[expected[t - 1], ])
  expect_identical(path, expected)
  set.seed(11)
  expect_identical(after, runif(n + 1)[n + 1])  # exactly n draws consumed
  expect_identical(pi, pi_before)
  expect_identical(A, A_before)

  expect_identical(simulate_state_sequence(c(0, 1, 0), 5, diag(3)), rep(2L, 5))
  # n = 1 never reads A, so a state beyond its rows is no fault.
  expect_identical(simulate_state_sequence(c(0, 0, 0, 1), 1, diag(2)), 4L)
  # The last state is never looked up, so it may be a fall-through.
  dead_end <- rbind(c(0, 0, 0), diag(3)[2:3, ])
  expect_identical(simulate_state_sequence(c(1, 0, 0), 2, dead_end), c(1L, 4L))
})

test_that("simulate_state_sequence with n = 0 draws once, warns once and returns integer(0)", {
  set.seed(5)
  res <- with_warnings(simulate_state_sequence(c(0.5, 0.5), 0, diag(2)))
  after <- runif(1)
  expect_identical(res$value, integer())
  expect_identical(res$warnings, empty_vector_warning)
  set.seed(5)
  expect_identical(after, runif(2)[2])

  # An empty initial vector adds its own two warnings.
  res <- with_warnings(simulate_state_sequence(numeric(), 0, diag(2)))
  expect_identical(res$warnings, rep(empty_vector_warning, 3))
})

test_that("a negative length gives R's own error before any draw, and the scope is closed", {
  set.seed(9)
  err <- expect_error(simulate_state_sequence(c(0.5, 0.5), -1, diag(2)),
                      "negative length")
  expect_false(inherits(err, "C++Error"))
  # The generator state was written back: the next call draws from the
  # unchanged stream and stores its advance for R's own runif().
  first <- sample_multinomial(c(0.5, 0.5))
  second <- runif(1)
  set.seed(9)
  u <- runif(2)
  expect_identical(first, category_for(u[1], c(0.5, 0.5)))
  expect_identical(second, u[2])
})

test_that("simulate_state_sequence failures carry their messages and classes", {
  dead_end <- rbind(c(0, 0, 0), diag(3)[2:3, ])
  cases <- list(
    list(pi = c(0, 0), n = 3, A = diag(2), class = "Rcpp::index_out_of_bounds",
         message = "Row index is out of bounds: [index=2; row extent=2]."),
    list(pi = c(1, 0, 0), n = 3, A = dead_end, class = "Rcpp::index_out_of_bounds",
         message = "Row index is out of bounds: [index=3; row extent=3]."),
    list(pi = c(0, 0, 1), n = 2, A = diag(2), class = "Rcpp::index_out_of_bounds",
         message = "Row index is out of bounds: [index=2; row extent=2]."),
    list(pi = 1, n = 2, A = matrix(0, 0, 1), class = "Rcpp::index_out_of_bounds",
         message = "Row index is out of bounds: [index=0; row extent=0]."),
    list(pi = 1, n = 2, A = c(1, 0), class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(pi = 1, n = c(2, 3), A = diag(1), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    expect_cpp_error(simulate_state_sequence(case$pi, case$n, case$A),
                     case$class, case$message, label = case$message)
  }
})
