# One-step-ahead forecast pseudo-residuals of a fitted model: for every row
# and variable, the forecast distribution given the rows before it, turned
# into a standard normal quantile.

#' Forecast pseudo-residuals of a fitted hidden Markov model
#'
#' One residual per row and variable: the value's place in its one-step-ahead
#' forecast distribution, mapped to the standard normal scale. When the model
#' is right, each column is a sample from N(0, 1) without autocorrelation;
#' a QQ plot and the autocorrelation of each column
#' (`plot(fit, type = "residuals")`) show where it is not.
#'
#' For row `t` and variable `d`,
#' `u = sum_k w[t, k] F[k, d](x[t, d])` and the residual is `qnorm(u)`.
#' `w[t, ]` is the predicted state distribution given the rows before `t` in
#' the same sequence: the filtered state probabilities of row `t - 1` times
#' the transition matrix, and the initial probabilities at the first row of a
#' sequence. `F[k, d]` is the marginal distribution function of variable `d`
#' in state `k`: normal with the state's mean and variance, or for
#' `family = "t"` Student's t with the state's degrees of freedom, scaled by
#' the square root of the diagonal entry of its scale matrix. The forecast of
#' a variable does not use the other variables of the same row.
#'
#' A known label at row `t` is taken as known before the row is seen: `w[t, ]`
#' is conditioned on it, which leaves all weight on the labelled state, and
#' the residual is that of the state's own distribution. Rows after a label
#' that the model rules out (it follows a zero transition probability) get
#' `NaN`.
#'
#' A missing value has an `NA` residual; the filter moves on with the density
#' of the observed values of the row (the marginal of the state's
#' distribution), and a row with no observed value carries no information.
#' The filter is renormalised every few thousand rows, so long series keep
#' their precision; the cost is linear in the rows. `u` is summed in log
#' space over the smaller of its two tails, so a value far out in a tail gets
#' a large finite residual; only `u` that is exactly 0 or 1 would give `-Inf`
#' or `Inf`.
#'
#' For a model fitted with covariates, `w[t, ]` moves on by the transition
#' matrix of row `t - 1` and `F[k, d]` is centred on the state's mean at row
#' `t`; the first row of a sequence takes its own first-row probabilities
#' (with `initial = "fitted"`). This filter runs in R, a loop over the rows
#' of some microseconds each (about 0.1 s for 10,000 rows and 3 states),
#' on the workers for data held by [hmm_shards()] (their covariates are
#' columns of the parts).
#'
#' @inheritParams predict.tarnwick_hmm
#' @param ... `save`: for data held by [hmm_shards()], a function(part,
#'   value) that the workers call with each part's residuals, in place of
#'   holding them.
#' @return A matrix with one row per row of the data and one column per
#'   variable (named as the fitted variables). For data held by
#'   [hmm_shards()] (`newdata`, or the data of a fit to them), a result held
#'   on the workers: [hmm_gather()] brings the matrices back, joined in part
#'   order; with `save`, nothing.
#' @references Zucchini, W., MacDonald, I. L. and Langrock, R. (2016).
#'   *Hidden Markov Models for Time Series: An Introduction Using R*, 2nd
#'   edition, Section 6.2 (forecast pseudo-residuals).
#' @examples
#' set.seed(7)
#' x <- c(rnorm(100), rnorm(100, 3), rnorm(100))
#' fit <- hmm_fit(x, 2)
#' r <- residuals(fit)
#' ks.test(r, "pnorm")
#' # A single state does not explain the jumps.
#' ks.test(residuals(hmm_fit(x, 1)), "pnorm")
#' @importFrom stats residuals
#' @export
residuals.tarnwick_hmm <- function(object, newdata = NULL, labels = NULL,
                                   lengths = NULL, initial = NULL, data = NULL,
                                   ...) {
  .check_model(object)
  save <- .save_argument(list(...), "residuals")
  par <- .method_params(object, initial, is.null(newdata))
  shards <- .shards_of(object, newdata, labels, lengths)
  if (!is.null(shards)) {
    if (!is.null(data)) {
      .stop("the covariates of data held by hmm_shards() are columns of their parts (from `load`); leave `data` out")
    }
    object$pi[] <- par$pi
    # Each sequence's fitted first-row probabilities only when asked for.
    object$initial_coef <- par$initial_coef
    return(.shard_results(shards, object, "residuals", save = save))
  }
  .no_save(save)
  d <- .method_data(object, newdata, labels, lengths, "newdata", data)
  out <- .pseudo_residuals(d, par)
  colnames(out) <- colnames(object$means)
  out
}

# Rows of a forward block: the filter starts afresh from its normalised
# prediction at every block, so rounding does not build up over long
# sequences.
.filter_block <- 4096L

# The pseudo-residuals of data `d` (as .hmm_data() gives them) under
# parameters `par`: a T x p matrix. `block`: rows per forward call.
.pseudo_residuals <- function(d, par, block = .filter_block) {
  if (is.null(.covariate_inputs(d, par))) {
    w <- .forecast_weights(d, par, block)
    return(.forecast_quantiles(d$X, w$weights, par))
  }
  mu <- .row_means(d, par)
  w <- .forecast_weights_covariates(d, par, mu, block)
  .forecast_quantiles(d$X, w$weights, par, mu)
}

# Each state's mean at every row (a list of K T x p matrices) for a fit
# with mean covariates; NULL without them.
.row_means <- function(d, par) {
  Zm <- d$covariates$mean
  if (is.null(Zm)) return(NULL)
  coef <- unname(par$mean_coef)
  p <- dim(coef)[1]
  lapply(seq_len(dim(coef)[3]), function(k) {
    Zm %*% t(matrix(coef[, , k], p))
  })
}

# .forecast_weights() with each row's transitions (from the transition
# design), each row's means (`mu`, see .row_means()) and each sequence's
# first-row probabilities. A filter normalised at every row, in R: a loop
# over the rows costs some microseconds per row (about 0.1 s for 1e4 rows
# and 3 states), linear in the rows. The transition matrices are computed a
# block of rows at a time, never all at once.
.forecast_weights_covariates <- function(d, par, mu, block = .filter_block) {
  X <- d$X
  n <- nrow(X)
  K <- length(par$pi)
  logB <- .log_emissions(X, par, mu)
  labels <- if (length(d$labels)) as.integer(d$labels) else rep(NA_integer_, n)
  cv_in <- .covariate_inputs(d, par)
  init <- cv_in$initial %or% matrix(as.double(par$pi), K, length(d$lengths))
  Zt <- cv_in$transition_design
  A <- unname(par$A)
  # The rows' transition matrices, row t of the result holding A_t by
  # columns (entry (i, j) at (j - 1) K + i).
  moves <- function(rows) {
    if (!length(rows)) return(matrix(0, 0L, K * K))
    if (is.null(Zt)) return(matrix(as.vector(A), length(rows), K * K, byrow = TRUE))
    P <- lapply(seq_len(K), function(i) {
      .transition_row_probs(Zt[rows, , drop = FALSE], cv_in$transition_coef, i)
    })
    out <- matrix(0, length(rows), K * K)
    for (i in seq_len(K)) out[, (seq_len(K) - 1L) * K + i] <- P[[i]]
    out
  }
  W <- matrix(NA_real_, n, K)
  loglik <- numeric(length(d$lengths))
  ends <- cumsum(d$lengths)
  for (s in seq_along(ends)) {
    first <- ends[s] - d$lengths[s] + 1L
    w <- as.double(init[, s])
    ll <- 0
    for (b in seq(first, ends[s], by = block)) {
      rows <- b:min(b + block - 1L, ends[s])
      # The last row of a sequence moves nowhere: its design is not read.
      M <- moves(rows[rows < ends[s]])
      for (r in seq_along(rows)) {
        t <- rows[r]
        W[t, ] <- w
        lb <- logB[t, ]
        if (!is.na(labels[t])) lb[-labels[t]] <- -Inf
        top <- max(lb)
        f <- w * exp(lb - top)
        total <- sum(f)
        ll <- ll + top + log(total)
        if (t == ends[s]) break
        # After a row that no state can explain, nothing is forecast.
        w <- if (is.finite(total) && total > 0) {
          drop((f / total) %*% matrix(M[r, ], K))
        } else rep(NaN, K)
      }
    }
    loglik[s] <- ll
  }
  known <- which(!is.na(labels))
  ok <- known[!is.nan(W[known, 1L])]
  W[ok, ] <- 0
  W[cbind(ok, labels[ok])] <- 1
  list(weights = W, loglik = loglik)
}

# Predicted state probabilities of every row given the rows before it in
# its sequence (T x K, conditioned on the row's label where known), and the
# log-likelihood of every sequence as a check on the densities.
.forecast_weights <- function(d, par, block = .filter_block) {
  X <- d$X
  n <- nrow(X)
  K <- length(par$pi)
  logB <- .log_emissions(X, par)
  labels <- if (length(d$labels)) as.double(d$labels) else rep(NA_real_, n)
  A <- unname(par$A)
  logA <- log(A)
  W <- matrix(NA_real_, n, K)
  loglik <- numeric(length(d$lengths))
  ends <- cumsum(d$lengths)
  for (s in seq_along(ends)) {
    first <- ends[s] - d$lengths[s] + 1L
    start <- as.double(par$pi)
    ll <- 0
    for (b in seq(first, ends[s], by = block)) {
      rows <- b:min(b + block - 1L, ends[s])
      log_alpha <- log_forward_algorithm_cpp(log(start), logA,
                                             logB[rows, , drop = FALSE],
                                             labels[rows])
      top <- .row_max(log_alpha)
      filtered <- exp(log_alpha - top)
      total <- rowSums(filtered)
      filtered <- filtered / total
      m <- length(rows)
      # What row i forecasts for row i + 1.
      ahead <- filtered %*% A
      W[rows, ] <- rbind(start, ahead[-m, , drop = FALSE])
      # The routine's last row sums the block; a label at its first row
      # replaces the start probabilities, whose share of the labelled state
      # belongs to the log-likelihood of the observations and labels.
      ll <- ll + top[m] + log(total[m])
      if (!is.na(labels[b])) ll <- ll + log(start[labels[b]])
      start <- ahead[m, ]
    }
    loglik[s] <- ll
    # After a row that no state can explain, nothing is forecast.
    seq_rows <- first:ends[s]
    lost <- which(!is.finite(rowSums(W[seq_rows, , drop = FALSE])))
    if (length(lost)) W[seq_rows[lost[1]:length(seq_rows)], ] <- NaN
  }
  known <- which(!is.na(labels))
  ok <- known[!is.nan(W[known, 1L])]
  W[ok, ] <- 0
  W[cbind(ok, labels[ok])] <- 1
  list(weights = W, loglik = loglik)
}

# log density of every row's observed values under every state (T x K): the
# marginal of the state's Gaussian or t distribution over the observed
# columns, 0 for a row with none. Rows are grouped by their missing columns.
.log_emissions <- function(X, par, mu = NULL) {
  n <- nrow(X)
  p <- ncol(X)
  K <- length(par$pi)
  out <- matrix(0, n, K)
  miss <- is.na(X)
  pattern <- if (!anyNA(X)) rep(1L, n) else {
    # The missing columns as binary digits: exact in a double up to 50.
    key <- if (p <= 50L) drop(miss %*% 2^(seq_len(p) - 1L)) else
      apply(miss, 1L, function(r) paste(as.integer(r), collapse = ""))
    match(key, unique(key))
  }
  for (g in unique(pattern)) {
    rows <- which(pattern == g)
    obs <- which(!miss[rows[1], ])
    o <- length(obs)
    if (!o) next
    Xo <- t(X[rows, obs, drop = FALSE])
    for (k in seq_len(K)) {
      R <- chol(matrix(par$covariances[obs, obs, k], o, o))
      centre <- if (is.null(mu)) par$means[k, obs] else
        t(mu[[k]][rows, obs, drop = FALSE])
      z <- backsolve(R, Xo - centre, transpose = TRUE)
      delta <- colSums(z * z)
      half_logdet <- sum(log(diag(R)))
      nu <- if (!is.null(par$df)) par$df[k] else Inf
      out[rows, k] <- if (is.finite(nu)) {
        lgamma((nu + o) / 2) - lgamma(nu / 2) - o / 2 * log(nu * pi) -
          half_logdet - (nu + o) / 2 * log1p(delta / nu)
      } else {
        -o / 2 * log(2 * pi) - half_logdet - delta / 2
      }
    }
  }
  out
}

# qnorm of u = sum_k w[, k] F_k(x) for every observed value (NA elsewhere),
# from the smaller tail, so that u near 1 keeps its precision; a tail that
# underflows is summed again in log space.
.forecast_quantiles <- function(X, W, par, mu = NULL) {
  out <- matrix(NA_real_, nrow(X), ncol(X))
  for (j in seq_len(ncol(X))) {
    rows <- which(!is.na(X[, j]))
    tail <- function(i, lower, log) {
      centre <- if (!is.null(mu)) {
        vapply(mu, function(m) m[rows[i], j], numeric(length(i)))
      }
      .mixture_cdf(X[rows[i], j], W[rows[i], , drop = FALSE], par, j, lower,
                   log, centre)
    }
    u <- tail(seq_along(rows), TRUE, FALSE)
    right <- which(u > 0.5)
    v <- u
    v[right] <- tail(right, FALSE, FALSE)
    r <- stats::qnorm(v)
    r[right] <- -r[right]
    tiny <- which(v < 1e-280)
    if (length(tiny)) {
      up <- u[tiny] > 0.5
      logv <- tail(tiny, !up, TRUE)
      r[tiny] <- ifelse(up, -1, 1) * stats::qnorm(logv, log.p = TRUE)
    }
    out[rows, j] <- r
  }
  out
}

# sum_k w[, k] F_k(x) (or the upper tail; or its log, summed in log space)
# of variable j at values x with weights W (one row per value); `centre`
# holds each value's state means (one column per state) when they vary by
# row.
.mixture_cdf <- function(x, W, par, j, lower, log, centre = NULL) {
  K <- ncol(W)
  terms <- matrix(0, length(x), K)
  if (!is.null(centre)) centre <- matrix(centre, length(x), K)
  for (k in seq_len(K)) {
    m <- if (is.null(centre)) par$means[k, j] else centre[, k]
    z <- (x - m) / sqrt(par$covariances[j, j, k])
    nu <- if (!is.null(par$df)) par$df[k] else Inf
    p <- if (is.finite(nu)) stats::pt(z, nu, lower.tail = lower, log.p = log) else
      stats::pnorm(z, lower.tail = lower, log.p = log)
    terms[, k] <- if (log) log(W[, k]) + p else W[, k] * p
  }
  if (log) .row_log_sum(terms) else rowSums(terms)
}

# log(rowSums(exp(L))) with the row maximum taken out; NaN rows stay NaN.
.row_log_sum <- function(L) {
  top <- .row_max(L)
  top[is.infinite(top)] <- 0
  top + log(rowSums(exp(L - top)))
}

# The largest entry of every row (NaN where the row holds one), a column at
# a time: apply() over millions of rows costs far more.
.row_max <- function(L) {
  top <- L[, 1L]
  for (k in seq_len(ncol(L))[-1L]) top <- pmax(top, L[, k])
  top
}
