# Loads 48 unequal parts onto a 3-worker MPI cluster and prints the rows
# each worker holds. Needs Rmpi and snow (Debian: r-cran-rmpi,
# libopenmpi-dev, openmpi-bin, r-cran-snow); as root, on a 2-core machine:
#   OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
#   OMPI_MCA_rmaps_base_oversubscribe=1 R_LIBS=$PWD/.lib \
#   mpirun -n 1 Rscript bench/mpi-placement.R
library(Tarnwick)
cl <- parallel::makeCluster(3, type = "MPI")
rows <- rep(c(60, 100, 40, 80), 12) + seq_len(48) / 100
# Each part's data from its own seed, so that the same data can be fitted
# in memory: the fit over MPI (one answer per worker per iteration) must
# agree with it to rounding.
part_data <- function(n) {
  set.seed(round(100 * n))
  k <- floor(n)
  matrix(rnorm(2 * k, mean = rep(c(0, 3), length.out = k)), k)
}
shards <- hmm_shards(cl, rows, part_data, threads = 1)
cat("rows per worker:", tabulate(rep(shards$node, shards$rows), 3), "\n")
set.seed(1)
sf <- hmm_fit(shards, 2, n_candidates = 1)
X <- do.call(rbind, lapply(rows, part_data))
set.seed(1)
f <- hmm_fit(X, 2, lengths = floor(rows), start = list(pi = sf$pi, A = sf$A,
             means = sf$means, covariances = sf$covariances), max_iter = 0)
cat(sprintf("MPI fit: log-likelihood %.10f in %d iterations; in memory at its estimates %.10f\n",
            sf$loglik, sf$n_iter, f$loglik))
close(shards)
# parallel::stopCluster() may hang in Rmpi's disconnect, and on a spawned
# Open MPI 4.1 cluster snow::stopCluster() hung too; MPI_ABORT ends the
# workers and this process at once.
invisible(Rmpi::mpi.abort(0))
