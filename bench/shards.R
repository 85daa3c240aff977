# Benchmark: EM on data held by two local worker processes against the same
# fit in memory.
#
#   make bench                   (installs Tarnwick into .lib/ first)
#   Rscript bench/shards.R       (with Tarnwick on R_LIBS)
#   Rscript bench/shards.R big   (also 1e7 rows on 2 workers, and 3 workers)
#
# What it does:
#   - T = 2e6 rows of the benchmark's 4-state, 3-variable model
#     (bench/hmm-data.R) as 200 parts of 1e4 rows, each part drawn on the
#     worker that loads it; 2 local PSOCK workers with 1 thread each;
#   - 8 EM iterations from the benchmark's starting values, timed as the
#     fit with 8 iterations minus the fit with none, against hmm_fit() in
#     memory on the same 200 sequences with 2 threads; the two alternate
#     three times and each keeps its fastest;
#   - prints the time per iteration of both and their ratio, the time per
#     iteration that the calling session spends beyond the busiest worker's
#     computing (messages and waiting), the bytes of one iteration's
#     messages, the round trip of an empty call, and the peak resident
#     memory that loading and fitting added to the calling session;
#   - from these, a cost model per iteration and the efficiency it predicts
#     for 10 and 100 machines at 1e9 rows;
#   - with `big`: first (in a session that has held no data yet) the time
#     per iteration and the session's peak memory for 1e7 rows (1000 parts),
#     and at the end a fit on 3 workers against the fit in memory (T = 2e5).

suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grepl("^--file=", args)])
bench_dir <- if (length(script)) dirname(normalizePath(script)) else "bench"
big <- "big" %in% commandArgs(trailingOnly = TRUE)
source(file.path(bench_dir, "hmm-data.R"))

status_mb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak <- function() {
  invisible(gc())
  tryCatch(cat("5", file = "/proc/self/clear_refs"), error = function(e) NULL)
  status_mb("VmRSS")
}

# Few enough that no fit stops early: from these starting values the
# log-likelihood stops changing at all after 10 to 20 iterations.
n_iter <- 8L
ms <- function(s) sprintf("%.1f ms", 1000 * s)
start <- bench_start()
part_rows <- 1e4
seed_of <- function(i) 1000L * i

workers <- function(n) {
  cl <- parallelly::makeClusterPSOCK(n, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  parallel::clusterCall(cl, function(file) {
    source(file)
    suppressPackageStartupMessages(library(Tarnwick))
    NULL
  }, file.path(bench_dir, "hmm-data.R"))
  cl
}
load_part <- function(i) bench_series(1e4, seed = 1000L * i)$X
environment(load_part) <- globalenv()

fit_shards <- function(shards, max_iter) {
  suppressWarnings(hmm_fit(shards, 4, start = start, max_iter = max_iter,
                           tol = 0))
}

# Time per iteration and what the session spent beyond the workers.
time_shards <- function(shards) {
  cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
  none <- system.time(fit_shards(shards, 0L))
  state <- shards$state
  before <- c(state$rounds, state$beyond)
  fit <- NULL
  all <- system.time(fit <- fit_shards(shards, n_iter))
  rounds <- state$rounds - before[1]
  list(per_iter = (all[["elapsed"]] - none[["elapsed"]]) / n_iter,
       session_cpu = (cpu(all) - cpu(none)) / n_iter,
       beyond = (state$beyond - before[2]) / rounds, fit = fit)
}

# The two fits alternate, `repeats` times, and each keeps its fastest
# round: on a shared virtual machine one process can run a third slower
# than another for minutes at a time.
run_case <- function(n_parts, cl, memory = TRUE, repeats = 3L) {
  base <- reset_peak()
  shards <- hmm_shards(cl, seq_len(n_parts), load_part, threads = 1)
  sharded <- time_shards(shards)
  peak <- status_mb("VmHWM") - base
  out <- list(shards = shards, sharded = sharded, peak = peak)
  if (memory) {
    x <- lapply(seq_len(n_parts), load_part)
    fit_memory <- function(max_iter) {
      suppressWarnings(hmm_fit(x, 4, start = start, max_iter = max_iter,
                               tol = 0, threads = 2))
    }
    time_memory <- function() {
      none <- system.time(fit_memory(0L))[["elapsed"]]
      fit <- NULL
      all <- system.time(fit <- fit_memory(n_iter))[["elapsed"]]
      list(per_iter = (all - none) / n_iter, fit = fit)
    }
    out$memory <- time_memory()
    for (r in seq_len(repeats - 1L)) {
      again <- time_shards(shards)
      if (again$per_iter < out$sharded$per_iter) out$sharded <- again
      again <- time_memory()
      if (again$per_iter < out$memory$per_iter) out$memory <- again
    }
    one <- function(max_iter) {
      system.time(suppressWarnings(hmm_fit(x, 4, start = start,
                                           max_iter = max_iter, tol = 0,
                                           threads = 1)))[["elapsed"]]
    }
    out$one_thread <- (one(5L) - one(0L)) / 5
  }
  out
}

agreement <- function(a, b) {
  if (length(a$loglik_trace) != length(b$loglik_trace)) stop("traces differ in length")
  c(trace = max(abs(a$loglik_trace - b$loglik_trace) /
                  abs(b$loglik_trace)),
    parameters = max(abs(unlist(coef(a)) - unlist(coef(b)))))
}

cl <- workers(2L)
if (big) {
  # First, while the session has not yet held any data of its own.
  cat("T = 1e7 (K = 4, p = 3) as 1000 parts of 1e4 rows on 2 workers\n")
  large <- run_case(1000L, cl, memory = FALSE)
  cat(sprintf("  %s per iteration; peak memory added to the calling session: %.1f MB (the data: %.0f MB)\n\n",
              ms(large$sharded$per_iter), large$peak,
              1e7 * 3 * 8 / 2^20))
  close(large$shards)
  rm(large)
}
n_parts <- 200L
case <- run_case(n_parts, cl)
cat(sprintf("T = %.0e (K = 4, p = 3) as %d parts of %.0e rows\n",
            n_parts * part_rows, n_parts, part_rows))
cat(sprintf("  in memory, 2 threads:        %s per iteration\n",
            ms(case$memory$per_iter)))
cat(sprintf("  2 local workers, 1 thread:   %s per iteration (%.2fx)\n",
            ms(case$sharded$per_iter),
            case$sharded$per_iter / case$memory$per_iter))
cat(sprintf("  beyond the busiest worker:   %s per iteration\n",
            ms(case$sharded$beyond)))
cat(sprintf("  peak memory added to the calling session: %.1f MB (the data: %.0f MB)\n",
            case$peak, n_parts * part_rows * 3 * 8 / 2^20))
same <- agreement(case$sharded$fit, case$memory$fit)
cat(sprintf("  against the fit in memory: trace %.1e relative, parameters %.1e\n",
            same[["trace"]], same[["parameters"]]))

# The pieces of the cost model. Each worker gets its parts in one message
# per iteration (see .shard_estep()), and sends back the exact sums of
# their statistics.
per_worker <- 1
par <- Tarnwick:::.params(case$sharded$fit)
message_bytes <- length(serialize(list(
  fun = Tarnwick:::.shard_call,
  args = list("estep", case$shards$id, list(par = par, threads = 1L),
              1:12)),
  NULL))
mine <- which(case$shards$node == 1L)
answer_bytes <- length(serialize(parallel::clusterCall(
  cl[1], Tarnwick:::.shard_call, "estep", case$shards$id,
  list(par = par, threads = 1L), mine)[[1]], NULL))
round_trip <- median(vapply(1:50, function(i) {
  system.time(parallel::clusterCall(cl, function() NULL))[["elapsed"]]
}, 0))
per_row <- case$one_thread / (n_parts * part_rows)
# The calling session's own work per iteration (sending, receiving, adding
# the statistics, the M-step) grows with the messages; waiting does not.
per_message <- case$sharded$session_cpu / (2 * per_worker)
cat("\nCost model per iteration\n")
cat(sprintf("  to each worker: %d message of %d bytes; back: %d bytes\n",
            per_worker, message_bytes, answer_bytes))
cat(sprintf("  round trip of an empty call on local workers: %s\n",
            ms(round_trip)))
cat(sprintf("  compute per row (1 thread): %.0f ns\n", 1e9 * per_row))
cat(sprintf("  the calling session's computing per iteration: %s, per message %.2f ms\n",
            ms(case$sharded$session_cpu), 1000 * per_message))
for (machines in c(10, 100)) {
  compute <- 1e9 * per_row / machines
  overhead <- round_trip + per_message * per_worker * machines
  cat(sprintf("  %d machines, 1e9 rows, 1 thread each: %.2f s compute + %.3f s messages per iteration: efficiency %.1f%%\n",
              machines, compute, overhead,
              100 * compute / (compute + overhead)))
}

close(case$shards)
parallel::stopCluster(cl)

if (big) {
  cl3 <- suppressWarnings(workers(3L))  # more workers than cores, on purpose
  small <- run_case(20L, cl3)
  same <- agreement(small$sharded$fit, small$memory$fit)
  cat(sprintf("\n3 workers, T = 2e5: trace %.1e relative, parameters %.1e from the fit in memory\n",
              same[["trace"]], same[["parameters"]]))
  parallel::stopCluster(cl3)
}
