# Benchmark: hmm_select() on two local worker processes against one process.
#
#   make bench                   (installs Tarnwick into .lib/ first)
#   Rscript bench/select.R       (with Tarnwick on R_LIBS)
#
# What it does:
#   - draws the benchmark's 4-state, 3-variable series (bench/hmm-data.R)
#     at T = 100,000;
#   - runs hmm_select(n_states = 2:5, n_starts = 2) (8 fits) sequentially
#     with tarnwick_threads(1), then under plan(multisession, workers = 2)
#     with the workers started, and Tarnwick loaded in them, before timing;
#   - prints the wall time of each (median over the repeats), the speed-up,
#     and whether the two tables agree in every column but `time` (within
#     1e-8 relative; they come from the same seed).
#
# The speed-up is bounded by the balance of the fits over the two workers:
# the fits differ in their number of iterations.
#
# Environment variables:
#   TARNWICK_BENCH_SELECT_T        series length (default 100000)
#   TARNWICK_BENCH_REPEATS         timed repeats of each (default 1)
#   TARNWICK_BENCH_SELECT_MAX_ITER EM iterations per fit at most (default 100)

suppressPackageStartupMessages(library(Tarnwick))

env_number <- function(name, default) {
  value <- as.numeric(Sys.getenv(name, default))
  if (is.na(value) || value < 1) stop(name, " must be a positive number")
  value
}
n_time <- env_number("TARNWICK_BENCH_SELECT_T", "100000")
repeats <- env_number("TARNWICK_BENCH_REPEATS", "3")
max_iter <- env_number("TARNWICK_BENCH_SELECT_MAX_ITER", "100")

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grepl("^--file=", args)])
bench_dir <- if (length(script)) dirname(normalizePath(script)) else "bench"
source(file.path(bench_dir, "hmm-data.R"))

X <- bench_series(n_time)$X
colnames(X) <- c("x1", "x2", "x3")

run_select <- function() {
  set.seed(7)
  started <- proc.time()[["elapsed"]]
  sel <- suppressWarnings(hmm_select(X, n_states = 2:5, n_starts = 2,
                                     max_iter = max_iter, tol = 1e-7))
  list(sel = sel, seconds = proc.time()[["elapsed"]] - started)
}
timed <- function() {
  runs <- lapply(seq_len(repeats), function(i) run_select())
  list(sel = runs[[1]]$sel,
       seconds = stats::median(vapply(runs, `[[`, numeric(1), "seconds")))
}

cat(sprintf("hmm_select(n_states = 2:5, n_starts = 2) on T = %s, p = 3, at most %d iterations per fit\n",
            format(n_time, big.mark = ",", scientific = FALSE), as.integer(max_iter)))
cat(sprintf("%s, %d cores, R %s, %s\n\n", Sys.info()[["nodename"]],
            parallel::detectCores(), getRversion(), format(Sys.time(), tz = "UTC", usetz = TRUE)))

future::plan(future::sequential)
old_threads <- tarnwick_threads(1)
one <- timed()
tarnwick_threads(NULL)

future::plan(future::multisession, workers = 2)
# Start both workers and load Tarnwick in them before timing.
invisible(future.apply::future_lapply(1:2, function(i) {
  loadNamespace("Tarnwick")
  Sys.getpid()
}, future.chunk.size = 1L))
two <- timed()
future::plan(future::sequential)

columns <- setdiff(names(one$sel$table), "time")
agree <- isTRUE(all.equal(one$sel$table[columns], two$sel$table[columns],
                          tolerance = 1e-8))
print(one$sel)
cat(sprintf("\nsequential, 1 thread:        %7.1f s\n", one$seconds))
cat(sprintf("multisession, 2 workers:     %7.1f s\n", two$seconds))
cat(sprintf("speed-up:                    %7.2fx\n", one$seconds / two$seconds))
cat(sprintf("same table (all but time):   %s\n", if (agree) "yes" else "NO"))
cat("\nEvery fit (sequential run): EM iterations and seconds\n")
print(one$sel$starts[c("n_states", "start", "method", "n_iter", "time")],
      row.names = FALSE)
