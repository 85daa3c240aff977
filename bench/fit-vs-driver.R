# hmm_fit() against the baum_welch() driver on the same data and starting
# values: time per iteration side by side, and the largest difference of the
# two log-likelihood traces. One 4-state, 3-variable series (bench/hmm-data.R),
# full covariances, min_covar = 0, a fixed number of iterations (tol < 0 for
# the driver, max_iter reached for hmm_fit).
#
#   Rscript bench/fit-vs-driver.R [T] [iterations] [repeats]
suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args) >= 1) as.integer(args[1]) else 100000L
iters <- if (length(args) >= 2) as.integer(args[2]) else 20L
repeats <- if (length(args) >= 3) as.integer(args[3]) else 5L

here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
}
source(file.path(here(), "hmm-data.R"))

data <- bench_series(n_time)
start <- bench_start()
K <- length(start$pi)

run_driver <- function() bench_driver(data$X, iters, start)
run_fit <- function() bench_fit(data$X, iters, start)
# hmm_fit runs one more E-step (for the returned parameters) than it runs
# iterations; the per-iteration figure counts the whole call over `iters`.
time_it <- function(f) {
  f()  # warm-up
  s <- numeric(repeats)
  for (r in seq_len(repeats)) {
    t0 <- proc.time()[["elapsed"]]
    f()
    s[r] <- proc.time()[["elapsed"]] - t0
  }
  1000 * stats::median(s) / iters
}

# Alternate the two so that load from elsewhere hits both alike.
ms_driver <- ms_fit <- numeric(0)
for (round in 1:3) {
  ms_driver[round] <- time_it(run_driver)
  ms_fit[round] <- time_it(run_fit)
}
driver <- run_driver()
fit <- run_fit()
trace_driver <- drop(driver$log_lik_vec)[-1]
gap <- max(abs(trace_driver - fit$loglik_trace) / abs(trace_driver))

cat(sprintf("T = %d, K = %d, p = 3, %d iterations, %d thread(s)\n",
            n_time, K, iters, tarnwick_threads()))
cat(sprintf("baum_welch: %6.2f ms per iteration\n", min(ms_driver)))
cat(sprintf("hmm_fit:    %6.2f ms per iteration (ratio %.2f; at most 1.25 wanted)\n",
            min(ms_fit), min(ms_fit) / min(ms_driver)))
cat(sprintf("largest relative difference of the log-likelihood traces: %.2e\n", gap))
