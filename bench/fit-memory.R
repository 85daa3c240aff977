# Peak memory of one 20-iteration hmm_fit() with given starting values (one
# 4-state, 3-variable series from bench/hmm-data.R), measured in this fresh
# R process as the rise of the resident set (VmHWM after the fit minus VmRSS
# before it; gc() does not see the compiled code's buffers), against the
# input matrix plus 3 T x K doubles.
#
# It also prints the wall time per iteration of that fit (the whole call over
# its iterations), which bench/sequences.R compares across T.
#
#   Rscript bench/fit-memory.R [T] [iterations]
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args)) as.integer(args[1]) else 100000L
iters <- if (length(args) >= 2) as.integer(args[2]) else 20L
here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
}
source(file.path(here(), "hmm-data.R"))
suppressPackageStartupMessages(library(Tarnwick))

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

X <- bench_series(n_time)$X
start <- bench_start()
K <- length(start$pi)
start <- list(pi = start$pi, A = start$A, means = do.call(rbind, start$means),
              covariances = simplify2array(start$covariances))
# One small fit first, so that code and R's own caches are in memory.
invisible(suppressWarnings(hmm_fit(X[1:1000, ], K, start = start, max_iter = 2)))
invisible(gc())
invisible(gc())
cat("5", file = "/proc/self/clear_refs")  # VmHWM := VmRSS
before <- status_kb("VmRSS")
t0 <- proc.time()[["elapsed"]]
fit <- suppressWarnings(hmm_fit(X, K, start = start, min_covar = 0,
                                max_iter = iters, tol = 0))
seconds <- proc.time()[["elapsed"]] - t0
rise_mb <- (status_kb("VmHWM") - before) / 1024
input_mb <- 8 * length(X) / 2^20
bound_mb <- input_mb + 3 * 8 * n_time * K / 2^20
cat(sprintf("T = %d, K = %d, p = %d, %d iterations\n", n_time, K, ncol(X),
            fit$n_iter))
cat(sprintf("peak rise of the resident set: %.1f MB\n", rise_mb))
cat(sprintf("input + 3 T x K doubles:        %.1f MB (input %.1f MB)\n",
            bound_mb, input_mb))
cat(sprintf("time per iteration: %.1f ms (%d thread(s))\n",
            1000 * seconds / fit$n_iter, tarnwick_threads()))
