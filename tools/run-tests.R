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
# A fuzz pass run before the tests (.ci/run) counts into the same line: each
# crash, hang or corrupted state it found is one failure, and so is a pass
# that did not finish.
fuzz_count <- Sys.getenv("TARNWICK_FUZZ_FINDINGS")
if (nzchar(fuzz_count)) {
  findings <- if (file.exists(fuzz_count)) {
    as.integer(readLines(fuzz_count, warn = FALSE)[1])
  } else NA_integer_
  if (is.na(findings)) {
    cat("\nThe fuzz pass did not finish: counted as one failure.\n")
    findings <- 1L
  } else if (findings > 0) {
    cat(sprintf("\nThe fuzz pass found %d crash(es), hang(s) or corrupted state(s) (above): counted as failures.\n",
                findings))
  }
  failed <- failed + findings
}
cat(sprintf("\n%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
