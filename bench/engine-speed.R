# Speed and peak memory of the fitting engine: two builds of Tarnwick side
# by side in the same run, each in fresh R processes taking turns, so that
# the machine's load affects both alike.
#
#   Rscript bench/engine-speed.R <old library> [<new library>]
#
# <old library> holds the build to compare against (install it with
# R CMD INSTALL --library=<dir> from that commit); <new library> defaults
# to .lib (make install). Prints, per build, milliseconds per iteration of
# a 20-iteration fit of the 4-state, 3-variable benchmark model at
# T = 100,000 (median over rounds, unlabelled and with 10 % of the states
# known), the final log-likelihood, and the peak memory of a fit
# (bench/peak-memory.R); then the new build's time relative to the old.
#
# Environment variables:
#   TARNWICK_BENCH_T        the size (default 100000)
#   TARNWICK_BENCH_ROUNDS   rounds of alternating runs (default 3)
#   TARNWICK_BENCH_THREADS  thread count for both builds (default 2)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/engine-speed.R <old library> [<new library>]")
libraries <- c(old = normalizePath(args[1]),
               new = normalizePath(if (length(args) >= 2) args[2] else ".lib"))
n_time <- as.integer(Sys.getenv("TARNWICK_BENCH_T", "100000"))
rounds <- as.integer(Sys.getenv("TARNWICK_BENCH_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("TARNWICK_BENCH_THREADS", "2"))
bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})

run_script <- function(library, script, ...) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(file.path(bench_dir, script)), ...),
                 stdout = TRUE, env = paste0("R_LIBS=", library))
  if (!is.null(attr(out, "status"))) stop(script, " failed with ", library)
  values <- strsplit(out, " ", fixed = TRUE)
  setNames(vapply(values, function(v) paste(v[-1], collapse = " "), ""),
           vapply(values, `[`, "", 1))
}

timings <- list(old = list(), new = list())
for (round in seq_len(rounds)) {
  for (build in names(libraries)) {
    timings[[build]][[round]] <- run_script(libraries[[build]], "fit-timing.R",
                                            n_time, 1, threads)
  }
}
memory <- lapply(libraries, function(library) {
  run_script(library, "peak-memory.R", n_time)
})

summary_of <- function(build) {
  value <- function(key) median(as.numeric(vapply(timings[[build]], `[[`, "", key)))
  data.frame(build = build,
             ms_unlabelled = value("ms_per_iteration_unlabelled"),
             ms_labelled = value("ms_per_iteration_labelled"),
             final_loglik = value("final_loglik"),
             peak_rise_mb = as.numeric(memory[[build]][["peak_rise_mb"]]))
}
table <- do.call(rbind, lapply(names(libraries), summary_of))
cat(sprintf("T = %d, %d threads, %d rounds\n", n_time, threads, rounds))
print(table, row.names = FALSE, digits = 10)
cat(sprintf("new / old time: unlabelled %.3f, labelled %.3f\n",
            table$ms_unlabelled[2] / table$ms_unlabelled[1],
            table$ms_labelled[2] / table$ms_labelled[1]))
cat(sprintf("new - old peak memory: %.3f MB\n",
            table$peak_rise_mb[2] - table$peak_rise_mb[1]))
