# Benchmark: what an EM iteration on data held by workers costs the calling
# session as the same rows come in more, smaller parts.
#
#   Rscript bench/shard-parts.R                 (1e6 rows as 40, 400, 4000 parts)
#   Rscript bench/shard-parts.R 1e7 4000        (rows, then part counts)
#
# What it does, for each part count, in a new R process (after a run of 4
# small parts there, which compiles what a session compiles once), on 2
# local PSOCK workers with 1 thread each:
#   - loads the rows (4 sticky states, 3 variables, drawn on the workers) as
#     that many equal parts, and fits K = 4 from fixed starting values;
#   - the calling session's processor time (user + system, its own process
#     only) per iteration of hmm_fit()'s EM loop (E-step on the workers,
#     combining, M-step): 20 iterations minus none, the fastest of 3 rounds; and the same for one E-step alone (the round to
#     the workers and the combining of the parts' statistics);
#   - the wall time per E-step, the bytes of a worker's answer to it, and
#     the peak resident memory that loading and a fit (hmm_fit(), 2
#     iterations) added to the calling session (VmHWM, reset before
#     loading);
#   - then the calling session's processor time per message (an empty call
#     to both workers, 200 times), and from the part counts the cost per
#     part: the growth of the E-step's processor time from the fewest to
#     the most parts, divided by the parts added.
# Run it with Tarnwick on R_LIBS; run it again with another build on R_LIBS
# to compare.

suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = TRUE)
# Each part count runs in a process of its own (this script with
# `--count`), so that no count's figures, its peak memory above all, carry
# what an earlier count left in the process.
child <- "--count" %in% args
args <- setdiff(args, "--count")
rows <- if (length(args)) as.numeric(args[1]) else 1e6
counts <- if (length(args) > 1L) as.integer(args[-1]) else c(40L, 400L, 4000L)
n_iter <- 20L
rounds <- 3L

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak <- function() {
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  status_mb("VmRSS")
}
cpu <- function(t) t[["user.self"]] + t[["sys.self"]]

# A part of n rows: states in runs of geometric length, Gaussian noise
# around each state's mean. Made on the worker from the part's number.
part_loader <- function(n) {
  load <- function(i) {
    set.seed(i)
    means <- rbind(c(0, 0, 0), c(1.5, 0.5, -0.5), c(0.5, 2, 1), c(-1, 1, 2))
    runs <- ceiling(n / 10) + 10
    s <- rep(sample.int(4, runs, TRUE), rgeom(runs, 0.05) + 1)[seq_len(n)]
    s[is.na(s)] <- 1L
    means[s, ] + matrix(rnorm(3 * n), n)
  }
  environment(load) <- list2env(list(n = n), parent = globalenv())
  load
}

start <- list(pi = rep(0.25, 4),
              A = matrix(0.02, 4, 4) + diag(0.92, 4),
              means = rbind(c(0.2, 0, 0), c(1.2, 0.6, -0.3), c(0.4, 1.7, 1.2),
                            c(-0.8, 1.2, 1.7)),
              covariances = array(diag(3), c(3, 3, 4)))
fit <- function(shards, max_iter) {
  suppressWarnings(hmm_fit(shards, 4, start = start, max_iter = max_iter,
                           tol = 0, n_candidates = 1))
}

run_count <- function(n_parts) {
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  on.exit(parallel::stopCluster(cl))
  base <- reset_peak()
  shards <- hmm_shards(cl, seq_len(n_parts), part_loader(rows / n_parts),
                       threads = 1)
  fit(shards, 2L)
  # What loading and fitting added to the calling session at most.
  peak <- status_mb("VmHWM") - base
  # The EM loop of hmm_fit() on the shards, without what a fit does once
  # (drawing the sample for the starts: tens of milliseconds, and its
  # garbage collections, would drown the iterations).
  setup <- Tarnwick:::.shard_setup(shards, NULL, NULL, 4L)
  setup$family <- Tarnwick:::.family("gaussian", NULL, 4L)
  em <- function(max_iter) {
    invisible(gc())
    run <- NULL
    time <- system.time(run <- Tarnwick:::.shard_em(
      setup, start, 4L, "full", Tarnwick:::.fit_options(1e-6, max_iter, 0, FALSE)))
    list(cpu = cpu(time), n_iter = length(run$trace))
  }
  per_iter <- min(vapply(seq_len(rounds), function(r) {
    none <- em(0L)
    all <- em(n_iter)
    (all$cpu - none$cpu) / (all$n_iter - none$n_iter)
  }, 0))
  par <- start
  estep <- vapply(seq_len(rounds), function(r) {
    invisible(gc())
    t <- system.time(for (i in 1:5) Tarnwick:::.shard_estep(shards, par, 1L))
    c(cpu = cpu(t) / 5, wall = t[["elapsed"]] / 5)
  }, c(cpu = 0, wall = 0))
  # One worker's answer to an E-step, as it travels.
  mine <- which(shards$node == 1L)
  answer <- parallel::clusterCall(cl[1], Tarnwick:::.shard_call, "estep",
                                  shards$id, list(par = par, threads = 1L),
                                  mine)[[1]]
  answer_bytes <- length(serialize(answer, NULL))
  # The calling session's processor time per message: an empty call to
  # both workers, sent and answered.
  empty <- function() NULL
  environment(empty) <- globalenv()
  message_cpu <- cpu(system.time(for (r in 1:200) {
    parallel::clusterCall(cl, empty)
  })) / 400
  close(shards)
  list(per_iter = per_iter, estep_cpu = min(estep["cpu", ]),
       estep_wall = min(estep["wall", ]), peak = peak,
       bytes = answer_bytes, message_cpu = message_cpu)
}

if (child) {
  # A small run first, so that what a session does once (compiling R's
  # functions, growing its heap for them) falls outside the figures.
  rows_wanted <- rows
  rows <- 4000
  invisible(run_count(4L))
  rows <- rows_wanted
  dput(run_count(counts[1]))
  quit(save = "no")
}
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat(sprintf("Tarnwick %s from %s\n", utils::packageVersion("Tarnwick"),
            dirname(find.package("Tarnwick"))))
cat(sprintf("%.0e rows (K = 4, p = 3) on 2 local workers, 1 thread each; %d iterations, fastest of %d rounds; each count in a new process\n\n",
            rows, n_iter, rounds))
cat(sprintf("%7s %10s | %14s %13s %12s | %11s %12s\n", "parts", "rows/part",
            "caller CPU/it", "E-step CPU", "E-step wall", "peak rise",
            "answer bytes"))
results <- list()
for (n_parts in counts) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--count", format(rows, scientific = FALSE),
                   n_parts), stdout = TRUE)
  r <- eval(parse(text = out))
  results[[length(results) + 1L]] <- r
  cat(sprintf("%7d %10.0f | %11.2f ms %10.2f ms %9.1f ms | %8.1f MB %12.0f\n",
              n_parts, rows / n_parts, 1000 * r$per_iter, 1000 * r$estep_cpu,
              1000 * r$estep_wall, r$peak, r$bytes))
}
first <- results[[1]]
last <- results[[length(results)]]
if (length(counts) > 1L) {
  added <- counts[length(counts)] - counts[1]
  cat(sprintf("\nfrom %d to %d parts: caller CPU per iteration %+.2f ms, per E-step %+.2f ms (%.2f us per part); wall per E-step %+.1f ms\n",
              counts[1], counts[length(counts)],
              1000 * (last$per_iter - first$per_iter),
              1000 * (last$estep_cpu - first$estep_cpu),
              1e6 * (last$estep_cpu - first$estep_cpu) / added,
              1000 * (last$estep_wall - first$estep_wall)))
}
cat(sprintf("caller CPU per message (empty call, sent and answered): %.0f us\n",
            1e6 * median(vapply(results, `[[`, 0, "message_cpu"))))
if (length(counts) > 1L) {
  # What each part costs its worker beyond its rows' share of the E-step.
  per_worker <- (counts[length(counts)] - counts[1]) / 2
  cat(sprintf("a worker's time per part (wall per E-step grown over the parts it gained): %.0f us\n",
              1e6 * (last$estep_wall - first$estep_wall) / per_worker))
}
