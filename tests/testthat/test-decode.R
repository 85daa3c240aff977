# Viterbi decoding, the log-likelihood of new data and the state posteriors,
# against enumeration of every path of tiny models.

tiny_cases <- list(
  list(name = "two states, one variable",
       pi = c(0.6, 0.4), A = matrix(c(0.7, 0.2, 0.3, 0.8), 2),
       means = matrix(c(0, 1.5), 2), covs = array(c(1, 0.6), c(1, 1, 2)),
       X = matrix(c(0.2, 1.4, NA, 0.9, -0.3, 1.1), ncol = 1),
       labels = c(NA, NA, NA, 2, NA, NA)),
  list(name = "three states, two variables, labels and a missing row",
       pi = c(0.5, 0.3, 0.2),
       A = matrix(c(0.8, 0.1, 0.2, 0.15, 0.7, 0.1, 0.05, 0.2, 0.7), 3),
       means = matrix(c(0, 2, -1, 0, 1, 2), 3),
       covs = array(c(1, 0.3, 0.3, 1, 0.5, 0, 0, 0.5, 2, -0.4, -0.4, 1),
                    c(2, 2, 3)),
       X = matrix(c(0.1, 1.8, NA, -0.7, 0.4, -0.2, 0.9, 1.0, 2.2, 0.3), ncol = 2),
       labels = c(1, NA, NA, NA, 3)),
  list(name = "labelled first row, zero transition",
       pi = c(0.5, 0.5), A = matrix(c(1, 0.3, 0, 0.7), 2),
       means = matrix(c(0, 1), 2), covs = array(c(1, 1), c(1, 1, 2)),
       X = matrix(c(0.5, 0.4, 1.2, 0.8), ncol = 1),
       labels = c(2, NA, NA, NA))
)

test_that("decoding, log-likelihood and posteriors match enumeration of every path", {
  for (case in tiny_cases) {
    model <- fixed_model(case$X, case$pi, case$A, case$means, case$covs,
                         labels = case$labels)
    truth <- enumerate_paths(case$X, case$pi, case$A, case$means, case$covs,
                             case$labels)
    path <- hmm_decode(model)
    expect_identical(as.integer(path), truth$best, info = case$name)
    expect_equal(attr(path, "log_prob"), truth$best_score, tolerance = 1e-12,
                 info = case$name)
    for (exact in c(FALSE, TRUE)) {
      withr_exact <- options(Tarnwick.exact = exact)
      expect_equal(hmm_loglik(model, case$X, labels = case$labels,
                              initial = "fitted"),
                   truth$loglik, tolerance = 1e-12, info = case$name)
      expect_equal(unname(predict(model, case$X, labels = case$labels,
                                  type = "posterior", initial = "fitted")),
                   truth$posterior, tolerance = 1e-10, info = case$name)
      options(withr_exact)
    }
    # the fitted data's stored posteriors are the same thing
    expect_equal(unname(model$posterior), truth$posterior, tolerance = 1e-10)
    expect_equal(logLik(model)[1], truth$loglik, tolerance = 1e-12)
  }
})

test_that("ties go to the lower state number", {
  # Two identical states: every path has the same probability.
  X <- matrix(c(0.3, -1, 2, 0.5), ncol = 1)
  model <- fixed_model(X, c(0.5, 0.5), matrix(0.5, 2, 2),
                       matrix(c(0, 0), 2), array(1, c(1, 1, 2)))
  expect_identical(as.integer(hmm_decode(model)), rep(1L, 4))
  # ... unless a label says otherwise at one row
  path <- hmm_decode(model, X, labels = c(NA, NA, 2, NA))
  expect_identical(as.integer(path), c(1L, 1L, 2L, 1L))
})

test_that("a path that no state sequence allows gives NA states and -Inf", {
  X <- matrix(c(0, 0.1, 0.2), ncol = 1)
  model <- fixed_model(X, c(0.5, 0.5), diag(2), matrix(c(0, 1), 2),
                       array(1, c(1, 1, 2)))
  path <- hmm_decode(model, X, labels = c(1, NA, 2))
  expect_true(all(is.na(path)))
  expect_identical(attr(path, "log_prob"), -Inf)
  expect_identical(hmm_loglik(model, X, labels = c(1, NA, 2)), -Inf)
})

test_that("several sequences decode one by one, as a list or through lengths", {
  case <- tiny_cases[[2]]
  model <- fixed_model(case$X, case$pi, case$A, case$means, case$covs)
  a <- case$X[1:3, , drop = FALSE]
  b <- case$X[4:5, , drop = FALSE]
  one_by_one <- list(hmm_decode(model, a), hmm_decode(model, b))
  together <- hmm_decode(model, list(a, b))
  expect_identical(as.integer(together),
                   c(as.integer(one_by_one[[1]]), as.integer(one_by_one[[2]])))
  expect_equal(attr(together, "log_prob"),
               vapply(one_by_one, attr, numeric(1), "log_prob"))
  expect_identical(hmm_decode(model, case$X, lengths = c(3, 2)), together)
  expect_identical(predict(model, list(a, b), type = "viterbi"), together)
})

test_that("new data start from the stationary distribution unless told otherwise", {
  # Two states: the stationary distribution is (b, a) / (a + b) for
  # switching probabilities a (1 to 2) and b (2 to 1).
  case <- tiny_cases[[1]]
  model <- fixed_model(case$X, case$pi, case$A, case$means, case$covs)
  stationary <- c(0.2, 0.3) / 0.5
  starts <- list(list(initial = NULL, pi = stationary),
                 list(initial = "stationary", pi = stationary),
                 list(initial = "fitted", pi = case$pi),
                 list(initial = c(0.9, 0.1), pi = c(0.9, 0.1)),
                 list(initial = c(S2 = 0.1, S1 = 0.9), pi = c(0.9, 0.1)))
  for (start in starts) {
    truth <- enumerate_paths(case$X, start$pi, case$A, case$means, case$covs)
    info <- deparse(start$initial)
    expect_equal(hmm_loglik(model, case$X, initial = start$initial),
                 truth$loglik, tolerance = 1e-12, info = info)
    expect_equal(unname(predict(model, case$X, type = "posterior",
                                initial = start$initial)),
                 truth$posterior, tolerance = 1e-10, info = info)
    path <- hmm_decode(model, case$X, initial = start$initial)
    expect_identical(as.integer(path), truth$best, info = info)
    expect_equal(attr(path, "log_prob"), truth$best_score, tolerance = 1e-12,
                 info = info)
  }
  # The fitted data start from the fitted probabilities: predict() keeps
  # the fit's own posteriors, and asking for another start recomputes them.
  expect_identical(predict(model, type = "posterior"), model$posterior)
  truth <- enumerate_paths(case$X, stationary, case$A, case$means, case$covs)
  expect_equal(unname(predict(model, type = "posterior", initial = "stationary")),
               truth$posterior, tolerance = 1e-10)
  expect_identical(hmm_decode(model), hmm_decode(model, case$X, initial = "fitted"))
  # Three states: the chain run long from any start is the oracle.
  case <- tiny_cases[[2]]
  model <- fixed_model(case$X, case$pi, case$A, case$means, case$covs)
  long_run <- Reduce(function(v, i) drop(v %*% case$A), 1:2000, c(1, 0, 0))
  truth <- enumerate_paths(case$X, long_run, case$A, case$means, case$covs)
  expect_equal(hmm_loglik(model, case$X), truth$loglik, tolerance = 1e-12)
  for (bad in list("uniform", c(0.5, 0.5), c(0.5, 0.6, -0.1), c(a = 0.2, b = 0.3, c = 0.5))) {
    expect_error(hmm_loglik(model, case$X, initial = bad), "`initial` must be|names of `initial`",
                 info = deparse(bad))
  }
})

test_that("the stationary distribution is found for irreducible, nearly split and reducible chains", {
  two <- function(a, b) rbind(c(1 - a, a), c(b, 1 - b))
  # Long-run share of time of a chain started uniformly, by plain averaging.
  long_run <- function(A, n = 20000) {
    v <- rep(1 / nrow(A), nrow(A))
    total <- 0
    for (i in seq_len(n)) {
      v <- drop(v %*% A)
      total <- total + v
    }
    total / n
  }
  cases <- list(
    list(A = two(0.3, 0.2), s = c(0.4, 0.6)),
    list(A = two(1e-9, 2e-9), s = c(2, 1) / 3),
    list(A = two(1, 1), s = c(0.5, 0.5)),
    # absorbing states 1 and 2, entered from 3 with equal chance
    list(A = rbind(c(1, 0, 0), c(0, 1, 0), c(0.5, 0.5, 0)), s = c(0.5, 0.5, 0)),
    # a periodic closed pair, an absorbing state and a transient state
    list(A = rbind(c(0, 1, 0, 0), c(1, 0, 0, 0), c(0, 0, 1, 0), c(0.25, 0, 0.75, 0)),
         s = NULL))
  for (case in cases) {
    s <- Tarnwick:::.stationary_distribution(case$A)
    expected <- if (is.null(case$s)) long_run(case$A) else case$s
    expect_equal(s, expected, tolerance = if (is.null(case$s)) 1e-3 else 1e-10,
                 info = deparse(case$A))
    expect_equal(drop(s %*% case$A), s, tolerance = 1e-10)
  }
})

test_that("simulated series start from the chosen distribution", {
  case <- tiny_cases[[1]]
  model <- fixed_model(case$X, c(1, 0), case$A, case$means, case$covs)
  first_states <- function(initial) {
    sims <- simulate(model, nsim = 2000, n = 1, seed = 3, initial = initial)
    mean(vapply(sims, function(s) s$state[1] == "S1", NA))
  }
  # stationary share of S1 is 0.4; the binomial standard error is 0.011
  expect_lt(abs(first_states("stationary") - 0.4), 0.045)
  expect_identical(first_states("fitted"), 1)
  expect_lt(abs(first_states(c(0.1, 0.9)) - 0.1), 0.03)
})
