# The states a multivariate EWMA chart is measured against, in one checked
# form, and the checks of its data, smoothing weight and limit.

# The candidate states of `model` in one form: means K x p (rows named by
# state), covariances p x p x K, the state names, the variable names (or
# NULL), and for a fitted HMM its initial and transition probabilities.
.mewma_model <- function(model) {
  hint <- "`model` must be a tarnwick_hmm or a list with `means` and `covariances`"
  if (!is.list(model) || is.null(model$means) || is.null(model$covariances)) {
    stop(hint, call. = FALSE)
  }
  means <- .mewma_means(model$means)
  K <- nrow(means)
  p <- ncol(means)
  covariances <- .mewma_covariances(model$covariances, p)
  if (dim(covariances)[3] != K) {
    stop(sprintf("`model` has %d means but %d covariance matrices", K,
                 dim(covariances)[3]), call. = FALSE)
  }
  states <- rownames(means)
  if (is.null(states)) states <- dimnames(covariances)[[3]]
  if (is.null(states)) states <- as.character(seq_len(K))
  if (anyDuplicated(states) || anyNA(states) || any(states == "")) {
    stop("the states of `model` need distinct, non-empty names", call. = FALSE)
  }
  variables <- if (inherits(model, "tarnwick_hmm")) {
    .fitted_variables(model)
  } else {
    colnames(means) %or% rownames(covariances)
  }
  for (k in seq_len(K)) {
    S <- matrix(covariances[, , k], p, p)
    if (!isTRUE(all.equal(S, t(S), tolerance = 1e-10, check.attributes = FALSE)) ||
        inherits(try(chol(S), silent = TRUE), "try-error")) {
      stop(sprintf("the covariance of state '%s' is not symmetric positive definite",
                   states[k]), call. = FALSE)
    }
  }
  dimnames(means) <- list(states, variables)
  dimnames(covariances) <- list(variables, variables, states)
  out <- list(means = means, covariances = covariances, states = states,
              variables = variables, hmm = inherits(model, "tarnwick_hmm"),
              pi = NULL, A = NULL, df = .mewma_df(model, K))
  if (out$hmm) {
    # Covariates of the fit: the chart takes each row's means from those of
    # the state means (see .mewma_rows()); the simulations refuse them all.
    out$covariate_parts <- c("transition", "means", "initial")[
      !vapply(model[c("transition_coef", "mean_coef", "initial_coef")],
              is.null, logical(1))]
    if (!is.null(model$mean_coef)) {
      out$mean_covariates <- list(recipe = model$covariates$mean,
                                  coef = unname(model$mean_coef))
    }
    out$pi <- .mewma_probabilities(model$pi, K, "`model$pi`")
    A <- model$A
    if (!is.numeric(A) || !is.matrix(A) || any(dim(A) != K)) {
      stop(sprintf("`model$A` must be a %d x %d matrix", K, K), call. = FALSE)
    }
    out$A <- t(vapply(seq_len(K), function(i) {
      .mewma_probabilities(A[i, ], K, sprintf("row %d of `model$A`", i))
    }, numeric(K)))
  }
  out
}

# The degrees of freedom of a Student-t fit's states, whose runs are then
# simulated from t emissions (the chart measures distances in each state's
# scale matrix); numeric(0) for Gaussian states.
.mewma_df <- function(model, K) {
  if (!inherits(model, "tarnwick_hmm") || .gaussian(.family_of(model))) {
    return(numeric(0))
  }
  rep_len(as.double(model[["df"]]), K)
}

.mewma_means <- function(means) {
  if (is.list(means) && !is.data.frame(means)) {
    if (!length(means) || !all(vapply(means, is.numeric, NA))) {
      stop("`model$means` must be a K x p matrix or a list of K numeric vectors",
           call. = FALSE)
    }
    lengths <- lengths(means)
    if (any(lengths != lengths[1]) || lengths[1] == 0) {
      stop("the mean vectors in `model$means` must have one common, positive length",
           call. = FALSE)
    }
    out <- matrix(unlist(lapply(means, as.double)), length(means),
                  byrow = TRUE,
                  dimnames = list(names(means), names(means[[1]])))
  } else if (is.numeric(means) && is.matrix(means) && all(dim(means) > 0)) {
    out <- means
    storage.mode(out) <- "double"
  } else {
    stop("`model$means` must be a K x p matrix or a list of K numeric vectors",
         call. = FALSE)
  }
  if (!all(is.finite(out))) stop("`model$means` must be finite", call. = FALSE)
  out
}

.mewma_covariances <- function(covariances, p) {
  bad <- sprintf(
    "`model$covariances` must be a list of %d x %d matrices or a %d x %d x K array",
    p, p, p, p)
  if (is.list(covariances)) {
    if (!length(covariances)) stop(bad, call. = FALSE)
    out <- array(0, c(p, p, length(covariances)),
                 dimnames = list(NULL, NULL, names(covariances)))
    for (k in seq_along(covariances)) {
      S <- covariances[[k]]
      if (!is.numeric(S) || length(S) != p * p ||
          (p > 1 && (!is.matrix(S) || any(dim(S) != p)))) {
        stop(bad, call. = FALSE)
      }
      out[, , k] <- S
      if (k == 1 && is.matrix(S)) dimnames(out)[1:2] <- dimnames(S)
    }
  } else if (is.numeric(covariances) && length(dim(covariances)) == 3 &&
             all(dim(covariances)[1:2] == p) && dim(covariances)[3] > 0) {
    out <- covariances
    storage.mode(out) <- "double"
  } else {
    stop(bad, call. = FALSE)
  }
  if (!all(is.finite(out))) stop("`model$covariances` must be finite", call. = FALSE)
  out
}

.mewma_probabilities <- function(w, K, what) {
  if (!is.numeric(w) || length(w) != K || !all(is.finite(w)) || any(w < 0) ||
      abs(sum(w) - 1) > 1e-6) {
    stop(sprintf("%s must hold %d non-negative probabilities summing to 1",
                 what, K), call. = FALSE)
  }
  as.double(w) / sum(w)
}

# Two normalised models are the same when their numbers are.
.mewma_same_model <- function(a, b) {
  same <- function(u, v) {
    identical(dim(u), dim(v)) && length(u) == length(v) &&
      isTRUE(all.equal(unname(u), unname(v), tolerance = 1e-12))
  }
  identical(a$hmm, b$hmm) && same(a$means, b$means) &&
    same(a$covariances, b$covariances) && same(a$pi, b$pi) && same(a$A, b$A) &&
    same(a$df, b$df)
}

# The rows to chart: `x` as .mewma_data() gives it, and for a fit with
# mean covariates each state's mean at every row (`mu`, a list of K T x p
# matrices; NULL otherwise) from the covariates in `data` or in the columns
# of `x`, built as the fit built its own. The covariates must be observed
# on every row that is charted (a row without a missing value).
.mewma_rows <- function(x, data, m, arg = "x") {
  cov <- m$mean_covariates
  if (is.null(cov)) {
    if (!is.null(data)) {
      stop("`data` holds the covariates of a fit's state means, and the model has none",
           call. = FALSE)
    }
    return(list(x = .mewma_data(x, m, arg), mu = NULL))
  }
  split <- .covariate_data(x, data, all.vars(cov$recipe$terms), arg)
  x <- .mewma_data(split$x, m, arg)
  d <- list(X = x, lengths = nrow(x), observed = !rowSums(is.na(x)))
  Z <- .covariate_designs(NULL, split$data, d, list(mean = cov$recipe))$designs$mean
  p <- ncol(x)
  mu <- lapply(seq_len(dim(cov$coef)[3]), function(k) {
    Z %*% t(matrix(cov$coef[, , k], p))
  })
  list(x = x, mu = mu)
}

# A fit with covariates held at the conditions in `data` (one row): the
# homogeneous model whose transitions, means and first-row probabilities are
# the fit's at those covariates, which mewma_limit() and mewma_arl() can
# simulate. `model` itself without `data`.
.mewma_at_conditions <- function(model, data, caller) {
  if (is.null(data)) return(model)
  recipes <- if (inherits(model, "tarnwick_hmm")) model$covariates
  if (!length(recipes)) {
    stop(sprintf("%s(): `data` holds the covariates of a fit with covariates, and the model has none",
                 caller), call. = FALSE)
  }
  if (!is.data.frame(data) || nrow(data) != 1L) {
    stop(sprintf("%s(): `data` must be a data frame of one row, the covariates held fixed through every simulated run; covariates that change along a run cannot be simulated, for the future rows' covariates are not known",
                 caller), call. = FALSE)
  }
  for (part in names(recipes)) {
    vars <- intersect(all.vars(recipes[[part]]$terms), names(data))
    gone <- vars[vapply(vars, function(v) anyNA(data[[v]]), logical(1))]
    if (length(gone)) {
      stop(sprintf("%s(): covariate '%s' of `%s` is missing in `data`; give every covariate a value",
                   caller, gone[1], .covariate_parts[[part]]), call. = FALSE)
    }
  }
  p <- ncol(model$means)
  d <- list(X = matrix(0, 1L, p), lengths = 1L, observed = TRUE)
  Z <- .covariate_designs(NULL, data, d, recipes)$designs
  states <- names(model$pi)
  if (!is.null(Z$transition)) {
    model$A[] <- .transition_at(unname(model$transition_coef), drop(Z$transition))
  }
  if (!is.null(Z$mean)) {
    model$means[] <- .means_at(unname(model$mean_coef), drop(Z$mean))
  }
  if (!is.null(Z$initial)) {
    model$pi[] <- .initial_probs(unname(model$initial_coef), Z$initial)[, 1]
  }
  model$transition_coef <- model$mean_coef <- model$initial_coef <- NULL
  model$covariates <- NULL
  model
}

# mewma_limit() and mewma_arl() simulate the fit's state process with its
# means: with covariates on either, each simulated row would need
# covariates of its own, which a run of unknown length into the future does
# not have. First-row covariates only matter for `initial = "fitted"`.
.mewma_check_simulable <- function(m, initial, caller) {
  parts <- m$covariate_parts
  driven <- intersect(parts, c("transition", "means"))
  if (length(driven)) {
    stop(sprintf("%s() does not support a fit with covariates on %s: the simulated runs would need the covariates of every future row, which are not known; give `data`, one row of covariates, for the limit of the process held at those conditions",
                 caller, paste(sprintf("`%s`", driven), collapse = " and ")),
         call. = FALSE)
  }
  if ("initial" %in% parts && identical(initial, "fitted")) {
    stop(sprintf("%s(): with initial covariates the fitted first-row probabilities differ by sequence; give `initial` as one probability per state, or \"stationary\"",
                 caller), call. = FALSE)
  }
}

# `x` as a double matrix with the model's variables as columns, matched as
# new data are everywhere (see .match_columns()).
.mewma_data <- function(x, m, arg = "x") {
  p <- ncol(m$means)
  if (is.numeric(x) && is.null(dim(x))) {
    # One variable: a vector is a series. Several: a vector is one row.
    if (p == 1) {
      x <- matrix(x, ncol = 1, dimnames = list(NULL, m$variables))
    } else if (length(x) == p) {
      x <- matrix(x, nrow = 1, dimnames = list(NULL, names(x)))
    } else {
      stop(sprintf("`%s` must be a matrix or data frame with %d columns, or one row of %d values",
                   arg, p, p), call. = FALSE)
    }
  } else if (!is.data.frame(x) && !(is.numeric(x) && is.matrix(x))) {
    stop(sprintf("`%s` must be a numeric matrix or data frame", arg), call. = FALSE)
  }
  x <- .match_columns(x, m$variables, p, arg)
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, NA))) {
      stop(sprintf("the columns of `%s` must be numeric", arg), call. = FALSE)
    }
    x <- as.matrix(x)
  }
  storage.mode(x) <- "double"
  if (any(is.infinite(x))) {
    stop(sprintf("`%s` has infinite values", arg), call. = FALSE)
  }
  x
}

.mewma_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) != 1 || is.na(lambda) ||
      lambda <= 0 || lambda > 1) {
    stop("`lambda` must be a single number in (0, 1]", call. = FALSE)
  }
  as.double(lambda)
}

# The limit as a number (or NULL), after checking that a computed limit
# belongs to this chart.
.mewma_limit_value <- function(limit, m, lambda) {
  if (is.null(limit)) return(NULL)
  if (inherits(limit, "tarnwick_mewma_limit")) {
    if (!is.null(attr(limit, "conditions")) &&
        !.mewma_same_model(attr(limit, "model"), m)) {
      stop("`limit` was computed for the fit held at the conditions of its `data`, which is not this chart's model; if those conditions stand for the charted rows, pass as.numeric(limit)",
           call. = FALSE)
    }
    if (!isTRUE(all.equal(attr(limit, "lambda"), lambda))) {
      stop(sprintf("`limit` was computed for lambda = %g, not %g",
                   attr(limit, "lambda"), lambda), call. = FALSE)
    }
    if (!.mewma_same_model(attr(limit, "model"), m)) {
      stop("`limit` was computed for another model", call. = FALSE)
    }
    return(as.numeric(limit))
  }
  if (!is.numeric(limit) || length(limit) != 1 || !is.finite(limit) ||
      limit <= 0) {
    stop("`limit` must be NULL, a single positive number or a result of mewma_limit()",
         call. = FALSE)
  }
  as.numeric(limit)
}
