# What each speed trick of the fitting engine buys: the current sources
# built once as they are and once without each trick, timed side by side
# in the same run (fresh R processes taking turns).
#
#   Rscript bench/engine-tricks.R
#
# Tricks, and the compiler flag that switches each off:
#   exp         hand-written exponential of the scaled emissions
#               (-DTARNWICK_PLAIN_EXP: std::exp instead)
#   state_count copies of the scaled iteration for K = 2..6 states fixed at
#               compile time (-DTARNWICK_NO_STATE_COUNT_COPIES)
#   huge_pages  huge-page hint on the large results
#               (-DTARNWICK_NO_HUGE_PAGES)
# Prints milliseconds per iteration of a 20-iteration fit of the 4-state,
# 3-variable benchmark model (median over rounds), unlabelled and with 10 %
# of the states known, and each variant's time relative to the full build:
# a trick pays when switching it off makes the fit slower (ratio above 1).
#
# Processor time is printed beside wall time: on a shared machine it is
# the steadier figure (with one thread it is the work done).
#
# Environment variables:
#   TARNWICK_BENCH_T        the size (default 100000)
#   TARNWICK_BENCH_ROUNDS   rounds (default 3)
#   TARNWICK_BENCH_THREADS  thread count (default 1)
#   TARNWICK_BENCH_BUILDS   a directory in which the builds are kept and
#                           reused by later runs (default: a temporary one)

n_time <- as.integer(Sys.getenv("TARNWICK_BENCH_T", "100000"))
rounds <- as.integer(Sys.getenv("TARNWICK_BENCH_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("TARNWICK_BENCH_THREADS", "1"))
bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
package_dir <- dirname(bench_dir)

variants <- c(all_tricks = "",
              no_exp = "-DTARNWICK_PLAIN_EXP",
              no_state_count = "-DTARNWICK_NO_STATE_COUNT_COPIES",
              no_huge_pages = "-DTARNWICK_NO_HUGE_PAGES")

# Each variant is built from a copy of the sources, so that no object file
# of one build is reused by another.
keep <- Sys.getenv("TARNWICK_BENCH_BUILDS")
scratch <- if (nzchar(keep)) keep else tempfile("tarnwick-tricks-")
dir.create(scratch, showWarnings = FALSE, recursive = TRUE)
libraries <- vapply(names(variants), function(name) {
  source_copy <- file.path(scratch, name, "src-copy")
  library <- file.path(scratch, name, "lib")
  if (nzchar(keep) && dir.exists(file.path(library, "Tarnwick"))) return(library)
  unlink(file.path(scratch, name), recursive = TRUE)
  dir.create(source_copy, recursive = TRUE)
  dir.create(library)
  files <- c("DESCRIPTION", "NAMESPACE", "R", "src", "man")
  file.copy(file.path(package_dir, files), source_copy, recursive = TRUE)
  unlink(file.path(source_copy, "src", c("*.o", "*.so")))
  makevars <- file.path(scratch, name, "Makevars")
  writeLines(paste("CXX17FLAGS +=", variants[[name]]), makevars)
  message("building ", name, " ...")
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                   paste0("--library=", shQuote(library)), shQuote(source_copy)),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_MAKEVARS_USER=", makevars))
  if (!is.null(attr(out, "status"))) stop("building ", name, " failed:\n",
                                          paste(tail(out, 20), collapse = "\n"))
  library
}, "")

run_timing <- function(library) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(file.path(bench_dir, "fit-timing.R")),
                   n_time, 1, threads),
                 stdout = TRUE, env = paste0("R_LIBS=", library))
  values <- strsplit(out, " ", fixed = TRUE)
  setNames(as.numeric(vapply(values, `[`, "", 2)), vapply(values, `[`, "", 1))
}

timings <- lapply(libraries, function(x) list())
for (round in seq_len(rounds)) {
  for (name in names(libraries)) {
    timings[[name]][[round]] <- run_timing(libraries[[name]])
  }
}
table <- do.call(rbind, lapply(names(libraries), function(name) {
  value <- function(key) median(vapply(timings[[name]], `[[`, 0, key))
  data.frame(variant = name,
             ms_unlabelled = value("ms_per_iteration_unlabelled"),
             ms_labelled = value("ms_per_iteration_labelled"),
             cpu_ms_unlabelled = value("cpu_ms_per_iteration_unlabelled"),
             cpu_ms_labelled = value("cpu_ms_per_iteration_labelled"),
             final_loglik = value("final_loglik"))
}))
table$cpu_ratio_unlabelled <- table$cpu_ms_unlabelled / table$cpu_ms_unlabelled[1]
table$cpu_ratio_labelled <- table$cpu_ms_labelled / table$cpu_ms_labelled[1]
cat(sprintf("T = %d, %d threads, %d rounds\n", n_time, threads, rounds))
print(table, row.names = FALSE, digits = 4)
if (!nzchar(keep)) unlink(scratch, recursive = TRUE)
