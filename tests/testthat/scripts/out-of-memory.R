# Run by test-out-of-memory.R in a child R process: fits a long series over
# and over while less and less address space is left, so that allocations
# fail at every point of the fit in turn, threaded parts included. Each
# failure must reach R as an error; the process must live to print the
# last line. Needs Linux's /proc and util-linux's prlimit; glibc must hand
# large blocks back to the system when they are freed
# (MALLOC_MMAP_THRESHOLD_), so that each fit starts from the same state.
suppressPackageStartupMessages(library(Tarnwick))
tarnwick_threads(2)
set.seed(1)
T <- 20000
X <- matrix(rnorm(T), T, 1)
fit <- function() {
  tryCatch({
    baum_welch(X, rep(NA, T), 2L, c(.5, .5), matrix(.5, 2, 2), list(-1, 1),
               list(diag(1), diag(1)), 1L, 0, TRUE)
    "ok"
  }, error = function(e) "error")
}
invisible(fit())  # threads and look-ups set up before any limit
address_space <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmSize", status, value = TRUE))) * 1024
}
set_limit <- function(bytes) {
  system2("prlimit", c(paste0("--pid=", Sys.getpid()),
                       paste0("--as=", bytes, ":unlimited")))
}
# One fit with `headroom` bytes of address space left to grow into.
fit_with_headroom <- function(headroom) {
  set_limit(sprintf("%.0f", address_space() + headroom))
  outcome <- fit()
  set_limit("unlimited")
  outcome
}
# coarse steps down to the first failure, then fine steps around it
first_failure <- 0
for (headroom in seq(12, 0, by = -1) * 2^20) {
  if (fit_with_headroom(headroom) == "error") {
    first_failure <- headroom
    break
  }
}
fine <- seq(first_failure + 2^19, max(0, first_failure - 2^19), by = -2^15)
outcomes <- vapply(fine, fit_with_headroom, character(1))
cat("first failure with", first_failure / 2^20, "MB left; swept", length(fine),
    "headrooms:", sum(outcomes == "ok"), "fits,",
    sum(outcomes == "error"), "errors\n")
