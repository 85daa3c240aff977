# Benchmark: hmm_fit() on many sequences and on one long one (K = 4 states,
# p = 3 variables, full covariances; bench/hmm-data.R's model and start).
#
#   make bench                       (installs Tarnwick into .lib/ first)
#   Rscript bench/sequences.R        (with Tarnwick on R_LIBS)
#
# Prints:
#   1. ms per iteration of 1,000 sequences of 1,000 points against one
#      sequence of 1,000,000 points (goal: at most 1.3 times), at the default
#      thread count;
#   2. ms per iteration of the one long sequence on 1 and on 2 threads
#      (goal: 2 threads at least 1.6 times faster);
#   3. one sequence of 10,000,000 points against 1,000,000 in fresh
#      processes (bench/fit-memory.R): ms per iteration (time linear in T)
#      and the rise of the resident set against input + 3 T x K doubles;
#   4. the peers that fit several sequences (depmixS4 through `ntimes`,
#      mhsmm through `N`) on the same sequences from the same start:
#      ms per iteration and the log-likelihood after the updates.
#
# Parts 1 and 2 time a fit of 1 + n iterations and one of 1, and divide the
# difference by n, so that the work done once per call does not count; they
# alternate the settings they compare and keep the fastest of the repeats,
# so that load from elsewhere on the machine hits each alike. Parts 3 and 4
# divide the time of the whole fit by its iterations.
#
# Environment variables:
#   TARNWICK_BENCH_REPEATS   timed repeats (default 3)
#   TARNWICK_BENCH_ITER      EM iterations per timed fit (default 5)
#   TARNWICK_BENCH_BIG       length of the one long sequence of part 3
#                            (default 1e7; "0" skips part 3)
#   TARNWICK_BENCH_PEERS     peers of part 4, comma-separated, or "none"
#                            (default "depmixS4,mhsmm")
#   TARNWICK_BENCH_PEER_SEQ  sequences x points of part 4 (default "100x1000")
#   TARNWICK_BENCH_PEER_LIB  scratch library for the peers (default
#                            bench/.peers; bench/compare.R installs them)

repeats <- as.integer(Sys.getenv("TARNWICK_BENCH_REPEATS", "3"))
iters <- as.integer(Sys.getenv("TARNWICK_BENCH_ITER", "5"))
big <- as.numeric(Sys.getenv("TARNWICK_BENCH_BIG", "1e7"))
peer_names <- trimws(strsplit(Sys.getenv("TARNWICK_BENCH_PEERS",
                                         "depmixS4,mhsmm"), ",")[[1]])
peer_names <- setdiff(peer_names, c("none", ""))
peer_shape <- as.integer(strsplit(Sys.getenv("TARNWICK_BENCH_PEER_SEQ",
                                             "100x1000"), "x")[[1]])

bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})
source(file.path(bench_dir, "hmm-data.R"))
peer_lib <- Sys.getenv("TARNWICK_BENCH_PEER_LIB", file.path(bench_dir, ".peers"))
if (dir.exists(peer_lib)) .libPaths(c(normalizePath(peer_lib), .libPaths()))
suppressPackageStartupMessages(library(Tarnwick))

start <- bench_start()
K <- length(start$pi)
start_list <- list(pi = start$pi, A = start$A,
                   means = do.call(rbind, start$means),
                   covariances = simplify2array(start$covariances))

fit <- function(X, lengths = NULL, n_iter = iters) {
  suppressWarnings(hmm_fit(X, K, lengths = lengths, start = start_list,
                           min_covar = 0, max_iter = n_iter, tol = 0))
}

# Per-iteration time of each setting (a function of the iteration count):
# the fastest fit of 1 + `iters` iterations minus the fastest fit of 1, over
# `iters`, so that the work done once per call (input checks, the final
# E-step with posteriors) does not count. One untimed call of each first,
# then `repeats` rounds that time every setting in turn.
race <- function(settings) {
  for (run in settings) run(1L)
  long <- short <- matrix(NA_real_, repeats, length(settings),
                          dimnames = list(NULL, names(settings)))
  elapsed <- function(f, n) {
    invisible(gc())
    t0 <- proc.time()[["elapsed"]]
    f(n)
    proc.time()[["elapsed"]] - t0
  }
  for (r in seq_len(repeats)) {
    for (s in names(settings)) {
      short[r, s] <- elapsed(settings[[s]], 1L)
      long[r, s] <- elapsed(settings[[s]], 1L + iters)
    }
  }
  1000 * (apply(long, 2, min) - apply(short, 2, min)) / iters
}

cat(sprintf("hmm_fit benchmark: K = %d, p = 3, full covariances, %d timed iterations per fit, fastest of %d\n",
            K, iters, repeats))
cat(sprintf("R %s; %s; %d cores; load average %s\n", getRversion(),
            utils::sessionInfo()$running, parallel::detectCores(),
            paste(tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                           error = function(e) "?"), collapse = " ")))

# ---------------------------------------------------------------------------
# 1 and 2: many sequences against one, 1 thread against 2.

X <- bench_series(1e6)$X
threads_default <- tarnwick_threads()
many_lengths <- rep(1000L, 1000L)
on_threads <- function(n, expr) {
  tarnwick_threads(n)
  on.exit(tarnwick_threads(NULL))
  expr
}
ms <- race(list(
  one_default = function(n) fit(X, NULL, n),
  many_default = function(n) fit(X, many_lengths, n),
  one_1 = function(n) on_threads(1, fit(X, NULL, n)),
  one_2 = function(n) on_threads(2, fit(X, NULL, n)),
  many_1 = function(n) on_threads(1, fit(X, many_lengths, n))
))
cat(sprintf("\n1,000 sequences of 1,000 points against one of 1,000,000 (%d thread(s)):\n",
            threads_default))
cat(sprintf("  one sequence     %8.1f ms per iteration\n", ms[["one_default"]]))
cat(sprintf("  1,000 sequences  %8.1f ms per iteration: %.2f times one (goal: at most 1.3)\n",
            ms[["many_default"]], ms[["many_default"]] / ms[["one_default"]]))
cat(sprintf("  on 1 thread: %.1f against %.1f ms, %.2f times\n", ms[["many_1"]],
            ms[["one_1"]], ms[["many_1"]] / ms[["one_1"]]))
cat("\nOne sequence of 1,000,000 points, 1 thread against 2:\n")
cat(sprintf("  1 thread   %8.1f ms per iteration\n", ms[["one_1"]]))
cat(sprintf("  2 threads  %8.1f ms per iteration: %.2f times faster (goal: at least 1.6)\n",
            ms[["one_2"]], ms[["one_1"]] / ms[["one_2"]]))
same <- function(lengths) {
  a <- on_threads(1, fit(X, lengths, 3))
  b <- on_threads(2, fit(X, lengths, 3))
  identical(a$loglik_trace, b$loglik_trace) && identical(a$posterior, b$posterior)
}
cat(sprintf("  results of 1 and 2 threads identical: one sequence %s, 1,000 sequences %s\n",
            same(NULL), same(many_lengths)))
rm(X)
invisible(gc())

# ---------------------------------------------------------------------------
# 3: ten million points, in fresh processes so that the resident set shows
# the compiled code's buffers.

memory_run <- function(n_time) {
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c(shQuote(file.path(bench_dir, "fit-memory.R")),
                                             format(n_time, scientific = FALSE), iters),
                                  stdout = TRUE, stderr = TRUE))
  value <- function(pattern) {
    line <- grep(pattern, out, value = TRUE)
    if (!length(line)) return(NA_real_)
    as.numeric(sub("^[^:]*: *([0-9.]+).*$", "\\1", line[1]))
  }
  list(ms = value("^time per iteration"), rise = value("^peak rise"),
       bound = value("^input \\+ 3 T x K"), out = out)
}
if (big > 0) {
  cat(sprintf("\nOne sequence of %s points against 1,000,000 (fresh R processes, %d thread(s)):\n",
              format(big, big.mark = ",", scientific = FALSE), threads_default))
  small_run <- memory_run(1e6)
  big_run <- memory_run(big)
  if (is.na(big_run$ms) || is.na(small_run$ms)) {
    cat("  failed:\n", paste0("    ", c(small_run$out, big_run$out), collapse = "\n"), "\n")
  } else {
    cat(sprintf("  T = 1,000,000: %8.1f ms per iteration\n", small_run$ms))
    cat(sprintf("  T = %s: %8.1f ms per iteration: %.2f times, for %.0f times the points\n",
                format(big, big.mark = ",", scientific = FALSE), big_run$ms,
                big_run$ms / small_run$ms, big / 1e6))
    cat(sprintf("  peak rise of the resident set %.1f MB; input + 3 T x K doubles %.1f MB: %s\n",
                big_run$rise, big_run$bound,
                if (big_run$rise < big_run$bound) "below" else "NOT below"))
  }
}

# ---------------------------------------------------------------------------
# 4: peers that fit several sequences, same sequences, same start.

n_seq <- peer_shape[1]
seq_len_each <- peer_shape[2]
peer_iters <- 10L

run_tarnwick <- function(X, lengths) {
  f <- suppressWarnings(hmm_fit(X, K, lengths = lengths, start = start_list,
                                min_covar = 0, max_iter = peer_iters, tol = 0))
  f$loglik_trace
}

run_depmixS4 <- function(X, lengths) {
  data <- data.frame(x1 = X[, 1], x2 = X[, 2], x3 = X[, 3])
  response <- lapply(seq_len(K), function(k) {
    S <- start$covariances[[k]]
    list(depmixS4::MVNresponse(cbind(x1, x2, x3) ~ 1, data = data,
                               pstart = c(start$means[[k]],
                                          S[lower.tri(S, diag = TRUE)])))
  })
  transition <- lapply(seq_len(K), function(k) {
    depmixS4::transInit(~1, nstates = K, data = data.frame(1),
                        family = depmixS4::multinomial("identity"),
                        pstart = start$A[k, ])
  })
  # The prior model has one row per sequence.
  prior <- depmixS4::transInit(~1, nstates = K,
                               data = data.frame(one = rep(1, length(lengths))),
                               family = depmixS4::multinomial("identity"),
                               pstart = start$pi)
  model <- depmixS4::makeDepmix(response = response, transition = transition,
                                prior = prior, homogeneous = TRUE,
                                ntimes = lengths)
  record <- new.env()
  record$ll <- numeric()
  in_em <- function(calls) {
    any(vapply(calls, function(cl) identical(cl[[1]], quote(em.depmix)), NA))
  }
  suppressMessages(trace("fb", where = asNamespace("depmixS4"), print = FALSE,
                         exit = bquote(if (.(in_em)(sys.calls())) {
                           assign("ll", c(get("ll", envir = .(record)),
                                          returnValue()$logLike),
                                  envir = .(record))
                         })))
  on.exit(suppressMessages(untrace("fb", where = asNamespace("depmixS4"))))
  # em() makes maxit + 1 updates.
  invisible(utils::capture.output(
    depmixS4::fit(model, verbose = FALSE,
                  emcontrol = depmixS4::em.control(maxit = peer_iters - 1L,
                                                   tol = -Inf, crit = "absolute",
                                                   random.start = FALSE))))
  record$ll[seq_len(peer_iters)]
}

mstep_mvnorm_ml <- function(x, wt) {
  emission <- list(mu = list(), sigma = list())
  for (i in seq_len(ncol(wt))) {
    f <- stats::cov.wt(x, wt[, i], method = "ML")
    emission$mu[[i]] <- f$center
    emission$sigma[[i]] <- f$cov
  }
  emission
}

run_mhsmm <- function(X, lengths) {
  model <- mhsmm::hmmspec(init = start$pi, trans = start$A,
                          parms.emission = list(mu = start$means,
                                                sigma = start$covariances),
                          dens.emission = mhsmm::dmvnorm.hsmm)
  f <- mhsmm::hmmfit(list(x = X, N = lengths), model, mstep = mstep_mvnorm_ml,
                     maxit = peer_iters, tol = -Inf)
  f$loglik
}

if (length(peer_names)) {
  X <- bench_series(n_seq * seq_len_each)$X
  lengths <- rep(seq_len_each, n_seq)
  runners <- list(Tarnwick = run_tarnwick, depmixS4 = run_depmixS4,
                  mhsmm = run_mhsmm)
  cat(sprintf("\nPeers on %d sequences of %d points, %d EM updates from the same start:\n",
              n_seq, seq_len_each, peer_iters))
  cat(sprintf("  %-9s %10s %18s %12s  %s\n", "tool", "ms/iter", "loglik after",
              "max |diff|", "note"))
  reference <- NULL
  for (tool in c("Tarnwick", peer_names)) {
    if (tool != "Tarnwick" && !requireNamespace(tool, quietly = TRUE)) {
      cat(sprintf("  %-9s skipped: not installed (bench/compare.R installs it into %s)\n",
                  tool, peer_lib))
      next
    }
    result <- tryCatch({
      t0 <- proc.time()[["elapsed"]]
      trace <- runners[[tool]](X, lengths)
      list(ms = 1000 * (proc.time()[["elapsed"]] - t0) / peer_iters, trace = trace)
    }, error = function(e) e)
    if (inherits(result, "error")) {
      cat(sprintf("  %-9s failed: %s\n", tool, conditionMessage(result)))
      next
    }
    if (tool == "Tarnwick") reference <- result$trace
    # hmm_fit stops early if the log-likelihood stops changing at all.
    common <- seq_len(min(length(result$trace), length(reference)))
    diff <- if (is.null(reference)) NA else
      max(abs(result$trace[common] - reference[common]))
    cat(sprintf("  %-9s %10.1f %18.6f %12.2e  %s\n", tool, result$ms,
                result$trace[length(result$trace)], diff,
                switch(tool, Tarnwick = "hmm_fit(lengths = ...)",
                       depmixS4 = "makeDepmix(ntimes = ...)",
                       mhsmm = "hmmfit(list(x, N = ...)), ML covariance M-step")))
  }
  cat("  loglik after: of the parameters entering the last update; max |diff|: largest\n")
  cat("  absolute difference of that trace from Tarnwick's.\n")
}
