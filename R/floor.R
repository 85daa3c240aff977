# The floors of the variances. A floor must be small on the scale of the
# spread within a state: the variance of a whole column does not do, since
# it grows with the distance between the states' means (a sensor writing a
# fault code of 9999 would floor every state to a variance of thousands).
# Successive differences within a sequence mostly stay within one state, so
# their median is a within-state scale that a few far-away rows do not
# move: for independent N(mu, s^2) values, median |x[t] - x[t - 1]| is
# sqrt(2) * qnorm(0.75) * s.

.median_abs_diff_factor <- sqrt(2) * stats::qnorm(0.75)

# The variance that `min_covar` multiplies, for each column: the squared
# within-state scale from the median of the nonzero absolute differences of
# successive observed values within each sequence (repeated values leave
# differences of 0, which say nothing of a scale). A column with no nonzero
# difference falls back to `fallback`, its variance.
.within_variances <- function(d, fallback) {
  out <- vapply(seq_len(ncol(d$X)), function(j) {
    m <- .median_of(.successive_differences(d$X[, j], d$lengths))
    .within_variance(m, fallback[j])
  }, numeric(1))
  names(out) <- d$var_names
  out
}

# The variance for the median absolute difference `m`; `fallback` when there
# is none (NA) or its square overflows or underflows.
.within_variance <- function(m, fallback) {
  v <- (m / .median_abs_diff_factor)^2
  if (is.finite(v) && v > 0) v else fallback
}

# The nonzero absolute differences between successive observed values of
# `v` within each sequence (`lengths` rows each); none crosses from one
# sequence into the next.
.successive_differences <- function(v, lengths) {
  ends <- cumsum(lengths)
  if (anyNA(v)) {
    seen <- !is.na(v)
    v <- v[seen]
    # The ends of the sequences among the observed values.
    if (length(lengths) > 1L) ends <- cumsum(seen)[ends]
  }
  n <- length(v)
  if (n < 2L) return(numeric(0))
  dif <- abs(v[2:n] - v[seq_len(n - 1L)])
  # Differences across the end of a sequence go (an end at 0 or n lies
  # outside: sequences without a value here).
  cut <- ends[-length(ends)]
  cut <- cut[cut > 0 & cut < n]
  if (length(cut)) dif <- dif[-cut]
  if (length(dif) && min(dif) == 0) dif[dif > 0] else dif
}

# The median, NA for no values; the middle pair is averaged as the pooled
# median of the shards does it, so that both give the same number.
.median_of <- function(x) {
  n <- length(x)
  if (!n) return(NA_real_)
  half <- (n + 1L) %/% 2L
  if (n %% 2L) return(sort(x, partial = half)[half])
  pair <- sort(x, partial = c(half, half + 1L))[c(half, half + 1L)]
  (pair[1] + pair[2]) / 2
}

# The fitted variances that are mostly floor: those where the floor is at
# least half the variance, i.e. the state's own spread in that column is no
# larger than the floor. A data frame of state and column names; a
# spherical covariance, whose floor is the largest column's, names that
# column.
.floored_variances <- function(par, floors, covariance) {
  covs <- par$covariances
  p <- dim(covs)[1]
  K <- dim(covs)[3]
  states <- dimnames(covs)[[3]] %or% paste0("S", seq_len(K))
  columns <- dimnames(covs)[[1]] %or% paste0("x", seq_len(p))
  j <- rep(seq_len(p), K)
  variances <- matrix(covs[cbind(j, j, rep(seq_len(K), each = p))], p, K)
  if (covariance == "spherical") {
    top <- which.max(floors)
    hit <- which(variances[top, ] <= 2 * floors[top])
    return(data.frame(state = states[hit], column = rep(columns[top], length(hit)),
                      stringsAsFactors = FALSE))
  }
  hit <- which(variances <= 2 * floors, arr.ind = TRUE)
  if (covariance == "tied") hit <- hit[hit[, 2] == 1L, , drop = FALSE]
  data.frame(state = states[hit[, 2]], column = columns[hit[, 1]],
             stringsAsFactors = FALSE)
}

# Warns, naming states and columns, when the floor makes up at least half
# of a fitted variance: the fit then reports the floor, not the data.
.warn_floor <- function(par, floors, covariance, min_covar) {
  if (!(min_covar > 0)) return(invisible())
  hit <- .floored_variances(par, floors, covariance)
  if (!nrow(hit)) return(invisible())
  where <- if (covariance == "tied") {
    sprintf("the tied covariance in column%s %s",
            if (nrow(hit) > 1L) "s" else "", .quoted(hit$column))
  } else {
    paste(sprintf("state %s in column '%s'", hit$state, hit$column),
          collapse = "; ")
  }
  warning(sprintf("the floor of the variances (`min_covar` = %g) is at least half of the fitted variance of %s: the data there spread less than the floor; lower `min_covar` or use fewer states",
                  min_covar, where), call. = FALSE)
}

# ---------------------------------------------------------------------------
# The same floors for data held by hmm_shards(): the median of the
# differences of all parts, found exactly in two rounds. First each part
# counts its differences in narrow bins on a log scale; the pooled counts
# show the bins that hold the middle pair; then each part returns its
# differences in those bins, with the count below them.

.spread_bins_per_octave <- 256

.shard_within_variances <- function(shards, fallback) {
  medians <- shards$state$within_medians
  if (is.null(medians)) {
    medians <- .shard_medians(shards)
    shards$state$within_medians <- medians
  }
  out <- vapply(seq_along(medians), function(j) {
    .within_variance(medians[j], fallback[j])
  }, numeric(1))
  names(out) <- shards$var_names
  out
}

.shard_medians <- function(shards) {
  parts <- seq_along(shards$rows)
  p <- length(shards$var_names)
  ask <- function(args) {
    .on_parts(shards, parts, function(job) list("spread", shards$id, args))
  }
  bins <- ask(list())
  per <- .spread_bins_per_octave
  n <- numeric(p)
  lo <- hi <- rep(NA_real_, p)
  for (j in seq_len(p)) {
    keys <- unlist(lapply(bins, function(b) b[[j]]$key))
    if (!length(keys)) next
    counts <- rowsum(unlist(lapply(bins, function(b) b[[j]]$count)), keys)
    n[j] <- sum(counts)
    at <- findInterval(.middle_ranks(n[j]) - 1, cumsum(counts)) + 1L
    key <- as.numeric(rownames(counts))[at]
    lo[j] <- 2^(key[1] / per)
    hi[j] <- 2^((key[2] + 1) / per)
  }
  medians <- rep(NA_real_, p)
  todo <- which(n > 0)
  while (length(todo)) {
    got <- ask(list(lo = lo, hi = hi))
    for (j in todo) {
      below <- sum(vapply(got, function(g) g[[j]]$below, numeric(1)))
      values <- sort(unlist(lapply(got, function(g) g[[j]]$values)))
      r <- .middle_ranks(n[j]) - below
      if (r[1] >= 1 && r[2] <= length(values)) {
        medians[j] <- (values[r[1]] + values[r[2]]) / 2
        todo <- setdiff(todo, j)
      } else {
        # Bins that a worker placed otherwise (its log2() rounding at a
        # bin's edge): widen the interval and ask again.
        lo[j] <- lo[j] / 2
        hi[j] <- hi[j] * 2
      }
    }
    lo[-todo] <- NA
  }
  medians
}

# The ranks of the middle pair of n sorted values (one rank twice for odd n).
.middle_ranks <- function(n) c((n + 1) %/% 2, n %/% 2 + 1)

# On a worker, for each column of one part: the bins of its nonzero
# successive differences (key and count), or with `lo` and `hi` given, the
# count of differences below lo[j] and those from lo[j] up to hi[j].
.shard_part_spread <- function(id, part, args) {
  d <- .shard_part(id, part)
  lapply(seq_len(ncol(d$X)), function(j) {
    dif <- .successive_differences(d$X[, j], d$lengths)
    if (is.null(args$lo)) {
      if (!length(dif)) return(list(key = integer(0), count = integer(0)))
      key <- as.integer(floor(log2(dif) * .spread_bins_per_octave))
      first <- min(key)
      count <- tabulate(key - first + 1L)
      used <- which(count > 0L)
      return(list(key = used + first - 1L, count = count[used]))
    }
    if (is.na(args$lo[j])) return(NULL)
    list(below = sum(dif < args$lo[j]),
         values = dif[dif >= args$lo[j] & dif < args$hi[j]])
  })
}
