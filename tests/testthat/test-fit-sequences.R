# The E-step behind hmm_fit() over one or many sequences: the scaled
# forward and backward passes run side by side and meet in the middle of a
# sequence, sequences run on threads of their own, and statistics are summed
# in a fixed order.

seq_model <- function() {
  list(pi = c(0.5, 0.3, 0.2),
       A = matrix(c(0.8, 0.1, 0.1, 0.2, 0.7, 0.1, 0.1, 0.3, 0.6), 3,
                  byrow = TRUE),
       means = rbind(c(0, 0), c(2, 1), c(0, 2)),
       covariances = array(c(1, 0.3, 0.3, 1, 0.5, -0.2, -0.2, 0.8,
                             1.5, 0, 0, 0.6), c(2, 2, 3)))
}

# The E-step on `threads` threads, with the sizes from which threads are
# used lowered so that two threads run even on a few rows; checks that one
# thread ran on one, and two on two wherever there is work to split: the
# rows of a sequence on the scaled path, or several sequences (the log-space
# path runs each sequence on one thread).
estep_of <- function(X, lengths, labels, par, threads = 1, exact = FALSE,
                     posteriors = TRUE) {
  d <- list(X = X, lengths = as.integer(lengths),
            labels = if (all(is.na(labels))) numeric(0) else as.double(labels))
  old <- options(Tarnwick.exact = exact)
  on.exit(options(old), add = TRUE)
  run <- on_threads(threads, Tarnwick:::.estep(d, par, posteriors))
  if (threads == 1) expect_lte(run$threads, 1L)
  if (threads > 1 && nrow(X) > 1 && (!exact || length(lengths) > 1)) {
    expect_identical(run$threads, 2L)
  }
  run$value
}

# Each state's weighted mean and centred scatter by hand, from the
# posteriors g: a partly missing row adds the conditional expectation of its
# missing values and their conditional covariance, a wholly missing row
# nothing.
sums_by_hand <- function(X, par, g) {
  K <- length(par$pi)
  p <- ncol(X)
  mean <- matrix(0, p, K)
  scatter <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    z <- matrix(NA_real_, nrow(X), p)
    C <- array(0, c(p, p, nrow(X)))
    for (t in seq_len(nrow(X))) {
      o <- which(!is.na(X[t, ]))
      if (!length(o)) next
      m <- setdiff(seq_len(p), o)
      mu <- par$means[k, ]
      S <- par$covariances[, , k]
      z[t, ] <- X[t, ]
      if (length(m)) {
        B <- S[m, o, drop = FALSE] %*% solve(S[o, o, drop = FALSE])
        z[t, m] <- mu[m] + B %*% (X[t, o] - mu[o])
        C[m, m, t] <- S[m, m, drop = FALSE] - B %*% S[o, m, drop = FALSE]
      }
    }
    obs <- !is.na(z[, 1])
    w <- g[obs, k]
    mean[, k] <- colSums(w * z[obs, , drop = FALSE]) / sum(w)
    zc <- sweep(z[obs, , drop = FALSE], 2, mean[, k])
    scatter[, , k] <- crossprod(zc, w * zc) +
      apply(sweep(C[, , obs, drop = FALSE], 3, w, `*`), 1:2, sum)
  }
  list(mean = mean, scatter = scatter)
}

# Expected transition counts by enumeration: every path's weight times its
# number of i -> j steps.
enumerated_transitions <- function(X, par, labels) {
  T <- nrow(X)
  K <- length(par$pi)
  truth <- enumerate_paths(X, par$pi, par$A, par$means, par$covariances,
                           labels)
  out <- matrix(0, K, K)
  if (T < 2) return(list(truth = truth, transitions = out))
  paths <- as.matrix(expand.grid(rep(list(seq_len(K)), T)))
  logB <- dens_by_hand(X, par$means, par$covariances)
  score <- apply(paths, 1, function(s) {
    if (any(!is.na(labels) & labels != s)) return(-Inf)
    log(par$pi[s[1]]) + sum(logB[cbind(seq_len(T), s)]) +
      sum(log(par$A[cbind(s[-T], s[-1])]))
  })
  w <- exp(score - truth$loglik)
  for (r in which(w > 0)) {
    s <- paths[r, ]
    for (t in seq_len(T - 1)) out[s[t], s[t + 1]] <- out[s[t], s[t + 1]] + w[r]
  }
  list(truth = truth, transitions = out)
}

test_that("every split of a short sequence between the passes matches enumeration", {
  par <- seq_model()
  set.seed(21)
  X6 <- matrix(rnorm(12, 1), 6, 2)
  cases <- list(
    "one row" = list(X = X6[1, , drop = FALSE], labels = NA),
    "two rows" = list(X = X6[1:2, ], labels = c(NA, NA)),
    "three rows" = list(X = X6[1:3, ], labels = c(NA, NA, NA)),
    "four rows, a label" = list(X = X6[1:4, ], labels = c(NA, 3, NA, NA)),
    "five rows, a missing row at the middle" =
      list(X = replace(X6[1:5, ], c(3, 8), NA), labels = rep(NA, 5)),
    "five rows, two partly missing" =
      list(X = replace(X6[1:5, ], c(2, 9), NA), labels = c(NA, NA, 2, NA, NA)),
    "six rows, first and last known" =
      list(X = X6, labels = c(2, NA, NA, NA, NA, 1))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    want <- enumerated_transitions(cs$X, par, cs$labels)
    obs <- rowSums(!is.na(cs$X)) > 0
    sums <- sums_by_hand(cs$X, par, want$truth$posterior)
    for (threads in 1:2) for (exact in c(FALSE, TRUE)) {
      info <- sprintf("%s, %d thread(s), exact = %s", name, threads, exact)
      es <- estep_of(cs$X, nrow(cs$X), cs$labels, par, threads, exact)
      g <- want$truth$posterior
      expect_equal(drop(es$loglik), want$truth$loglik, tolerance = 1e-12, info = info)
      expect_equal(es$posteriors, g, tolerance = 1e-12, info = info)
      expect_equal(drop(es$weight), colSums(g), tolerance = 1e-12, info = info)
      expect_equal(drop(es$weight_observed), colSums(g[obs, , drop = FALSE]),
                   tolerance = 1e-12, info = info)
      expect_equal(drop(es$first), g[1, ], tolerance = 1e-12, info = info)
      expect_equal(es$mean, sums$mean, tolerance = 1e-12, info = info)
      expect_equal(es$scatter, sums$scatter, tolerance = 1e-12, info = info)
      expect_equal(es$transitions, want$transitions, tolerance = 1e-12,
                   info = info)
    }
  }
})

test_that("many sequences sum their own E-steps, in order, whatever the thread count", {
  par <- seq_model()
  set.seed(33)
  layouts <- list(
    "one long sequence" = 4001L,
    "many of similar length" = sample(80:120, 40, replace = TRUE),
    "long ones among short ones" = c(7L, 3000L, 1L, 50L, 2L, 2600L, rep(40L, 10)),
    "single rows" = rep(1L, 25)
  )
  for (name in names(layouts)) {
    lengths <- layouts[[name]]
    n <- sum(lengths)
    X <- matrix(rnorm(2 * n, 1, 1.5), n, 2)
    X[sample.int(n, max(1, n %/% 50)), 2] <- NA
    labels <- replace(rep(NA_real_, n), sample.int(n, n %/% 20),
                      sample(3, n %/% 20, replace = TRUE))
    # A sequence must keep an observed row.
    X[cumsum(lengths), ] <- 1
    one <- estep_of(X, lengths, labels, par, threads = 1)
    two <- estep_of(X, lengths, labels, par, threads = 2)
    expect_identical(two, one, info = name)
    exact <- estep_of(X, lengths, labels, par, threads = 2, exact = TRUE)
    expect_equal(one[names(one) != "log_space_sequences"],
                 exact[names(exact) != "log_space_sequences"],
                 tolerance = 1e-10, info = name)
    expect_identical(exact$log_space_sequences, length(lengths))
    if (length(lengths) == 1L) next
    ends <- cumsum(lengths)
    parts <- lapply(seq_along(lengths), function(i) {
      rows <- (ends[i] - lengths[i] + 1L):ends[i]
      estep_of(X[rows, , drop = FALSE], lengths[i], labels[rows], par)
    })
    expect_equal(drop(one$loglik), vapply(parts, function(e) e$loglik, 0),
                 tolerance = 1e-12, info = name)
    for (stat in c("weight", "transitions", "first")) {
      total <- Reduce(`+`, lapply(parts, `[[`, stat))
      expect_equal(one[[stat]], total, tolerance = 1e-12,
                   info = paste(name, stat))
    }
    # Moments merge pairwise, as the shards' do.
    merged <- Reduce(Tarnwick:::.merge_moments, parts)
    for (stat in names(merged)) {
      expect_equal(one[[stat]], merged[[stat]], tolerance = 1e-12,
                   info = paste(name, stat))
    }
    expect_equal(one$posteriors, do.call(rbind, lapply(parts, `[[`, "posteriors")),
                 tolerance = 1e-12, info = name)
  }
})

test_that("an E-step in a workspace kept between calls matches one in fresh memory", {
  par <- seq_model()
  other <- par
  other$means <- par$means + 0.3
  set.seed(34)
  lengths <- c(7L, 3000L, 1L, 50L, 2L, 2600L, rep(40L, 10))
  n <- sum(lengths)
  X <- matrix(rnorm(2 * n, 1, 1.5), n, 2)
  X[sample.int(n, n %/% 50), 2] <- NA
  d <- list(X = X, lengths = lengths, labels = numeric(0))
  estep <- Tarnwick:::.estep
  work <- Tarnwick:::.workspace(d, length(par$pi))
  small <- Tarnwick:::.workspace(d, 1)  # too small: left unused
  # Left-over contents from earlier calls (other parameters, other thread
  # counts, the long sequence alone) must not leak into a result.
  same <- function(kept, fresh, used) {
    expect_identical(kept$workspace_used, used)
    expect_false(fresh$workspace_used)
    kept$workspace_used <- fresh$workspace_used <- NULL
    expect_identical(kept, fresh)
  }
  # The rows are above the sizes from which threads start (thread_limits.h):
  # each call on two threads must really run two.
  on <- function(threads, expr) {
    Tarnwick:::.threads_used()
    value <- with_threads(threads, expr)
    ran <- Tarnwick:::.threads_used()
    if (threads == 1) expect_lte(ran, 1L) else expect_identical(ran, 2L)
    value
  }
  for (threads in c(2, 1)) for (p in list(other, par)) {
    fresh <- on(threads, estep(d, p, TRUE))
    same(on(threads, estep(d, p, TRUE, work)), fresh, TRUE)
    same(on(threads, estep(d, p, TRUE, small)), fresh, FALSE)
  }
  long <- list(X = X[8:3007, ], lengths = 3000L, labels = numeric(0))
  same(on(2, estep(long, par, TRUE, work)), on(2, estep(long, par, TRUE)),
       TRUE)
  # Released at once; releasing again, or using it afterwards, is harmless.
  Tarnwick:::.free_workspace(work)
  Tarnwick:::.free_workspace(work)
  same(estep(d, par, TRUE, work), estep(d, par, TRUE), FALSE)
  same(estep(d, par, TRUE, new.env()), estep(d, par, TRUE), FALSE)
})

test_that("the moments are the same for every number of states and columns", {
  # Up to 6 states and 6 columns the moments run with both sizes fixed at
  # compile time; beyond, with sizes read at run time. Either way they must
  # be the sums by hand from the E-step's own posteriors, with a partly and
  # a wholly missing row among complete ones.
  set.seed(11)
  sizes <- list(c(K = 2, p = 1), c(K = 4, p = 3), c(K = 6, p = 6),
                c(K = 7, p = 2), c(K = 2, p = 7))
  for (size in sizes) {
    K <- size[["K"]]
    p <- size[["p"]]
    A <- matrix(runif(K * K), K) + diag(3, K)
    covariances <- array(0, c(p, p, K))
    for (k in seq_len(K)) {
      M <- matrix(rnorm(p * p), p)
      covariances[, , k] <- crossprod(M) + diag(p)
    }
    par <- list(pi = rep(1 / K, K), A = A / rowSums(A),
                means = matrix(rnorm(K * p, sd = 2), K, p),
                covariances = covariances)
    # Rows go into the sums in blocks: the partly missing row puts one
    # block on the general path, the others stay on the fixed one.
    X <- matrix(rnorm(300 * p, sd = 2), 300, p)
    X[7, ] <- NA
    if (p > 1) X[12, 1] <- NA
    es <- estep_of(X, nrow(X), rep(NA, nrow(X)), par)
    sums <- sums_by_hand(X, par, es$posteriors)
    info <- sprintf("K = %d, p = %d", K, p)
    expect_equal(es$mean, sums$mean, tolerance = 1e-12, info = info)
    expect_equal(es$scatter, sums$scatter, tolerance = 1e-12, info = info)
    expect_equal(drop(es$weight), colSums(es$posteriors), tolerance = 1e-12,
                 info = info)
  }
})
