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
      expect_equal(hmm_loglik(model, case$X, labels = case$labels),
                   truth$loglik, tolerance = 1e-12, info = case$name)
      expect_equal(unname(predict(model, case$X, labels = case$labels,
                                  type = "posterior")),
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
