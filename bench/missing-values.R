# hmm_fit() per iteration on the benchmark model (T rows, K = 4, p = 3) with
# complete rows, and with a tenth of the rows missing one value, on one
# thread and on two. Prints "key value" lines: processor time of all threads
# per iteration (the difference between 41 and 1 iterations, over 40, so
# that set-up and the final E-step drop out; median of the repeats), less
# disturbed than wall time by other work on a shared machine:
#   Rscript bench/missing-values.R <T> <repeats>
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args) >= 1) as.integer(args[1]) else 100000L
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L
script_path <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1]))
})
source(file.path(dirname(script_path), "hmm-data.R"))
suppressPackageStartupMessages(library(Tarnwick))

series <- bench_series(n_time)
start <- bench_start()
start_list <- list(pi = start$pi, A = start$A,
                   means = do.call(rbind, start$means),
                   covariances = array(unlist(start$covariances), c(3, 3, 4)))
set.seed(1)
partly <- series$X
rows <- sample(n_time, n_time %/% 10)
partly[cbind(rows, sample(3, length(rows), replace = TRUE))] <- NA

per_iteration <- function(X, threads) {
  tarnwick_threads(threads)
  on.exit(tarnwick_threads(NULL))
  cpu <- function(iterations) {
    used <- system.time(suppressWarnings(
      hmm_fit(X, 4, start = start_list, max_iter = iterations, tol = 0)
    ))
    used[["user.self"]] + used[["sys.self"]]
  }
  times <- vapply(seq_len(repeats), function(i) (cpu(41L) - cpu(1L)) / 40,
                  numeric(1))
  1000 * stats::median(times)
}

for (threads in 1:2) {
  cat(sprintf("cpu_ms_per_iteration_complete_%dthreads %.2f\n", threads,
              per_iteration(series$X, threads)))
  cat(sprintf("cpu_ms_per_iteration_10pct_partly_missing_%dthreads %.2f\n",
              threads, per_iteration(partly, threads)))
}
