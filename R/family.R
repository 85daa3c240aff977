# Emission families: what the fit, its starts, the criteria, coef() and
# simulate() need to know of the distribution of a state's observations.
# The compiled side has its counterpart in src/emission.h. A family is a
# list: `name`, `df` (Student-t: the degrees of freedom as given, one value
# or one per state; NULL when they are estimated) and `estimate_df`.
# Parameters `par` of a t fit carry `df`, one value per state; those of a
# Gaussian fit none.

.families <- c("gaussian", "t")

# Degrees of freedom that an estimated nu starts from, and the range it is
# kept in: below 0.5 hardly any tail is left to fit, above 1e4 the state is
# Gaussian to within rounding of the criteria.
.df_start <- 5
.df_range <- c(0.5, 1e4)

# The family of hmm_fit(family = , df = ); `K` (when known) checks the
# length of `df`.
.family <- function(family = "gaussian", df = NULL, K = NULL) {
  family <- .match_choice(family, "family", .families)
  if (family == "gaussian") {
    if (!is.null(df)) .stop("`df` is for family = \"t\"; leave it out for Gaussian emissions")
    return(list(name = "gaussian", df = NULL, estimate_df = FALSE))
  }
  if (!is.null(df)) {
    if (!is.numeric(df) || !length(df) || anyNA(df) || any(df <= 0)) {
      .stop("`df` must be NULL (estimated) or positive degrees of freedom, one value or one per state")
    }
    if (!is.null(K) && !length(df) %in% c(1L, K)) {
      .stop(sprintf("`df` must hold one value or one per state (%d), not %d",
                    K, length(df)))
    }
  }
  list(name = "t", df = if (!is.null(df)) as.double(df), estimate_df = is.null(df))
}

.gaussian <- function(family) is.null(family) || family$name == "gaussian"

# Free parameters of the family beyond means and covariances.
.family_free <- function(family, K) {
  if (!.gaussian(family) && family$estimate_df) K else 0
}

# Parameters `par` made complete for the family: the degrees of freedom a
# t fit starts from (kept when `par` has them already).
.family_start <- function(family, par, K) {
  if (.gaussian(family)) {
    par$df <- NULL
  } else if (is.null(par$df) || !family$estimate_df) {
    par$df <- rep_len(family$df %or% .df_start, K)
  }
  par
}

# The update of the family's own parameters from an E-step's sums: for a
# t state, nu solves the ECM equation
#   log(nu / 2) - digamma(nu / 2) + 1 + mixing / weight_rows = 0,
# mixing = sum of posterior x (log u - u + digamma((nu0 + o) / 2)
# - log((nu0 + o) / 2)) over the rows (o observed values, nu0 the current
# value), kept within .df_range.
.family_update <- function(family, es, par) {
  if (.gaussian(family) || !family$estimate_df) return(par$df)
  w <- drop(es$weight_rows)
  m <- drop(es$mixing)
  vapply(seq_along(par$df), function(k) {
    if (!(w[k] > 0) || !is.finite(m[k])) return(par$df[k])
    c0 <- 1 + m[k] / w[k]
    f <- function(lnu) {
      nu <- exp(lnu)
      log(nu / 2) - digamma(nu / 2) + c0
    }
    lo <- log(.df_range[1])
    hi <- log(.df_range[2])
    # log(x) - digamma(x) falls from +Inf to 0 as x grows, so f falls;
    # c0 < 0 gives one root.
    if (f(hi) >= 0) return(.df_range[2])
    if (f(lo) <= 0) return(.df_range[1])
    exp(stats::uniroot(f, c(lo, hi), tol = 1e-10)$root)
  }, numeric(1))
}

# Coefficients of the family for coef(): the estimated degrees of freedom.
.family_coef <- function(object, states) {
  if (!identical(object$family, "t") || !isTRUE(object$df_estimated)) {
    return(numeric(0))
  }
  stats::setNames(unname(object$df), paste0("df[", states, "]"))
}

# n draws of state k's emissions (n x p) from the standard normal draws
# z (n x p): z %*% root + mean for the Gaussian, divided by
# sqrt(chisq(nu) / nu) for the t.
.family_draw <- function(object, k, z, root) {
  x <- z %*% root
  if (identical(object$family, "t")) {
    nu <- object$df[k]
    if (is.finite(nu)) x <- x / sqrt(stats::rchisq(nrow(z), nu) / nu)
  }
  x + rep(object$means[k, ], each = nrow(z))
}

# "Gaussian" or "Student-t" for print() and summary().
.family_label <- function(object) {
  if (identical(object$family, "t")) "Student-t" else "Gaussian"
}
