# Benchmark: the EWMA chart against one baum_welch iteration on the same data.
#
#   Rscript bench/chart.R          (with Tarnwick on R_LIBS)
#
# Simulates the benchmark's 4-state, 3-variable series (bench/hmm-data.R)
# at T = 1,000,000 (TARNWICK_BENCH_CHART_T to change it), then prints the
# median wall time of mewma_chart() against the true states and of one
# baum_welch iteration (a 5-iteration fit divided by 5) from the benchmark's
# start, each over TARNWICK_BENCH_REPEATS runs (default 3) after one untimed
# warm-up, and their ratio. Both use tarnwick_threads() threads.

script_path <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg)) normalizePath(sub("^--file=", "", file_arg[1])) else "bench/chart.R"
})
source(file.path(dirname(script_path), "hmm-data.R"))
suppressPackageStartupMessages(library(Tarnwick))

n_time <- as.integer(Sys.getenv("TARNWICK_BENCH_CHART_T", "1000000"))
repeats <- as.integer(Sys.getenv("TARNWICK_BENCH_REPEATS", "3"))
iterations <- 5L

series <- bench_series(n_time)
truth <- bench_truth()
start <- bench_start()
model <- list(means = truth$means, covariances = truth$covariances)
no_labels <- rep(NA_real_, n_time)

median_seconds <- function(run) {
  run()
  median(vapply(seq_len(repeats), function(i) {
    gc(FALSE)
    system.time(run())[["elapsed"]]
  }, numeric(1)))
}

chart_seconds <- median_seconds(function() mewma_chart(series$X, model, 0.1))
iteration_seconds <- median_seconds(function() {
  baum_welch(series$X, no_labels, 4L, start$pi, start$A, start$means,
             start$covariances, iterations, -1, TRUE)
}) / iterations

cat(sprintf("EWMA chart vs one baum_welch iteration: T = %s, K = 4, p = 3, %d thread%s\n",
            format(n_time, big.mark = ","), tarnwick_threads(),
            if (tarnwick_threads() == 1) "" else "s"))
cat(sprintf("  mewma_chart              %8.1f ms\n", 1000 * chart_seconds))
cat(sprintf("  baum_welch, 1 iteration  %8.1f ms\n", 1000 * iteration_seconds))
cat(sprintf("  chart / iteration        %8.2f\n", chart_seconds / iteration_seconds))
