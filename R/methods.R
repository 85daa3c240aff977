# Methods of fitted models (class "tarnwick_hmm").

.state_names <- function(object) names(object$pi)

.params <- function(object) {
  list(pi = object$pi, A = object$A, means = object$means,
       covariances = object$covariances)
}

# Data of a method call: the fitted data when `x` is NULL.
.method_data <- function(object, x, labels, lengths) {
  if (is.null(x)) {
    if (!is.null(lengths)) .stop("`lengths` needs `x`")
    d <- object$data
    d$X <- d$x
    d$observed <- .observed_rows(d$X)
    if (!is.null(labels)) {
      d$labels <- .label_codes(labels, nrow(d$X), object$n_states, "labels",
                               .state_names(object))
    }
    return(d)
  }
  # A data frame with more columns than the fit used: take the fitted ones.
  vars <- colnames(object$means)
  if (is.data.frame(x) && all(vars %in% names(x))) x <- x[vars]
  .hmm_data(x, labels, lengths, object$n_states,
            state_names = .state_names(object),
            n_vars = ncol(object$means), var_names = colnames(object$means))
}

.free_parameters <- function(K, p, covariance) {
  cov_df <- switch(covariance,
                   full = K * p * (p + 1) / 2,
                   diagonal = K * p,
                   spherical = K,
                   tied = p * (p + 1) / 2)
  (K - 1) + K * (K - 1) + K * p + cov_df
}

#' @export
print.tarnwick_hmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
  cat(sprintf("Gaussian hidden Markov model: %d state%s, %d variable%s, %s covariance\n",
              x$n_states, if (x$n_states == 1) "" else "s", ncol(x$means),
              if (ncol(x$means) == 1) "" else "s", x$covariance))
  cat(sprintf("Fitted to %d observed value%s in %d sequence%s: log-likelihood %s, %s after %d iteration%s\n\n",
              x$nobs, if (x$nobs == 1) "" else "s", length(x$data$lengths),
              if (length(x$data$lengths) == 1) "" else "s",
              format(x$loglik, digits = digits + 3L),
              if (x$converged) "converged" else "not converged", x$n_iter,
              if (x$n_iter == 1) "" else "s"))
  cat("Means:\n")
  print(x$means, digits = digits)
  cat("\nTransition matrix (row: from, column: to):\n")
  print(x$A, digits = digits)
  invisible(x)
}

#' Summarise a fitted hidden Markov model
#'
#' `summary()` of a [hmm_fit()] result: per state the initial and stationary
#' probability, the mean and the standard deviations; the transition matrix;
#' the log-likelihood, degrees of freedom, AIC and BIC; the iterations run and
#' whether the fit converged.
#'
#' @param object A fitted model from [hmm_fit()].
#' @param x A `summary.tarnwick_hmm` object.
#' @param digits Significant digits to print.
#' @param ... Unused; for compatibility with the generic.
#' @return An object of class `summary.tarnwick_hmm` (a list with elements
#'   `states`, `means`, `sd`, `A`, `loglik`, `df`, `AIC`, `BIC`, `nobs`,
#'   `n_iter`, `converged`, `covariance`), printed nicely.
#' @examples
#' set.seed(2)
#' x <- c(rnorm(100), rnorm(100, 4))
#' fit <- hmm_fit(x, 2)
#' summary(fit)
#' @export
summary.tarnwick_hmm <- function(object, ...) {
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
    call = object$call
  ), class = "summary.tarnwick_hmm")
}

#' @rdname summary.tarnwick_hmm
#' @export
print.summary.tarnwick_hmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       ...) {
  cat(sprintf("Gaussian hidden Markov model, %d state%s, %s covariance\n",
              nrow(x$states), if (nrow(x$states) == 1) "" else "s",
              x$covariance))
  if (!is.null(x$call)) cat("Call: ", deparse(x$call, width.cutoff = 70L)[1], "\n", sep = "")
  cat("\nStates:\n")
  tab <- cbind(round(x$states, 4L), x$means)
  colnames(tab) <- c("initial", "stationary", paste0("mean.", colnames(x$means)))
  sds <- x$sd
  colnames(sds) <- paste0("sd.", colnames(x$sd))
  print(cbind(tab, sds), digits = digits)
  cat("\nTransition matrix (row: from, column: to):\n")
  print(x$A, digits = digits)
  cat(sprintf("\nlog-likelihood %s (df = %d), AIC %s, BIC %s, %d observed values\n",
              format(x$loglik, nsmall = 2L, digits = digits + 3L), as.integer(x$df),
              format(x$AIC, nsmall = 2L, digits = digits + 3L),
              format(x$BIC, nsmall = 2L, digits = digits + 3L),
              as.integer(x$nobs)))
  cat(sprintf("%s after %d iteration%s\n",
              if (x$converged) "Converged" else "Not converged", x$n_iter,
              if (x$n_iter == 1) "" else "s"))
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

#' @export
coef.tarnwick_hmm <- function(object, ...) {
  .params(object)
}

#' Log-likelihood of a fitted hidden Markov model
#'
#' `logLik()` returns the log-likelihood of the returned parameters on the
#' data they were fitted to, with attributes `df` (free parameters: K - 1
#' initial, K (K - 1) transition, K p mean, and the covariance parameters:
#' K p (p + 1) / 2 full, K p diagonal, K spherical, p (p + 1) / 2 tied) and
#' `nobs` (the number of observed values: rows times variables, less the
#' missing values), so that [AIC()] and [BIC()] work.
#'
#' @param object A fitted model from [hmm_fit()].
#' @param ... Unused.
#' @return An object of class `logLik`.
#' @examples
#' set.seed(3)
#' x <- c(rnorm(80), rnorm(80, 3))
#' fits <- lapply(1:3, function(k) hmm_fit(x, k))
#' sapply(fits, BIC)
#' @export
logLik.tarnwick_hmm <- function(object, ...) {
  structure(object$loglik,
            df = .free_parameters(object$n_states, ncol(object$means),
                                  object$covariance),
            nobs = object$nobs, class = "logLik")
}

#' @export
nobs.tarnwick_hmm <- function(object, ...) object$nobs

#' State predictions from a fitted hidden Markov model
#'
#' @param object A fitted model from [hmm_fit()].
#' @param newdata `NULL` for the fitted data, or new observations in any form
#'   that [hmm_fit()] takes, with the fitted columns (a data frame may hold
#'   others too; the fitted ones are taken by name).
#' @param labels Known states of `newdata` (as in [hmm_fit()]); with
#'   `newdata = NULL`, the labels of the fit are used unless given.
#' @param lengths Lengths of consecutive sequences in `newdata`.
#' @param type `"state"`: the most probable state of every row (a factor
#'   with the state names); `"posterior"`: the smoothed state probabilities
#'   (a matrix with one row per time point and one column per state);
#'   `"viterbi"`: the most probable state path (see [hmm_decode()]).
#' @param ... Unused.
#' @return A factor or a matrix, as given by `type`.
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
                                 ...) {
  type <- match.arg(type)
  if (type == "viterbi") {
    return(hmm_decode(object, newdata, labels = labels, lengths = lengths))
  }
  if (is.null(newdata) && is.null(labels) && is.null(lengths)) {
    post <- object$posterior
  } else {
    d <- .method_data(object, newdata, labels, lengths)
    es <- .estep(d, .params(object), posteriors = TRUE)
    post <- es$posteriors
    dimnames(post) <- list(NULL, .state_names(object))
  }
  if (type == "posterior") return(post)
  factor(.state_names(object)[max.col(post, ties.method = "first")],
         levels = .state_names(object))
}
