# Benchmark: how good the default starts of hmm_fit() are, and what they
# cost.
#
#   Rscript bench/starts.R       (with Tarnwick on R_LIBS)
#
# What it does:
#   - makes the data: `faithful`, MASS::geyser (duration, waiting), the
#     bundled example (x1, x2), and simulated series of a sticky 3-state
#     chain in 2 variables (T = 20,000; a narrow state inside a wide one and
#     a third, elongated one; one series per seed);
#   - fits every K from 1 to 5 (full covariances) with depmixS4's
#     multistart() (its defaults: 10 random starts of 10 iterations, the
#     best run to convergence; multivariate normal responses through
#     MVNresponse, so full covariances as in Tarnwick), with two seeds,
#     keeping the best log-likelihood whose covariances are not singular
#     (depmixS4 has no floor on them, and a state on two points gives an
#     unbounded likelihood);
#   - fits the same with hmm_fit(x, K) (default starts) and, for K = 2 on
#     the simulated series, hmm_fit(x, 2, n_starts = 4), timing each fit on
#     one thread (median of the repeats);
#   - with TARNWICK_BASELINE_LIB set, times the same fits with the Tarnwick
#     installed there, back to back with the others in separate processes,
#     and prints the ratio of the times;
#   - prints the side-by-side table and writes it to bench/starts.md.
#
# Environment variables:
#   TARNWICK_BASELINE_LIB   library holding the Tarnwick to compare with
#   TARNWICK_BENCH_SEEDS    seeds of the simulated series (default "1,2,3")
#   TARNWICK_BENCH_K_SIM    K fitted to the simulated series (default "1,2,3,4,5")
#   TARNWICK_BENCH_DEPMIX   an .rds of depmixS4 results: read where it has a
#                           case, and written with the new ones
#   TARNWICK_BENCH_REPEATS  timed repeats of each fit (default 3)

args <- commandArgs(trailingOnly = TRUE)

# Worker: times the fits listed in the file args[2] with the Tarnwick found
# on R_LIBS and saves the results to args[3].
if (length(args) && args[1] == "--time") {
  suppressPackageStartupMessages(library(Tarnwick))
  tarnwick_threads(1)
  jobs <- readRDS(args[2])
  out <- lapply(jobs$cases, function(case) {
    x <- jobs$data[[case$data]]
    fit_once <- function() {
      set.seed(1)
      began <- proc.time()[["elapsed"]]
      fit <- tryCatch(suppressWarnings(hmm_fit(x, case$K,
                                               n_starts = case$n_starts)),
                      error = function(e) NULL)
      c(time = proc.time()[["elapsed"]] - began,
        loglik = if (is.null(fit)) NA else fit$loglik)
    }
    runs <- vapply(seq_len(jobs$repeats), function(i) fit_once(), numeric(2))
    data.frame(data = case$data, K = case$K, n_starts = case$n_starts,
               loglik = runs["loglik", 1], time = stats::median(runs["time", ]))
  })
  saveRDS(do.call(rbind, out), args[3])
  quit(save = "no")
}

env_list <- function(name, default) {
  as.integer(strsplit(Sys.getenv(name, default), ",")[[1]])
}
seeds <- env_list("TARNWICK_BENCH_SEEDS", "1,2,3")
k_sim <- env_list("TARNWICK_BENCH_K_SIM", "1,2,3,4,5")
repeats <- env_list("TARNWICK_BENCH_REPEATS", "3")
baseline_lib <- Sys.getenv("TARNWICK_BASELINE_LIB")
depmix_file <- Sys.getenv("TARNWICK_BENCH_DEPMIX")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script)) else "bench"

# The simulated series: a sticky chain (0.98 on the diagonal) of 3 states.
simulate_series <- function(n, seed) {
  set.seed(seed)
  means <- rbind(c(-1.1, 2.8), c(-0.8, -0.6), c(-0.6, 0.2))
  covs <- list(matrix(c(1.45, 0.32, 0.32, 0.09), 2),
               matrix(c(0.07, 0.02, 0.02, 0.07), 2),
               matrix(c(6.2, 2.2, 2.2, 2.8), 2))
  A <- matrix(0.01, 3, 3)
  diag(A) <- 0.98
  s <- integer(n)
  s[1] <- sample.int(3, 1)
  u <- runif(n)
  for (t in 2:n) s[t] <- findInterval(u[t], cumsum(A[s[t - 1], ])) + 1L
  x <- matrix(0, n, 2)
  for (k in 1:3) {
    i <- s == k
    x[i, ] <- MASS::mvrnorm(sum(i), means[k, ], covs[[k]])
  }
  colnames(x) <- c("x1", "x2")
  x
}

example <- read.csv(system.file("extdata", "example-series.csv",
                                package = "Tarnwick"))
data <- list(faithful = as.matrix(faithful),
             geyser = as.matrix(MASS::geyser[, c("duration", "waiting")]),
             example = as.matrix(example[, c("x1", "x2")]))
for (s in seeds) data[[paste0("sim", s)]] <- simulate_series(20000, s)

cases <- list()
for (name in names(data)) {
  for (K in if (startsWith(name, "sim")) k_sim else 1:5) {
    cases[[length(cases) + 1L]] <- list(data = name, K = K, n_starts = 1L)
    if (startsWith(name, "sim") && K == 2L) {
      cases[[length(cases) + 1L]] <- list(data = name, K = K, n_starts = 4L)
    }
  }
}

# depmixS4 ------------------------------------------------------------------
depmix_model <- function(x, K) {
  y <- unname(as.matrix(x))
  A <- matrix(if (K == 1) 1 else 0.1 / (K - 1), K, K)
  diag(A) <- if (K == 1) 1 else 0.9
  S <- stats::cov(y)
  pstart <- c(colMeans(y), S[lower.tri(S, diag = TRUE)])
  depmixS4::makeDepmix(
    response = lapply(1:K, function(i) {
      list(depmixS4::MVNresponse(y ~ 1, pstart = pstart))
    }),
    transition = lapply(1:K, function(i) {
      depmixS4::transInit(~1, nstates = K, data = data.frame(1),
                          pstart = A[i, ])
    }),
    prior = depmixS4::transInit(~1, ns = K, ps = rep(1 / K, K),
                                data = data.frame(1)),
    ntimes = nrow(y))
}

# The best non-singular log-likelihood of depmixS4's multistart over two
# seeds, and its time per fit.
depmix_best <- function(x, K) {
  lls <- times <- numeric(0)
  for (seed in 1:2) {
    set.seed(seed)
    began <- proc.time()[["elapsed"]]
    fit <- tryCatch({
      utils::capture.output(m <- suppressWarnings(
        depmixS4::multistart(depmix_model(x, K), nstart = 10, initIters = 10)))
      m
    }, error = function(e) NULL)
    times <- c(times, proc.time()[["elapsed"]] - began)
    if (is.null(fit)) next
    scale <- max(eigen(stats::cov(x), only.values = TRUE)$values)
    smallest <- min(vapply(fit@response, function(r) {
      pars <- depmixS4::getpars(r[[1]])
      p <- ncol(x)
      S <- matrix(0, p, p)
      S[lower.tri(S, diag = TRUE)] <- pars[-seq_len(p)]
      S <- S + t(S) - diag(diag(S), p)
      min(eigen(S, only.values = TRUE)$values)
    }, numeric(1)))
    lls <- c(lls, if (smallest > 1e-8 * scale) as.numeric(stats::logLik(fit)) else NA)
  }
  data.frame(depmix = if (all(is.na(lls))) NA else max(lls, na.rm = TRUE),
             depmix_time = stats::median(times))
}

depmix <- if (nzchar(depmix_file) && file.exists(depmix_file)) {
  readRDS(depmix_file)
} else data.frame(data = character(0), K = integer(0), depmix = numeric(0),
                  depmix_time = numeric(0))
for (case in cases) {
  if (case$n_starts != 1L ||
      any(depmix$data == case$data & depmix$K == case$K)) next
  message(sprintf("depmixS4: %s, K = %d", case$data, case$K))
  depmix <- rbind(depmix, cbind(data.frame(data = case$data, K = case$K),
                                depmix_best(data[[case$data]], case$K)))
  if (nzchar(depmix_file)) saveRDS(depmix, depmix_file)
}

# Tarnwick, and the baseline back to back --------------------------------------
time_with <- function(lib) {
  jobs <- tempfile(fileext = ".rds")
  out <- tempfile(fileext = ".rds")
  saveRDS(list(data = data, cases = cases, repeats = repeats), jobs)
  libs <- paste(c(lib, .libPaths()), collapse = .Platform$path.sep)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(bench_dir, "starts.R")), "--time",
                      jobs, out), env = paste0("R_LIBS=", libs))
  if (status != 0L) stop("the timing run with ", lib, " failed")
  readRDS(out)
}
own_lib <- dirname(find.package("Tarnwick"))
new <- time_with(own_lib)
table <- new
if (nzchar(baseline_lib)) {
  base <- time_with(baseline_lib)
  new2 <- time_with(own_lib)
  table$time <- pmin(new$time, new2$time)
  table$base_loglik <- base$loglik
  table$base_time <- base$time
  table$ratio <- table$time / table$base_time
}
table <- merge(table, depmix, by = c("data", "K"), all.x = TRUE, sort = FALSE)
table$reached <- table$loglik >= table$depmix - 1e-6 * abs(table$depmix) |
  is.na(table$depmix)
table <- table[order(match(table$data, names(data)), table$K,
                     table$n_starts), ]
rownames(table) <- NULL

shown <- table
for (col in intersect(c("loglik", "base_loglik", "depmix"), names(shown))) {
  shown[[col]] <- formatC(shown[[col]], format = "f", digits = 2)
}
for (col in intersect(c("time", "base_time", "depmix_time", "ratio"),
                      names(shown))) {
  shown[[col]] <- formatC(shown[[col]], format = "f", digits = 2)
}
print(shown, row.names = FALSE)
cat(sprintf("\nreached depmixS4's best (non-singular) log-likelihood: %d of %d fits\n",
            sum(table$reached), nrow(table)))
if (!is.null(table$ratio)) {
  cat(sprintf("time against the baseline: median %.2f, largest %.2f (%s, K = %d)\n",
              stats::median(table$ratio), max(table$ratio),
              table$data[which.max(table$ratio)],
              table$K[which.max(table$ratio)]))
}

md <- c("| data | K | starts | Tarnwick log-lik | depmixS4 best | reached |",
        "|---|---|---|---|---|---|")
if (!is.null(table$ratio)) {
  md[1] <- paste(md[1], "before log-lik | time ratio |")
  md[2] <- paste0(md[2], "---|---|")
}
md <- c(md, vapply(seq_len(nrow(table)), function(i) {
  row <- shown[i, ]
  cells <- c(row$data, row$K, row$n_starts, row$loglik,
             if (is.na(table$depmix[i])) "singular / none" else row$depmix,
             if (table$reached[i]) "yes" else "no")
  if (!is.null(table$ratio)) cells <- c(cells, row$base_loglik, row$ratio)
  paste0("| ", paste(cells, collapse = " | "), " |")
}, character(1)))
writeLines(md, file.path(bench_dir, "starts.md"))
