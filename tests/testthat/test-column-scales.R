# The compiled scan behind the column scales of hmm_fit() against R's var().

test_that("column variances equal var() of the observed values", {
  set.seed(3)
  n <- 500
  cols <- list(
    plain = rnorm(n),
    missing = replace(rnorm(n, 5, 2), sample(n, 100), NA),
    far_mean = 1e8 + rnorm(n, sd = 1e-3),   # needs the mean's second pass
    tiny = rnorm(n, sd = 1e-150),
    two_values = c(rep(NA, n - 2), 1, 3)
  )
  X <- do.call(cbind, cols)
  d <- Tarnwick:::.hmm_data(X, K = 2)
  got <- Tarnwick:::.column_variances(d)
  want <- vapply(cols, function(v) var(v[!is.na(v)]), numeric(1))
  expect_equal(unname(got), unname(want), tolerance = 1e-14)
  expect_named(got, names(cols))
})

test_that("degenerate columns are refused with the column named", {
  base <- rnorm(20)
  cases <- list(
    list(col = rep(2.5, 20), msg = "constant \\(2.5 in every"),
    list(col = c(NA, 7, rep(NA, 18)), msg = "constant \\(7 in every"),
    list(col = c(1e200, rnorm(19)), msg = "squares overflow"),
    list(col = c(0, 5e-324, rep(0, 18)), msg = "too small for their variance")
  )
  for (case in cases) {
    X <- cbind(a = base, b = case$col)
    err <- expect_error(Tarnwick:::.column_variances(Tarnwick:::.hmm_data(X, K = 2)),
                        case$msg, class = "tarnwick_degenerate_data")
    expect_identical(err$column, "b")
  }
})
