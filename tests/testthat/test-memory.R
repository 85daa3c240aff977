# Failing calls must give back everything they took: copies, protections and
# exception objects. Measured as the process's resident memory, which is what
# a user running a long loop of calls would see grow.

resident_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
}

test_that("10,000 failing calls in a row do not grow resident memory", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status here")
  # AddressSanitizer and valgrind hold freed memory back on purpose
  skip_if(nzchar(Sys.getenv("TARNWICK_MEMORY_CHECKER")),
          "resident memory is the memory checker's under it")
  X <- matrix(rnorm(400), 100, 4)
  singular <- matrix(1, 4, 4)
  log_pi <- log(c(0.5, 0.5))
  logB <- matrix(-1, 100, 2)
  labels <- rep(NA_real_, 100)
  unlistable <- structure(1, class = "unlistable")
  as.list.unlistable <- function(x, ...) stop("no list here")
  # Three ways to fail: an exception from a kernel after the copies are made,
  # a rejected conversion, and an R error raised inside a conversion.
  failing <- list(
    function() log_forward_algorithm_cpp(log_pi, matrix(0, 3, 3), logB, labels),
    function() log_multivariate_normal_density(X, rep(0, 4), singular),
    function() log_sum_cpp(c(1, 2, 3)),
    function() {
      baum_welch(X, labels, 2L, c(0.5, 0.5), diag(2), unlistable,
                 list(diag(4), diag(4)), 3L, 1e-6, TRUE)
    }
  )
  registerS3method("as.list", "unlistable", as.list.unlistable)
  # R's own garbage from the calls (conditions, handler frames) is collected
  # every 200 calls, before it fills the heap up to R's collection trigger
  # and moves its high-water mark: what is left is memory that the native
  # code kept.
  fail_calls <- function(n) {
    for (i in seq_len(n)) {
      if (i %% 200 == 0) gc()
      failed <- tryCatch({
        failing[[i %% length(failing) + 1]]()
        FALSE
      }, error = function(e) TRUE)
      if (!failed) stop("call ", i, " did not fail")
    }
  }

  fail_calls(1000)
  gc()
  before <- resident_kb()
  fail_calls(10000)
  gc()
  growth <- resident_kb() - before
  expect_lt(growth, 1024, label = sprintf("growth of %g kB", growth))
})
