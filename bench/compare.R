# Benchmark: Tarnwick's baum_welch against the Gaussian HMM fits of other R
# packages (depmixS4, mhsmm, RcppHMM), on the same data from the same start.
#
#   make bench                    (installs Tarnwick into .lib/ first)
#   Rscript bench/compare.R       (with Tarnwick on R_LIBS)
#
# What it does:
#   - simulates a fixed 4-state, 3-variable Gaussian HMM series
#     (bench/hmm-data.R) at each size T, and starts every fit from the same
#     perturbed truth;
#   - runs baum_welch for exactly 20 iterations (tol = -1, quiet), once
#     without labels and once with the state known at 10 % of the points;
#   - runs each peer for 20 EM updates from the same start, installing it
#     from CRAN into a scratch library (bench/.peers) when it is missing;
#     a peer that cannot be installed or fails is listed as skipped with
#     the reason;
#   - prints, per tool and T: milliseconds per iteration (wall time of the
#     whole 20-iteration fit divided by 20, median over the repeats that
#     follow one untimed 2-update warm-up fit), the
#     final log-likelihood, and the largest absolute difference between
#     its log-likelihood trace and Tarnwick's unlabelled one;
#   - measures the peak memory of a 20-iteration Tarnwick fit at the
#     largest T in a fresh R process (bench/peak-memory.R);
#   - times the EWMA chart against one baum_welch iteration at
#     T = 1,000,000 in a fresh R process (bench/chart.R).
#
# Log-likelihood traces are aligned by parameters: element i is the
# log-likelihood of the parameters entering EM update i (i = 1..20), which
# is Tarnwick's log_lik_vec[-1]. The final log-likelihood is element 20.
#
# Environment variables:
#   TARNWICK_BENCH_T         sizes, comma-separated (default "10000,100000")
#   TARNWICK_BENCH_REPEATS   timed repeats per fit (default 3)
#   TARNWICK_BENCH_PEERS     peers to run, comma-separated, or "none"
#                            (default "depmixS4,mhsmm,RcppHMM")
#   TARNWICK_BENCH_PEER_LIB  scratch library for the peers
#                            (default bench/.peers)
#   TARNWICK_BENCH_MEMORY    "0" skips the peak-memory measurement
#   TARNWICK_BENCH_CHART     "0" skips the EWMA chart against one
#                            baum_welch iteration (bench/chart.R)

n_updates <- 20L

env_list <- function(name, default) {
  value <- Sys.getenv(name, default)
  trimws(strsplit(value, ",", fixed = TRUE)[[1]])
}

sizes <- as.integer(env_list("TARNWICK_BENCH_T", "10000,100000"))
repeats <- as.integer(Sys.getenv("TARNWICK_BENCH_REPEATS", "3"))
peer_names <- env_list("TARNWICK_BENCH_PEERS", "depmixS4,mhsmm,RcppHMM")
peer_names <- setdiff(peer_names, c("none", ""))
measure_memory <- Sys.getenv("TARNWICK_BENCH_MEMORY", "1") != "0"
if (anyNA(sizes) || any(sizes < 2)) stop("TARNWICK_BENCH_T: sizes must be integers >= 2")
if (is.na(repeats) || repeats < 1) stop("TARNWICK_BENCH_REPEATS must be >= 1")

script_path <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg)) normalizePath(sub("^--file=", "", file_arg[1])) else "bench/compare.R"
})
bench_dir <- dirname(script_path)
source(file.path(bench_dir, "hmm-data.R"))

peer_lib <- Sys.getenv("TARNWICK_BENCH_PEER_LIB", file.path(bench_dir, ".peers"))
dir.create(peer_lib, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(normalizePath(peer_lib), .libPaths()))

suppressPackageStartupMessages(library(Tarnwick))

# ---------------------------------------------------------------------------
# Peer installation

# The repositories this R is configured with; none set is an error that says
# how to set one.
cran_repos <- function() {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (length(repos) == 0) {
    stop("no package repository is set, so the peers cannot be installed; ",
         "set one with options(repos = ...)", call. = FALSE)
  }
  repos
}

# Dependencies whose current CRAN release does not build here, with the
# archived CRAN release to use instead. Rsolnp 2.x does not compile against
# Rcpp 1.1 ("call of overloaded Function_Impl ... is ambiguous"); 1.16 is
# the last pure-R release and is all depmixS4 needs (it uses solnp only for
# constrained direct optimisation, never in EM).
archive_fallbacks <- c(Rsolnp = "1.16")

installed_here <- function(pkg) {
  nzchar(system.file(package = pkg, lib.loc = .libPaths()))
}

# Installs pkg into the scratch library when missing. Returns NULL when the
# package can be loaded, otherwise the reason why not.
ensure_peer <- function(pkg) {
  if (requireNamespace(pkg, quietly = TRUE)) return(NULL)
  problems <- character()
  try_install <- function(what, ...) {
    withCallingHandlers(
      tryCatch(utils::install.packages(what, lib = peer_lib, Ncpus = 1,
                                       quiet = TRUE, ...),
               error = function(e) problems <<- c(problems, conditionMessage(e))),
      warning = function(w) {
        problems <<- c(problems, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }
  message("installing ", pkg, " from CRAN into ", peer_lib, " ...")
  try_install(pkg, repos = cran_repos())
  if (!installed_here(pkg)) {
    for (dep in names(archive_fallbacks)) {
      if (installed_here(dep)) next
      if (!any(grepl(dep, problems, fixed = TRUE))) next
      url <- sprintf("%s/src/contrib/Archive/%s/%s_%s.tar.gz",
                     sub("/$", "", cran_repos()[["CRAN"]]), dep, dep,
                     archive_fallbacks[[dep]])
      message("  ", dep, " failed to build; trying its release ",
              archive_fallbacks[[dep]], " from the CRAN archive")
      try_install(url, repos = NULL, type = "source")
    }
    if (!installed_here(pkg)) try_install(pkg, repos = cran_repos())
  }
  if (requireNamespace(pkg, quietly = TRUE)) return(NULL)
  reason <- unique(problems)
  if (!length(reason)) reason <- "installed but cannot be loaded"
  paste(reason, collapse = "; ")
}

# ---------------------------------------------------------------------------
# The fits. Each runner takes the data and the starting values, performs
# exactly `updates` EM updates and returns list(trace = <updates values>)
# (RcppHMM: trace NULL, see below).

run_tarnwick <- function(X, labels, start, updates = n_updates) {
  fit <- baum_welch(X, labels, length(start$pi), start$pi, start$A,
                    start$means, start$covariances, updates, -1, TRUE)
  trace <- drop(fit$log_lik_vec)[-1]
  if (fit$n_iterations != updates || length(trace) != updates) {
    stop(sprintf("baum_welch ran %d iterations, not %d",
                 fit$n_iterations, updates))
  }
  list(trace = trace)
}

# depmixS4: em() makes maxit + 1 updates (its loop runs j = 0..maxit), so
# maxit = n_updates - 1. Its forward-backward routine fb() runs once for the
# start and once after every update; a trace on fb() records the trace.
# The MVN response's M-step is maximum likelihood (cov.wt(method = "ML")).
depmix_model <- function(X, start) {
  K <- length(start$pi)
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
  prior <- depmixS4::transInit(~1, nstates = K, data = data.frame(1),
                               family = depmixS4::multinomial("identity"),
                               pstart = start$pi)
  depmixS4::makeDepmix(response = response, transition = transition,
                       prior = prior, homogeneous = TRUE)
}

run_depmixS4 <- function(X, start, updates = n_updates) {
  model <- depmix_model(X, start)
  record <- new.env()
  record$ll <- numeric()
  # Only the calls made by the EM routine itself count: fit() evaluates the
  # final log-likelihood again afterwards.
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
  invisible(utils::capture.output(
    depmixS4::fit(model, verbose = FALSE,
                  emcontrol = depmixS4::em.control(maxit = updates - 1L,
                                                   tol = -Inf,
                                                   crit = "absolute",
                                                   random.start = FALSE))))
  # fb() ran for the start and after each update: the first `updates`
  # values belong to the parameters entering updates 1..`updates`.
  if (length(record$ll) != updates + 1L) {
    stop(sprintf("depmixS4 made %d updates, not %d", length(record$ll) - 1L,
                 updates))
  }
  list(trace = record$ll[seq_len(updates)])
}

# mhsmm: hmmfit(maxit = n) makes n updates and records the log-likelihood of
# the parameters entering each. Its default multivariate M-step
# (mstep.mvnorm) uses cov.wt's unbiased covariance; this one is maximum
# likelihood, the same estimator as the others.
mstep_mvnorm_ml <- function(x, wt) {
  emission <- list(mu = list(), sigma = list())
  for (i in seq_len(ncol(wt))) {
    fit <- stats::cov.wt(x, wt[, i], method = "ML")
    emission$mu[[i]] <- fit$center
    emission$sigma[[i]] <- fit$cov
  }
  emission
}

run_mhsmm <- function(X, start, updates = n_updates) {
  model <- mhsmm::hmmspec(init = start$pi, trans = start$A,
                          parms.emission = list(mu = start$means,
                                                sigma = start$covariances),
                          dens.emission = mhsmm::dmvnorm.hsmm)
  fit <- mhsmm::hmmfit(list(x = X, N = nrow(X)), model,
                       mstep = mstep_mvnorm_ml, maxit = updates, tol = -Inf)
  if (length(fit$loglik) != updates) {
    stop(sprintf("mhsmm recorded %d log-likelihoods, not %d",
                 length(fit$loglik), updates))
  }
  list(trace = fit$loglik)
}

# RcppHMM: learnEM(iter = n) makes n updates but prints only the change of
# the log-likelihood, to 6 significant digits. The timed fit is one call;
# the trace comes from a separate run of single updates, each preceded by
# loglikelihood() of the parameters entering it (one update at a time gives
# the same parameters as one call). RcppHMM keeps the initial probabilities
# fixed at their starting values, and its updates are not the
# maximum-likelihood ones: its trace starts at the same value as the others
# and leaves them from the first update on.
rcpphmm_model <- function(start) {
  K <- length(start$pi)
  p <- length(start$means[[1]])
  model <- RcppHMM::initGHMM(K, p)
  RcppHMM::setParameters(model, list(
    A = start$A, Pi = start$pi,
    Mu = do.call(cbind, start$means),
    Sigma = array(unlist(start$covariances), c(p, p, K))))
}

run_rcpphmm <- function(X, start, updates = n_updates) {
  model <- rcpphmm_model(start)
  invisible(utils::capture.output(
    RcppHMM::learnEM(model, t(X), iter = updates, delta = -1, print = FALSE)))
  list(trace = NULL)
}

trace_rcpphmm <- function(X, start) {
  model <- rcpphmm_model(start)
  Y <- t(X)
  ll <- numeric(n_updates)
  for (i in seq_len(n_updates)) {
    ll[i] <- RcppHMM::loglikelihood(model, Y)
    invisible(utils::capture.output(
      model <- RcppHMM::learnEM(model, Y, iter = 1, delta = -1, print = FALSE)))
  }
  ll
}

peers <- list(
  depmixS4 = list(run = run_depmixS4,
                  note = "ML covariances; em maxit = 19 (it makes maxit + 1 updates)"),
  mhsmm = list(run = run_mhsmm,
               note = "hmmfit with an ML covariance M-step"),
  RcppHMM = list(run = run_rcpphmm, trace = trace_rcpphmm,
                 note = "not ML EM: same start, different updates; pi kept fixed")
)
unknown <- setdiff(peer_names, names(peers))
if (length(unknown)) stop("unknown peer(s): ", paste(unknown, collapse = ", "))

# ---------------------------------------------------------------------------
# Measurement

# Runs fn() `repeats` times after one untimed warm-up call of warm_up();
# returns the median ms per update and the value of the first timed run.
# The warm-up (a 2-update fit at the same size) lets the process's memory
# allocator settle: the first large allocations of a fresh process cost
# page faults that later calls do not pay, which otherwise shows up as
# noise in the first size measured.
timed <- function(fn, warm_up) {
  warm_up()
  seconds <- numeric(repeats)
  first <- NULL
  for (r in seq_len(repeats)) {
    invisible(gc())
    t0 <- proc.time()[["elapsed"]]
    value <- fn()
    seconds[r] <- proc.time()[["elapsed"]] - t0
    if (r == 1) first <- value
  }
  list(ms = 1000 * stats::median(seconds) / n_updates, value = first)
}

rows <- list()
add_row <- function(tool, n_time, ms = NA, final = NA, diff = NA,
                    note = "", labels = "none") {
  rows[[length(rows) + 1L]] <<- data.frame(tool = tool, labels = labels,
                                           T = n_time, ms = ms,
                                           final = final, diff = diff,
                                           note = note,
                                           stringsAsFactors = FALSE)
}
first_line <- function(e) strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1]][1]

peer_status <- list()
for (peer in peer_names) peer_status[[peer]] <- ensure_peer(peer)

start <- bench_start()
cat(sprintf("Tarnwick benchmark: K = 4 states, p = 3 variables, %d EM updates, median of %d run(s)\n",
            n_updates, repeats))
cat(sprintf("R %s; BLAS %s\n", getRversion(),
            basename(extSoftVersion()[["BLAS"]])))

for (n_time in sizes) {
  series <- bench_series(n_time)
  X <- series$X
  unlabelled <- rep(NA_real_, n_time)
  cat(sprintf("\nT = %d ...\n", n_time))

  reference <- NULL
  result <- tryCatch(timed(function() run_tarnwick(X, unlabelled, start),
                           function() run_tarnwick(X, unlabelled, start, 2L)),
                     error = function(e) e)
  if (inherits(result, "error")) {
    add_row("Tarnwick", n_time, note = paste("failed:", first_line(result)))
  } else {
    reference <- result$value$trace
    add_row("Tarnwick", n_time, result$ms, reference[n_updates], 0,
            "reference trace")
  }

  result <- tryCatch(timed(function() run_tarnwick(X, series$labels, start),
                           function() run_tarnwick(X, series$labels, start, 2L)),
                     error = function(e) e)
  if (inherits(result, "error")) {
    add_row("Tarnwick", n_time, note = paste("failed:", first_line(result)),
            labels = "10%")
  } else {
    add_row("Tarnwick", n_time, result$ms,
            result$value$trace[n_updates], NA,
            "no peer fits known states", labels = "10%")
  }

  for (peer in peer_names) {
    if (!is.null(peer_status[[peer]])) {
      add_row(peer, n_time, note = paste("skipped: not installable:",
                                         peer_status[[peer]]))
      next
    }
    tool <- peers[[peer]]
    result <- tryCatch({
      run <- timed(function() tool$run(X, start),
                   function() tool$run(X, start, 2L))
      trace <- if (is.null(tool$trace)) run$value$trace else tool$trace(X, start)
      list(ms = run$ms, trace = trace)
    }, error = function(e) e)
    if (inherits(result, "error")) {
      add_row(peer, n_time, note = paste("skipped: failed:", first_line(result)))
      next
    }
    diff <- if (is.null(reference)) NA else max(abs(result$trace - reference))
    add_row(peer, n_time, result$ms, result$trace[n_updates], diff, tool$note)
  }
}

table <- do.call(rbind, rows)

fmt_num <- function(x, f) ifelse(is.na(x), "-", sprintf(f, x))
cat("\n")
cat(sprintf("%-9s %-6s %7s %11s %18s %12s  %s\n", "tool", "labels", "T",
            "ms/iter", "final loglik", "max |diff|", "note"))
for (i in seq_len(nrow(table))) {
  r <- table[i, ]
  cat(sprintf("%-9s %-6s %7d %11s %18s %12s  %s\n", r$tool, r$labels, r$T,
              fmt_num(r$ms, "%.2f"), fmt_num(r$final, "%.6f"),
              fmt_num(r$diff, "%.2e"), r$note))
}
cat("\nms/iter: wall time of the whole 20-update fit / 20. max |diff|: largest absolute\n")
cat("difference of the log-likelihood trace (parameters entering updates 1..20)\n")
cat("from Tarnwick's unlabelled one.\n")

# Side-by-side figures for the speed and agreement goals.
cat("\nSummary:\n")
tarnwick_ms <- function(n_time) {
  hit <- table$tool == "Tarnwick" & table$labels == "none" & table$T == n_time
  table$ms[hit][1]
}
for (n_time in sizes) {
  peer_rows <- table[table$tool != "Tarnwick" & table$T == n_time & !is.na(table$ms), ]
  own <- tarnwick_ms(n_time)
  if (nrow(peer_rows) && !is.na(own)) {
    best <- peer_rows[which.min(peer_rows$ms), ]
    # The goal is set at T = 100,000; smaller series show the fixed costs.
    goal <- if (n_time == 100000) " (goal: >= 20)" else ""
    cat(sprintf("  T = %d: fastest peer %s %.2f ms/iter; Tarnwick %.2f ms/iter: %.1f times faster%s\n",
                n_time, best$tool, best$ms, own, best$ms / own, goal))
  }
}
if (length(sizes) >= 2) {
  small <- min(sizes)
  large <- max(sizes)
  a <- tarnwick_ms(small)
  b <- tarnwick_ms(large)
  if (!is.na(a) && !is.na(b)) {
    cat(sprintf("  scaling: T = %d costs %.2f times T = %d (%.0f times the points; goal: <= %.1f)\n",
                large, b / a, small, large / small, 1.1 * large / small))
  }
}
peer_diff <- table$diff[table$tool %in% c("depmixS4", "mhsmm") & !is.na(table$diff)]
if (length(peer_diff)) {
  cat(sprintf("  largest trace difference, maximum-likelihood peers (depmixS4, mhsmm): %.2e (goal: <= 1e-5)\n",
              max(peer_diff)))
}

# ---------------------------------------------------------------------------
# Peak memory of one 20-iteration fit at the largest T, in a fresh process.

if (measure_memory) {
  n_time <- max(sizes)
  cat(sprintf("\nPeak memory of a %d-iteration unlabelled fit at T = %d (fresh R process):\n",
              n_updates, n_time))
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript,
                                  c(shQuote(file.path(bench_dir, "peak-memory.R")),
                                    n_time),
                                  stdout = TRUE, stderr = TRUE))
  values <- grep("^[a-z_]+ ", out, value = TRUE)
  fields <- setNames(sub("^[a-z_]+ ", "", values), sub(" .*$", "", values))
  if (!"peak_rise_mb" %in% names(fields)) {
    cat("  failed:\n", paste0("    ", out, collapse = "\n"), "\n", sep = "")
  } else {
    num <- function(key) as.numeric(fields[[key]])
    sizes_mb <- num("input_mb") + num("result_mb")
    cat(sprintf("  peak resident set during the fit minus resident set before: %.1f MB (%s)\n",
                num("peak_rise_mb"), fields[["method"]]))
    cat(sprintf("  object.size: input %.1f MB + result %.1f MB = %.1f MB\n",
                num("input_mb"), num("result_mb"), sizes_mb))
    cat(sprintf("  goal: below 2 x (input + result) = %.1f MB: %s\n", 2 * sizes_mb,
                if (num("peak_rise_mb") < 2 * sizes_mb) "met" else "not met"))
  }
}

skipped <- table[grepl("^skipped", table$note), c("tool", "T", "note")]
if (nrow(skipped)) {
  cat("\nSkipped:\n")
  for (i in seq_len(nrow(skipped))) {
    cat(sprintf("  %s (T = %d): %s\n", skipped$tool[i], skipped$T[i], skipped$note[i]))
  }
}

# The EWMA chart against one baum_welch iteration at T = 1,000,000, in a
# fresh R process (bench/chart.R).
if (Sys.getenv("TARNWICK_BENCH_CHART", "1") != "0") {
  cat("\n")
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, shQuote(file.path(bench_dir, "chart.R")))
  if (!identical(status, 0L)) cat("  bench/chart.R failed (status ", status, ")\n", sep = "")
}
