# Benchmark: the cost of mewma_limit() against arl0, on one core.
#
#   Rscript bench/limit-cost.R   (with Tarnwick on R_LIBS)
#
# For a one-state model in 2 variables and a fitted-style 2-state model in
# 2 variables, runs mewma_limit() at several arl0 with a small n_sim and
# prints the wall time, the number of observations simulated (the run
# lengths summed over every set of runs the search drew) and the time per
# million observations. The search simulates at least n_sim x arl0
# observations (the per_n_sim_arl0 column gives the multiple); its help
# page quotes both columns.
#
# Figures on the development machine (2 shared cores, n_sim = 20):
#   one state,  arl0 1e5: 1.19 n_sim x arl0 observations, 1.18 s per million
#   two states, arl0 1e4: 42.5 n_sim x arl0 observations, 1.98 s per million
#
# Environment variables:
#   TARNWICK_BENCH_LIMIT_NSIM   runs per search (default 20)
suppressPackageStartupMessages(library(Tarnwick))
n_sim <- as.integer(Sys.getenv("TARNWICK_BENCH_LIMIT_NSIM", "20"))
tarnwick_threads(1)
one <- list(means = list(c(0, 0)), covariances = list(diag(2)))
two <- structure(list(pi = c(0.5, 0.5), A = rbind(c(0.98, 0.02), c(0.02, 0.98)),
                      means = rbind(c(0, 0), c(4, 0)),
                      covariances = array(diag(2), c(2, 2, 2)), n_states = 2L),
                 class = "tarnwick_hmm")
# Counts the observations simulated by wrapping the run simulator.
counted <- 0
trace(".mewma_runs", exit = quote(counted <<- counted + sum(returnValue()$last_time)),
      print = FALSE, where = asNamespace("Tarnwick"))
rows <- list()
for (model in c("one state", "two states")) {
  for (arl0 in c(1e3, 1e4, 1e5)) {
    counted <- 0
    set.seed(1)
    time <- system.time(mewma_limit(if (model == "one state") one else two,
                                    lambda = 0.1, arl0 = arl0,
                                    n_sim = n_sim))[["elapsed"]]
    rows[[length(rows) + 1]] <- data.frame(
      model = model, arl0 = arl0, n_sim = n_sim, seconds = time,
      observations = counted, per_n_sim_arl0 = counted / (n_sim * arl0),
      seconds_per_million = 1e6 * time / counted)
  }
}
untrace(".mewma_runs", where = asNamespace("Tarnwick"))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
