#' Likelihood-ratio tests of nested hidden Markov models
#'
#' Compares fits of [hmm_fit()] to the same data, one model within the
#' next, by the likelihood-ratio statistic `2 (l1 - l0)` against the
#' chi-squared distribution with the difference of their free parameters
#' (the `df` of [logLik()][logLik.tarnwick_hmm]) as degrees of freedom.
#'
#' The fits are sorted by their free parameters and each is tested against
#' the one before. A pair is nested when the smaller model is the larger
#' one with some parameters held; the nestings recognised are
#' * covariance structures: `"spherical"` within `"diagonal"` within
#'   `"full"`, and `"tied"` within `"full"`;
#' * fixed parameters ([hmm_fit()]'s `fixed`): a fit within one that fixes
#'   a subset of its fixed entries at the same values (such as a transition
#'   fixed at 0, a structural zero, against the same model with it free);
#' * for `family = "t"`, given degrees of freedom within estimated ones;
#'
#' and any combination of these. Everything else is refused with an error
#' that gives the reason: fits with different numbers of states (the
#' smaller model is then the larger one with a state's probabilities at the
#' boundary and its other parameters unidentified, so the chi-squared
#' reference does not hold; compare them by [AIC()] or [BIC()], as
#' [hmm_select()] does), different families, different data, the same
#' number of free parameters, or structures that are not nested (such as
#' `"tied"` and `"diagonal"`).
#'
#' Fits are taken to be to the same data when they have the same number of
#' observations (`nobs()`), the same observations (identical matrices,
#' missing values in the same places), the same sequence lengths and the
#' same labels; fits to data held by [hmm_shards()] must be to the same
#' handle.
#'
#' When the smaller model holds a probability at 0 or 1 that the larger
#' one estimates, the parameter is on the boundary of its space: the
#' statistic then follows a mixture of chi-squared distributions, the
#' p-value given is conservative, and a warning says so. The statistic is
#' that of the fits as they are: a larger model whose fit stopped at a
#' local optimum below the smaller one gives a negative statistic (with a
#' warning; refit it with more starts).
#'
#' @param object A fitted model from [hmm_fit()].
#' @param ... Further fitted models, to the same data.
#' @return An object of class `c("anova", "data.frame")`, one row per fit
#'   (named by the arguments) in order of free parameters, with columns
#'   `npar`, `logLik`, `AIC`, `BIC`, `Chisq` (the statistic against the row
#'   above), `Df` and `Pr(>Chisq)`.
#' @examples
#' set.seed(6)
#' x <- cbind(a = c(rnorm(150), rnorm(150, 3)), b = rnorm(300))
#' sph <- hmm_fit(x, 2, covariance = "spherical")
#' diagonal <- hmm_fit(x, 2, covariance = "diagonal")
#' full <- hmm_fit(x, 2, covariance = "full")
#' anova(sph, diagonal, full)
#' # A transition held at 0 (no way back from state 2 to state 1) against
#' # the same model with it free; a p-value on the boundary, so it warns.
#' one_way <- hmm_fit(x, 2, fixed = list(A = rbind(c(NA, NA), c(0, NA))))
#' anova(one_way, full)
#' @importFrom stats anova
#' @export
anova.tarnwick_hmm <- function(object, ...) {
  fits <- c(list(object), list(...))
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) deparse1(e, collapse = " "), character(1))
  not_fit <- which(!vapply(fits, inherits, logical(1), "tarnwick_hmm"))
  if (length(not_fit)) {
    .stop(sprintf("anova() compares fits of hmm_fit(); `%s` is not one",
                  labels[not_fit[1]]))
  }
  if (length(fits) < 2L) {
    .stop("anova() of hidden Markov models tests nested fits against each other: give two or more, such as anova(fit_spherical, fit_full)")
  }
  first <- fits[[1]]
  for (i in seq_along(fits)[-1L]) {
    why <- .different_models(first, fits[[i]], labels[c(1L, i)])
    if (!is.null(why)) .stop(sprintf("anova() cannot test %s", why))
  }
  ll <- lapply(fits, stats::logLik)
  npar <- vapply(ll, function(l) attr(l, "df"), numeric(1))
  order <- order(npar)
  fits <- fits[order]
  labels <- labels[order]
  npar <- npar[order]
  loglik <- vapply(ll[order], as.numeric, numeric(1))
  n <- length(fits)
  stat <- ddf <- rep(NA_real_, n)
  for (i in seq_len(n)[-1L]) {
    pair <- labels[c(i - 1L, i)]
    if (npar[i] == npar[i - 1L]) {
      .stop(sprintf("anova() cannot test %s against %s: both have %d free parameters, so neither is within the other with fewer",
                    pair[1], pair[2], as.integer(npar[i])))
    }
    why <- .not_nested(fits[[i - 1L]], fits[[i]])
    if (!is.null(why)) {
      .stop(sprintf("anova() cannot test %s against %s: they are not nested (%s)",
                    pair[1], pair[2], why))
    }
    if (.on_boundary(fits[[i - 1L]], fits[[i]])) {
      warning(sprintf("%s holds a probability at 0 or 1 that %s estimates: on that boundary the statistic follows a mixture of chi-squared distributions, and the p-value given is conservative",
                      pair[1], pair[2]), call. = FALSE)
    }
    stat[i] <- 2 * (loglik[i] - loglik[i - 1L])
    ddf[i] <- npar[i] - npar[i - 1L]
    if (stat[i] < -1e-6 * max(1, abs(loglik[i]))) {
      warning(sprintf("%s has more parameters than %s but a lower log-likelihood: its fit stopped at a local optimum or did not converge; refit it with more starts (`n_starts`)",
                      pair[2], pair[1]), call. = FALSE)
    }
  }
  nobs <- first$nobs
  table <- data.frame(npar = npar, logLik = loglik,
                      AIC = -2 * loglik + 2 * npar,
                      BIC = -2 * loglik + log(nobs) * npar,
                      Chisq = stat, Df = ddf,
                      p = stats::pchisq(pmax(stat, 0), ddf, lower.tail = FALSE),
                      row.names = make.unique(labels), check.names = FALSE)
  names(table)[7L] <- "Pr(>Chisq)"
  described <- vapply(seq_len(n), function(i) {
    sprintf("%s: %s", labels[i], .model_description(fits[[i]]))
  }, character(1))
  structure(table,
            heading = c(sprintf("Likelihood-ratio tests of nested hidden Markov models (%s rows with an observed value)\n",
                                format(nobs, big.mark = ",")),
                        paste0(paste(described, collapse = "\n"), "\n")),
            class = c("anova", "data.frame"))
}

.model_description <- function(fit) {
  n_fixed <- .n_fixed(fit$fixed, fit$n_states, ncol(fit$means), fit$covariance)
  sprintf("%d states, %s, %s covariance%s", fit$n_states,
          if (identical(fit$family, "t")) {
            if (isTRUE(fit$df_estimated)) "Student-t" else "Student-t with given df"
          } else "Gaussian",
          fit$covariance,
          if (n_fixed > 0) sprintf(", %d parameter%s fixed", as.integer(n_fixed),
                                   if (n_fixed == 1) "" else "s") else "")
}

# Why two fits are not models of the same data that a likelihood-ratio
# test can compare (NULL when they are): the number of states, the family
# and the data must agree.
.different_models <- function(a, b, labels) {
  pair <- sprintf("%s against %s", labels[1], labels[2])
  if (a$n_states != b$n_states) {
    return(sprintf("%s: they have different numbers of states (%d and %d). A model with fewer states is one with more states whose extra states have probability 0, on the boundary, with parameters that are then not identified: the chi-squared reference does not hold. Compare numbers of states by AIC() or BIC(), as hmm_select() does",
                   pair, a$n_states, b$n_states))
  }
  if (!identical(a$family %or% "gaussian", b$family %or% "gaussian")) {
    return(sprintf("%s: they have different families (%s and %s), neither within the other",
                   pair, a$family, b$family))
  }
  if (!identical(a$nobs, b$nobs)) {
    return(sprintf("%s: they were fitted to different data (%s and %s rows with an observed value)",
                   pair, format(a$nobs), format(b$nobs)))
  }
  if (!is.null(a$shards) || !is.null(b$shards)) {
    if (!identical(a$shards$id, b$shards$id)) {
      return(sprintf("%s: they were fitted to different data (not the same hmm_shards() handle)", pair))
    }
    return(NULL)
  }
  if (!identical(a$data$lengths, b$data$lengths) ||
      !identical(unname(a$data$x), unname(b$data$x))) {
    return(sprintf("%s: they were fitted to different data (the observations or sequence lengths differ)", pair))
  }
  if (!identical(a$data$labels, b$data$labels)) {
    return(sprintf("%s: they were fitted with different labels, which change the likelihood", pair))
  }
  NULL
}

# Structures whose covariances lie within each other's: the smaller first.
.nested_structures <- list(spherical = c("spherical", "diagonal", "full"),
                           diagonal = c("diagonal", "full"),
                           tied = c("tied", "full"),
                           full = "full")

# Why `small` (fewer free parameters) is not `big` with some parameters
# held (NULL when it is).
.not_nested <- function(small, big) {
  if (!big$covariance %in% .nested_structures[[small$covariance]]) {
    return(sprintf("%s covariance is not a special case of %s covariance; the nestings are spherical within diagonal within full, and tied within full",
                   small$covariance, big$covariance))
  }
  if (identical(small$family, "t") && !isTRUE(big$df_estimated) &&
      (isTRUE(small$df_estimated) || !isTRUE(all.equal(unname(small$df), unname(big$df))))) {
    return("the larger fit has given degrees of freedom of the t that the smaller one does not share")
  }
  big_fixed <- big$fixed
  small_fixed <- small$fixed
  agree <- function(a, b) {
    # Every entry fixed in `b` is fixed in `a` at the same value.
    at <- !is.na(b)
    if (!any(at)) return(TRUE)
    if (is.null(a) || anyNA(a[at])) return(FALSE)
    all(abs(a[at] - b[at]) <= 1e-10 * pmax(1, abs(b[at])))
  }
  for (part in c("pi", "A", "means")) {
    if (!agree(small_fixed[[part]], big_fixed[[part]])) {
      return(sprintf("the larger fit fixes entries of `%s` that the smaller one estimates or fixes at other values",
                     part))
    }
  }
  if (!is.null(big_fixed$covariances) &&
      !agree(small_fixed$covariances, big_fixed$covariances)) {
    return("the larger fit fixes covariances that the smaller one estimates or fixes at other values")
  }
  .covariates_not_nested(small, big)
}

# Whether `small` holds at 0 or 1 a probability that `big` estimates.
.on_boundary <- function(small, big) {
  edge <- function(a, b) {
    if (is.null(a)) return(FALSE)
    free_in_big <- if (is.null(b)) !is.na(a) else !is.na(a) & is.na(b)
    any(free_in_big & (a == 0 | a == 1))
  }
  edge(small$fixed$pi, big$fixed$pi) || edge(small$fixed$A, big$fixed$A)
}
