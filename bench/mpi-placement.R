# Loads 48 unequal parts onto a 3-worker MPI cluster and prints the rows
# each worker holds. Needs Rmpi and snow (Debian: r-cran-rmpi,
# libopenmpi-dev, openmpi-bin, r-cran-snow); as root, on a 2-core machine:
#   OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
#   OMPI_MCA_rmaps_base_oversubscribe=1 R_LIBS=$PWD/.lib \
#   mpirun -n 1 Rscript bench/mpi-placement.R
library(Tarnwick)
cl <- parallel::makeCluster(3, type = "MPI")
rows <- rep(c(60, 100, 40, 80), 12) + seq_len(48) / 100
shards <- hmm_shards(cl, rows, function(n) matrix(rnorm(2 * floor(n)), floor(n)),
                     threads = 1)
cat("rows per worker:", tabulate(rep(shards$node, shards$rows), 3), "\n")
close(shards)
# parallel::stopCluster() may hang in Rmpi's disconnect, and on a spawned
# Open MPI 4.1 cluster snow::stopCluster() hung too; MPI_ABORT ends the
# workers and this process at once.
invisible(Rmpi::mpi.abort(0))
