# Time per EM iteration of hmm_fit() with Gaussian and Student-t emissions,
# for the build in each library given (e.g. one built before the emission
# interface and one after), run alternately so that a busy machine disturbs
# both alike. T = 1e5 rows, K = 4, p = 3; each figure is (fit with 21
# iterations - fit with 1 iteration) / 20, median of the repeats, processor
# time of all threads (less disturbed than wall time on a shared machine)
# and wall time, on 1 and on 2 threads.
#
# Rscript bench/family-speed.R <repeats> <lib> [<lib> ...]
args <- commandArgs(trailingOnly = TRUE)
repeats <- as.integer(args[1])
libs <- args[-1]

child <- function(lib, family, threads) {
  code <- sprintf('
    suppressPackageStartupMessages(library(Tarnwick, lib.loc = "%s"))
    tarnwick_threads(%d)
    set.seed(1)
    n <- 1e5; K <- 4; p <- 3
    s <- rep(rep(seq_len(K), each = 50), length.out = n)
    means <- matrix(c(0, 3, -3, 6, 0, 2, 4, -2, 1, -1, 3, 0), K)
    x <- means[s, ] + matrix(rnorm(n * p), n)
    start <- list(pi = rep(1 / K, K), A = matrix(0.02, K, K) + diag(0.92, K),
                  means = means + 0.3, covariances = array(diag(p), c(p, p, K)))
    extra <- if ("%s" == "t") list(family = "t") else list()
    fit <- function(it) do.call(hmm_fit, c(list(x, K, start = start,
      max_iter = it, tol = 0), extra))
    invisible(suppressWarnings(fit(2)))
    t1 <- system.time(suppressWarnings(fit(1)))
    t21 <- system.time(suppressWarnings(fit(21)))
    cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
    cat(1000 * (cpu(t21) - cpu(t1)) / 20, 1000 * (t21[["elapsed"]] - t1[["elapsed"]]) / 20, "\\n")
  ', lib, threads, family)
  out <- system2("Rscript", c("-e", shQuote(code)), stdout = TRUE,
                 stderr = FALSE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

rows <- list()
for (r in seq_len(repeats)) {
  for (lib in libs) {
    for (family in c("gaussian", "t")) for (threads in 1:2) {
      # A build without the t family fails that child: left out.
      v <- suppressWarnings(tryCatch(child(lib, family, threads),
                                     error = function(e) c(NA, NA)))
      if (anyNA(v)) next
      rows[[length(rows) + 1]] <- data.frame(lib = lib, family = family,
                                             threads = threads,
                                             cpu_ms = v[1], wall_ms = v[2])
    }
  }
}
tab <- do.call(rbind, rows)
cat("ms per iteration, T = 1e5, K = 4, p = 3; medians of", repeats,
    "repeats\n")
print(aggregate(cbind(cpu_ms, wall_ms) ~ lib + family + threads, tab,
                stats::median),
      digits = 3, row.names = FALSE)
