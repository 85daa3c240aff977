# Milliseconds per iteration of hmm_fit() and of the baum_welch() driver on
# the benchmark series (bench/hmm-data.R: K = 4, p = 3), on 1 and 2 threads:
# the minimum over repeats (the machine is shared, and the minimum is the
# figure least touched by other work), with the load average beside it.
# Run it against two installed libraries to compare builds:
#
#   R_LIBS=<lib> Rscript bench/kernel-speed.R [T] [iterations] [repeats]
#
# Runs on 16 December 2026 with nothing else running (load average about
# 1), ms per iteration (wall), min of 5 at T = 100,000: hmm_fit 57 on 1
# thread, 36 on 2; baum_welch 52 and 34. Identical runs on this virtual
# machine moved by up to 1.6 times, so builds are compared by instruction
# counts instead (bench/instructions.R). At T = 1,000,000, min of 7, four
# alternating runs: 2 threads against 1, 1.25 to 1.30 times (the build
# before the one kernel: 1.27 to 1.67 times).
#
# bench/interrupt.R on the same machine: an interrupt 4 s into a
# 600-iteration baum_welch() at T = 100,000 was honoured after 0.54 s; the
# build before the check ran all 600 iterations (267 s).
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
start_list <- bench_start_list(start)
fit <- function() {
  suppressWarnings(hmm_fit(data$X, K, start = start_list, min_covar = 0,
                           max_iter = iters, tol = 0))
}
driver <- function() {
  baum_welch(data$X, rep(NA_real_, n_time), K, start$pi, start$A,
             start$means, start$covariances, iters, -1, TRUE)
}
# Wall time, and processor time (user + system: on a loaded machine the
# steadier figure, and with one thread the work done).
best_ms <- function(f) {
  f()
  s <- replicate(repeats, {
    t <- system.time(f())
    c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
  })
  1000 * apply(s, 1, min) / iters
}
load <- function() {
  if (file.exists("/proc/loadavg")) scan("/proc/loadavg", n = 1, quiet = TRUE)
  else NA
}
cat(sprintf("Tarnwick from %s, T = %d, %d iterations, min of %d\n",
            dirname(find.package("Tarnwick")), n_time, iters, repeats))
for (threads in 1:2) {
  tarnwick_threads(threads)
  l0 <- load()
  f <- best_ms(fit)
  d <- best_ms(driver)
  cat(sprintf(paste("%d thread(s), ms per iteration (wall / processor):",
                    "hmm_fit %.2f / %.2f, baum_welch %.2f / %.2f",
                    "(load %.1f-%.1f)\n"),
              threads, f[1], f[2], d[1], d[2], l0, load()))
}
