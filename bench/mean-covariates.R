# Time of one E-step (the compiled routine, workspace kept between calls)
# with state means that vary by row (a mean design of r = 2 columns: an
# intercept and one covariate) against the same E-step without covariates,
# T = 1e5 rows, K = 4, p = 3, full covariances, Gaussian and Student-t
# emissions, on 1 thread. Each library given (e.g. main's build and this
# one) runs in its own process, the libraries alternating, so that a busy
# machine disturbs them alike; each figure is the median over the rounds of
# the median of 9 runs of 5 calls, processor time (user + system) and wall time in
# ms. A build without mean covariates prints NA for them. The last lines
# say whether the sums without covariates are bit for bit the same in
# every library.
#
# Rscript bench/mean-covariates.R <rounds> <lib> [<lib> ...]
args <- commandArgs(trailingOnly = TRUE)
rounds <- as.integer(args[1])
libs <- args[-1]

child <- function(lib, out_file) {
  code <- sprintf('
    suppressPackageStartupMessages(library(Tarnwick, lib.loc = "%s"))
    tarnwick_threads(1)
    set.seed(1)
    n <- 1e5; K <- 4; p <- 3
    s <- rep(rep(seq_len(K), each = 50), length.out = n)
    means <- matrix(c(0, 3, -3, 6, 0, 2, 4, -2, 1, -1, 3, 0), K)
    slope <- matrix(c(0.5, -0.3, 0.2), p, K)
    z <- rnorm(n)
    x <- means[s, ] + z * t(slope)[s, ] + matrix(rnorm(n * p), n)
    B <- array(0, c(p, 2, K))
    for (k in seq_len(K)) B[, , k] <- cbind(means[k, ] + 0.3, slope[, k])
    cv <- list(mean_design = cbind(1, z), mean_coef = B)
    covs <- array(diag(p), c(p, p, K))
    pi <- rep(1 / K, K); A <- matrix(0.02, K, K) + diag(0.92, K)
    work <- .Call(Tarnwick:::`_Tarnwick_hmm_workspace`, 2 * K * n)
    estep <- function(df, covariates) .Call(Tarnwick:::`_Tarnwick_hmm_estep`,
      x, n, numeric(0), pi, A, t(means) + 0.3, covs, df, FALSE, FALSE, work,
      covariates)
    time <- function(df, covariates) {
      ok <- tryCatch({ estep(df, covariates); TRUE }, error = function(e) FALSE)
      if (!ok) return(c(NA, NA))
      t <- vapply(1:9, function(i) {
        s <- system.time(for (j in 1:5) estep(df, covariates)) / 5
        c(s[["user.self"]] + s[["sys.self"]], s[["elapsed"]])
      }, numeric(2))
      1000 * apply(t, 1, median)
    }
    figures <- c(time(NULL, NULL), time(NULL, cv), time(rep(8, K), NULL),
                 time(rep(8, K), cv))
    saveRDS(list(estep(NULL, NULL), estep(rep(8, K), NULL)), "%s")
    cat(figures, "\\n")
  ', lib, out_file)
  out <- system2("Rscript", c("-e", shQuote(code)), stdout = TRUE,
                 stderr = FALSE)
  suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]))
}

files <- setNames(vapply(libs, function(l) tempfile(fileext = ".rds"), ""),
                  libs)
runs <- lapply(libs, function(l) list())
names(runs) <- libs
for (r in seq_len(rounds)) {
  for (lib in libs) runs[[lib]][[r]] <- child(lib, files[[lib]])
}
cat("E-step, T = 1e5, K = 4, p = 3, 1 thread; ms per call (cpu / wall)\n")
cat(sprintf("%-40s %-9s %15s %15s %8s\n", "library", "family", "no covariates",
            "means ~ r = 2", "ratio"))
for (lib in libs) {
  f <- apply(do.call(rbind, runs[[lib]]), 2, median)
  for (i in 0:1) {
    a <- f[4 * i + 1:2]
    b <- f[4 * i + 3:4]
    cat(sprintf("%-40s %-9s %7.1f / %5.1f %7.1f / %5.1f %8.2f\n", lib,
                c("gaussian", "t")[i + 1], a[1], a[2], b[1], b[2],
                b[1] / a[1]))
  }
}
results <- lapply(files, readRDS)
for (lib in libs[-1]) {
  cat(sprintf("sums without covariates identical to %s: %s\n", libs[1],
              identical(results[[lib]], results[[libs[1]]])))
}
