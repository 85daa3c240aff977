# Standard errors and intervals of a fitted model: the observed information
# of the exact log-likelihood (labels and missing values included) from the
# score that the E-step's sums give (Fisher's identity), differenced along
# each parameter of an unconstrained form of the model.

# A probability this close to 0 or 1 is on the boundary: its softmax
# parameter is infinite, so it is held where it is and gets no error.
.boundary_probability <- 1e-8

# Relative step of the score differences; the steps of means and of the
# off-diagonal Cholesky entries are in units of the variables.
.score_step <- 1e-4

#' Covariance of the estimates of a fitted hidden Markov model
#'
#' `vcov()` returns the asymptotic covariance matrix of the free parameters
#' that [coef()][coef.tarnwick_hmm] lists (same names, same order): the
#' inverse of the observed information of the log-likelihood of the fitted
#' data (observations and known labels, missing values as they are).
#'
#' @details The score of the log-likelihood is exact: by Fisher's identity it
#'   is the expected score of the complete data (states, missing values and,
#'   for Student-t states, the latent scale weights) given the observations,
#'   which the expectation step's sums give. The information is the
#'   negative of the derivative of the score, by central differences along
#'   each parameter in an unconstrained form of the model (log-ratios of the
#'   probabilities in the initial distribution and in each row of the
#'   transition matrix, the log-Cholesky factor of each covariance, logs of
#'   variances and of degrees of freedom), made symmetric, inverted, and
#'   taken back to the parameters of `coef()` by the delta method. That
#'   takes two expectation steps per free parameter.
#'
#'   A probability within 1e-8 of 0 or 1 (an initial probability of a single
#'   sequence, a transition never seen), degrees of freedom at the end of
#'   their range, or parameters whose information is singular or not
#'   positive definite get `NA` (rows and columns), with a warning naming
#'   them; the other entries are those of the model with the former held
#'   where they are. Entries fixed in the fit (`fit$fixed`) are constants.
#'
#'   A fit with covariates takes the information from second differences
#'   of the log-likelihood itself in the parameters of `coef()` (about
#'   2 n^2 expectation steps for n parameters); a probability within 0.002
#'   of 0 or 1 is held there (`NA`), and so is a parameter whose steps give
#'   a log-likelihood that cannot be computed.
#' @param object A fitted model from [hmm_fit()].
#' @param shards For a fit to data held by [hmm_shards()], the handle of
#'   those data (by default the one the fit keeps), on whose workers the
#'   expectation steps run.
#' @param ... Unused.
#' @return A symmetric matrix with the names of `coef(object)`.
#' @seealso [confint.tarnwick_hmm()]; [summary()][summary.tarnwick_hmm]
#'   shows the standard errors.
#' @examples
#' set.seed(6)
#' x <- cbind(a = rnorm(300, rep(c(0, 3), each = 50, times = 3)),
#'            b = rnorm(300))
#' fit <- hmm_fit(x, 2, lengths = c(100, 200))
#' sqrt(diag(vcov(fit)))
#' @importFrom stats vcov
#' @export
vcov.tarnwick_hmm <- function(object, shards = NULL, ...) {
  if (!is.null(.coef_sizes(object))) return(.covariate_vcov(object))
  .information(object, shards)$vcov
}

# The observed information and what follows from it. `estep(par)` gives
# the summed statistics under `par`.
.information <- function(object, shards = NULL, warn = TRUE) {
  estep <- .inference_estep(object, shards)
  on.exit(attr(estep, "free")())
  lay <- .theta_layout(object)
  theta <- lay$theta
  names_all <- lay$names
  n <- length(theta)
  H <- matrix(0, n, n)
  for (j in seq_len(n)) {
    h <- .score_step * lay$scale[j]
    up <- down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    H[, j] <- (.theta_score(lay, up, estep(lay$build(up))) -
                 .theta_score(lay, down, estep(lay$build(down)))) / (2 * h)
  }
  info <- -(H + t(H)) / 2
  inv <- .invert_information(info)
  J <- .natural_jacobian(lay, theta)
  keep <- inv$keep
  V <- J[, keep, drop = FALSE] %*% inv$inverse %*% t(J[, keep, drop = FALSE])
  # A parameter that moves with a dropped direction has no error.
  touched <- rowSums(abs(J[, !keep, drop = FALSE])) > 0
  bad <- touched | lay$held[names_all]
  V[bad, ] <- NA
  V[, bad] <- NA
  V <- (V + t(V)) / 2
  dimnames(V) <- list(names_all, names_all)
  wanted <- names(coef(object))
  V <- V[wanted, wanted, drop = FALSE]
  na <- wanted[is.na(diag(V))]
  if (warn && length(na)) .warn_no_error(na, lay$held[na])
  list(vcov = V, info = info, theta = theta, layout = lay, keep = keep)
}

.warn_no_error <- function(na, held) {
  shown <- function(x) {
    paste0(paste(x[seq_len(min(8L, length(x)))], collapse = ", "),
           if (length(x) > 8L) sprintf(" and %d more", length(x) - 8L) else "")
  }
  parts <- c(if (any(held)) sprintf("on the boundary: %s", shown(na[held])),
             if (any(!held)) sprintf("singular or indefinite information: %s",
                                     shown(na[!held])))
  warning(sprintf("no standard error (NA) for %d parameter%s; %s",
                  length(na), if (length(na) == 1L) "" else "s",
                  paste(parts, collapse = "; ")), call. = FALSE)
}

# The E-step under parameters `par` on the fitted data (or on the workers
# holding them), with working storage kept between calls; attribute
# `free` releases it.
.inference_estep <- function(object, shards = NULL) {
  shards <- .shards_of(object, shards, NULL, NULL)
  if (!is.null(shards)) {
    fun <- function(par) .shard_estep(shards, par)
    attr(fun, "free") <- function() invisible()
    return(fun)
  }
  if (is.null(object$data$x)) {
    .stop("the fit keeps no data: give the data held by hmm_shards() as `shards`")
  }
  d <- .method_data(object, NULL, NULL, NULL)
  work <- .workspace(d, object$n_states, distances = !is.null(object$df))
  fun <- function(par) {
    es <- .estep(d, par, work = work)
    if (any(es$loglik == -Inf)) .stop("a parameter step gives the data probability zero")
    es
  }
  attr(fun, "free") <- function() .free_workspace(work)
  fun
}

# The unconstrained parameters `theta` of a fit, with `build(theta)`
# giving the parameters in their natural shapes, `natural(theta)` the
# vector that coef() would list for them (all entries, fixed or not),
# `held` (per entry of that vector: on the boundary; fixed entries are
# constants, with variance 0) and `scale`
# (of each step).
.theta_layout <- function(object) {
  K <- object$n_states
  p <- ncol(object$means)
  fixed <- object$fixed
  is_fixed <- function(what, shape) {
    f <- fixed[[what]]
    if (is.null(f)) array(FALSE, shape) else array(!is.na(f), shape)
  }
  base <- .params(object)
  blocks <- list()
  add <- function(block) blocks[[length(blocks) + 1L]] <<- block
  # Probability vectors: the free entries relative to the largest of them.
  probs <- function(what, values, fix, row = NULL) {
    held <- fix | values < .boundary_probability |
      values > 1 - .boundary_probability
    free <- which(!held)
    if (length(free) < 2L) {
      # A lone entry follows from the others: exactly when they are fixed,
      # not at all when some are on the boundary.
      if (any(held & !fix)) held[free] <- TRUE
      return(held & !fix)
    }
    ref <- free[which.max(values[free])]
    add(list(kind = "prob", what = what, row = row, free = setdiff(free, ref),
             ref = ref, all_free = free,
             theta = log(values[setdiff(free, ref)] / values[ref])))
    held & !fix
  }
  held_pi <- probs("pi", base$pi, is_fixed("pi", K))
  fixA <- is_fixed("A", c(K, K))
  held_A <- t(vapply(seq_len(K), function(i) probs("A", base$A[i, ], fixA[i, ], i),
                     logical(K)))
  fixM <- is_fixed("means", c(K, p))
  for (k in seq_len(K)) {
    free <- which(!fixM[k, ])
    if (length(free)) {
      add(list(kind = "mean", k = k, free = free, theta = base$means[k, free],
               scale = sqrt(base$covariances[cbind(free, free, k)])))
    }
  }
  fixS <- is_fixed("covariances", c(p, p, K))
  for (k in if (object$covariance == "tied") 1L else seq_len(K)) {
    S <- .slice(base$covariances, k)
    fs <- matrix(fixS[, , k], p)
    upper <- upper.tri(S, diag = TRUE)
    if (all(fs[upper])) next
    form <- if (object$covariance %in% c("diagonal", "spherical")) object$covariance
            else if (!any(fs[upper])) "cholesky" else "entries"
    add(switch(form,
      cholesky = {
        L <- t(chol(S))
        low <- lower.tri(L, diag = TRUE)
        v <- L[low]
        dg <- which(low)[row(L)[low] == col(L)[low]]
        is_dg <- which(low) %in% dg
        v[is_dg] <- log(v[is_dg])
        list(kind = "cholesky", k = k, theta = v, diagonal = is_dg,
             scale = ifelse(is_dg, 1, diag(L)[col(L)[low]]))
      },
      entries = {
        idx <- which(upper & !fs)
        list(kind = "entries", k = k, idx = idx, theta = S[idx],
             scale = sqrt(diag(S)[row(S)[idx]] * diag(S)[col(S)[idx]]))
      },
      diagonal = {
        free <- which(!diag(fs))
        list(kind = "diagonal", k = k, free = free, theta = log(diag(S)[free]))
      },
      spherical = list(kind = "spherical", k = k, theta = log(S[1, 1]))))
  }
  held_df <- logical(0)
  if (isTRUE(object$df_estimated)) {
    nu <- object$df
    fix_df <- is_fixed("df", K)
    held_df <- !fix_df & (nu <= .df_range[1] * (1 + 1e-6) |
                            nu >= .df_range[2] * (1 - 1e-6))
    free <- which(!held_df & !fix_df)
    if (length(free)) add(list(kind = "df", free = free, theta = log(nu[free])))
  }
  sizes <- vapply(blocks, function(b) length(b$theta), integer(1))
  at <- split(seq_len(sum(sizes)), rep(seq_along(blocks), sizes))
  for (b in seq_along(blocks)) blocks[[b]]$at <- at[[b]]
  theta <- unlist(lapply(blocks, `[[`, "theta"))
  scale <- unlist(lapply(blocks, function(b) b$scale %or% rep(1, length(b$theta))))
  build <- function(theta) .theta_build(blocks, base, theta, object$covariance)
  natural <- function(theta) {
    par <- build(theta)
    obj <- object
    obj[c("pi", "A", "means", "covariances")] <- par[c("pi", "A", "means", "covariances")]
    if (!is.null(par$df)) obj$df <- par$df
    obj["fixed"] <- list(NULL)
    coef(obj)
  }
  names_all <- names(natural(theta))
  held <- stats::setNames(logical(length(names_all)), names_all)
  states <- .state_names(object)
  vars <- colnames(object$means)
  # Names of held probabilities and degrees of freedom, as coef() names them.
  held[intersect(names_all, paste0("pi[", states[held_pi], "]"))] <- TRUE
  ai <- which(held_A, arr.ind = TRUE)
  held[intersect(names_all, sprintf("A[%s,%s]", states[ai[, 1]],
                                    states[ai[, 2]]))] <- TRUE
  if (length(held_df)) {
    held[intersect(names_all, paste0("df[", states[held_df], "]"))] <- TRUE
  }
  list(blocks = blocks, theta = unname(theta), scale = unname(scale),
       build = build, natural = natural, names = names_all, held = held,
       K = K, p = p, tied = object$covariance == "tied")
}

.theta_build <- function(blocks, par, theta, covariance) {
  for (b in blocks) {
    v <- theta[b$at]
    switch(b$kind,
      prob = {
        vals <- if (b$what == "pi") par$pi else par$A[b$row, ]
        mass <- sum(vals[b$all_free])
        e <- exp(c(v, 0) - max(c(v, 0)))
        vals[c(b$free, b$ref)] <- mass * e / sum(e)
        if (b$what == "pi") par$pi[] <- vals else par$A[b$row, ] <- vals
      },
      mean = par$means[b$k, b$free] <- v,
      cholesky = {
        p <- dim(par$covariances)[1]
        L <- matrix(0, p, p)
        v[b$diagonal] <- exp(v[b$diagonal])
        L[lower.tri(L, diag = TRUE)] <- v
        par$covariances[, , b$k] <- tcrossprod(L)
      },
      entries = {
        S <- .slice(par$covariances, b$k)
        S[b$idx] <- v
        S[lower.tri(S)] <- t(S)[lower.tri(S)]
        par$covariances[, , b$k] <- S
      },
      diagonal = {
        S <- .slice(par$covariances, b$k)
        diag(S)[b$free] <- exp(v)
        par$covariances[, , b$k] <- S
      },
      spherical = {
        p <- dim(par$covariances)[1]
        par$covariances[, , b$k] <- diag(exp(v), p)
      },
      df = par$df[b$free] <- exp(v))
  }
  if (covariance == "tied") par$covariances[] <- .slice(par$covariances, 1)
  par
}

# Slice k of a p x p x K array, a matrix also when p is 1.
.slice <- function(a, k) matrix(a[, , k], dim(a)[1L])

# The score of the log-likelihood in `theta` from the E-step's sums `es`
# under build(theta): the gradient of the expected complete-data
# log-likelihood.
.theta_score <- function(lay, theta, es) {
  par <- lay$build(theta)
  K <- lay$K
  t_family <- length(es$weight_rows) > 0L
  w_obs <- drop(es$weight_observed)
  w_rows <- if (t_family) drop(es$weight_rows) else w_obs
  # dQ/dSigma_k (as tr(G dSigma)) and, for the means, Sigma^-1 W (m - mu).
  G <- vector("list", K)
  mean_score <- matrix(0, K, lay$p)
  for (k in seq_len(K)) {
    Si <- chol2inv(chol(.slice(par$covariances, k)))
    r <- es$mean[, k] - par$means[k, ]
    mean_score[k, ] <- w_obs[k] * (Si %*% r)
    M <- .slice(es$scatter, k)
    M[lower.tri(M)] <- t(M)[lower.tri(M)]
    M <- M + w_obs[k] * tcrossprod(r)
    G[[k]] <- 0.5 * (Si %*% M %*% Si - w_rows[k] * Si)
  }
  out <- numeric(length(theta))
  first <- drop(es$first)
  for (b in lay$blocks) {
    out[b$at] <- switch(b$kind,
      prob = {
        n <- if (b$what == "pi") first else es$transitions[b$row, ]
        vals <- if (b$what == "pi") par$pi else par$A[b$row, ]
        n[b$free] - sum(n[b$all_free]) * vals[b$free] / sum(vals[b$all_free])
      },
      mean = mean_score[b$k, b$free],
      cholesky = {
        Gk <- if (lay$tied) Reduce(`+`, G) else G[[b$k]]
        L <- t(chol(.slice(par$covariances, b$k)))
        D <- 2 * Gk %*% L
        g <- D[lower.tri(D, diag = TRUE)]
        g[b$diagonal] <- g[b$diagonal] * diag(L)
        g
      },
      entries = {
        Gk <- if (lay$tied) Reduce(`+`, G) else G[[b$k]]
        S <- .slice(par$covariances, b$k)
        ifelse(row(S)[b$idx] == col(S)[b$idx], 1, 2) * Gk[b$idx]
      },
      diagonal = diag(G[[b$k]])[b$free] * diag(.slice(par$covariances, b$k))[b$free],
      spherical = sum(diag(G[[b$k]])) * par$covariances[1, 1, b$k],
      df = {
        nu <- par$df[b$free]
        wr <- drop(es$weight_rows)[b$free]
        0.5 * nu * (wr * (log(nu / 2) + 1 - digamma(nu / 2)) +
                      drop(es$mixing)[b$free])
      })
  }
  out
}

# The inverse of the information on the directions where it is positive
# definite: parameters in its null or negative directions are dropped
# (`keep` FALSE) until what remains inverts.
.invert_information <- function(info) {
  n <- nrow(info)
  keep <- rep(TRUE, n)
  keep[!is.finite(diag(info)) | diag(info) <= 0] <- FALSE
  repeat {
    idx <- which(keep)
    if (!length(idx)) return(list(keep = keep, inverse = matrix(0, 0, 0)))
    sub <- info[idx, idx, drop = FALSE]
    if (anyNA(sub)) {
      keep[idx[rowSums(is.na(sub)) > 0]] <- FALSE
      next
    }
    s <- 1 / sqrt(diag(sub))
    scaled <- sub * outer(s, s)
    e <- eigen(scaled, symmetric = TRUE)
    small <- e$values <= 1e-9 * max(e$values, 0)
    if (!any(small)) {
      inverse <- e$vectors %*% (t(e$vectors) / e$values)
      return(list(keep = keep, inverse = inverse * outer(s, s)))
    }
    load <- rowSums(e$vectors[, small, drop = FALSE]^2)
    # The parameters that carry those directions (at least the largest).
    drop <- load > 0.05 | load == max(load)
    keep[idx[drop]] <- FALSE
  }
}

# d natural / d theta by central differences (the map is cheap and smooth),
# refined by one Richardson step.
.natural_jacobian <- function(lay, theta) {
  base <- lay$natural(theta)
  J <- matrix(0, length(base), length(theta))
  diff_at <- function(j, h) {
    up <- down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (lay$natural(up) - lay$natural(down)) / (2 * h)
  }
  for (j in seq_along(theta)) {
    h <- 1e-4 * lay$scale[j]
    J[, j] <- (4 * diff_at(j, h / 2) - diff_at(j, h)) / 3
  }
  J
}

#' Confidence intervals for the parameters of a fitted hidden Markov model
#'
#' Intervals for the free parameters that [coef()][coef.tarnwick_hmm]
#' lists, by the normal approximation on a scale where the parameter is
#' unconstrained, or by the parametric bootstrap.
#'
#' @details `method = "wald"`: from [vcov()][vcov.tarnwick_hmm], each
#'   parameter's interval is computed on the logit scale for a probability,
#'   the log scale for a variance (a diagonal entry of a covariance, a
#'   spherical variance) and degrees of freedom, and as it is for means and
#'   covariances off the diagonal, then taken back; so probabilities stay
#'   within 0 and 1 and variances stay positive. A parameter without a
#'   standard error gets `NA`.
#'
#'   `method = "bootstrap"`: `R` series are simulated from the fit, each
#'   with the fitted data's sequence lengths, the state of the simulated
#'   path as label wherever the data had a label, and the data's missing
#'   values; the model is refitted to each from the fitted parameters (one
#'   start), and the intervals are the percentiles of the refitted
#'   parameters. The refits are futures of `future.apply::future_lapply()`
#'   (see `future::plan()`), each with its own random-number stream, so the
#'   result after `set.seed()` does not depend on the plan; progress is
#'   reported through `progressr` when asked for
#'   (`progressr::with_progress()`). Refits that fail are left out with a
#'   warning; attribute `R` gives the number used.
#' @param object A fitted model from [hmm_fit()].
#' @param parm Parameters (names or positions in `coef(object)`); all by
#'   default.
#' @param level Confidence level.
#' @param method `"wald"` or `"bootstrap"`.
#' @param R Number of bootstrap series.
#' @param ... Unused.
#' @return A matrix with one row per parameter and columns for the lower and
#'   upper limits, named as [stats::confint()] names them.
#' @examples
#' set.seed(6)
#' x <- cbind(a = rnorm(300, rep(c(0, 3), each = 50, times = 3)),
#'            b = rnorm(300))
#' fit <- hmm_fit(x, 2, lengths = c(100, 200))
#' confint(fit, c("A[S1,S1]", "mean[S2,a]"))
#' \donttest{
#' confint(fit, "mean[S2,a]", method = "bootstrap", R = 50)
#' }
#' @importFrom stats confint
#' @export
confint.tarnwick_hmm <- function(object, parm, level = 0.95,
                                 method = c("wald", "bootstrap"), R = 200,
                                 ...) {
  method <- match.arg(method)
  est <- coef(object)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    .stop("`level` must be a single number between 0 and 1")
  }
  if (missing(parm)) {
    parm <- names(est)
  } else if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(est) | parm != round(parm))) {
      .stop(sprintf("`parm` as positions must lie in 1..%d", length(est)))
    }
    parm <- names(est)[parm]
  } else {
    unknown <- setdiff(parm, names(est))
    if (length(unknown)) {
      .stop(sprintf("`parm` names %s, not a parameter of coef(object)",
                    unknown[1]))
    }
  }
  a <- (1 - level) / 2
  cols <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                       digits = 3), "%")
  if (method == "bootstrap") {
    R <- .check_count(R, "R", min = 2)
    draws <- .bootstrap_coefs(object, R)
    out <- t(apply(draws[, parm, drop = FALSE], 2, stats::quantile,
                   probs = c(a, 1 - a), na.rm = TRUE, names = FALSE))
    dimnames(out) <- list(parm, cols)
    attr(out, "R") <- nrow(draws)
    return(out)
  }
  V <- vcov(object)
  se <- sqrt(pmax(diag(V), 0))[parm]
  x <- est[parm]
  kind <- .parameter_scale(parm)
  z <- stats::qnorm(1 - a)
  # g(x) +- z |g'(x)| se, taken back by g's inverse.
  g <- list(logit = stats::qlogis, log = log, identity = identity)
  dg <- list(logit = function(x) 1 / (x * (1 - x)), log = function(x) 1 / x,
             identity = function(x) rep(1, length(x)))
  ginv <- list(logit = stats::plogis, log = exp, identity = identity)
  out <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, cols))
  for (s in unique(kind)) {
    i <- kind == s
    centre <- g[[s]](x[i])
    half <- z * abs(dg[[s]](x[i])) * se[i]
    out[i, ] <- cbind(ginv[[s]](centre - half), ginv[[s]](centre + half))
  }
  out
}

# The scale an interval is made on, from the parameter's name in coef():
# logit for probabilities, log for variances and degrees of freedom.
.parameter_scale <- function(parm) {
  out <- rep("identity", length(parm))
  out[grepl("^(pi|A)\\[[^]]*\\]$", parm)] <- "logit"
  out[grepl("^df\\[", parm)] <- "log"
  out[grepl("^cov\\[[^,]*\\]$", parm)] <- "log"
  # cov[S,x,y] (states) or cov[x,y] (tied): a variance when x equals y.
  inner <- sub("^cov\\[(.*)\\]$", "\\1", parm)
  parts <- strsplit(inner, ",", fixed = TRUE)
  is_var <- vapply(parts, function(v) {
    n <- length(v)
    n >= 2L && v[n] == v[n - 1L]
  }, logical(1))
  out[grepl("^cov\\[", parm) & is_var] <- "log"
  out
}

# Coefficients refitted to R series simulated from the fit (one row per
# refit that worked, columns as coef(object)).
.bootstrap_coefs <- function(object, R) {
  if (is.null(object$data$x)) {
    .stop("the bootstrap simulates series like the fitted data, which a fit to data held by hmm_shards() does not keep")
  }
  d <- object$data
  labelled <- if (length(d$labels)) !is.na(d$labels) else NULL
  missing <- is.na(d$x)
  est <- coef(object)
  seeds <- .rng_streams(R)
  progress <- progressr::progressor(steps = R)
  threads <- .threads_per_future(NULL)
  one <- function(i, object, labelled, missing, threads) {
    out <- tryCatch({
      sim <- .simulate_like(object, labelled, missing)
      refit <- suppressWarnings(.with_threads(threads, .refit(object, sim)))
      coef(refit)
    }, error = function(e) NULL)
    progress()
    out
  }
  args <- list(object = object, labelled = labelled, missing = missing,
               threads = threads)
  fits <- if (future::nbrOfWorkers() <= 1L) {
    lapply(seq_len(R), function(i) .with_seed(seeds[[i]], do.call(one, c(i, args))))
  } else {
    future.apply::future_lapply(seq_len(R), function(i) do.call(one, c(i, args)),
                                future.seed = seeds, future.packages = "Tarnwick")
  }
  ok <- vapply(fits, function(f) length(f) == length(est), logical(1))
  if (!all(ok)) {
    warning(sprintf("%d of %d bootstrap refits failed and are left out",
                    sum(!ok), R), call. = FALSE)
  }
  if (!any(ok)) .stop("every bootstrap refit failed")
  out <- do.call(rbind, fits[ok])
  colnames(out) <- names(est)
  out
}

# One series like the fitted data: its sequence lengths, each starting
# from the fitted initial probabilities; the simulated state as label on
# the rows that had one; the data's missing values.
.simulate_like <- function(object, labelled, missing) {
  lengths <- object$data$lengths
  parts <- lapply(lengths, function(n) {
    stats::simulate(object, nsim = 1L, n = n, initial = "fitted")[[1]]
  })
  sim <- do.call(rbind, parts)
  x <- as.matrix(sim[, -1L, drop = FALSE])
  x[missing] <- NA
  labels <- if (!is.null(labelled)) {
    l <- sim$state
    l[!labelled] <- NA
    l
  }
  list(x = x, labels = labels, lengths = lengths)
}

# The model refitted to `sim` from the fitted parameters, one start, with
# the fit's structure, family, floors and fixed entries.
.refit <- function(object, sim) {
  start <- list(pi = unname(object$pi), A = unname(object$A),
                means = unname(object$means),
                covariances = unname(object$covariances))
  if (!is.null(object$df)) start$df <- unname(object$df)
  args <- list(x = sim$x, n_states = object$n_states, labels = sim$labels,
               lengths = sim$lengths, start = start,
               covariance = object$covariance, min_covar = object$min_covar,
               n_candidates = 1L, family = object$family %or% "gaussian")
  if (identical(object$family, "t") && !isTRUE(object$df_estimated)) {
    args$df <- unname(object$df)
  }
  if (!is.null(object$fixed)) args$fixed <- object$fixed
  do.call(hmm_fit, args)
}

# Estimates and standard errors for summary(): NA where there is no error,
# or all NA when the information cannot be had (a fit that keeps no data).
.coef_table <- function(object, se) {
  if (!.check_flag(se, "se")) return(NULL)
  est <- coef(object)
  why <- NULL
  V <- tryCatch(suppressWarnings(vcov(object)), error = function(e) {
    why <<- conditionMessage(e)
    NULL
  })
  err <- if (is.null(V)) rep(NA_real_, length(est)) else sqrt(pmax(diag(V), 0))
  structure(cbind(Estimate = est, `Std. Error` = err), no_vcov = why)
}

.print_coef_table <- function(tab, digits) {
  if (is.null(tab)) return(invisible())
  cat("\nFree parameters with standard errors (observed information):\n")
  why <- attr(tab, "no_vcov")
  attr(tab, "no_vcov") <- NULL
  print(tab, digits = digits)
  if (!is.null(why)) {
    cat("NA: no standard errors:", why, "\n")
  } else if (anyNA(tab[, 2])) {
    cat("NA: no standard error (a probability at 0 or 1, or the information singular there)\n")
  }
  invisible()
}
