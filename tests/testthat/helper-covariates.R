# A plain-R E-step and Viterbi decoder for models with covariates (per-row
# transition matrices, per-row means, per-sequence first-row probabilities),
# in log space, returning what the compiled ones return; and the enumeration
# of all state paths of a tiny model, the oracle of both.

cov_lse <- function(v) {
  m <- max(v)
  if (m == -Inf) -Inf else m + log(sum(exp(v - m)))
}

# The model of every row of `d` under `par`: log_init (K x S), a function
# logA(t) (K x K, the move from row t to t + 1), mu(t, k), and the log
# emission matrix (T x K, labels applied).
covariate_model <- function(d, par) {
  cov_in <- Tarnwick:::.covariate_inputs(d, par)
  K <- length(par$pi)
  X <- d$X
  n <- nrow(X)
  S <- length(d$lengths)
  init <- if (!is.null(cov_in$initial)) cov_in$initial else matrix(par$pi, K, S)
  Zt <- cov_in$transition_design
  Zm <- cov_in$mean_design
  logA <- function(t) {
    if (is.null(Zt)) return(log(par$A))
    coef <- cov_in$transition_coef
    t(vapply(seq_len(K), function(i) {
      eta <- drop(matrix(coef[i, , ], K) %*% Zt[t, ])
      eta - cov_lse(eta)
    }, numeric(K)))
  }
  mu <- function(t, k) {
    if (is.null(Zm)) return(unname(par$means[k, ]))
    drop(matrix(cov_in$mean_coef[, , k], ncol(X)) %*% Zm[t, ])
  }
  # Student-t states (par$df): also the scale weight u of every row.
  nu <- par$df
  logE <- matrix(0, n, K)
  u <- matrix(1, n, K)
  for (t in seq_len(n)) {
    o <- which(!is.na(X[t, ]))
    if (length(o)) {
      for (k in seq_len(K)) {
        Sk <- matrix(par$covariances[, , k], ncol(X))[o, o, drop = FALSE]
        R <- chol(Sk)
        z <- backsolve(R, X[t, o] - mu(t, k)[o], transpose = TRUE)
        no <- length(o)
        logE[t, k] <- if (is.null(nu) || !is.finite(nu[k])) {
          -0.5 * sum(z^2) - sum(log(diag(R))) - 0.5 * no * log(2 * pi)
        } else {
          u[t, k] <- (nu[k] + no) / (nu[k] + sum(z^2))
          lgamma((nu[k] + no) / 2) - lgamma(nu[k] / 2) - 0.5 * no * log(nu[k] * pi) -
            sum(log(diag(R))) - (nu[k] + no) / 2 * log1p(sum(z^2) / nu[k])
        }
      }
    }
    if (length(d$labels) && !is.na(d$labels[t])) logE[t, -d$labels[t]] <- -Inf
  }
  list(K = K, log_init = log(init), logA = logA, mu = mu, logE = logE,
       Zt = Zt, Zm = Zm, u = u, t_family = !is.null(nu))
}

reference_estep <- function(d, par, posteriors = FALSE, work = NULL) {
  m <- covariate_model(d, par)
  K <- m$K
  X <- d$X
  n <- nrow(X)
  p <- ncol(X)
  ends <- cumsum(d$lengths)
  starts <- ends - d$lengths + 1L
  gamma <- matrix(0, n, K)
  loglik <- numeric(length(starts))
  trans <- matrix(0, K, K)
  q <- if (!is.null(m$Zt)) ncol(m$Zt)
  by_cov <- if (!is.null(q)) array(0, c(K, K, q))
  for (s in seq_along(starts)) {
    rows <- starts[s]:ends[s]
    L <- length(rows)
    la <- lb <- matrix(-Inf, L, K)
    la[1, ] <- m$log_init[, s] + m$logE[rows[1], ]
    As <- lapply(seq_len(L - 1L), function(u) m$logA(rows[u]))
    for (u in seq_len(L)[-1]) {
      for (j in seq_len(K)) la[u, j] <- cov_lse(la[u - 1, ] + As[[u - 1]][, j]) + m$logE[rows[u], j]
    }
    lb[L, ] <- 0
    for (u in rev(seq_len(L - 1L))) {
      for (i in seq_len(K)) lb[u, i] <- cov_lse(As[[u]][i, ] + m$logE[rows[u + 1], ] + lb[u + 1, ])
    }
    ll <- cov_lse(la[L, ])
    loglik[s] <- ll
    gamma[rows, ] <- exp(la + lb - ll)
    for (u in seq_len(L - 1L)) {
      xi <- exp(outer(la[u, ], m$logE[rows[u + 1], ] + lb[u + 1, ], "+") + As[[u]] - ll)
      trans <- trans + xi
      if (!is.null(q)) {
        for (c in seq_len(q)) by_cov[, , c] <- by_cov[, , c] + xi * m$Zt[rows[u], c]
      }
    }
  }
  # Conditional moments of each row under each state.
  observed <- rowSums(!is.na(X)) > 0
  # The moments weight each row by its posterior times u (1: Gaussian).
  gu <- gamma * m$u
  w_rows <- colSums(gamma[observed, , drop = FALSE])
  w_obs <- colSums(gu[observed, , drop = FALSE])
  mean <- matrix(0, p, K)
  scatter <- array(0, c(p, p, K))
  r <- if (!is.null(m$Zm)) ncol(m$Zm)
  regression <- if (!is.null(r)) array(0, c(r + p, r + p, K))
  for (k in seq_len(K)) {
    Sk <- matrix(par$covariances[, , k], p)
    xh <- matrix(0, n, p)
    cc <- array(0, c(p, p, n))
    for (t in which(observed)) {
      mu <- m$mu(t, k)
      o <- which(!is.na(X[t, ]))
      mi <- which(is.na(X[t, ]))
      xh[t, ] <- X[t, ]
      if (length(mi)) {
        B <- Sk[mi, o, drop = FALSE] %*% solve(Sk[o, o, drop = FALSE])
        xh[t, mi] <- mu[mi] + B %*% (X[t, o] - mu[o])
        cc[mi, mi, t] <- Sk[mi, mi, drop = FALSE] - B %*% Sk[o, mi, drop = FALSE]
      }
      if (!is.null(r)) {
        v <- c(m$Zm[t, ], xh[t, ] - mu)
        R <- tcrossprod(v)
        R[r + seq_len(p), r + seq_len(p)] <- R[r + seq_len(p), r + seq_len(p)] + cc[, , t]
        R[r + seq_len(p), r + seq_len(p)] <- R[r + seq_len(p), r + seq_len(p)] -
          (1 - 1 / m$u[t, k]) * cc[, , t]
        regression[, , k] <- regression[, , k] + gu[t, k] * R
      }
    }
    g <- gu[, k] * observed
    if (w_obs[k] > 0) {
      mean[, k] <- colSums(xh * g) / w_obs[k]
      D <- sweep(xh, 2, mean[, k])
      scatter[, , k] <- crossprod(D * g, D) +
        apply(cc * rep(gamma[, k] * observed, each = p * p), c(1, 2), sum)
    }
  }
  list(loglik = matrix(loglik), weight = matrix(colSums(gamma)),
       weight_observed = matrix(w_obs), mean = mean, scatter = scatter,
       transitions = trans, first = matrix(colSums(gamma[starts, , drop = FALSE])),
       log_space_sequences = length(starts), workspace_used = FALSE,
       posteriors = if (posteriors) gamma,
       weight_rows = if (m$t_family) matrix(w_rows),
       mixing = if (m$t_family) matrix(colSums(gamma[observed, , drop = FALSE] * t_mixing(m, par, X)[observed, , drop = FALSE])),
       transitions_by_covariate = by_cov, regression = regression)
}

reference_viterbi <- function(d, par) {
  m <- covariate_model(d, par)
  K <- m$K
  ends <- cumsum(d$lengths)
  starts <- ends - d$lengths + 1L
  path <- integer(nrow(d$X))
  log_prob <- numeric(length(starts))
  for (s in seq_along(starts)) {
    rows <- starts[s]:ends[s]
    L <- length(rows)
    v <- matrix(-Inf, L, K)
    back <- matrix(0L, L, K)
    v[1, ] <- m$log_init[, s] + m$logE[rows[1], ]
    for (u in seq_len(L)[-1]) {
      A <- m$logA(rows[u - 1])
      for (j in seq_len(K)) {
        cand <- v[u - 1, ] + A[, j]
        back[u, j] <- which.max(cand)
        v[u, j] <- max(cand) + m$logE[rows[u], j]
      }
    }
    st <- integer(L)
    st[L] <- which.max(v[L, ])
    log_prob[s] <- max(v[L, ])
    for (u in rev(seq_len(L - 1L))) st[u] <- back[u + 1, st[u + 1]]
    path[rows] <- st
  }
  list(path = path, log_prob = log_prob)
}

# Every state path of every sequence, scored: log-likelihood per sequence,
# posteriors and the best path, the oracle of the recursions above.
enumerate_covariate_paths <- function(d, par) {
  m <- covariate_model(d, par)
  K <- m$K
  ends <- cumsum(d$lengths)
  starts <- ends - d$lengths + 1L
  post <- matrix(0, nrow(d$X), K)
  loglik <- numeric(length(starts))
  best <- integer(nrow(d$X))
  by_cov <- if (!is.null(m$Zt)) array(0, c(K, K, ncol(m$Zt)))
  for (s in seq_along(starts)) {
    rows <- starts[s]:ends[s]
    L <- length(rows)
    paths <- as.matrix(expand.grid(rep(list(seq_len(K)), L)))
    lp <- apply(paths, 1, function(st) {
      v <- m$log_init[st[1], s] + sum(m$logE[cbind(rows, st)])
      for (u in seq_len(L - 1L)) v <- v + m$logA(rows[u])[st[u], st[u + 1]]
      v
    })
    loglik[s] <- cov_lse(lp)
    w <- exp(lp - loglik[s])
    for (u in seq_len(L)) post[rows[u], ] <- tapply(w, factor(paths[, u], levels = seq_len(K)), sum)
    best[rows] <- paths[which.max(lp), ]
    if (!is.null(m$Zt)) {
      for (u in seq_len(L - 1L)) {
        for (r in seq_along(w)) {
          ij <- paths[r, u:(u + 1L)]
          by_cov[ij[1], ij[2], ] <- by_cov[ij[1], ij[2], ] + w[r] * m$Zt[rows[u], ]
        }
      }
    }
  }
  post[is.na(post)] <- 0
  list(loglik = loglik, posteriors = post, path = best,
       transitions_by_covariate = by_cov)
}

# Per row and state: log u - u + digamma((nu + o) / 2) - log((nu + o) / 2),
# o the row's observed values (the t family's sums for its df update).
t_mixing <- function(m, par, X) {
  o <- rowSums(!is.na(X))
  out <- matrix(0, nrow(X), m$K)
  for (k in seq_len(m$K)) {
    a <- (par$df[k] + o) / 2
    out[, k] <- log(m$u[, k]) - m$u[, k] + digamma(a) - log(a)
  }
  out
}

# The Newton steps of a weighted multinomial logit in plain R (the update
# the compiled one replaced), the oracle of .logit_newton and of the
# transition update: maximises
#   Q(beta) = sum_j beta_j . obs_j - sum_t n_t log sum_l exp(beta_l . z_t)
# over beta (K x q, row `base` zero), halving each step until Q does not
# decrease, stopping on Newton's decrement or a negligible gain.
ref_logit_newton <- function(Z, n, obs, beta, base, steps = 3L) {
  K <- nrow(beta)
  q <- ncol(Z)
  if (!all(n > 0)) {
    keep <- n > 0
    Z <- Z[keep, , drop = FALSE]
    n <- n[keep]
  }
  free <- setdiff(seq_len(K), base)
  if (!length(free) || !length(n)) return(beta)
  nf <- length(free)
  # Pairs of free categories (a <= b) and of covariates (c <= d), with the
  # products of the latter and the index of each (c, d) among them.
  ab <- which(upper.tri(diag(nf), diag = TRUE), arr.ind = TRUE)
  same <- matrix(as.double(ab[, 1L] == ab[, 2L]), length(n), nrow(ab),
                 byrow = TRUE)
  pairs <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  ZZ <- Z[, pairs[, 1L], drop = FALSE] * Z[, pairs[, 2L], drop = FALSE]
  cd <- matrix(0L, q, q)
  cd[pairs] <- seq_len(nrow(pairs))
  cd[pairs[, 2:1, drop = FALSE]] <- seq_len(nrow(pairs))
  # The linear predictors, their log-sum-exp and Q at beta.
  state <- function(b) {
    eta <- tcrossprod(Z, b)
    m <- eta[, 1L]
    for (j in seq_len(K)[-1L]) m <- pmax(m, eta[, j])
    lse <- m + log(rowSums(exp(eta - m)))
    list(eta = eta, lse = lse, Q = sum(b * obs) - sum(n * lse))
  }
  cur <- state(beta)
  for (step in seq_len(steps)) {
    nP <- exp(cur$eta[, free, drop = FALSE] - cur$lse) * n
    grad <- obs[free, , drop = FALSE] - crossprod(nP, Z)
    # Block (a, b) of the information is sum_t w_tab z_t z_t' with
    # w_tab = n_t p_ta (1[a = b] - p_tb): the weights of all pairs against
    # the products of pairs of covariates, in one cross-product.
    W <- nP[, ab[, 1L], drop = FALSE] *
      (same - nP[, ab[, 2L], drop = FALSE] / n)
    S <- crossprod(W, ZZ)
    info <- matrix(0, nf * q, nf * q)
    for (r in seq_len(nrow(ab))) {
      block <- matrix(S[r, cd], q, q)
      ia <- (ab[r, 1L] - 1L) * q + seq_len(q)
      ib <- (ab[r, 2L] - 1L) * q + seq_len(q)
      info[ia, ib] <- block
      info[ib, ia] <- block
    }
    g <- as.vector(t(grad))
    delta <- tryCatch(solve(info, g), error = function(e) {
      solve(info + diag(1e-8 * max(1, diag(info)), nrow(info)), g)
    })
    # Newton's decrement: half of it is the gain a full step promises.
    if (sum(g * delta) <= 1e-20 * max(1, abs(cur$Q))) break
    delta <- t(matrix(delta, q, nf))
    size <- 1
    repeat {
      cand <- beta
      cand[free, ] <- beta[free, , drop = FALSE] + size * delta
      next_state <- state(cand)
      if (is.finite(next_state$Q) && next_state$Q >= cur$Q) break
      size <- size / 2
      if (size < 1e-10) return(beta)
    }
    gain <- next_state$Q - cur$Q
    beta <- cand
    cur <- next_state
    if (gain <= 1e-12 * max(1, abs(cur$Q))) break
  }
  beta
}

# Q of that logit at beta (rows with n_t = 0 left out).
ref_logit_q <- function(Z, n, obs, beta) {
  keep <- n > 0
  eta <- tcrossprod(Z[keep, , drop = FALSE], beta)
  m <- apply(eta, 1, max)
  sum(beta * obs) - sum(n[keep] * (m + log(rowSums(exp(eta - m)))))
}
