# Covariates: transitions, state means and first-row probabilities that
# depend on measured conditions, from hmm_fit(transition = , means = ,
# initial = , data = ).
#
# A fit's data `d` carries `d$covariates`: NULL, or a list with the designs
# `transition` (T x q: row t drives the move from row t to row t + 1; the
# last row of each sequence is never used), `mean` (T x r: the mean of
# state k at row t is mean_coef[, , k] %*% row t) and `initial` (T x q0:
# every row holds the design of its sequence, so that any subset of rows
# keeps its sequences' designs). Parameters `par` carry `transition_coef`
# (K x K x q, zero on [i, i, ]: staying is the baseline), `mean_coef`
# (p x r x K) and `initial_coef` (K x q0, zero in row 1), and, for print()
# and the compiled code's shapes, `A` at the transition design's column
# means, `means` at the mean design's column means (the average of the rows'
# means) and `pi` the average of the sequences' first-row probabilities.

.covariate_parts <- c(transition = "transition", mean = "means",
                      initial = "initial")

# The formulas of hmm_fit(), checked; NULL when none is given. An
# intercept-only formula is the model without covariates.
.covariate_request <- function(transition = NULL, means = NULL,
                               initial = NULL, data = NULL) {
  forms <- list(transition = transition, mean = means, initial = initial)
  for (part in names(forms)) {
    f <- forms[[part]]
    if (is.null(f)) next
    arg <- .covariate_parts[[part]]
    if (!inherits(f, "formula") || length(f) != 2L) {
      .stop(sprintf("`%s` must be a one-sided formula such as ~ load + shift, or NULL",
                    arg))
    }
    tt <- stats::terms(f)
    if (!length(attr(tt, "term.labels"))) {
      if (attr(tt, "intercept") == 1L) forms[part] <- list(NULL)
      else .stop(sprintf("`%s` has no term: give at least one covariate or the intercept", arg))
    }
  }
  forms <- forms[!vapply(forms, is.null, logical(1))]
  if (!length(forms)) {
    if (!is.null(data)) {
      .stop("`data` holds the covariates of `transition`, `means` or `initial`; give one of these formulas with covariates, or leave `data` out")
    }
    return(NULL)
  }
  list(formulas = forms, data = data)
}

# The responses and the covariates of a fit or a method call: `x` (one
# sequence or a list of them) and `data` (NULL, a data frame with one row per
# row of `x`, or a list of data frames, one per sequence). Without `data`
# the covariates are columns of `x` (a data frame or a matrix with column
# names, or a list of them), and the responses are its other columns.
.covariate_data <- function(x, data, vars, arg = "x") {
  if (is.null(data)) {
    named <- function(m) is.matrix(m) && !is.null(colnames(m))
    if (named(x)) x <- as.data.frame(x)
    if (is.list(x) && !is.data.frame(x)) x <- lapply(x, function(m) if (named(m)) as.data.frame(m) else m)
    frames <- if (is.data.frame(x)) list(x) else if (is.list(x) && length(x) &&
      all(vapply(x, is.data.frame, logical(1)))) x
    if (is.null(frames)) {
      .stop(sprintf("the covariates (%s) are taken from `data`, or from the columns of `%s` when it is a data frame; give `data`",
                    .quoted(vars), arg))
    }
    absent <- setdiff(vars, names(frames[[1]]))
    if (length(absent)) {
      .stop(sprintf("`%s` has no column %s: the covariates of the formulas come from the columns of `%s` or from `data`",
                    arg, .quoted(absent), arg))
    }
    data <- do.call(rbind, lapply(frames, function(f) f[, vars, drop = FALSE]))
    resp <- lapply(frames, function(f) f[, setdiff(names(f), vars), drop = FALSE])
    if (!ncol(resp[[1]])) {
      .stop(sprintf("every column of `%s` is a covariate: no response is left", arg))
    }
    x <- if (is.data.frame(x)) resp[[1]] else resp
  } else {
    if (is.list(data) && !is.data.frame(data) &&
        all(vapply(data, is.data.frame, logical(1)))) {
      data <- do.call(rbind, data)
    }
    if (!is.data.frame(data)) {
      .stop("`data` must be a data frame (one row per row of `x`) or a list of data frames, one per sequence")
    }
    absent <- setdiff(vars, names(data))
    if (length(absent)) {
      .stop(sprintf("`data` has no column %s, a covariate of the formulas",
                    .quoted(absent)))
    }
    # With `data`, `x` holds the responses: a covariate among them is a
    # slip that would model it as a response too.
    first <- if (is.list(x) && !is.data.frame(x) && length(x)) x[[1]] else x
    both <- intersect(vars, colnames(first))
    if (length(both)) {
      .stop(sprintf("`%s` has column %s, a covariate in `data`: with `data`, `%s` holds the responses only",
                    arg, .quoted(both), arg))
    }
  }
  list(x = x, data = data)
}

# The variables that formulas (or fitted terms) use.
.covariate_vars <- function(forms) unique(unlist(lapply(forms, all.vars)))

# Rows that start a sequence, and rows that lead on to a next row.
.sequence_starts <- function(lengths) cumsum(lengths) - lengths + 1L
.moving_rows <- function(lengths) {
  moving <- rep(TRUE, sum(lengths))
  moving[cumsum(lengths)] <- FALSE
  moving
}

# The designs of `d` from the covariate data frame `frame` (one row per row
# of d$X), by the formulas (a fit) or the fitted terms in `recipes` (new data).
# Returns list(designs, recipes).
.covariate_designs <- function(forms, frame, d, recipes = NULL) {
  n <- nrow(d$X)
  if (nrow(frame) != n) {
    .stop(sprintf("`data` must have one row per row of `x` (%d), not %d",
                  n, nrow(frame)))
  }
  starts <- .sequence_starts(d$lengths)
  first <- logical(n)
  first[starts] <- TRUE
  used <- list(transition = .moving_rows(d$lengths), mean = d$observed,
               initial = first)
  why <- c(transition = "where it drives the move to the next row",
           mean = "a row with an observed value",
           initial = "the first row of a sequence")
  parts <- if (is.null(recipes)) names(forms) else names(recipes)
  designs <- recipes_out <- list()
  for (part in parts) {
    arg <- .covariate_parts[[part]]
    recipe <- recipes[[part]]
    tt <- if (is.null(recipe)) stats::terms(forms[[part]]) else recipe$terms
    absent <- setdiff(all.vars(tt), names(frame))
    if (length(absent)) {
      .stop(sprintf("the data have no column %s, a covariate of `%s`",
                    .quoted(absent), arg))
    }
    mf <- stats::model.frame(tt, frame, na.action = stats::na.pass,
                             xlev = recipe$xlevels)
    Z <- stats::model.matrix(tt, mf, contrasts.arg = recipe$contrasts)
    if (is.null(recipe)) {
      recipe <- list(formula = forms[[part]], terms = stats::delete.response(stats::terms(mf)),
                   xlevels = stats::.getXlevels(stats::terms(mf), mf),
                   contrasts = attr(Z, "contrasts"))
    }
    bad <- which(used[[part]] & !stats::complete.cases(Z))
    if (length(bad)) {
      r <- bad[1]
      missing_var <- names(mf)[vapply(mf, function(v) anyNA(as.matrix(v)[r, ]),
                                      logical(1))]
      s <- findInterval(r, starts)
      .stop(sprintf("covariate '%s' of `%s` is missing at row %d%s, %s; fill it in or leave the row out",
                    missing_var[1] %or% colnames(Z)[!stats::complete.cases(t(Z[r, , drop = FALSE]))][1],
                    arg, r,
                    if (length(starts) > 1L) sprintf(" (row %d of sequence %d)", r - starts[s] + 1L, s) else "",
                    why[[part]]))
    }
    attr(Z, "assign") <- NULL
    attr(Z, "contrasts") <- NULL
    rownames(Z) <- NULL
    if (part == "initial") {
      .check_constant_within(Z, d$lengths, starts)
      Z <- Z[rep(starts, d$lengths), , drop = FALSE]
    }
    if (is.null(recipes)) .check_design(Z[used[[part]], , drop = FALSE], arg)
    designs[[part]] <- Z
    recipes_out[[part]] <- recipe
  }
  list(designs = designs, recipes = recipes_out)
}

# A design of at least one column, with no constant column beside the
# intercept and full column rank over the rows where it is used.
.check_design <- function(Z, arg) {
  nm <- colnames(Z)
  if (!ncol(Z)) .stop(sprintf("`%s` gives no design column", arg))
  if ("(Intercept)" %in% nm) {
    for (j in which(nm != "(Intercept)")) {
      v <- Z[, j]
      if (all(v == v[1])) {
        .stop(sprintf("covariate column '%s' of `%s` is constant (%s) in every row where it is used; leave it out",
                      nm[j], arg, format(v[1])))
      }
    }
  }
  qz <- qr(Z)
  if (qz$rank < ncol(Z)) {
    drop <- nm[qz$pivot[seq(qz$rank + 1L, ncol(Z))]]
    .stop(sprintf("covariate column%s %s of `%s` %s collinear with the others (the design has rank %d with %d columns); leave %s out",
                  if (length(drop) > 1L) "s" else "", .quoted(drop), arg,
                  if (length(drop) > 1L) "are" else "is", qz$rank, ncol(Z),
                  if (length(drop) > 1L) "them" else "it"))
  }
}

# Initial covariates are those of a sequence: the same in all its rows.
.check_constant_within <- function(Z, lengths, starts) {
  ref <- Z[rep(starts, lengths), , drop = FALSE]
  differs <- which(rowSums(abs(Z - ref) > 0, na.rm = TRUE) > 0)
  if (length(differs)) {
    r <- differs[1]
    s <- findInterval(r, starts)
    j <- which(abs(Z[r, ] - ref[r, ]) > 0)[1]
    .stop(sprintf("covariate column '%s' of `initial` changes within sequence %d (row %d differs from the sequence's first row %d); initial covariates belong to a sequence and must be the same in all its rows",
                  colnames(Z)[j], s, r, starts[s]))
  }
}

# The designs of a subset of rows.
.covariate_rows <- function(cv, rows) {
  if (is.null(cv)) return(NULL)
  lapply(cv, function(Z) Z[rows, , drop = FALSE])
}

# The initial design of each sequence of `d` (S x q0).
.initial_design <- function(d) {
  d$covariates$initial[.sequence_starts(d$lengths), , drop = FALSE]
}

# Rows of multinomial-logit probabilities from the linear predictors.
.softmax_rows <- function(eta) {
  m <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
  P <- exp(eta - m)
  P / rowSums(P)
}

# Slice i of the transition coefficients: K x q.
.coef_row <- function(coef, i) matrix(coef[i, , ], dim(coef)[2], dim(coef)[3])

# A_t(i, ) for the rows of Z (n x K).
.transition_row_probs <- function(Z, coef, i) {
  .softmax_rows(Z %*% t(.coef_row(coef, i)))
}

# The transition matrix at one row of covariates z.
.transition_at <- function(coef, z) {
  K <- dim(coef)[1]
  t(matrix(vapply(seq_len(K), function(i) {
    drop(.transition_row_probs(matrix(z, 1L), coef, i))
  }, numeric(K)), K))
}

# First-row probabilities (K x S) of the sequences with initial design Zs.
.initial_probs <- function(coef, Zs) t(.softmax_rows(Zs %*% t(coef)))

# The state means (K x p) at one row of the mean design.
.means_at <- function(coef, w) {
  p <- dim(coef)[1]
  t(matrix(vapply(seq_len(dim(coef)[3]), function(k) {
    drop(matrix(coef[, , k], p) %*% w)
  }, numeric(p)), p))
}

# Coefficients of the design Z that reproduce a constant 1 (intercept 1,
# slopes 0 with an intercept; the least-squares fit to 1 without).
.constant_coef <- function(Z) {
  b <- qr.coef(qr(Z), rep(1, nrow(Z)))
  b[is.na(b)] <- 0
  b
}

# Starting coefficients from homogeneous starting values `par` (kept when
# `par` has them already, as starting values given as a list may):
# transitions log(A_ij / A_ii), means the start's means, initial
# log(pi_j / pi_1), all as intercepts (slopes 0).
.covariate_start <- function(par, d, K) {
  cv <- d$covariates
  if (is.null(cv)) return(par)
  p <- ncol(d$X)
  shape <- function(what, v, want) {
    if (!is.numeric(v) || !identical(as.integer(dim(v)), as.integer(want)) ||
        !all(is.finite(v))) {
      .stop(sprintf("`start$%s` must be a %s array of finite numbers", what,
                    paste(want, collapse = " x ")))
    }
    storage.mode(v) <- "double"
    unname(v)
  }
  if (!is.null(cv$transition)) {
    q <- ncol(cv$transition)
    if (is.null(par$transition_coef)) {
      b <- .constant_coef(cv$transition[.moving_rows(d$lengths), , drop = FALSE])
      L <- log(pmax(par$A, 1e-10))
      L <- L - diag(L)
      par$transition_coef <- array(outer(L, b), c(K, K, q))
    } else {
      par$transition_coef <- shape("transition_coef", par$transition_coef, c(K, K, q))
    }
    for (i in seq_len(K)) par$transition_coef[i, i, ] <- 0
  }
  if (!is.null(cv$mean)) {
    r <- ncol(cv$mean)
    if (is.null(par$mean_coef)) {
      b <- .constant_coef(cv$mean[d$observed, , drop = FALSE])
      par$mean_coef <- aperm(array(outer(par$means, b), c(K, p, r)), c(2, 3, 1))
    } else {
      par$mean_coef <- shape("mean_coef", par$mean_coef, c(p, r, K))
    }
  }
  if (!is.null(cv$initial)) {
    q0 <- ncol(cv$initial)
    if (is.null(par$initial_coef)) {
      b <- .constant_coef(.initial_design(d))
      L <- log(pmax(par$pi, 1e-10))
      par$initial_coef <- outer(L - L[1], b)
    } else {
      par$initial_coef <- matrix(shape("initial_coef", par$initial_coef, c(K, q0)), K)
    }
    par$initial_coef[1, ] <- 0
  }
  .covariate_summary(par, d)
}

# pi, A and the means of `par` as the averages that print() shows.
.covariate_summary <- function(par, d) {
  cv <- d$covariates
  centres <- d$covariate_centres %or% .covariate_centres(d)
  if (!is.null(cv$transition)) {
    par$A <- .transition_at(par$transition_coef, centres$transition)
  }
  if (!is.null(cv$mean)) par$means <- .means_at(par$mean_coef, centres$mean)
  if (!is.null(cv$initial)) {
    par$pi <- rowMeans(.initial_probs(par$initial_coef, .initial_design(d)))
  }
  par
}

# The average design rows at which .covariate_summary() gives the matrix
# and means: of the rows that drive a move, and of the observed rows. They
# do not change during a fit, which works them out once (copying a T x q
# design at every iteration costs as much as the transition update).
.covariate_centres <- function(d) {
  cv <- d$covariates
  out <- list()
  if (!is.null(cv$transition)) {
    z <- colMeans(cv$transition[.moving_rows(d$lengths), , drop = FALSE])
    if (!all(is.finite(z))) z <- colMeans(cv$transition, na.rm = TRUE)
    out$transition <- z
  }
  if (!is.null(cv$mean)) {
    out$mean <- colMeans(cv$mean[d$observed, , drop = FALSE])
  }
  out
}

# Names of the coefficient arrays.
.name_covariates <- function(par, state_names, var_names, cv) {
  if (!is.null(par$transition_coef)) {
    dimnames(par$transition_coef) <- list(from = state_names, to = state_names,
                                          covariate = colnames(cv$transition))
  }
  if (!is.null(par$mean_coef)) {
    dimnames(par$mean_coef) <- list(variable = var_names,
                                    covariate = colnames(cv$mean),
                                    state = state_names)
  }
  if (!is.null(par$initial_coef)) {
    dimnames(par$initial_coef) <- list(state = state_names,
                                       covariate = colnames(cv$initial))
  }
  par
}

# Whether the E-steps of an EM run must return the posteriors: the
# transition and initial updates need each row's.
.needs_posteriors <- function(d) {
  !is.null(d$covariates$transition) || !is.null(d$covariates$initial)
}

# The update of a fit with covariates: mean coefficients by weighted least
# squares from the `regression` sums (exact), the covariances by the usual
# update from the residual scatter, transition and initial coefficients by
# Newton steps on their expected complete-data log-likelihood, each never
# lowering it (a generalized EM).
.covariate_mstep <- function(es, par, d, covariance, floors, fixed = NULL) {
  cv <- d$covariates
  K <- length(par$pi)
  p <- ncol(d$X)
  coef <- par$mean_coef
  if (!is.null(cv$mean)) {
    r <- ncol(cv$mean)
    wi <- seq_len(r)
    yi <- r + seq_len(p)
    reg <- es$regression
    weight <- drop(es$weight_observed)
    for (k in seq_len(K)) {
      R <- matrix(reg[, , k], r + p)
      Sww <- R[wi, wi, drop = FALSE]
      Swy <- R[wi, yi, drop = FALSE]
      Delta <- if (weight[k] > 1e-10 * max(weight)) {
        tryCatch(solve(Sww, Swy), error = function(e) NULL)
      }
      if (is.null(Delta)) {
        # No usable weight: the compiled update keeps this state's moments.
        es$scatter[, , k] <- R[yi, yi]
        next
      }
      coef[, , k] <- coef[, , k] + t(Delta)
      S <- R[yi, yi, drop = FALSE] - crossprod(Swy, Delta)
      es$scatter[, , k] <- (S + t(S)) / 2
    }
    es$mean <- t(par$means)
  }
  up <- .mstep(es, par, covariance, floors, fixed)
  new <- up$par
  new$mean_coef <- coef
  if (!is.null(cv$transition)) {
    new$transition_coef <- .transition_mstep(es, par, d)
  }
  if (!is.null(cv$initial)) {
    starts <- .sequence_starts(d$lengths)
    Fp <- es$posteriors_first %or% es$posteriors[starts, , drop = FALSE]
    Zs <- .initial_design(d)
    new$initial_coef <- .logit_newton(Zs, rowSums(Fp), crossprod(Fp, Zs),
                                      par$initial_coef, base = 1L)
  }
  new$df <- par$df
  up$par <- .covariate_summary(new, d)
  up
}

# Newton steps for the coefficients of each origin state's multinomial
# logit, weighted by the transition posteriors: all origins in one compiled
# call, which reads the posteriors (during a fit, where the E-step kept them
# in the run's workspace) and design in place and passes over each
# sequence's last row (its design row drives no move and is not read).
.transition_mstep <- function(es, par, d) {
  coef <- par$transition_coef
  K <- dim(coef)[1]
  coef[] <- .Call(`_Tarnwick_logit_newton`, d$covariates$transition,
                  es$kept %or% es$posteriors, es$transitions_by_covariate,
                  coef, seq_len(K),
                  as.integer(.newton_steps()), as.integer(d$lengths))
  coef
}

# Steps of Newton's method for a weighted multinomial logit with baseline
# category `base`: maximises
#   Q(beta) = sum_j beta_j . obs_j - sum_t n_t log sum_l exp(beta_l . z_t)
# over beta (K x q, row `base` zero), where obs_j = sum_t y_tj z_t are the
# weighted sums of the covariates per category and n_t = sum_j y_tj. The
# step is halved until Q does not decrease, so every call raises Q or
# keeps beta; it stops on Newton's decrement or a negligible gain (and a
# step promising no more than that gain is not halved: Q's rounding decides
# whether it is taken). Rows with n_t = 0 are not read (src/logit_update.cpp).
# An EM iteration takes one step, from the last iteration's coefficients:
# near the optimum one step is all but exact, and it costs one pass over
# the rows (a full step that a bound proves to gain is taken without
# evaluating Q there). On the fits of bench/covariates-newton-steps.R, 2 or 3
# steps took as many iterations to the same maximum. The option
# Tarnwick.newton_steps raises that, for an M-step that is exact to
# rounding (the tests use it).
.newton_steps <- function() getOption("Tarnwick.newton_steps", 1L)
.logit_newton <- function(Z, n, obs, beta, base, steps = .newton_steps()) {
  K <- nrow(beta)
  q <- ncol(beta)
  out <- .Call(`_Tarnwick_logit_newton`, Z, as.matrix(n),
               array(obs, c(1L, K, q)), array(beta, c(1L, K, q)),
               as.integer(base), as.integer(steps), NULL)
  matrix(out, K, q, dimnames = dimnames(beta))
}

# Extra free parameters of the covariates beyond those of the homogeneous
# model: sizes = c(transition = q, mean = r, initial = q0) (absent: none).
.covariate_extra <- function(K, p, sizes) {
  if (is.null(sizes)) return(0)
  get <- function(part) if (is.na(sizes[part])) 0 else sizes[[part]]
  q <- get("transition")
  r <- get("mean")
  q0 <- get("initial")
  (if (q > 0) K * (K - 1) * (q - 1) else 0) +
    (if (r > 0) K * p * (r - 1) else 0) +
    (if (q0 > 0) (K - 1) * (q0 - 1) else 0)
}

.covariate_sizes <- function(cv) {
  if (is.null(cv)) return(NULL)
  vapply(cv, ncol, integer(1))
}

# coef() entries of the covariates: "A[S1->S2]:load", "mean[S1,x]:temp",
# "pi[S2]:site".
.covariate_coef <- function(object, states, vars) {
  out <- list()
  tc <- object$transition_coef
  if (!is.null(tc)) {
    K <- length(states)
    cn <- dimnames(tc)[[3]]
    vals <- nms <- NULL
    for (i in seq_len(K)) for (j in seq_len(K)[-i]) {
      vals <- c(vals, tc[i, j, ])
      nms <- c(nms, sprintf("A[%s->%s]:%s", states[i], states[j], cn))
    }
    out$A <- stats::setNames(vals, nms)
  }
  mc <- object$mean_coef
  if (!is.null(mc)) {
    cn <- dimnames(mc)[[2]]
    nm <- sprintf("mean[%s,%s]:%s", rep(states, each = length(vars) * length(cn)),
                  rep(rep(vars, each = length(cn)), length(states)),
                  rep(cn, length(vars) * length(states)))
    out$means <- stats::setNames(as.vector(aperm(mc, c(2, 1, 3))), nm)
  }
  ic <- object$initial_coef
  if (!is.null(ic)) {
    cn <- colnames(ic)
    keep <- ic[-1L, , drop = FALSE]
    out$pi <- stats::setNames(as.vector(t(keep)),
                              sprintf("pi[%s]:%s", rep(states[-1L], each = length(cn)),
                                      rep(cn, length(states) - 1L)))
  }
  out
}

# The design data of a method call on new data for a fit with covariates:
# `x` split into responses and covariates, and the designs built by the
# fitted terms once `d` is known (`finish(d)`).
.method_covariates <- function(object, x, data, arg) {
  recipes <- object$covariates
  if (is.null(recipes)) {
    if (!is.null(data)) .stop("`data` holds covariates, and the model was fitted without any")
    return(list(x = x, finish = function(d) d))
  }
  split <- .covariate_data(x, data, .covariate_vars(lapply(recipes, `[[`, "terms")), arg)
  list(x = split$x, finish = function(d) {
    d$covariates <- .covariate_designs(NULL, split$data, d, recipes)$designs
    d
  })
}

# The number of design columns of each part of a fit's covariates.
.coef_sizes <- function(object) {
  s <- c(transition = dim(object$transition_coef)[3],
         mean = dim(object$mean_coef)[2],
         initial = ncol(object$initial_coef))
  if (length(s)) s
}

# What simulate() needs of a fit with covariates: the designs of `data` (or
# of the fitted covariates), their sequences and the first-row
# probabilities (K x S).
.simulate_setup <- function(object, data, n, initial) {
  recipes <- object$covariates
  if (is.null(recipes)) {
    .stop("`data` holds covariates, and the model was fitted without any")
  }
  if (is.null(data)) {
    frame <- object$data$frame
    lengths <- object$data$lengths
    if (is.null(frame)) .stop("the fit keeps no covariates: give `data`")
  } else {
    frames <- if (is.data.frame(data)) list(data) else data
    if (!is.list(frames) || !all(vapply(frames, is.data.frame, logical(1)))) {
      .stop("`data` must be a data frame of covariates, or a list of them, one per sequence")
    }
    lengths <- vapply(frames, nrow, integer(1))
    frame <- do.call(rbind, frames)
  }
  rows <- sum(lengths)
  if (!is.null(n) && n != rows) {
    .stop(sprintf("`n` is %s, but the covariates have %d rows: with covariates the series is as long as they are; leave `n` out",
                  format(n), rows))
  }
  p <- ncol(object$means)
  d <- list(X = matrix(0, rows, p), lengths = as.integer(lengths),
            observed = rep(TRUE, rows))
  d$covariates <- .covariate_designs(NULL, frame, d, recipes)$designs
  K <- object$n_states
  init <- if (identical(initial, "fitted") && !is.null(object$initial_coef)) {
    .initial_probs(unname(object$initial_coef), .initial_design(d))
  } else {
    matrix(.initial_distribution(initial, object$pi, object$A, "stationary"),
           K, length(lengths))
  }
  list(n = rows, d = d, init = init, frame = frame)
}

# One simulated series of a fit with covariates (the setup `sim`).
.simulate_covariates <- function(object, sim) {
  d <- sim$d
  cv <- d$covariates
  K <- object$n_states
  n <- sim$n
  states <- .state_names(object)
  # Cumulative probabilities of the move from each row, per origin state.
  cum <- lapply(seq_len(K), function(i) {
    P <- if (is.null(cv$transition)) {
      matrix(object$A[i, ] / sum(object$A[i, ]), n, K, byrow = TRUE)
    } else .transition_row_probs(cv$transition, unname(object$transition_coef), i)
    P[is.na(P)] <- 0  # unused last rows
    matrix(t(apply(P, 1L, cumsum)), n, K)
  })
  starts <- .sequence_starts(d$lengths)
  u <- stats::runif(n)
  s <- integer(n)
  for (q in seq_along(starts)) {
    rows <- starts[q]:(starts[q] + d$lengths[q] - 1L)
    s[rows[1]] <- 1L + sum(u[rows[1]] > cumsum(sim$init[, q])[-K])
    for (t in rows[-1]) {
      s[t] <- 1L + sum(u[t] > cum[[s[t - 1L]]][t - 1L, -K])
    }
  }
  p <- ncol(object$means)
  z <- matrix(stats::rnorm(n * p), n, p)
  centred <- object
  centred$means[] <- 0
  x <- matrix(0, n, p)
  for (k in seq_len(K)) {
    rows <- which(s == k)
    if (!length(rows)) next
    mu <- if (is.null(cv$mean)) {
      matrix(object$means[k, ], length(rows), p, byrow = TRUE)
    } else cv$mean[rows, , drop = FALSE] %*% t(matrix(object$mean_coef[, , k], p))
    x[rows, ] <- .family_draw(centred, k, z[rows, , drop = FALSE],
                              chol(object$covariances[, , k])) + mu
  }
  colnames(x) <- colnames(object$means)
  out <- data.frame(state = factor(states[s], levels = states), x,
                    sim$frame, check.names = FALSE)
  if (length(d$lengths) > 1L) attr(out, "lengths") <- d$lengths
  out
}

# plot(fit, type = "transitions"): one panel per origin state, the
# probability of each destination against one covariate, the others held
# at their fitted means (numbers) or most frequent values.
.plot_transitions <- function(x, col, dots) {
  recipe <- x$covariates$transition
  if (is.null(recipe)) {
    .stop("type = \"transitions\" draws transition probabilities against a covariate: the model has no transition covariates")
  }
  frame <- x$data$frame
  if (is.null(frame)) .stop("the fit keeps no covariates to plot against")
  vars <- all.vars(recipe$terms)
  covariate <- dots$covariate %or% vars[1]
  dots$covariate <- NULL
  if (!is.character(covariate) || length(covariate) != 1L || !covariate %in% vars) {
    .stop(sprintf("`covariate` must name a covariate of the transitions: %s",
                  .quoted(vars)))
  }
  moving <- .moving_rows(x$data$lengths)
  used <- frame[moving, vars, drop = FALSE]
  typical <- lapply(used, function(v) {
    if (is.numeric(v)) mean(v, na.rm = TRUE) else {
      tab <- table(v)
      vv <- names(tab)[which.max(tab)]
      if (is.factor(v)) factor(vv, levels = levels(v)) else vv
    }
  })
  v <- used[[covariate]]
  grid <- if (is.numeric(v)) {
    seq(min(v, na.rm = TRUE), max(v, na.rm = TRUE), length.out = 101L)
  } else {
    lev <- if (is.factor(v)) levels(v) else sort(unique(v))
    if (is.factor(v)) factor(lev, levels = lev) else lev
  }
  nd <- as.data.frame(lapply(typical, function(t) rep(t, length(grid))),
                      stringsAsFactors = FALSE)
  names(nd) <- vars
  nd[[covariate]] <- grid
  mf <- stats::model.frame(recipe$terms, nd, xlev = recipe$xlevels)
  Z <- stats::model.matrix(recipe$terms, mf, contrasts.arg = recipe$contrasts)
  K <- x$n_states
  states <- .state_names(x)
  col <- .plot_colours(col, K, function(K) grDevices::hcl.colors(K, "Dark 3"))
  at <- if (is.numeric(grid)) grid else seq_along(grid)
  old <- par(mfrow = grDevices::n2mfrow(K), mar = c(4, 4, 2, 1))
  on.exit(par(old))
  for (i in seq_len(K)) {
    P <- .transition_row_probs(Z, unname(x$transition_coef), i)
    .plot_frame(list(xlim = range(at), ylim = c(0, 1), xlab = covariate,
                     ylab = "probability", main = sprintf("from %s", states[i]),
                     xaxt = if (is.numeric(grid)) "s" else "n"), dots)
    if (!is.numeric(grid)) graphics::axis(1, at = at, labels = as.character(grid))
    for (j in seq_len(K)) {
      lines(at, P[, j], col = col[j], lwd = .dot(dots, "lwd", 2),
            type = if (is.numeric(grid)) "l" else "b")
    }
    if (i == 1L) legend("topright", legend = paste("to", states), col = col,
                        lwd = 2, bty = "n", cex = 0.8)
  }
}

# The coefficients of one part for print(): one row per logit or mean, one
# column per design column.
.print_covariate_coef <- function(x, part, digits) {
  states <- .state_names(x)
  tab <- switch(part,
    transition = {
      tc <- x$transition_coef
      if (is.null(tc)) return(invisible())
      K <- length(states)
      ij <- which(row(diag(K)) != col(diag(K)), arr.ind = TRUE)
      ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
      m <- t(vapply(seq_len(nrow(ij)), function(r) tc[ij[r, 1], ij[r, 2], ],
                    numeric(dim(tc)[3])))
      dimnames(m) <- list(sprintf("%s->%s", states[ij[, 1]], states[ij[, 2]]),
                          dimnames(tc)[[3]])
      cat("Transition coefficients (log-odds of moving against staying):\n")
      m
    },
    mean = {
      mc <- x$mean_coef
      if (is.null(mc)) return(invisible())
      p <- dim(mc)[1]
      m <- do.call(rbind, lapply(seq_len(dim(mc)[3]), function(k) matrix(mc[, , k], p)))
      dimnames(m) <- list(paste0(rep(states, each = p), ":", rep(dimnames(mc)[[1]], length(states))),
                          dimnames(mc)[[2]])
      cat("Mean coefficients (state:variable):\n")
      m
    },
    initial = {
      ic <- x$initial_coef
      if (is.null(ic)) return(invisible())
      cat(sprintf("\nInitial coefficients (log-odds against %s):\n", states[1]))
      m <- ic[-1L, , drop = FALSE]
      names(dimnames(m)) <- NULL
      m
    })
  print(tab, digits = digits)
  invisible()
}

# vcov() of a fit with covariates: the inverse of minus the Hessian of the
# log-likelihood in the parameters of coef(), by second differences.
# Probabilities too near 0 or 1 for the steps are held (NA).
.covariate_vcov <- function(object) {
  if (is.null(object$data$x)) {
    .stop(if (!is.null(object$shards)) "vcov() of a fit with covariates to data held by hmm_shards() does not work yet"
          else "the fit keeps no data to compute the information on")
  }
  est <- coef(object)
  nm <- names(est)
  d <- .method_data(object, NULL, NULL, NULL)
  build <- .coef_builder(object, nm)
  f <- function(theta) {
    es <- tryCatch(.estep(d, build(theta)), error = function(e) NULL)
    if (is.null(es)) NA_real_ else sum(es$loglik)
  }
  theta <- unname(est)
  h <- 1e-3 * pmax(abs(theta), 0.1)
  # Probabilities that a step of 2 h would take out of [0, 1] are held: a
  # probability's last entry (one minus the others) counts too.
  prob <- grepl("^(pi|A)\\[[^]]*\\]$", nm)
  edge <- 2e-3
  held <- prob & (est < 2 * h | est > 1 - 2 * h)
  held <- held | prob & .row_rest_on_boundary(object, nm, edge)
  free <- which(!held)
  n <- length(free)
  H <- matrix(0, n, n)
  f0 <- f(theta)
  shifted <- function(a, sa, b = NULL, sb = 0) {
    v <- theta
    v[free[a]] <- v[free[a]] + sa * h[free[a]]
    if (!is.null(b)) v[free[b]] <- v[free[b]] + sb * h[free[b]]
    f(v)
  }
  for (a in seq_len(n)) {
    H[a, a] <- (shifted(a, 1) - 2 * f0 + shifted(a, -1)) / h[free[a]]^2
    for (b in seq_len(a - 1L)) {
      H[a, b] <- H[b, a] <- (shifted(a, 1, b, 1) - shifted(a, 1, b, -1) -
                               shifted(a, -1, b, 1) + shifted(a, -1, b, -1)) /
        (4 * h[free[a]] * h[free[b]])
    }
  }
  V <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  # A parameter whose steps leave the model (a likelihood that cannot be
  # computed) gets no error; the others are kept.
  ok <- vapply(seq_len(n), function(a) all(is.finite(H[a, ])), logical(1))
  invert <- function(ok) {
    inv <- if (any(ok)) tryCatch(solve(-H[ok, ok, drop = FALSE]), error = function(e) NULL)
    if (!is.null(inv) && all(diag(inv) > 0)) inv
  }
  inv <- invert(ok)
  if (is.null(inv)) {
    # A probability near its boundary (the first state of a single
    # sequence, say) can make the information indefinite: without them.
    ok <- ok & !prob[free]
    held[prob] <- TRUE
    inv <- invert(ok)
  }
  if (!is.null(inv)) V[free[ok], free[ok]] <- (inv + t(inv)) / 2
  na <- nm[is.na(diag(V))]
  if (length(na)) .warn_no_error(na, held[is.na(diag(V))])
  V
}

# For each probability entry of coef() (pi[S], A[S,T]): whether the entry
# of its vector that coef() leaves out (the last state's) is within `edge`
# of 0 or 1.
.row_rest_on_boundary <- function(object, nm, edge) {
  K <- object$n_states
  out <- logical(length(nm))
  near <- function(v) v < edge || v > 1 - edge
  out[grepl("^pi\\[[^]]*\\]$", nm)] <- near(object$pi[K])
  for (i in seq_len(K)) {
    at <- startsWith(nm, sprintf("A[%s,", names(object$pi)[i])) & !grepl(":", nm)
    out[at] <- near(object$A[i, K])
  }
  out
}

# The parameters of a fit with the entries of coef() (named `nm`) set to
# theta; a probability vector's last entry is one minus the others.
.coef_builder <- function(object, nm) {
  base <- .params(object)
  states <- .state_names(object)
  vars <- colnames(object$means)
  K <- length(states)
  cov_form <- object$covariance
  parts <- regmatches(nm, regexec("^([a-z]+|A)\\[([^]]*)\\](:(.*))?$", nm))
  kind <- vapply(parts, `[`, "", 2)
  inside <- strsplit(vapply(parts, `[`, "", 3), ",|->")
  column <- vapply(parts, `[`, "", 5)
  function(theta) {
    par <- base
    for (a in seq_along(theta)) {
      v <- theta[a]
      at <- inside[[a]]
      by <- nzchar(column[a])
      switch(kind[a],
        pi = if (by) par$initial_coef[at[1], column[a]] <- v else par$pi[match(at[1], states)] <- v,
        A = if (by) par$transition_coef[at[1], at[2], column[a]] <- v
            else par$A[match(at[1], states), match(at[2], states)] <- v,
        mean = if (by) par$mean_coef[at[2], column[a], at[1]] <- v
               else par$means[match(at[1], states), match(at[2], vars)] <- v,
        cov = {
          if (length(at) == 3L) {
            k <- match(at[1], states)
            x <- match(at[2], vars)
            y <- match(at[3], vars)
            par$covariances[x, y, k] <- par$covariances[y, x, k] <- v
          } else if (length(at) == 2L) {
            x <- match(at[1], vars)
            y <- match(at[2], vars)
            par$covariances[x, y, ] <- par$covariances[y, x, ] <- v
          } else {
            k <- match(at[1], states)
            p <- length(vars)
            par$covariances[, , k] <- diag(v, p)
          }
        },
        df = par$df[match(at[1], states)] <- v)
    }
    if (is.null(base$initial_coef)) par$pi[K] <- 1 - sum(par$pi[-K])
    if (is.null(base$transition_coef)) par$A[, K] <- 1 - rowSums(par$A[, -K, drop = FALSE])
    par
  }
}

# Why the covariates of `small` are not within those of `big` (NULL when
# each design of `small`, on the rows where it is used, lies in the span of
# `big`'s; a model without a part has the intercept alone there).
.covariates_not_nested <- function(small, big) {
  x <- small$data$x
  if (is.null(x)) return(NULL)
  lengths <- small$data$lengths
  n <- nrow(x)
  rows <- list(transition = .moving_rows(lengths), mean = .observed_rows(x),
               initial = .sequence_starts(lengths))
  for (part in names(rows)) {
    zs <- small$data$covariates[[part]]
    zb <- big$data$covariates[[part]]
    if (is.null(zs) && is.null(zb)) next
    zs <- (zs %or% matrix(1, n, 1L))[rows[[part]], , drop = FALSE]
    zb <- (zb %or% matrix(1, n, 1L))[rows[[part]], , drop = FALSE]
    res <- qr.resid(qr(zb), zs)
    if (max(abs(res)) > 1e-8 * max(1, abs(zs))) {
      return(sprintf("the covariates of `%s` in the smaller fit are not within those of the larger one",
                     .covariate_parts[[part]]))
    }
  }
  NULL
}
