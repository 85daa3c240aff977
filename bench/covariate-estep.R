# Milliseconds per E-step (the compiled one the fit calls each iteration:
# kept workspace, no posteriors) on the benchmark series (bench/hmm-data.R:
# K = 4, p = 3), without covariates and with q transition covariates (an
# intercept and q - 1 varying ones; each move's matrix is made from its
# design row as the passes reach it), on 1 and 2 threads: the minimum over
# repeats, with the ratio.
#
#   R_LIBS=<lib> Rscript bench/covariate-estep.R [T] [q] [repeats]
#
# 17 December 2026, instructions per row of one E-step (callgrind,
# T = 10,000, 1 thread): 1257 without covariates; with q = 3, 3265 when a
# move's arithmetic ran in 2-wide vectors, 2475 in 4-wide ones (chosen at
# run time, same values); q = 2: 2315. Each row makes two moves (one per
# pass: logits, 16 exponentials, row sums at K = 4) and adds xi and its
# products with the design row to the sums. Wall times on the shared
# machine (load average 1.6-2.2) moved by 30 % between identical runs:
# T = 100,000, q = 3, 1 thread 13.7 ms without covariates, 32.0 ms with
# (2.3 times); 2 threads 12.2 and 25.4 ms (in an earlier, quieter run
# 6.5 ms without).
suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args) >= 1) as.integer(args[1]) else 100000L
q <- if (length(args) >= 2) as.integer(args[2]) else 3L
repeats <- if (length(args) >= 3) as.integer(args[3]) else 5L

here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
}
source(file.path(here(), "hmm-data.R"))
data <- bench_series(n_time)
par <- bench_start_list(bench_start())
K <- length(par$pi)
set.seed(1)
# Logits that keep the moves near the starting matrix's stickiness.
coef <- array(rnorm(K * K * q, sd = 0.3), c(K, K, q))
coef[, , 1] <- log(par$A / diag(par$A))
for (k in 1:K) coef[k, k, ] <- 0
design <- cbind(1, matrix(rnorm(n_time * (q - 1)), n_time))
d <- list(X = data$X, lengths = n_time, labels = numeric(0))
work <- Tarnwick:::.workspace(d, K)
covariates <- list(transition_design = design, transition_coef = coef)
estep <- function(cv) {
  .Call(Tarnwick:::`_Tarnwick_hmm_estep`, d$X, as.double(n_time), d$labels,
        as.double(par$pi), par$A, t(par$means), par$covariances, NULL, FALSE,
        FALSE, work, cv)
}
# Ten calls at a time: a single one is near the timer's resolution.
best_ms <- function(cv) {
  estep(cv)
  100 * min(replicate(repeats, system.time(for (i in 1:10) estep(cv))[["elapsed"]]))
}
load <- function() {
  if (file.exists("/proc/loadavg")) scan("/proc/loadavg", n = 1, quiet = TRUE)
  else NA
}
cat(sprintf("Tarnwick from %s, T = %d, K = %d, p = 3, q = %d, min of %d\n",
            dirname(find.package("Tarnwick")), n_time, K, q, repeats))
for (threads in 1:2) {
  tarnwick_threads(threads)
  l0 <- load()
  none <- best_ms(NULL)
  with_cov <- best_ms(covariates)
  cat(sprintf(paste("%d thread(s): E-step %.2f ms without covariates,",
                    "%.2f ms with (%.2f times; load %.1f-%.1f)\n"),
              threads, none, with_cov, with_cov / none, l0, load()))
}
