# Where a sequence starts: the initial state distribution that scoring,
# decoding, prediction and simulation use, and the stationary distribution
# of a transition matrix.
#
# A model fitted to one sequence has initial probabilities that put all mass
# on the state of its first row (the maximum-likelihood answer for that
# sequence), which is no guide to where other data start. So new data and
# new series start by default from the stationary distribution of the
# chain, and the fitted data from the fitted probabilities.

# The initial probabilities of a method call: `initial` is NULL (take
# `default`), "stationary", "fitted", or K probabilities (named by state or
# in state order).
.initial_distribution <- function(initial, pi, A, default) {
  if (is.null(initial)) initial <- default
  states <- names(pi)
  K <- length(pi)
  if (is.character(initial) && length(initial) == 1L && !is.na(initial) &&
      initial %in% c("stationary", "fitted")) {
    out <- if (initial == "fitted") pi / sum(pi) else .stationary_distribution(A)
    return(stats::setNames(as.double(out), states))
  }
  if (!is.numeric(initial) || length(initial) != K || !all(is.finite(initial)) ||
      any(initial < 0) || abs(sum(initial) - 1) > 1e-6) {
    .stop(sprintf("`initial` must be \"stationary\", \"fitted\" or %d probabilities summing to 1",
                  K))
  }
  if (!is.null(names(initial)) && !is.null(states)) {
    if (!setequal(names(initial), states) || anyDuplicated(names(initial))) {
      .stop(sprintf("the names of `initial` must be the states: %s",
                    paste(states, collapse = ", ")))
    }
    initial <- initial[states]
  }
  stats::setNames(as.double(initial) / sum(initial), states)
}

# The model's parameters for a method call, starting from `initial`; the
# fitted probabilities are the default on the fitted data only.
.method_params <- function(object, initial, fitted_data) {
  par <- .params(object)
  # A fit's parameters edited by hand: name the culprit here rather than
  # leave it to a compiled check deep in the scoring.
  for (what in c("pi", "A", "means", "covariances")) {
    if (!is.numeric(par[[what]]) || !all(is.finite(par[[what]]))) {
      .stop(sprintf("`object$%s` must hold finite numbers", what))
    }
  }
  default <- if (fitted_data) "fitted" else "stationary"
  par$pi <- .initial_distribution(initial, object$pi, object$A, default)
  # First-row covariates give the fitted probabilities of each sequence.
  if (!identical(initial %or% default, "fitted")) par$initial_coef <- NULL
  par
}

# The stationary distribution of the transition matrix A: the solution of
# s A = s with sum(s) = 1 when there is only one. A chain with several
# closed classes of states has many; then the long-run share of time in
# each state of a chain started uniformly is taken: each closed class's own
# stationary distribution, weighted by the chance of ending up in it.
.stationary_distribution <- function(A) {
  A <- unname(A) / rowSums(A)
  s <- .unique_stationary(A)
  if (!is.null(s)) return(s)
  K <- nrow(A)
  reach <- A > 0 | diag(K) > 0
  repeat {
    wider <- (reach %*% reach) > 0
    if (all(wider == reach)) break
    reach <- wider
  }
  # A state is recurrent when every state it reaches reaches it back.
  recurrent <- vapply(seq_len(K), function(i) all(reach[reach[i, ], i]), NA)
  transient <- which(!recurrent)
  class_of <- rep(NA_integer_, K)
  for (i in which(recurrent)) {
    if (is.na(class_of[i])) class_of[reach[i, ]] <- i
  }
  s <- numeric(K)
  for (leader in unique(class_of[recurrent])) {
    members <- which(class_of %in% leader)
    # Chance of ending in this class from each state (1 inside it).
    end <- as.double(seq_len(K) %in% members)
    if (length(transient)) {
      Q <- A[transient, transient, drop = FALSE]
      R <- A[transient, members, drop = FALSE]
      end[transient] <- solve(diag(length(transient)) - Q, rowSums(R))
    }
    s[members] <- mean(end) * .unique_stationary(A[members, members, drop = FALSE])
  }
  s / sum(s)
}

# The stationary distribution of a chain that has only one, by the
# Grassmann-Taksar-Heyman elimination: it never subtracts, so it keeps full
# relative precision even when the chain is nearly split in two. NULL when
# a pivot is zero, which happens when the chain has several closed classes.
.unique_stationary <- function(A) {
  K <- nrow(A)
  if (K > 1) {
    for (n in K:2) {
      keep <- seq_len(n - 1)
      out <- sum(A[n, keep])
      if (!(out > 0)) return(NULL)
      A[keep, n] <- A[keep, n] / out
      A[keep, keep] <- A[keep, keep] + outer(A[keep, n], A[n, keep])
    }
  }
  s <- numeric(K)
  s[1] <- 1
  for (j in seq_len(K)[-1]) s[j] <- sum(s[seq_len(j - 1)] * A[seq_len(j - 1), j])
  s / sum(s)
}
