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
#' x <- cbind(a = c(rnorm(150), rnorm(150, 3)), b = rnorm(300))
#' fit <- hmm_fit(x, 2, lengths = c(100, 200))
#' sqrt(diag(vcov(fit)))
#' @importFrom stats vcov
#' @export
vcov.tarnwick_hmm <- function(object, shards = NULL, ...) {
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
  if (is.null(object$data)) {
    .stop("the fit keeps no data: give the data held by hmm_shards() as `shards`")
  }
  d <- .method_data(object, NULL, NULL, NULL)
  work <- .workspace(d, object$n_states)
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
# `held` (per entry of that vector: on the boundary or fixed) and `scale`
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
    if (length(free) < 2L) return(held)
    ref <- free[which.max(values[free])]
    add(list(kind = "prob", what = what, row = row, free = setdiff(free, ref),
             ref = ref, all_free = free,
             theta = log(values[setdiff(free, ref)] / values[ref])))
    held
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
    S <- base$covariances[, , k]
    fs <- fixS[, , k]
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
    held_df <- is_fixed("df", K) | nu <= .df_range[1] * (1 + 1e-6) |
      nu >= .df_range[2] * (1 - 1e-6)
    if (any(!held_df)) {
      add(list(kind = "df", free = which(!held_df), theta = log(nu[!held_df])))
    }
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
        S <- par$covariances[, , b$k]
        S[b$idx] <- v
        S[lower.tri(S)] <- t(S)[lower.tri(S)]
        par$covariances[, , b$k] <- S
      },
      diagonal = {
        S <- par$covariances[, , b$k]
        diag(S)[b$free] <- exp(v)
        par$covariances[, , b$k] <- S
      },
      spherical = {
        p <- dim(par$covariances)[1]
        par$covariances[, , b$k] <- diag(exp(v), p)
      },
      df = par$df[b$free] <- exp(v))
  }
  if (covariance == "tied") par$covariances[] <- par$covariances[, , 1]
  par
}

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
    Si <- chol2inv(chol(par$covariances[, , k]))
    r <- es$mean[, k] - par$means[k, ]
    mean_score[k, ] <- w_obs[k] * (Si %*% r)
    M <- es$scatter[, , k]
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
        L <- t(chol(par$covariances[, , b$k]))
        D <- 2 * Gk %*% L
        g <- D[lower.tri(D, diag = TRUE)]
        g[b$diagonal] <- g[b$diagonal] * diag(L)
        g
      },
      entries = {
        Gk <- if (lay$tied) Reduce(`+`, G) else G[[b$k]]
        S <- par$covariances[, , b$k]
        ifelse(row(S)[b$idx] == col(S)[b$idx], 1, 2) * Gk[b$idx]
      },
      diagonal = diag(G[[b$k]])[b$free] * diag(par$covariances[, , b$k])[b$free],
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
