# Peak memory of one 20-iteration baum_welch fit, measured in this (fresh)
# R process. Run by bench/compare.R as
#   Rscript bench/peak-memory.R <T>
# and prints "key value" lines:
#   peak_rise_mb  peak resident set during the fit minus resident set just
#                 before it (VmHWM / VmRSS from /proc/self/status)
#   input_mb      object.size of the arguments
#   result_mb     object.size of the returned list
#   method        how the peak was isolated from what came before the fit

args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args)) as.integer(args[1]) else 100000L

script_path <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg)) normalizePath(sub("^--file=", "", file_arg[1])) else "bench/peak-memory.R"
})
source(file.path(dirname(script_path), "hmm-data.R"))
suppressPackageStartupMessages(library(Tarnwick))

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

series <- bench_series(n_time)
start <- bench_start()
input <- list(X = series$X, labels = rep(NA_real_, n_time), n_states = 4L,
              pi = start$pi, A = start$A, means = start$means,
              covariances = start$covariances, max_iter = 20L, tol = -1,
              quiet = TRUE)
rm(series)
invisible(gc())
invisible(gc())

# Writing 5 to clear_refs resets the high-water mark to the current
# resident set, so that VmHWM afterwards is the peak of the fit alone.
reset <- tryCatch({
  cat("5", file = "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)
hwm_before <- status_kb("VmHWM")
rss_before <- status_kb("VmRSS")

fit <- do.call(baum_welch, input)

hwm_after <- status_kb("VmHWM")
if (!reset && hwm_after <= hwm_before) {
  # The fit never went above the peak reached before it; all that is known
  # is an upper bound.
  method <- "upper bound: the high-water mark could not be reset and was not exceeded"
} else {
  method <- if (reset) "high-water mark reset before the fit" else
    "high-water mark not resettable, but exceeded by the fit"
}
if (fit$n_iterations != 20L) stop("the fit ran ", fit$n_iterations, " iterations")

mb <- function(bytes) sprintf("%.3f", bytes / 1024^2)
cat(sprintf("peak_rise_mb %s\n", mb(1024 * (hwm_after - rss_before))))
cat(sprintf("input_mb %s\n", mb(as.numeric(object.size(input)))))
cat(sprintf("result_mb %s\n", mb(as.numeric(object.size(fit)))))
cat(sprintf("method %s\n", method))
