# Seconds per EM iteration of hmm_fit() with two transition covariates and
# one mean covariate against the same model without covariates, on the
# benchmark series (bench/hmm-data.R: K = 4, p = 3) with made-up covariates,
# on 1 and 2 threads. Per iteration: (time of max_iter = long) - (time of
# max_iter = short), over the difference, so the start and the setup cancel;
# the minimum over repeats (the machine is shared).
#
#   R_LIBS=<lib> Rscript bench/covariates-iteration.R [T] [repeats]
suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args) >= 1) as.integer(args[1]) else 100000L
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L
here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
}
source(file.path(here(), "hmm-data.R"))
data <- bench_series(n_time)
K <- 4L
set.seed(1)
frame <- data.frame(load = rnorm(n_time), shift = runif(n_time),
                    temp = rnorm(n_time))
X <- data$X
short <- 3L
long <- 13L
fit_time <- function(iters, covariates) {
  args <- list(X, K, max_iter = iters, tol = 0, n_candidates = 1L)
  if (covariates) {
    args <- c(args, list(transition = ~ load + shift, means = ~ temp,
                         data = frame))
  }
  system.time(fit <- do.call(hmm_fit, args))[["elapsed"]]
}
per_iteration <- function(covariates) {
  fit_time(short, covariates)  # warm
  min(replicate(repeats, {
    (fit_time(long, covariates) - fit_time(short, covariates)) / (long - short)
  }))
}
load <- function() {
  if (file.exists("/proc/loadavg")) scan("/proc/loadavg", n = 1, quiet = TRUE)
  else NA
}
cat(sprintf("T = %d, K = %d, p = %d; transition ~ load + shift, means ~ temp; Newton steps %d\n",
            n_time, K, ncol(X), Tarnwick:::.newton_steps()))
for (threads in 1:2) {
  tarnwick_threads(threads)
  l0 <- load()
  none <- per_iteration(FALSE)
  with_cov <- per_iteration(TRUE)
  cat(sprintf("%d thread(s): %.4f s per iteration without covariates, %.4f s with (%.2f times; load %.1f-%.1f)\n",
              threads, none, with_cov, with_cov / none, l0, load()))
}
