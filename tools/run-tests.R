# Runs the test suite against the installed package and ends with one line,
# "N passed, N failed", counted from testthat's results.
library(testthat)
results <- testthat::test_dir(
  "tests/testthat",
  package = "Tarnwick",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
kinds <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) class(e)[1], character(1))
}))
passed <- sum(kinds == "expectation_success")
failed <- sum(kinds %in% c("expectation_failure", "expectation_error"))
cat(sprintf("\n%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
