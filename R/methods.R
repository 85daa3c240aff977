# Methods of fitted models (class "tarnwick_hmm").

.state_names <- function(object) names(object$pi)

.params <- function(object) {
  list(pi = object$pi, A = object$A, means = object$means,
       covariances = object$covariances, df = object$df,
       transition_coef = object$transition_coef, mean_coef = object$mean_coef,
       initial_coef = object$initial_coef)
}

# Data of a method call: the fitted data when `x` is NULL. `arg` names the
# data argument; `data` holds the covariates of new data (see hmm_fit()).
.method_data <- function(object, x, labels, lengths, arg = "x", data = NULL) {
  if (is.null(x)) {
    if (!is.null(data)) {
      .stop(sprintf("`data` holds the covariates of new data: give the data as `%s` too (the fitted data keep their own covariates)",
                    arg))
    }
    if (!is.null(lengths)) {
      .stop(sprintf("`lengths` describes new data: give them as `%s` (the fitted data keep their own lengths)",
                    arg))
    }
    d <- object$data
    d$X <- d$x
    d$observed <- .observed_rows(d$X)
    if (!is.null(labels)) {
      d$labels <- .label_codes(labels, nrow(d$X), object$n_states, "labels",
                               .state_names(object))
    }
    return(d)
  }
  given <- .unpack_data(x, labels, lengths, arg)
  cv <- .method_covariates(object, given$x, data, arg)
  d <- .hmm_data(cv$x, given$labels, given$lengths, object$n_states,
                 state_names = .state_names(object), n_vars = ncol(object$means),
                 var_names = .fitted_variables(object), arg = arg)
  .check_squares(d, arg)
  cv$finish(d)
}

# New data whose squares overflow, refused as hmm_fit() refuses them: no
# Gaussian density of them can be computed.
.check_squares <- function(d, arg) {
  for (j in seq_len(ncol(d$X))) {
    big <- suppressWarnings(max(abs(range(d$X[, j], na.rm = TRUE))))
    if (is.finite(big) && !is.finite(big^2)) {
      .stop_classed(sprintf("column '%s' of `%s` holds values up to %s, whose squares overflow; rescale it as the fitted data were",
                            d$var_names[j], arg, format(big, digits = 3)),
                    "tarnwick_degenerate_data", column = d$var_names[j])
    }
  }
}

.free_parameters <- function(K, p, covariance, family = NULL, fixed = NULL,
                             sizes = NULL) {
  cov_df <- switch(covariance,
                   full = K * p * (p + 1) / 2,
                   diagonal = K * p,
                   spherical = K,
                   tied = p * (p + 1) / 2)
  (K - 1) + K * (K - 1) + K * p + cov_df + .family_free(family, K) -
    .n_fixed(fixed, K, p, covariance) + .covariate_extra(K, p, sizes)
}

# The family of a fitted model, as .family() gives it.
.family_of <- function(object) {
  if (!identical(object$family, "t")) return(NULL)
  list(name = "t", df = if (!isTRUE(object$df_estimated)) object$df,
       estimate_df = isTRUE(object$df_estimated))
}

#' @rdname summary.tarnwick_hmm
#' @export
print.tarnwick_hmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
  cat(sprintf("%s hidden Markov model: %d state%s, %d variable%s, %s covariance\n",
              .family_label(x), x$n_states, if (x$n_states == 1) "" else "s", ncol(x$means),
              if (ncol(x$means) == 1) "" else "s", x$covariance))
  cat(sprintf("Fitted to %s row%s with an observed value in %d sequence%s: log-likelihood %s, %s after %d iteration%s\n\n",
              format(x$nobs, big.mark = ","), if (x$nobs == 1) "" else "s", length(x$data$lengths),
              if (length(x$data$lengths) == 1) "" else "s",
              format(x$loglik, digits = digits + 3L),
              if (x$converged) "converged" else "not converged", x$n_iter,
              if (x$n_iter == 1) "" else "s"))
  cat(if (is.null(x$mean_coef)) "Means:\n" else "Means at the averages of the mean covariates:\n")
  print(x$means, digits = digits)
  .print_covariate_coef(x, "mean", digits)
  if (!is.null(x$df)) {
    cat(sprintf("\nDegrees of freedom (%s):\n",
                if (isTRUE(x$df_estimated)) "estimated" else "fixed"))
    print(x$df, digits = digits)
  }
  cat(sprintf("\nTransition matrix%s (row: from, column: to):\n",
              if (is.null(x$transition_coef)) "" else " at the averages of the transition covariates"))
  print(x$A, digits = digits)
  .print_covariate_coef(x, "transition", digits)
  .print_covariate_coef(x, "initial", digits)
  .print_fixed(x$fixed, digits)
  invisible(x)
}

#' Print and summarise a fitted hidden Markov model
#'
#' `print()` of a [hmm_fit()] result shows its size, the log-likelihood,
#' whether it converged, the state means and the transition matrix.
#' `summary()` gives more: per state the initial and stationary
#' probability, the mean and the standard deviations; the transition matrix;
#' the log-likelihood, degrees of freedom, AIC and BIC with the number of
#' observations they count (`nobs`: rows with at least one observed value);
#' the iterations run and whether the fit converged.
#'
#' @param object A fitted model from [hmm_fit()].
#' @param x A fitted model (for `print()`) or a `summary.tarnwick_hmm`
#'   object.
#' @param digits Significant digits to print.
#' @param se If `TRUE`, the free parameters with their standard errors
#'   (from [vcov()][vcov.tarnwick_hmm], two expectation steps per
#'   parameter; `NA` where there is none); `FALSE` skips that work for a
#'   large fit.
#' @param ... Unused; for compatibility with the generic.
#' @return `summary()`: an object of class `summary.tarnwick_hmm` (a list
#'   with elements `states`, `means`, `sd`, `A`, `loglik`, `df`, `AIC`,
#'   `BIC`, `nobs`, `n_iter`, `converged`, `covariance`, and
#'   `coefficients`: a matrix of the estimates and standard errors, or
#'   `NULL` with `se = FALSE`), printed nicely.
#'   `print()`: its argument, invisibly.
#' @examples
#' set.seed(2)
#' x <- c(rnorm(100), rnorm(100, 4))
#' fit <- hmm_fit(x, 2)
#' fit
#' summary(fit)
#' @export
summary.tarnwick_hmm <- function(object, se = TRUE, ...) {
  ll <- logLik(object)
  sds <- t(apply(object$covariances, 3L, function(S) sqrt(diag(S))))
  if (ncol(object$means) == 1L) sds <- t(sds)
  dimnames(sds) <- dimnames(object$means)
  states <- data.frame(initial = object$pi,
                       stationary = .stationary(object$A),
                       row.names = .state_names(object))
  structure(list(
    states = states, means = object$means, sd = sds, A = object$A,
    loglik = as.numeric(ll), df = attr(ll, "df"), nobs = attr(ll, "nobs"),
    AIC = stats::AIC(ll), BIC = stats::BIC(ll), n_iter = object$n_iter,
    converged = object$converged, covariance = object$covariance,
    family = .family_label(object), df_t = object$df,
    call = object$call, fixed = object$fixed,
    transition_covariates = !is.null(object$transition_coef),
    coefficients = .coef_table(object, se)
  ), class = "summary.tarnwick_hmm")
}

#' @rdname summary.tarnwick_hmm
#' @export
print.summary.tarnwick_hmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       ...) {
  cat(sprintf("%s hidden Markov model, %d state%s, %s covariance\n",
              x$family %or% "Gaussian", nrow(x$states), if (nrow(x$states) == 1) "" else "s",
              x$covariance))
  if (!is.null(x$call)) cat("Call: ", deparse(x$call, width.cutoff = 70L)[1], "\n", sep = "")
  cat("\nStates:\n")
  tab <- cbind(round(x$states, 4L), x$means)
  colnames(tab) <- c("initial", "stationary", paste0("mean.", colnames(x$means)))
  sds <- x$sd
  colnames(sds) <- paste0("sd.", colnames(x$sd))
  tab <- cbind(tab, sds)
  if (!is.null(x$df_t)) tab <- cbind(tab, df = x$df_t)
  print(tab, digits = digits)
  cat(sprintf("\nTransition matrix%s (row: from, column: to):\n",
              if (isTRUE(x$transition_covariates)) " at the averages of the transition covariates" else ""))
  print(x$A, digits = digits)
  .print_fixed(x$fixed, digits)
  cat(sprintf("\nlog-likelihood %s (df = %d), AIC %s, BIC %s; nobs %s (rows with an observed value)\n",
              format(x$loglik, nsmall = 2L, digits = digits + 3L), as.integer(x$df),
              format(x$AIC, nsmall = 2L, digits = digits + 3L),
              format(x$BIC, nsmall = 2L, digits = digits + 3L),
              format(x$nobs, big.mark = ",")))
  cat(sprintf("%s after %d iteration%s\n",
              if (x$converged) "Converged" else "Not converged", x$n_iter,
              if (x$n_iter == 1) "" else "s"))
  .print_coef_table(x$coefficients, digits)
  invisible(x)
}

# Stationary distribution: the left eigenvector of A for eigenvalue 1 (NA
# where the chain has none that is unique).
.stationary <- function(A) {
  K <- nrow(A)
  M <- rbind(t(A) - diag(K), rep(1, K))
  s <- tryCatch(qr.solve(M, c(rep(0, K), 1)), error = function(e) rep(NA_real_, K))
  s[abs(s) < 1e-15] <- 0
  names(s) <- rownames(A)
  s
}

#' Free parameters of a fitted hidden Markov model
#'
#' `coef()` returns the parameters that the fit estimated, as one named
#' numeric vector with one entry per free parameter, so that its length is
#' the `df` of [logLik()][logLik.tarnwick_hmm] (and of `AIC()` and `BIC()`).
#' The parameters in their natural shapes stay in the fit: `fit$pi`,
#' `fit$A`, `fit$means` and `fit$covariances`.
#'
#' In order, with `S` a state name and `x`, `y` variable names:
#' * `pi[S]`: the initial probabilities of every state but the last (the
#'   last is one minus their sum);
#' * `A[S,T]`: in every row of the transition matrix, the probabilities of
#'   moving to every state but the last;
#' * `mean[S,x]`: every state mean;
#' * the covariances, as far as the structure leaves them free: `"full"`,
#'   `cov[S,x,y]` for each state and each pair with `x` at or before `y`
#'   (the upper triangle, diagonal included); `"diagonal"`, `cov[S,x,x]`;
#'   `"spherical"`, `cov[S]`, the variance shared by all variables of state
#'   `S`; `"tied"`, `cov[x,y]` of the one covariance for all states.
#'
#' With covariates (see [hmm_fit()]) the coefficients of the multinomial
#' logits and of the mean regressions take the place of the probabilities
#' and means they drive: `pi[S]:c` (initial, state `S` against the first
#' state, column `c` of the design), `A[S->T]:c` (moving from `S` to `T`
#' against staying in `S`) and `mean[S,x]:c`.
#'
#' Entries held by `hmm_fit(fixed = )` are left out, and so is the last free
#' entry of a probability vector with fixed entries (in place of the last
#' state's: the fixed mass and the other free entries determine it).
#'
#' @param object A fitted model from [hmm_fit()].
#' @param ... Unused.
#' @return A named numeric vector.
#' @examples
#' set.seed(5)
#' x <- cbind(a = c(rnorm(50), rnorm(50, 3)), b = rnorm(100))
#' fit <- hmm_fit(x, 2, covariance = "diagonal")
#' coef(fit)
#' length(coef(fit)) == attr(logLik(fit), "df")
#' @export
coef.tarnwick_hmm <- function(object, ...) {
  states <- .state_names(object)
  vars <- colnames(object$means)
  K <- length(states)
  p <- length(vars)
  head <- seq_len(K - 1L)
  cells <- function(prefix, ...) {
    if (!length(..1)) return(character(0))
    paste0(prefix, "[", paste(..., sep = ","), "]")
  }
  # The covariance entries on and above the diagonal, row by row.
  ij <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  S <- object$covariances
  covs <- switch(object$covariance,
    full = {
      k <- rep(seq_len(K), each = nrow(ij))
      i <- rep(ij[, 1], K)
      j <- rep(ij[, 2], K)
      stats::setNames(S[cbind(i, j, k)], cells("cov", states[k], vars[i], vars[j]))
    },
    diagonal = {
      k <- rep(seq_len(K), each = p)
      i <- rep(seq_len(p), K)
      stats::setNames(S[cbind(i, i, k)], cells("cov", states[k], vars[i], vars[i]))
    },
    spherical = stats::setNames(S[1, 1, ], cells("cov", states)),
    tied = stats::setNames(S[cbind(ij, 1L)],
                           cells("cov", vars[ij[, 1]], vars[ij[, 2]])))
  A <- object$A[, head, drop = FALSE]
  by <- .covariate_coef(object, states, vars)
  out <- c(by$pi %or% stats::setNames(object$pi[head], cells("pi", states[head])),
    by$A %or% stats::setNames(as.vector(t(A)),
                    cells("A", rep(states, each = K - 1L), rep(states[head], K))),
    by$means %or% stats::setNames(as.vector(t(object$means)),
                    cells("mean", rep(states, each = p), rep(vars, K))),
    covs, .family_coef(object, states))
  out[!names(out) %in% .fixed_coef_names(object)]
}

#' Log-likelihood of a fitted hidden Markov model
#'
#' `logLik()` returns the log-likelihood of the returned parameters on the
#' data they were fitted to, with attributes `df` (free parameters: K - 1
#' initial, K (K - 1) transition, K p mean, and the covariance parameters:
#' K p (p + 1) / 2 full, K p diagonal, K spherical, p (p + 1) / 2 tied) and
#' `nobs` (the number of observations: rows with at least one observed
#' value, as other R model-selection code counts them, so that BIC's
#' penalty is `df` times the log of the rows), so that [AIC()] and [BIC()]
#' work. `nobs()` returns that number; [coef()][coef.tarnwick_hmm] the `df`
#' free parameters.
#'
#' @param object A fitted model from [hmm_fit()].
#' @param ... Unused.
#' @return `logLik()`: an object of class `logLik`; `nobs()`: a whole
#'   number.
#' @examples
#' set.seed(3)
#' x <- c(rnorm(80), rnorm(80, 3))
#' fits <- lapply(1:3, function(k) hmm_fit(x, k))
#' sapply(fits, BIC)
#' @export
logLik.tarnwick_hmm <- function(object, ...) {
  structure(object$loglik,
            df = .free_parameters(object$n_states, ncol(object$means),
                                  object$covariance, .family_of(object),
                                  object$fixed, .coef_sizes(object)),
            nobs = object$nobs, class = "logLik")
}

#' @rdname logLik.tarnwick_hmm
#' @export
nobs.tarnwick_hmm <- function(object, ...) object$nobs

#' State predictions from a fitted hidden Markov model
#'
#' @param object A fitted model from [hmm_fit()].
#' @param newdata `NULL` for the fitted data, or new observations in any form
#'   that [hmm_fit()] takes, with the fitted columns (matched by name when
#'   both have names, by position otherwise).
#' @param labels Known states of `newdata` (as in [hmm_fit()]); with
#'   `newdata = NULL`, the labels of the fit are used unless given.
#' @param lengths Lengths of consecutive sequences in `newdata`.
#' @param type `"state"`: the most probable state of every row (a factor
#'   with the state names); `"posterior"`: the smoothed state probabilities
#'   (a matrix with one row per time point and one column per state);
#'   `"viterbi"`: the most probable state path (see [hmm_decode()]).
#' @param initial Where each sequence starts, as in [hmm_decode()]: by
#'   default the fitted initial probabilities for the fitted data and the
#'   stationary distribution for `newdata`.
#' @param data For a model fitted with covariates, the covariates of
#'   `newdata`, as in [hmm_decode()].
#' @param ... `save`: for data held by [hmm_shards()], a function(part,
#'   value) that the workers call with each part's result, in place of
#'   holding it.
#' @return A factor or a matrix, as given by `type`. For data held by
#'   [hmm_shards()] (`newdata`, or the data of a fit to them), a result held
#'   on the workers (see [hmm_gather()]), or nothing when `save` is given.
#' @examples
#' set.seed(4)
#' x <- c(rnorm(60), rnorm(60, 3), rnorm(60))
#' fit <- hmm_fit(x, 2)
#' head(predict(fit, type = "posterior"))
#' table(predict(fit), predict(fit, type = "viterbi"))
#' @export
predict.tarnwick_hmm <- function(object, newdata = NULL, labels = NULL,
                                 lengths = NULL,
                                 type = c("state", "posterior", "viterbi"),
                                 initial = NULL, data = NULL, ...) {
  type <- match.arg(type)
  save <- .save_argument(list(...), "predict")
  par <- .method_params(object, initial, is.null(newdata))
  shards <- .shards_of(object, newdata, labels, lengths)
  if (!is.null(shards)) {
    object$pi[] <- par$pi
    object["initial_coef"] <- list(par$initial_coef)
    return(.shard_results(shards, object, type, save = save))
  }
  .no_save(save)
  d <- .method_data(object, newdata, labels, lengths, "newdata", data)
  if (type == "viterbi") {
    return(.decoded(.viterbi(d, par), .state_names(object)))
  }
  if (is.null(newdata) && is.null(labels) &&
      (is.null(initial) || identical(initial, "fitted"))) {
    post <- object$posterior
  } else {
    es <- .estep(d, par, posteriors = TRUE)
    post <- es$posteriors
    dimnames(post) <- list(NULL, .state_names(object))
  }
  if (type == "posterior") return(post)
  .most_probable(post, .state_names(object))
}

.most_probable <- function(post, states) {
  factor(states[max.col(post, ties.method = "first")], levels = states)
}

# The `save` argument of a method that takes nothing else beyond its named
# arguments; any other is an error naming it.
.save_argument <- function(dots, method) {
  odd <- if (is.null(names(dots))) seq_along(dots) else
    which(names(dots) != "save")
  if (length(odd)) {
    .stop(sprintf("%s() takes `save` beyond its named arguments, not %s", method,
                  if (is.null(names(dots)) || !nzchar(names(dots)[odd[1]]))
                    "unnamed ones" else sprintf("`%s`", names(dots)[odd[1]])))
  }
  dots$save
}

.no_save <- function(save) {
  if (!is.null(save)) {
    .stop("`save` is for data held by hmm_shards(); for data in memory, keep the returned value")
  }
}

#' Refit a hidden Markov model with changed arguments
#'
#' Runs the call of a [hmm_fit()] again with some of its arguments
#' changed, as [stats::update()] does for models fitted by a formula.
#'
#' @param object A fitted model from [hmm_fit()].
#' @param ... Arguments of [hmm_fit()] to change, by name: new data as
#'   `x = `, or `n_states = `, `covariance = `, ...
#' @param evaluate If `FALSE`, the changed call is returned instead of run.
#' @return The new fit, or its call.
#' @examples
#' set.seed(8)
#' x <- c(rnorm(60), rnorm(60, 3))
#' fit <- hmm_fit(x, 2)
#' fit3 <- update(fit, n_states = 3)
#' update(fit, x = x[1:80], evaluate = FALSE)
#' @importFrom stats update
#' @export
update.tarnwick_hmm <- function(object, ..., evaluate = TRUE) {
  changes <- match.call(expand.dots = FALSE)$...
  nm <- names(changes) %or% rep("", length(changes))
  if (any(!nzchar(nm))) {
    .stop("update() of a fitted model takes arguments of hmm_fit() by name, such as update(fit, x = new_data) or update(fit, n_states = 3)")
  }
  unknown <- setdiff(nm, names(formals(hmm_fit)))
  if (length(unknown)) {
    .stop(sprintf("`%s` is not an argument of hmm_fit()", unknown[1]))
  }
  call <- object$call
  if (is.null(call)) .stop("`object` keeps no call to update")
  call[nm] <- changes
  if (!.check_flag(evaluate, "evaluate")) return(call)
  eval(call, parent.frame())
}

# The handle of data held by the workers that a method works on: `x` itself,
# or with `x` NULL the data the model was fitted to; NULL for data in memory.
.shards_of <- function(object, x, labels, lengths) {
  shards <- if (inherits(x, "tarnwick_shards")) x else
    if (is.null(x)) object$shards
  if (!is.null(shards)) .shard_no_labels(labels, lengths)
  shards
}
