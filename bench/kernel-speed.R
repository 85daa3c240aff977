# Milliseconds per iteration of hmm_fit() and of the baum_welch() driver on
# the benchmark series (bench/hmm-data.R: K = 4, p = 3), on 1 and 2 threads:
# the minimum over repeats (the machine is shared, and the minimum is the
# figure least touched by other work), with the load average beside it.
# Run it against two installed libraries to compare builds:
#
#   R_LIBS=<lib> Rscript bench/kernel-speed.R [T] [iterations] [repeats]
#
# Runs on 16 December 2026 with nothing else running (load average about
# 1). Identical runs on this virtual machine moved by up to 1.6 times, so
# builds are compared by instruction counts (bench/instructions.R); wall
# times are minima. T = 1,000,000, 4 iterations, min of 3, ms per
# iteration on 1 / 2 threads: hmm_fit 483 / 300 (1.61 times), baum_welch
# 494 / 304 (1.62), the fit's E-step alone 382 / 220 (1.74). In four more
# runs of the E-step alone (min of 9): 1.6 to 2.0 times, and 231 to 253 ms
# on 2 threads against 236 to 278 for the build before the one kernel.
# Dividing a whole call by a few iterations, as this script did before,
# counts the call's fixed costs (checking and scaling the data, the final
# E-step with posteriors: about 1 s at this T) as iterations.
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
fit <- function(n) bench_fit(data$X, n, start)
driver <- function(n) bench_driver(data$X, n, start)
# Per iteration: a run of `iters` iterations minus a run of `fewer`, so
# that what a call does once (checking and scaling the data, the final
# E-step with posteriors, the result) is not spread over the iterations.
# Wall time, and processor time (user + system: on a loaded machine the
# steadier figure, and with one thread the work done).
best_ms <- function(f, fewer) {
  f(fewer)
  time_of <- function(n) {
    s <- replicate(repeats, {
      t <- system.time(f(n))
      c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
    })
    apply(s, 1, min)
  }
  1000 * (time_of(iters) - time_of(fewer)) / (iters - fewer)
}
# The E-step alone, as the fit calls it each iteration (kept workspace, no
# posteriors): what threads can speed up, without the R code around it.
estep_data <- list(X = data$X, lengths = n_time, labels = numeric(0))
estep_work <- Tarnwick:::.workspace(estep_data, K)
estep_ms <- function() {
  Tarnwick:::.estep(estep_data, start_list, FALSE, estep_work)
  1000 * min(replicate(repeats, system.time(
    Tarnwick:::.estep(estep_data, start_list, FALSE, estep_work))[["elapsed"]]))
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
  f <- best_ms(fit, 0L)
  d <- best_ms(driver, 1L)
  e <- estep_ms()
  cat(sprintf(paste("%d thread(s), ms per iteration (wall / processor):",
                    "hmm_fit %.2f / %.2f, baum_welch %.2f / %.2f;",
                    "the fit's E-step alone %.2f (load %.1f-%.1f)\n"),
              threads, f[1], f[2], d[1], d[2], e, l0, load()))
}
