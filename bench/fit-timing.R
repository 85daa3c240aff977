# Times 20-iteration baum_welch fits of the benchmark model in this R
# process, with whatever Tarnwick comes first on the library path. Run by
# bench/engine-speed.R and bench/engine-tricks.R as
#   Rscript bench/fit-timing.R <T> <repeats> <threads>
# and prints "key value" lines: ms_per_iteration_unlabelled and
# ms_per_iteration_labelled (wall time; medians over the repeats, after one
# untimed warm-up fit), cpu_ms_per_iteration_unlabelled and
# cpu_ms_per_iteration_labelled (processor time of all threads, less
# disturbed than wall time by other work on a shared machine), and
# final_loglik (of the unlabelled fit).

args <- commandArgs(trailingOnly = TRUE)
n_time <- as.integer(args[1])
repeats <- as.integer(args[2])
threads <- as.integer(args[3])
script_path <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1]))
})
source(file.path(dirname(script_path), "hmm-data.R"))
suppressPackageStartupMessages(library(Tarnwick))
# Old builds have no thread setting; their regions used two threads.
if (exists("tarnwick_threads")) tarnwick_threads(threads)

series <- bench_series(n_time)
start <- bench_start()
K <- length(start$pi)
labels_none <- rep(NA_real_, n_time)
labels_some <- replace(labels_none, seq(1, n_time, by = 10),
                       series$state[seq(1, n_time, by = 10)])
fit <- function(labels, iterations = 20L) {
  baum_welch(series$X, labels, K, start$pi, start$A, start$means,
             start$covariances, iterations, -1, TRUE)
}
invisible(fit(labels_none, 2L))
time_fit <- function(labels, what) {
  times <- vapply(seq_len(repeats), function(i) {
    used <- system.time(res <<- fit(labels))
    c(wall = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
  }, numeric(2))
  cat(sprintf("ms_per_iteration_%s %.3f\n", what, 1000 * median(times["wall", ]) / 20))
  cat(sprintf("cpu_ms_per_iteration_%s %.3f\n", what, 1000 * median(times["cpu", ]) / 20))
}
res <- NULL
time_fit(labels_none, "unlabelled")
cat(sprintf("final_loglik %.10f\n", res$new_logLik))
time_fit(labels_some, "labelled")
