# Instructions per row per EM iteration of hmm_fit() and of the baum_welch()
# driver (bench/hmm-data.R: K = 4, p = 3, 1 thread), counted by valgrind's
# callgrind: a run of 11 iterations minus a run of 1, over 10 iterations and
# T rows. Unlike wall time on a shared virtual machine (which varied by 1.6
# times between identical runs), the count repeats exactly, so it compares
# two builds reliably; it does not see cache misses.
#
#   Rscript bench/instructions.R [T] [library ...]
#
# With no library given it counts the installed Tarnwick.
#
# 16 December 2026, T = 10,000, instructions per row per iteration:
#   before the one kernel: hmm_fit 2070
#   one kernel, generic per-row sums: hmm_fit 2334
#   one kernel, per-row sums with K and p fixed at compile time: hmm_fit 2035
# 16 December 2026, T = 10,000 (hmm_fit, baum_welch):
#   before exact moments and one density (483fa03): 1850, 1697
#   moments as block means and centred scatters merged pairwise: 1922, -
#   that, with K fixed in the per-row step, and the driver's density by
#   the Cholesky factor: 1882, 1759
#   that, with a chunk's deviations formed once in the density: 1771, 1648
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args) >= 1) as.integer(args[1]) else 10000L
libs <- if (length(args) >= 2) args[-1] else ""
if (Sys.which("valgrind") == "") stop("valgrind is needed")

here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
}
data_file <- file.path(here(), "hmm-data.R")

run_script <- function(what, iters) {
  body <- c(
    "suppressPackageStartupMessages(library(Tarnwick))",
    sprintf("source(%s)", deparse(data_file)),
    sprintf("data <- bench_series(%d); start <- bench_start()", n_time),
    "tarnwick_threads(1)",
    if (what == "hmm_fit") c(
      "sl <- bench_start_list(start)",
      sprintf(paste("invisible(suppressWarnings(hmm_fit(data$X, 4, start = sl,",
                    "min_covar = 0, max_iter = %d, tol = 0)))"), iters))
    else sprintf(paste("invisible(baum_welch(data$X, rep(NA_real_, %d), 4,",
                       "start$pi, start$A, start$means, start$covariances,",
                       "%d, -1, TRUE))"), n_time, iters))
  file <- tempfile(fileext = ".R")
  writeLines(body, file)
  file
}

count <- function(lib, what, iters) {
  out <- tempfile("callgrind")
  dir.create(out)
  env <- if (nzchar(lib)) paste0("R_LIBS=", shQuote(lib)) else character()
  status <- system2("env", c(env, "valgrind", "--tool=callgrind",
                             "--trace-children=yes",
                             paste0("--callgrind-out-file=", out, "/cg.%p"),
                             "Rscript", run_script(what, iters)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("the counted run failed")
  totals <- vapply(list.files(out, full.names = TRUE), function(f) {
    line <- grep("^totals:", readLines(f), value = TRUE)
    as.numeric(sub("^totals: *", "", line))
  }, numeric(1))
  sum(totals)
}

for (lib in libs) {
  cat(sprintf("Tarnwick from %s, T = %d\n",
              if (nzchar(lib)) lib else "the default library", n_time))
  for (what in c("hmm_fit", "baum_welch")) {
    per_row <- (count(lib, what, 11) - count(lib, what, 1)) / 10 / n_time
    cat(sprintf("  %-10s %6.0f instructions per row per iteration\n",
                what, per_row))
  }
}
