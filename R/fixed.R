# Fixed parameters: hmm_fit(fixed = ) holds some entries of pi, A, the
# means and whole state covariances at given values, and the EM update
# maximises over the others. A fit keeps them as `fit$fixed`: NULL, or a
# list with any of `pi`, `A`, `means`, `covariances` shaped like the fitted
# ones, NA where a value is estimated.

.fixed_parts <- c("pi", "A", "means", "covariances")

# What `fixed` may hold beside covariates: a part that covariates drive
# (pi by `initial`, A by `transition`, the means by `means`) is given by
# coefficients and varies by sequence or row, so it has no single value to
# hold. Fixed covariances always work, and so does a part without
# covariates: the covariate updates leave it alone. `covariates` is the
# request of .covariate_request().
.check_fixed_covariates <- function(fixed, covariates) {
  if (is.null(fixed) || is.null(covariates) || !is.list(fixed)) return(invisible())
  driven <- c(pi = "initial", A = "transition", means = "mean")
  for (what in names(driven)) {
    part <- driven[[what]]
    f <- covariates$formulas[[part]]
    v <- fixed[[what]]
    if (is.null(f) || is.null(v) || all(is.na(unlist(v)))) next
    what_varies <- switch(what,
      pi = "the first-row probabilities follow from coefficients and change from sequence to sequence",
      A = "the transition probabilities follow from coefficients and change from row to row",
      means = "the state means follow from coefficients and change from row to row")
    .stop(sprintf("`fixed$%s` clashes with `%s = %s`: with these covariates %s, so they cannot be held at given values; leave `fixed$%s` out (NA) or fit without `%s`",
                  what, .covariate_parts[[part]], paste(deparse(f), collapse = " "),
                  what_varies, what, .covariate_parts[[part]]))
  }
  invisible()
}

# `fixed` as given to hmm_fit(), checked for K states, p variables and the
# covariance structure; NULL when it fixes nothing.
.check_fixed <- function(fixed, K, p, covariance) {
  if (is.null(fixed)) return(NULL)
  K <- as.integer(K)
  p <- as.integer(p)
  if (!is.list(fixed) || (length(fixed) && is.null(names(fixed)))) {
    .stop("`fixed` must be NULL or a list with any of pi, A, means, covariances (NA where a value is estimated)")
  }
  extra <- setdiff(names(fixed), .fixed_parts)
  if (length(extra) || any(!nzchar(names(fixed)))) {
    .stop(sprintf("`fixed` takes elements %s; it has '%s'",
                  paste(.fixed_parts, collapse = ", "),
                  if (length(extra)) extra[1] else "an unnamed element"))
  }
  out <- list(
    pi = if (!is.null(fixed$pi)) .fixed_pi(fixed$pi, K),
    A = if (!is.null(fixed$A)) .fixed_A(fixed$A, K),
    means = if (!is.null(fixed$means)) .fixed_means(fixed$means, K, p),
    covariances = if (!is.null(fixed$covariances)) {
      .fixed_covariances(fixed$covariances, K, p, covariance)
    })
  # An element with no fixed entry fixes nothing.
  out <- out[vapply(out, function(v) !is.null(v) && !all(is.na(v)), logical(1))]
  if (length(out)) out
}

.fixed_numbers <- function(v, what) {
  if (is.logical(v) && all(is.na(v))) storage.mode(v) <- "double"
  if (!is.numeric(v)) .stop(sprintf("`fixed$%s` must be numeric, NA where estimated", what))
  storage.mode(v) <- "double"
  if (any(is.nan(v) | is.infinite(v))) {
    .stop(sprintf("`fixed$%s` must hold finite numbers or NA (estimated)", what))
  }
  v
}

# One probability vector (pi, or a row of A): fixed values in [0, 1]
# summing to at most 1, and to 1 when no entry is free.
.check_fixed_row <- function(v, what) {
  f <- v[!is.na(v)]
  if (any(f < 0 | f > 1)) {
    .stop(sprintf("`fixed$%s` must hold probabilities in [0, 1] (NA where estimated)", what))
  }
  if (sum(f) > 1 + 1e-8) {
    .stop(sprintf("the fixed entries of `fixed$%s` sum to %s, more than 1; lower them or leave more of them NA",
                  what, format(sum(f), digits = 6)))
  }
  if (!anyNA(v) && abs(sum(f) - 1) > 1e-8) {
    .stop(sprintf("`fixed$%s` has no NA (estimated) entry, so it must sum to 1, not %s; leave the entries to estimate NA",
                  what, format(sum(f), digits = 6)))
  }
}

.fixed_pi <- function(pi, K) {
  pi <- .fixed_numbers(pi, "pi")
  if (length(pi) != K || !is.null(dim(pi)) && length(dim(pi)) > 1L &&
      !any(dim(pi) == 1L)) {
    .stop(sprintf("`fixed$pi` must have one entry per state (%d), not %d",
                  K, length(pi)))
  }
  pi <- as.vector(pi)
  .check_fixed_row(pi, "pi")
  pi
}

.fixed_A <- function(A, K) {
  A <- .fixed_numbers(A, "A")
  if (!is.matrix(A) || !identical(dim(A), c(K, K))) {
    .stop(sprintf("`fixed$A` must be a %d x %d matrix (NA where estimated), not %s",
                  K, K, paste(dim(A) %or% length(A), collapse = " x ")))
  }
  for (i in seq_len(K)) .check_fixed_row(A[i, ], sprintf("A[%d, ]", i))
  unname(A)
}

.fixed_means <- function(means, K, p) {
  means <- .fixed_numbers(means, "means")
  if (is.null(dim(means)) && length(means) == K * p && (p == 1L || K == 1L)) {
    means <- matrix(means, K, p)
  }
  if (!is.matrix(means) || !identical(dim(means), c(K, p))) {
    .stop(sprintf("`fixed$means` must be a %d x %d matrix (one row per state, NA where estimated), not %s",
                  K, p, paste(dim(means) %or% length(means), collapse = " x ")))
  }
  unname(means)
}

# State covariances: a slice is all NA (estimated) or all given; given
# ones are symmetric positive definite and of the chosen structure. With
# diagonal covariance single variances may be fixed (the variances are
# then separate parameters, so their update is exact): the off-diagonal
# entries of such a slice are 0 or NA, and are stored as 0.
.fixed_covariances <- function(covs, K, p, covariance) {
  if (is.list(covs)) {
    if (length(covs) != K) {
      .stop(sprintf("`fixed$covariances` as a list must hold %d entries, a p x p matrix or NULL (estimated) per state", K))
    }
    covs <- array(unlist(lapply(covs, function(S) {
      if (is.null(S)) rep(NA_real_, p * p) else {
        if (length(S) != p * p) {
          .stop(sprintf("`fixed$covariances` must hold %d x %d matrices", p, p))
        }
        as.double(S)
      }
    })), c(p, p, K))
  }
  covs <- .fixed_numbers(covs, "covariances")
  if (K == 1L && identical(dim(covs), c(p, p))) covs <- array(covs, c(p, p, 1L))
  if (p == 1L && is.null(dim(covs)) && length(covs) == K) covs <- array(covs, c(1L, 1L, K))
  if (!identical(as.integer(dim(covs)), c(p, p, K))) {
    .stop(sprintf("`fixed$covariances` must be a %d x %d x %d array (NA where estimated), not %s",
                  p, p, K, paste(dim(covs) %or% length(covs), collapse = " x ")))
  }
  given <- logical(K)
  for (k in seq_len(K)) {
    S <- matrix(covs[, , k], p, p)
    if (all(is.na(S))) next
    if (covariance == "diagonal") {
      off <- S[row(S) != col(S)]
      if (any(!is.na(off) & off != 0)) {
        .stop(sprintf("`fixed$covariances` of state %d has nonzero off-diagonal entries, which diagonal covariance does not allow; fix a diagonal matrix or use covariance = \"full\"",
                      k))
      }
      v <- diag(S)
      if (any(!is.na(v) & v <= 0)) {
        .stop(sprintf("`fixed$covariances` of state %d must have positive variances", k))
      }
      S[row(S) != col(S)] <- 0
      covs[, , k] <- S
      given[k] <- !anyNA(v)
      next
    }
    if (anyNA(S)) {
      .stop(sprintf("`fixed$covariances` of state %d is partly NA: with %s covariance a state's covariance is fixed whole or estimated whole; give all of it, or NA for all of it (with covariance = \"diagonal\", single variances can be fixed)",
                    k, covariance))
    }
    if (max(abs(S - t(S))) > 1e-8 * max(1, abs(S)) ||
        inherits(try(chol(S), silent = TRUE), "try-error")) {
      .stop(sprintf("`fixed$covariances` of state %d must be symmetric positive definite", k))
    }
    off <- S[row(S) != col(S)]
    if (covariance == "spherical" && any(off != 0)) {
      .stop(sprintf("`fixed$covariances` of state %d has nonzero off-diagonal entries, which %s covariance does not allow; fix a diagonal matrix or use covariance = \"full\"",
                    k, covariance))
    }
    if (covariance == "spherical" && any(diag(S) != S[1, 1])) {
      .stop(sprintf("`fixed$covariances` of state %d has unequal variances, which spherical covariance does not allow; fix a multiple of the identity or use covariance = \"diagonal\"",
                    k))
    }
    given[k] <- TRUE
  }
  if (covariance == "tied" && any(given)) {
    same <- all(given) && all(vapply(seq_len(K), function(k) {
      identical(covs[, , k], covs[, , 1])
    }, logical(1)))
    if (!same) {
      .stop("with tied covariance the states share one covariance: `fixed$covariances` must give the same matrix for every state, or NA for all")
    }
  }
  unname(covs)
}

# The states whose covariance is fixed whole.
.fixed_states <- function(fixed, K) {
  covs <- fixed$covariances
  if (is.null(covs)) return(logical(K))
  vapply(seq_len(K), function(k) !anyNA(covs[, , k]), logical(1))
}

# The fixed variances (p x K), for diagonal covariance.
.fixed_variances <- function(fixed, K, p) {
  covs <- fixed$covariances
  if (is.null(covs)) return(matrix(FALSE, p, K))
  j <- rep(seq_len(p), K)
  matrix(!is.na(covs[cbind(j, j, rep(seq_len(K), each = p))]), p, K)
}

# Free parameters that the fixed entries take away from .free_parameters():
# a probability vector with m free entries has max(m - 1, 0) of its own.
.n_fixed <- function(fixed, K, p, covariance) {
  if (is.null(fixed)) return(0)
  prob <- function(v) {
    if (!any(!is.na(v))) return(0)
    (length(v) - 1) - max(sum(is.na(v)) - 1, 0)
  }
  n <- 0
  if (!is.null(fixed$pi)) n <- n + prob(fixed$pi)
  if (!is.null(fixed$A)) n <- n + sum(apply(fixed$A, 1L, prob))
  if (!is.null(fixed$means)) n <- n + sum(!is.na(fixed$means))
  states <- sum(.fixed_states(fixed, K))
  if (covariance == "diagonal") {
    n <- n + sum(.fixed_variances(fixed, K, p))
  } else if (states) {
    n <- n + switch(covariance,
                    full = states * p * (p + 1) / 2,
                    spherical = states,
                    tied = p * (p + 1) / 2)
  }
  n
}

# A probability vector with its fixed entries set and the free ones
# rescaled to the rest of the mass (in proportion to `weight`, or equally
# when the free entries have none).
.fixed_row <- function(fix, weight) {
  free <- is.na(fix)
  if (all(free)) return(weight / sum(weight))
  out <- fix
  if (any(free)) {
    rest <- max(0, 1 - sum(fix[!free]))
    w <- weight[free]
    out[free] <- if (sum(w) > 0) rest * w / sum(w) else rest / sum(free)
  }
  out
}

# The fixed means and covariance entries put into `par`, as given.
.put_fixed_moments <- function(par, fixed) {
  for (what in c("means", "covariances")) {
    if (is.null(fixed[[what]])) next
    at <- !is.na(fixed[[what]])
    par[[what]][at] <- fixed[[what]][at]
  }
  par
}

# Parameters with the fixed entries put in: every start begins there.
.fixed_start <- function(par, fixed) {
  if (is.null(fixed)) return(par)
  if (!is.null(fixed$pi)) par$pi <- .fixed_row(fixed$pi, par$pi)
  if (!is.null(fixed$A)) {
    for (i in seq_len(nrow(par$A))) par$A[i, ] <- .fixed_row(fixed$A[i, ], par$A[i, ])
  }
  par <- .put_fixed_moments(par, fixed)
  par
}

# The statistics of an E-step made ready for the compiled M-step under
# fixed means: each state's mean becomes the constrained maximum mu and its
# scatter the scatter around mu (centred scatter + w (xbar - mu)(xbar -
# mu)'), so that the covariance update is the one given mu. With some of a
# state's mean entries fixed (set o), the free ones f maximise the expected
# log-likelihood given the current covariance S: mu_f = xbar_f +
# S_fo S_oo^-1 (mu_o - xbar_o), the first step of an ECM iteration.
.fixed_moments <- function(es, old, fixed) {
  means <- fixed$means
  if (is.null(means)) return(es)
  w <- drop(es$weight_observed)
  for (k in which(rowSums(!is.na(means)) > 0)) {
    xbar <- es$mean[, k]
    o <- which(!is.na(means[k, ]))
    f <- which(is.na(means[k, ]))
    mu <- xbar
    mu[o] <- means[k, o]
    if (length(f)) {
      S <- matrix(old$covariances[, , k], length(xbar))
      mu[f] <- xbar[f] + S[f, o, drop = FALSE] %*%
        solve(S[o, o, drop = FALSE], mu[o] - xbar[o])
    }
    es$mean[, k] <- mu
    if (w[k] > 0) es$scatter[, , k] <- es$scatter[, , k] + w[k] * tcrossprod(xbar - mu)
  }
  es
}

# The update with the fixed entries honoured: probability vectors at the
# constrained maximum (free entries share 1 - the fixed mass in proportion
# to their expected counts; a row without counts keeps its values), fixed
# means and covariances as given (no floor added to them).
.fixed_update <- function(up, es, old, fixed) {
  par <- up$par
  update_row <- function(fix, counts, before) {
    free <- is.na(fix)
    if (any(free) && !(sum(counts[free]) > 0)) return(before)
    .fixed_row(fix, counts)
  }
  if (!is.null(fixed$pi)) {
    par$pi <- update_row(fixed$pi, drop(es$first), old$pi)
  }
  if (!is.null(fixed$A)) {
    for (i in which(rowSums(!is.na(fixed$A)) > 0)) {
      par$A[i, ] <- update_row(fixed$A[i, ], es$transitions[i, ], old$A[i, ])
    }
  }
  par <- .put_fixed_moments(par, fixed)
  up$par <- par
  up
}

# The entries of coef() that `fixed` takes away: fixed entries, and in a
# probability vector with fixed entries the last free one (the rest of the
# mass fixes it) in place of the last state.
.fixed_coef_names <- function(object) {
  fixed <- object$fixed
  if (is.null(fixed)) return(character(0))
  states <- names(object$pi)
  vars <- colnames(object$means)
  K <- length(states)
  p <- length(vars)
  kept_probs <- function(v) {
    free <- which(is.na(v))
    free[-length(free)]
  }
  out <- character(0)
  if (!is.null(fixed$pi)) {
    drop <- setdiff(seq_len(K - 1L), kept_probs(fixed$pi))
    out <- c(out, sprintf("pi[%s]", states[drop]))
  }
  if (!is.null(fixed$A)) {
    for (i in seq_len(K)) {
      if (!any(!is.na(fixed$A[i, ]))) next
      drop <- setdiff(seq_len(K - 1L), kept_probs(fixed$A[i, ]))
      out <- c(out, sprintf("A[%s,%s]", rep(states[i], length(drop)), states[drop]))
    }
  }
  if (!is.null(fixed$means)) {
    at <- which(!is.na(fixed$means), arr.ind = TRUE)
    out <- c(out, sprintf("mean[%s,%s]", states[at[, 1]], vars[at[, 2]]))
  }
  fs <- which(.fixed_states(fixed, K))
  if (object$covariance == "diagonal") {
    at <- which(.fixed_variances(fixed, K, p), arr.ind = TRUE)
    out <- c(out, sprintf("cov[%s,%s,%s]", states[at[, 2]], vars[at[, 1]],
                          vars[at[, 1]]))
  } else if (length(fs)) {
    ij <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
    out <- c(out, switch(object$covariance,
      full = sprintf("cov[%s,%s,%s]", rep(states[fs], each = nrow(ij)),
                     vars[ij[, 1]], vars[ij[, 2]]),
      spherical = sprintf("cov[%s]", states[fs]),
      tied = sprintf("cov[%s,%s]", vars[ij[, 1]], vars[ij[, 2]])))
  }
  out
}

# `fixed` with the names of the fit's states and variables.
.name_fixed <- function(fixed, state_names, var_names) {
  if (is.null(fixed)) return(NULL)
  if (!is.null(fixed$pi)) names(fixed$pi) <- state_names
  if (!is.null(fixed$A)) dimnames(fixed$A) <- list(state_names, state_names)
  if (!is.null(fixed$means)) dimnames(fixed$means) <- list(state_names, var_names)
  if (!is.null(fixed$covariances)) {
    dimnames(fixed$covariances) <- list(var_names, var_names, state_names)
  }
  fixed
}

# The fixed entries for print() and summary(): one line per kind.
.print_fixed <- function(fixed, digits) {
  if (is.null(fixed)) return(invisible())
  show <- function(v, label) {
    at <- which(!is.na(v), arr.ind = is.matrix(v))
    if (!length(at)) return(NULL)
    where <- if (is.matrix(at)) {
      sprintf("%s[%s,%s]", label, rownames(v)[at[, 1]], colnames(v)[at[, 2]])
    } else sprintf("%s[%s]", label, names(v)[at])
    paste0(where, " = ", vapply(v[at], format, "", digits = digits), collapse = ", ")
  }
  lines <- c(show(fixed$pi, "pi"), show(fixed$A, "A"), show(fixed$means, "mean"))
  covs <- fixed$covariances
  if (!is.null(covs)) {
    K <- dim(covs)[3]
    whole <- .fixed_states(fixed, K)
    if (any(whole)) {
      lines <- c(lines, sprintf("covariance of state%s %s",
                                if (sum(whole) > 1L) "s" else "",
                                paste(dimnames(covs)[[3]][whole], collapse = ", ")))
    }
    # Single variances (diagonal covariance).
    part <- .fixed_variances(fixed, K, dim(covs)[1])
    part[, whole] <- FALSE
    at <- which(part, arr.ind = TRUE)
    if (nrow(at)) {
      vars <- dimnames(covs)[[1]]
      lines <- c(lines, paste0(sprintf("cov[%s,%s,%s] = ", dimnames(covs)[[3]][at[, 2]],
                                       vars[at[, 1]], vars[at[, 1]]),
                               vapply(covs[cbind(at[, 1], at[, 1], at[, 2])], format, "", digits = digits),
                               collapse = ", "))
    }
  }
  cat("\nFixed (not estimated): ", paste(lines, collapse = "; "), "\n", sep = "")
  invisible()
}

# Fixed covariances made infinite, so that the check of the floors passes
# over them (they carry none).
.fixed_unfloored <- function(fixed) {
  if (is.null(fixed$covariances)) return(NULL)
  covs <- fixed$covariances
  covs[!is.na(covs)] <- Inf
  list(covariances = covs)
}

# `fixed` for hmm_select(): one number of states, and values that suit
# every covariance structure tried.
.select_fixed <- function(fixed, n_states, p, covariance) {
  if (is.null(fixed)) return(NULL)
  if (length(n_states) > 1L) {
    .stop("`fixed` has the shapes of one number of states: give hmm_select() one value of `n_states` with `fixed`")
  }
  out <- NULL
  for (cov in covariance) out <- .check_fixed(fixed, n_states, p, cov)
  out
}
