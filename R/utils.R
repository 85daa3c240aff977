# Input checks and the common form of the data that hmm_fit() and the
# methods hand to the compiled code: one numeric matrix with the sequences
# one after another, their lengths, and one label per row (NA = unknown).

.stop <- function(...) stop(..., call. = FALSE)

# An error of class c(`class`, "tarnwick_error", "error", "condition") with
# the fields in `...`, for callers that catch it by class.
.stop_classed <- function(message, class, ...) {
  stop(structure(list(message = message, call = NULL, ...),
                 class = c(class, "tarnwick_error", "error", "condition")))
}

# One sequence as a numeric matrix; `what` names it in messages.
.as_sequence_matrix <- function(x, what) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, function(col) is.numeric(col) || is.logical(col) &&
                             all(is.na(col)), logical(1))
    if (!all(numeric_cols)) {
      .stop(sprintf("`%s` must have numeric columns only; column '%s' is not numeric",
                    what, names(x)[which(!numeric_cols)[1]]))
    }
    x <- as.matrix(x)
    storage.mode(x) <- "double"
  } else if (is.null(dim(x)) && (is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    x <- matrix(as.double(x), ncol = 1L, dimnames = list(NULL, "x"))
  } else if (is.matrix(x) && (is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    if (!is.double(x)) storage.mode(x) <- "double"
  } else if (is.logical(x) && (is.null(dim(x)) || is.matrix(x))) {
    .stop(sprintf("`%s` must hold numbers, not TRUE/FALSE values; convert it with as.numeric() or +%s",
                  what, what))
  } else {
    .stop(sprintf("`%s` must be a numeric matrix, data frame or vector, not %s%s",
                  what, if (is.atomic(x) && !is.null(dim(x))) paste("a", typeof(x), "") else "",
                  class(x)[1]))
  }
  if (nrow(x) < 1L || ncol(x) < 1L) {
    .stop(sprintf("`%s` must have at least one row and one column", what))
  }
  # min() and max() scan without allocating; the position only on failure.
  if (suppressWarnings(is.infinite(max(x, na.rm = TRUE)) ||
                       is.infinite(min(x, na.rm = TRUE))) && !all(is.na(x))) {
    bad <- which(is.infinite(x))
    .stop(sprintf("`%s` holds an infinite value at row %d; use NA for a missing value",
                  what, (bad[1] - 1L) %% nrow(x) + 1L))
  }
  x
}

# Labels of one sequence as doubles (NA = unknown), checked against K
# states; `state_names` matches factor levels when given.
.label_codes <- function(labels, n, K, what, state_names = NULL,
                         offset = 0L) {
  if (is.null(labels)) return(rep(NA_real_, n))
  if (length(labels) != n) {
    .stop(sprintf("`%s` must have one entry per row of `x` (%d), not %d",
                  what, n, length(labels)))
  }
  if (is.factor(labels)) {
    lev <- levels(labels)
    if (!is.null(state_names)) {
      codes <- match(lev, state_names)
      if (anyNA(codes)) {
        bad <- which(labels == lev[is.na(codes)][1])[1]
        .stop(sprintf("`%s` at position %d is '%s', which names no state (%s)",
                      what, bad + offset, lev[is.na(codes)][1],
                      paste(state_names, collapse = ", ")))
      }
      return(as.double(codes[as.integer(labels)]))
    }
    codes <- as.double(as.integer(labels))
  } else if (is.numeric(labels) || is.logical(labels) && all(is.na(labels))) {
    codes <- as.double(labels)
    bad <- which(!is.na(codes) & (codes < 1 | codes != round(codes) |
                                    !is.finite(codes)))
    if (length(bad)) {
      .stop(sprintf("`%s` must hold NA or state numbers 1, 2, ...; position %d holds %s",
                    what, bad[1] + offset, format(codes[bad[1]])))
    }
  } else {
    .stop(sprintf("`%s` must be NULL, a numeric vector or a factor, not %s",
                  what, class(labels)[1]))
  }
  over <- which(!is.na(codes) & codes > K)
  if (length(over)) {
    .stop(sprintf("`%s` at position %d names state %s, but the model has %d state%s",
                  what, over[1] + offset, format(codes[over[1]], scientific = 12), K,
                  if (K == 1) "" else "s"))
  }
  codes
}

# New data against the `p` fitted variables, named `vars` (NULL when the
# fitted data had no column names): columns are matched by name when both
# sides have names and by position otherwise, and a missing or an extra
# column is an error naming it. `x` is a matrix or data frame (returned with
# the fitted columns in the fitted order); anything else is returned as it
# is, for the caller to check.
.match_columns <- function(x, vars, p, arg) {
  if (!is.matrix(x) && !is.data.frame(x)) return(x)
  have <- colnames(x)
  if (!is.null(vars) && !is.null(have)) {
    absent <- setdiff(vars, have)
    if (length(absent)) {
      .stop(sprintf("`%s` has no column %s; the model was fitted to %s",
                    arg, .quoted(absent), .quoted(vars)))
    }
    extra <- setdiff(have, vars)
    if (length(extra)) {
      .stop(sprintf("`%s` has column%s %s, which the model was not fitted to; keep only %s",
                    arg, if (length(extra) == 1) "" else "s", .quoted(extra),
                    .quoted(vars)))
    }
    twice <- have[duplicated(have)]
    if (length(twice)) {
      .stop(sprintf("`%s` has more than one column named %s", arg,
                    .quoted(twice[1])))
    }
    return(x[, vars, drop = FALSE])
  }
  if (ncol(x) != p) {
    named <- function(j) {
      if (is.null(vars)) paste(j, collapse = ", ")
      else paste0(j, " (", .quoted(vars[j]), ")", collapse = ", ")
    }
    .stop(sprintf("`%s` has %d column%s, the model %d: %s", arg, ncol(x),
                  if (ncol(x) == 1) "" else "s", p,
                  if (ncol(x) > p) sprintf("column %s is extra",
                                           paste(seq(p + 1, ncol(x)), collapse = ", "))
                  else sprintf("column %s is missing", named(seq(ncol(x) + 1, p)))))
  }
  x
}

.quoted <- function(names) paste0("'", names, "'", collapse = ", ")

# The names of the variables a model was fitted to, or NULL when the fitted
# data had no column names.
.fitted_variables <- function(object) {
  if (is.null(object$data$x)) colnames(object$means) else colnames(object$data$x)
}

# `x` given as list(x = , labels = , lengths = ) (what a shard's `load` may
# return), taken apart; other data come back as they are. Labels or lengths
# given both inside `x` and as arguments are an error.
.unpack_data <- function(x, labels, lengths, arg = "x") {
  nm <- names(x)
  if (!is.list(x) || is.data.frame(x) || is.null(nm) || !"x" %in% nm ||
      !all(nm %in% c("x", "labels", "lengths")) || anyDuplicated(nm)) {
    return(list(x = x, labels = labels, lengths = lengths))
  }
  for (what in c("labels", "lengths")) {
    if (!is.null(x[[what]]) && !is.null(get(what))) {
      .stop(sprintf("`%s` is given twice, as `%s$%s` and as `%s`; leave one out",
                    what, arg, what, what))
    }
  }
  list(x = x$x, labels = x$labels %or% labels, lengths = x$lengths %or% lengths)
}

# The data of a fit or a method call: x (matrix, vector, data frame, or a
# list of them, or list(x = , labels = , lengths = ) of these), lengths and
# labels in one form. A method call gives the
# fitted variables (`n_vars` of them, named `var_names` or NULL), and `arg`,
# the name of its data argument.
.hmm_data <- function(x, labels = NULL, lengths = NULL, K,
                      state_names = NULL, n_vars = NULL, var_names = NULL,
                      arg = "x") {
  given <- .unpack_data(x, labels, lengths, arg)
  x <- given$x
  labels <- given$labels
  lengths <- given$lengths
  columns <- function(x, what) {
    if (is.null(n_vars)) x else .match_columns(x, var_names, n_vars, what)
  }
  if (is.list(x) && !is.data.frame(x)) {
    if (!is.null(lengths)) {
      .stop(sprintf("give either a list of sequences as `%s` or `lengths`, not both", arg))
    }
    if (length(x) < 1L) .stop(sprintf("`%s` is an empty list", arg))
    seqs <- lapply(seq_along(x), function(i) {
      what <- sprintf("%s[[%d]]", arg, i)
      .as_sequence_matrix(columns(x[[i]], what), what)
    })
    p <- vapply(seqs, ncol, integer(1))
    if (any(p != p[1])) {
      .stop(sprintf("every sequence in `%s` must have the same columns; %s[[%d]] has %d, %s[[1]] has %d",
                    arg, arg, which(p != p[1])[1], p[which(p != p[1])[1]], arg, p[1]))
    }
    nm <- lapply(seqs, colnames)
    if (any(vapply(nm, function(n) !identical(n, nm[[1]]), logical(1)))) {
      .stop(sprintf("every sequence in `%s` must have the same column names", arg))
    }
    lengths <- vapply(seqs, nrow, integer(1))
    X <- do.call(rbind, seqs)
    if (!is.null(labels)) {
      if (!is.list(labels) || is.data.frame(labels) || length(labels) != length(x)) {
        .stop("with a list of sequences, `labels` must be a list with one vector per sequence")
      }
    }
    offsets <- c(0L, cumsum(lengths))
    codes <- unlist(lapply(seq_along(x), function(i) {
      .label_codes(labels[[i]], lengths[i], K, sprintf("labels[[%d]]", i),
                   state_names)
    }))
  } else {
    X <- .as_sequence_matrix(columns(x, arg), arg)
    if (is.null(lengths)) {
      lengths <- nrow(X)
    } else {
      if (!is.numeric(lengths) || anyNA(lengths) || any(lengths < 1) ||
          any(lengths != round(lengths))) {
        .stop("`lengths` must hold whole numbers of at least 1")
      }
      if (sum(lengths) != nrow(X)) {
        .stop(sprintf("`lengths` must sum to the rows of `%s` (%d), not %s",
                      arg, nrow(X), format(sum(lengths))))
      }
      lengths <- as.integer(lengths)
    }
    codes <- if (is.null(labels)) numeric(0) else {
      .label_codes(labels, nrow(X), K, "labels", state_names)
    }
  }
  # A vector is one column whatever the fit; several were fitted.
  if (!is.null(n_vars) && ncol(X) != n_vars) {
    .stop(sprintf("`%s` must have %d columns, as the fitted data had, not %d",
                  arg, n_vars, ncol(X)))
  }
  observed <- .observed_rows(X)
  ends <- cumsum(lengths)
  starts <- ends - lengths + 1L
  empty <- which(vapply(seq_along(lengths), function(i) {
    !any(observed[starts[i]:ends[i]])
  }, logical(1)))
  if (length(empty)) {
    .stop(if (length(lengths) == 1L) sprintf("`%s` has no observed row: every row holds NA", arg)
          else sprintf("sequence %d of `%s` has no observed row: every row holds NA",
                       empty[1], arg))
  }
  var_names <- colnames(X)
  if (is.null(var_names)) var_names <- paste0("x", seq_len(ncol(X)))
  # No known state at all: an empty vector instead of one NA per row.
  if (all(is.na(codes))) codes <- numeric(0)
  list(X = X, lengths = as.integer(lengths), labels = codes,
       observed = observed, var_names = var_names)
}

# Rows with at least one observed value. anyNA() scans without allocating:
# complete data (the usual case) skip the T x p logical matrix.
.observed_rows <- function(X) {
  if (!anyNA(X)) return(rep.int(TRUE, nrow(X)))
  rowSums(!is.na(X)) > 0
}

# Observed values in all, what `nobs` and the criteria count.
.n_values <- function(X) if (anyNA(X)) sum(!is.na(X)) else length(X)

# A whole number from `min` to `max`; `why` says where the upper bound
# comes from.
.check_count <- function(value, what, min = 0, max = .Machine$integer.max,
                         why = NULL) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value != round(value) || value < min) {
    .stop(sprintf("`%s` must be a single whole number of at least %d", what, min))
  }
  if (value > max) {
    .stop(sprintf("`%s` must be at most %s%s, not %s", what,
                  format(max, big.mark = ","),
                  if (is.null(why)) "" else paste0(" (", why, ")"),
                  sprintf("%.15g", value)))
  }
  as.integer(value)
}

.check_number <- function(value, what, min = 0) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      !is.finite(value) || value < min) {
    .stop(sprintf("`%s` must be a single finite number of at least %s", what,
                  format(min)))
  }
  as.double(value)
}

.check_flag <- function(value, what) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    .stop(sprintf("`%s` must be TRUE or FALSE", what))
  }
  value
}

.exact <- function() isTRUE(getOption("Tarnwick.exact"))

# One E-step over all sequences of `d` under parameters `par` (means K x p,
# covariances p x p x K): per state, the weight, mean and centred scatter
# of the rows it explains, and the transition and first-row sums.
# posteriors: TRUE for a T x K matrix, or "keep" to leave them in `work`
# (made with keep = TRUE) for the transition update, which reads them there
# (`kept`), with the first row of each sequence as `posteriors_first`.
.estep <- function(d, par, posteriors = FALSE, work = NULL) {
  es <- .Call(`_Tarnwick_hmm_estep`, d$X, as.double(d$lengths), d$labels,
              as.double(par$pi), par$A, t(par$means), par$covariances,
              if (!is.null(par$df)) as.double(par$df), posteriors, .exact(),
              work, .covariate_inputs(d, par))
  if (identical(posteriors, "keep") && !is.null(es)) es$kept <- work
  es
}

# The covariates of a fit for the compiled code: NULL without any, else the
# designs of `d` and the coefficients of `par`.
.covariate_inputs <- function(d, par) {
  cv <- d$covariates
  initial <- if (!is.null(par$initial_coef) && !is.null(cv$initial)) {
    .initial_probs(unname(par$initial_coef), .initial_design(d))
  } else par$initial
  if (is.null(cv$transition) && is.null(cv$mean) && is.null(initial)) {
    return(NULL)
  }
  uses <- function(design, coef) if (!is.null(design)) unname(coef)
  list(transition_design = cv$transition,
       transition_coef = uses(cv$transition, par$transition_coef),
       mean_design = cv$mean, mean_coef = uses(cv$mean, par$mean_coef),
       initial = initial)
}

# Working storage that an EM run keeps from one E-step to the next (memory
# fetched afresh at every iteration costs page faults that can outweigh
# the E-step itself); released at once by .free_workspace(). keep: room for
# the posteriors too (.estep(posteriors = "keep")); distances: room for each
# row's distances to the states, which Student-t emissions keep from their
# densities for their scale weights.
.workspace <- function(d, K, keep = FALSE, distances = FALSE) {
  .Call(`_Tarnwick_hmm_workspace`, (2 + keep + distances) * K * nrow(d$X))
}

.free_workspace <- function(work) {
  invisible(.Call(`_Tarnwick_hmm_workspace_free`, work))
}

.viterbi <- function(d, par) {
  .Call(`_Tarnwick_hmm_viterbi`, d$X, as.double(d$lengths), d$labels,
        as.double(par$pi), par$A, t(par$means), par$covariances,
        if (!is.null(par$df)) as.double(par$df), .covariate_inputs(d, par))
}
