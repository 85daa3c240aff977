# Starting values of an EM run: k-means, random rows, labelled rows or
# values given by the user, brought to the chosen covariance structure.

.sticky <- function(K) {
  if (K == 1L) return(matrix(1, 1, 1))
  A <- matrix(0.1 / (K - 1), K, K)
  diag(A) <- 0.9
  A
}

# Covariance of the rows of a matrix with divisor n (NA-free input).
.cov_ml <- function(X) {
  if (nrow(X) < 2L) return(matrix(0, ncol(X), ncol(X)))
  Z <- sweep(X, 2L, colMeans(X))
  crossprod(Z) / nrow(X)
}

# A usable covariance for the whole data: its own, with the variances kept
# above the floors and a millionth of each column's variance, so that few
# rows do not give a singular start.
.pooled_covariance <- function(Xc, setup) {
  S <- .cov_ml(Xc)
  diag(S) <- pmax(diag(S), setup$floors, 1e-6 * setup$scale)
  S
}

# The rows starting values are drawn from: the complete rows, or, with too
# few of them for K states, every observed row with its missing values
# replaced by the column's mean. `rows` says which rows of d$X they are.
.start_rows <- function(d, K) {
  done <- stats::complete.cases(d$X)
  if (all(done)) return(list(X = d$X, rows = rep(TRUE, nrow(d$X))))
  if (sum(done) > K) return(list(X = d$X[done, , drop = FALSE], rows = done))
  X <- d$X[d$observed, , drop = FALSE]
  gaps <- which(is.na(X), arr.ind = TRUE)
  X[gaps] <- colMeans(X, na.rm = TRUE)[gaps[, 2]]
  list(X = X, rows = d$observed)
}

# The given start, checked before any run: starting values given as a
# list are checked and completed here, and the data must allow the method.
.check_start <- function(start, d, K, covariance, setup) {
  if (is.list(start)) {
    return(.start_parameters(start, d, K, covariance, setup))
  }
  start <- .match_choice(start, "start",
                         c("kmeans", "labels", "random", "posterior"))
  from <- .start_rows(d, K)
  Xc <- from$X
  if (start == "labels") {
    .check_labelled_states(if (length(d$labels)) d$labels[from$rows], K)
  }
  # Usually a glance at the first rows shows enough distinct ones.
  head <- Xc[seq_len(min(nrow(Xc), 10L * K)), , drop = FALSE]
  if (nrow(unique(head)) < K && nrow(unique(Xc)) < K) {
    .too_few_rows(nrow(unique(Xc)), K)
  }
  start
}

.check_labelled_states <- function(lab, K) {
  if (!length(lab) || all(is.na(lab))) {
    .stop("start = \"labels\" needs known states: give `labels`, or use start = \"kmeans\"")
  }
  counts <- tabulate(lab[!is.na(lab)], K)
  if (any(counts == 0)) {
    .stop(sprintf("start = \"labels\" needs a labelled observed row for every state; state %d has none",
                  which(counts == 0)[1]))
  }
}

.too_few_rows <- function(n_distinct, K) {
  .stop(sprintf("`x` has %d distinct complete rows, too few to start %d states",
                n_distinct, K))
}

# Starting values by `start`: a list of values, or a method that works on
# the complete rows of `d` (a sample of the data when it is long):
# "kmeans" (the best of `n_sets` k-means clusterings, each from its own
# random centres), "posterior" (one M-step from random state probabilities),
# "random" (random rows as means, the pooled covariance) or "labels".
.start_parameters <- function(start, d, K, covariance, setup,
                              n_sets = 1L) {
  floors <- setup$floors
  p <- ncol(d$X)
  if (is.list(start)) {
    pooled <- if (is.null(start$covariances)) {
      .pooled_covariance(.start_rows(d, K)$X, setup)
    }
    return(.start_from_list(start, K, p, covariance, pooled))
  }
  start <- .match_choice(start, "start",
                         c("kmeans", "labels", "random", "posterior"))
  from <- .start_rows(d, K)
  Xc <- from$X
  lab <- if (length(d$labels)) d$labels[from$rows] else
    rep(NA_real_, nrow(Xc))
  pooled <- .pooled_covariance(Xc, setup)
  if (start == "random") {
    means <- .distinct_rows(Xc, K)
    covs <- array(pooled, c(p, p, K))
  } else if (start == "labels") {
    .check_labelled_states(lab, K)
    cluster <- ifelse(is.na(lab), 0, lab)
    means <- .cluster_means(Xc, cluster, K)
    covs <- .cluster_covariances(Xc, cluster, K, pooled, floors)
  } else if (start == "posterior") {
    weights <- .random_posteriors(lab, K)
    means <- crossprod(weights, Xc) / colSums(weights)
    covs <- array(0, c(p, p, K))
    for (k in seq_len(K)) {
      Z <- sweep(Xc, 2L, means[k, ]) * sqrt(weights[, k])
      covs[, , k] <- crossprod(Z) / sum(weights[, k]) + diag(floors, p)
    }
  } else {
    cluster <- .kmeans_clusters(Xc, lab, K, n_sets)
    means <- .cluster_means(Xc, cluster, K)
    covs <- .cluster_covariances(Xc, cluster, K, pooled, floors)
  }
  covs <- .structure_start(covs, covariance)
  list(pi = rep(1 / K, K), A = .sticky(K), means = unname(means),
       covariances = covs)
}

# State probabilities drawn uniformly from the simplex for every row; a
# labelled row keeps its state.
.random_posteriors <- function(lab, K) {
  n <- length(lab)
  weights <- matrix(stats::rexp(n * K), n, K)
  weights <- weights / rowSums(weights)
  known <- which(!is.na(lab))
  if (length(known)) {
    weights[known, ] <- 0
    weights[cbind(known, lab[known])] <- 1
  }
  # A state with (almost) no weight would have no mean: give it one row.
  empty <- which(colSums(weights) < 1e-8 * n)
  for (k in empty) weights[sample.int(n, 1L), k] <- 1
  weights
}

# The best (smallest within-cluster sum of squares) of `n_sets` k-means
# clusterings of the rows, each from its own random centres; a state with
# labelled rows starts at their mean in every set.
.kmeans_clusters <- function(Xc, lab, K, n_sets) {
  if (K == 1L) return(rep(1L, nrow(Xc)))
  best <- NULL
  for (set in seq_len(max(1L, n_sets))) {
    centers <- .distinct_rows(Xc, K)
    for (k in seq_len(K)) {
      rows <- !is.na(lab) & lab == k
      if (any(rows)) centers[k, ] <- colMeans(Xc[rows, , drop = FALSE])
    }
    if (anyDuplicated(centers)) centers <- .distinct_rows(Xc, K)
    km <- tryCatch(suppressWarnings(stats::kmeans(Xc, centers, iter.max = 50L)),
                   error = function(e) NULL)
    if (is.null(km)) {
      # k-means lost a cluster: the nearest centre decides instead.
      dist <- vapply(seq_len(K), function(k) {
        colSums((t(Xc) - centers[k, ])^2)
      }, numeric(nrow(Xc)))
      cluster <- max.col(-dist, ties.method = "first")
      within <- sum(dist[cbind(seq_along(cluster), cluster)])
    } else {
      cluster <- km$cluster
      within <- km$tot.withinss
    }
    if (is.null(best) || within < best$within) {
      best <- list(cluster = cluster, within = within)
    }
  }
  best$cluster
}

# Mean of the rows of each cluster (0 for no cluster); the overall mean for
# a cluster without rows.
.cluster_means <- function(Xc, cluster, K) {
  means <- vapply(seq_len(K), function(k) {
    rows <- Xc[cluster == k, , drop = FALSE]
    if (nrow(rows)) colMeans(rows) else colMeans(Xc)
  }, numeric(ncol(Xc)))
  matrix(means, K, ncol(Xc), byrow = TRUE)
}

# Covariance of the rows of each cluster; the pooled one where a cluster
# has too few rows to give one.
.cluster_covariances <- function(Xc, cluster, K, pooled, floors) {
  p <- ncol(Xc)
  covs <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    rows <- Xc[cluster == k, , drop = FALSE]
    covs[, , k] <- if (nrow(rows) > p) .cov_ml(rows) + diag(floors, p) else pooled
  }
  covs
}

# K distinct complete rows drawn at random (a few candidates at a time, so
# that long series are not scanned for duplicates).
.distinct_rows <- function(Xc, K) {
  n <- nrow(Xc)
  for (attempt in 1:3) {
    pick <- Xc[sample.int(n, min(n, 4L * K + 20L)), , drop = FALSE]
    pick <- pick[!duplicated(pick), , drop = FALSE]
    if (nrow(pick) >= K) return(pick[seq_len(K), , drop = FALSE])
  }
  distinct <- unique(Xc)
  if (nrow(distinct) < K) .too_few_rows(nrow(distinct), K)
  distinct[sample.int(nrow(distinct), K), , drop = FALSE]
}

.structure_start <- function(covs, covariance) {
  K <- dim(covs)[3]
  if (covariance == "tied") {
    pooled <- apply(covs, c(1, 2), mean)
    for (k in seq_len(K)) covs[, , k] <- pooled
  } else if (covariance != "full") {
    p <- dim(covs)[1]
    for (k in seq_len(K)) {
      covs[, , k] <- .structured(matrix(covs[, , k], p, p), covariance)
    }
  }
  covs
}

.start_from_list <- function(start, K, p, covariance, pooled) {
  known <- c("pi", "A", "means", "covariances", "df", "transition_coef",
             "mean_coef", "initial_coef")
  extra <- setdiff(names(start), known)
  if (length(extra) || is.null(names(start)) && length(start)) {
    .stop(sprintf("`start` as a list takes elements %s; it has '%s'",
                  paste(known, collapse = ", "),
                  if (length(extra)) extra[1] else "an unnamed element"))
  }
  shape <- function(v) paste(dim(v) %or% length(v), collapse = " x ")
  pi <- start$pi %or% rep(1 / K, K)
  if (!is.numeric(pi) || length(pi) != K || anyNA(pi) || any(pi < 0) ||
      abs(sum(pi) - 1) > 1e-6) {
    .stop(sprintf("`start$pi` must be %d probabilities summing to 1", K))
  }
  A <- start$A %or% .sticky(K)
  if (!is.numeric(A) || !is.matrix(A) || !identical(dim(A), c(K, K))) {
    .stop(sprintf("`start$A` must be a %d x %d matrix, not %s", K, K, shape(A)))
  }
  if (anyNA(A) || any(A < 0) || any(abs(rowSums(A) - 1) > 1e-6)) {
    .stop("`start$A` must hold probabilities with rows summing to 1")
  }
  means <- start$means
  if (is.null(means)) .stop("`start` as a list needs `means`")
  if (K == 1L && is.null(dim(means)) && is.numeric(means) && length(means) == p) {
    means <- matrix(means, 1L)
  }
  if (is.list(means)) {
    if (length(means) != K || any(lengths(means) != p)) {
      .stop(sprintf("`start$means` as a list must hold %d vectors of length %d", K, p))
    }
    means <- do.call(rbind, lapply(means, as.double))
  }
  if (!is.numeric(means) || is.null(dim(means)) && !(p == 1L && length(means) == K)) {
    .stop(sprintf("`start$means` must be a %d x %d matrix", K, p))
  }
  means <- matrix(as.double(means), nrow = if (is.null(dim(means))) K else nrow(means))
  if (!identical(dim(means), c(K, p))) {
    .stop(sprintf("`start$means` must be a %d x %d matrix, not %s",
                  K, p, shape(start$means)))
  }
  if (!all(is.finite(means))) {
    at <- which(!is.finite(means), arr.ind = TRUE)[1, ]
    .stop(sprintf("`start$means` must hold finite numbers; row %d, column %d is %s",
                  at[1], at[2], format(means[at[1], at[2]])))
  }
  covs <- start$covariances
  if (is.null(covs)) {
    covs <- array(pooled, c(p, p, K))
  } else {
    if (is.list(covs)) {
      if (length(covs) != K) {
        .stop(sprintf("`start$covariances` as a list must hold %d matrices", K))
      }
      covs <- array(unlist(lapply(covs, as.double)), c(p, p, K))
      if (length(unlist(start$covariances)) != p * p * K) {
        .stop(sprintf("`start$covariances` must hold %d matrices of %d x %d", K, p, p))
      }
    } else if (is.numeric(covs) && K == 1L && identical(dim(covs), c(p, p))) {
      covs <- array(covs, c(p, p, 1L))
    }
    if (!is.numeric(covs) || !identical(as.integer(dim(covs)), c(p, p, K))) {
      .stop(sprintf("`start$covariances` must be a %d x %d x %d array, not %s",
                    p, p, K, shape(covs)))
    }
    storage.mode(covs) <- "double"
    for (k in seq_len(K)) {
      S <- matrix(covs[, , k], p, p)
      if (!all(is.finite(S)) || max(abs(S - t(S))) > 1e-8 * max(1, abs(S)) ||
          inherits(try(chol(S), silent = TRUE), "try-error")) {
        .stop(sprintf("`start$covariances` of state %d is not symmetric positive definite", k))
      }
    }
    covs <- .structure_start(covs, covariance)
  }
  df <- start$df
  if (!is.null(df) && (!is.numeric(df) || length(df) != K || anyNA(df) ||
                       any(df <= 0))) {
    .stop(sprintf("`start$df` must hold %d positive degrees of freedom", K))
  }
  list(pi = as.double(pi), A = unname(A) + 0, means = unname(means),
       covariances = unname(covs), df = if (!is.null(df)) unname(as.double(df)),
       transition_coef = start$transition_coef, mean_coef = start$mean_coef,
       initial_coef = start$initial_coef)
}
