#' Fit a Gaussian hidden Markov model
#'
#' Fits a hidden Markov model with multivariate Gaussian emissions to one or
#' several sequences by the Baum-Welch (EM) algorithm. The state may be known
#' at some time points (`labels`); those points then constrain the fit
#' (semi-supervised estimation). A row with some values missing contributes
#' the values it has; a row with every value missing carries no emission but
#' still links its neighbours through the transitions.
#'
#' @param x The observations: a numeric matrix or data frame (one row per
#'   time point, one column per variable; column names are kept), a numeric
#'   vector (one variable), or a list of such with the same columns (several
#'   independent sequences). `NA` marks a missing value. Also
#'   `list(x = , labels = , lengths = )` with `labels` and `lengths`
#'   optional (the form a [hmm_shards()] `load` may return): one set of
#'   sequences `x` with those labels and lengths, as if given as arguments.
#'   Or data held by the workers of a cluster, from [hmm_shards()]: the fit
#'   then runs there, and the result holds neither the data nor the
#'   posteriors (see [predict.tarnwick_hmm()] for those).
#' @param n_states Number of hidden states, at least 1.
#' @param labels `NULL`, or one entry per row of `x` (a list of such vectors
#'   when `x` is a list): `NA` where the state is unknown, otherwise the
#'   state number `1..n_states`, or a factor whose levels name the first
#'   states.
#' @param lengths Optional lengths of consecutive sequences in the rows of a
#'   single `x`, summing to its number of rows (as in hmmlearn).
#' @param start How the first candidate start is made (see `n_candidates`):
#'   `"kmeans"` (k-means on the complete rows, with state `k` starting at the
#'   mean of its labelled rows where there are some), `"labels"` (each
#'   state's mean and covariance from its labelled rows), `"random"` (random
#'   complete rows as means, the pooled covariance for every state),
#'   `"posterior"` (one update from state probabilities drawn at random for
#'   every row), or a list with elements `pi`, `A`, `means` (a `n_states` x
#'   p matrix or a list of vectors) and `covariances` (a p x p x `n_states`
#'   array or a list of matrices), in plain probabilities, which is used as
#'   it is (for `family = "t"`, also `df`, one value per state, where
#'   estimated degrees of freedom start). Missing `pi` is uniform, missing
#'   `A` is sticky (0.9 on the diagonal), missing `covariances` are the
#'   pooled covariance.
#' @param covariance Structure of the state covariances: `"full"`,
#'   `"diagonal"`, `"spherical"` (a multiple of the identity per state) or
#'   `"tied"` (one full covariance shared by all states).
#' @param min_covar The floor of the variances, relative to the spread of
#'   the data within a state: after each update, `min_covar` times `s_j^2`
#'   is added to variance `j` of every covariance (for `"spherical"`, the
#'   largest of these), so that a state collapsing onto a few points does
#'   not end the fit. `s_j` is a within-state scale of column `j` that the
#'   distance between the states' means does not inflate (a state far away,
#'   such as a fault code of 9999, leaves it alone): the median of the
#'   nonzero absolute differences between successive observed values of
#'   column `j` within each sequence, divided by `sqrt(2) * qnorm(0.75)`
#'   (which makes it the standard deviation for independent normal values;
#'   states that last more than a few rows leave most differences within a
#'   state). A column with no such difference (one value repeated) takes its
#'   variance instead. Being relative, the floor makes the fit of `x * c`
#'   that of `x`, rescaled, for any `c`. When the floor makes up at least
#'   half of a fitted variance, the fit warns, naming the state and the
#'   column: the floor, not the data, then sets that variance.
#' @param max_iter Largest number of EM iterations.
#' @param tol The fit stops when the log-likelihood changes by at most
#'   `tol * max(1, |log-likelihood|)` between iterations.
#' @param verbose If `TRUE`, reports the log-likelihood of every iteration.
#' @param n_starts Number of starts run to convergence; the fit returned
#'   is the one with the highest log-likelihood among them (see Details).
#' @param n_candidates Number of candidate starts screened by short EM runs
#'   before the best `n_starts` of them are run to convergence (at least
#'   `n_starts` are screened); 1 for no screening. Starting values given as
#'   a list are not screened: they are the first start. For data held by
#'   [hmm_shards()], the screening runs on the sample drawn from them.
#' @param threads Threads of the compiled code: `NULL` for the session's
#'   [tarnwick_threads()], or with several starts under a future plan of
#'   several workers, one per start. For data held by [hmm_shards()], the
#'   threads of each worker (`NULL`: as set in [hmm_shards()]).
#' @param checkpoint For data held by [hmm_shards()]: `NULL`, or a file that
#'   keeps the parameters entering each iteration; if the fit ends early (a
#'   worker stopped), `start = ` that file carries on from where it was.
#' @param family The distribution of a state's observations: `"gaussian"`
#'   (multivariate normal) or `"t"` (multivariate Student-t with its own
#'   degrees of freedom per state; `covariances` then holds each state's
#'   scale matrix, whose multiple `df / (df - 2)` is the covariance when
#'   `df > 2`). Heavy tails keep a state's mean and the decoded path where
#'   they belong when a sensor spikes: a gross outlier gets a small weight
#'   in the update instead of pulling a mean or taking a state of its own.
#' @param df For `family = "t"`: `NULL` to estimate each state's degrees of
#'   freedom (they start at 5 and stay within 0.5 to 10,000, counted in
#'   the degrees of freedom of [logLik()][logLik.tarnwick_hmm]), or fixed
#'   values, one for all states or one per state (`Inf` is Gaussian). As
#'   in every EM for the t, an estimated `df` that climbs (a state whose
#'   tails are close to Gaussian) converges slowly while the rest of the
#'   fit has settled: fix `df`, or raise `tol`, when such a fit warns that
#'   it did not converge.
#' @param fixed `NULL`, or parameters held at given values rather than
#'   estimated: a list with any of `pi` (length `n_states`), `A`
#'   (`n_states` x `n_states`), `means` (`n_states` x p, rows states) and
#'   `covariances` (p x p x `n_states`, or a list with a matrix or `NULL`
#'   per state), in plain probabilities, with `NA` for every entry that is
#'   estimated. A row of `A` (or `pi`) with fixed entries has them summing
#'   to at most 1, and to 1 when none of its entries is free; its free
#'   entries share the rest. A fixed 0 in `A` is a structural zero (a
#'   transition that cannot happen, such as from "fault" straight back to
#'   "normal" without "repair"). A state's covariance is fixed whole (a
#'   partly `NA` matrix is refused, except that with `"diagonal"` single
#'   variances can be fixed) and must be positive definite and of the
#'   chosen structure (diagonal, a multiple of the identity, or with
#'   `"tied"` one matrix for every state); no floor is added to it. Fixed
#'   entries replace those of `start` and of every candidate start, and
#'   count in none of the degrees of freedom of [logLik()][logLik.tarnwick_hmm],
#'   in [coef()][coef.tarnwick_hmm] or in [anova()][anova.tarnwick_hmm].
#'   With covariates, a part they drive cannot be fixed (it has no single
#'   value): `pi` with `initial`, `A` with `transition`, `means` with
#'   `means`; covariances can always be fixed, and so can the other parts.
#' @param transition `NULL`, or a one-sided formula of covariates that the
#'   transition probabilities depend on (`~ load + shift`): row `i` of the
#'   transition matrix that leads from row `t` to row `t + 1` is a
#'   multinomial logit of the covariates of row `t`, with staying in `i` as
#'   the baseline. The covariates of each sequence's last row are not used.
#' @param means `NULL`, or a one-sided formula of covariates that the state
#'   means depend on (`~ temperature`): the mean of state `k` at row `t` is
#'   `mean_coef[, , k] %*% w_t`, with `w_t` the row's design (a
#'   Markov-switching regression). The covariates of a row with no observed
#'   value are not used.
#' @param initial `NULL`, or a one-sided formula of covariates of each
#'   sequence (`~ site`) that its first state's probabilities depend on (a
#'   multinomial logit against the first state); they must be the same in
#'   every row of a sequence.
#' @param data The covariates of `transition`, `means` and `initial`: a data
#'   frame with one row per row of `x` (the sequences one after another) or
#'   a list of data frames, one per sequence; `x` then holds the responses
#'   only (a column of `x` named like a covariate is an error). `NULL`
#'   takes them from `x`, which must be a data frame or a matrix with column
#'   names (or a list of them) then: the columns that the formulas name are
#'   the covariates, the others the responses.
#' @param ... Nothing: an argument that `hmm_fit()` does not take is an
#'   error that names it (`sample_rows`, say, belongs to [hmm_shards()]).
#'
#' @details Each iteration runs one expectation step over all sequences in
#'   compiled code (emission densities, scaled forward and backward passes,
#'   and the summed sufficient statistics) and then the maximum-likelihood
#'   update under the chosen covariance structure. Sequences are summed in
#'   order, so the number of threads (see [tarnwick_threads()]) does not
#'   change the result. With `options(Tarnwick.exact = TRUE)` the expectation
#'   step works in log space throughout.
#'
#'   Local optima are common, so by default the fit tries several starts:
#'   `n_candidates` candidates, the first made by `start`, the others in turn
#'   from random state probabilities (which let EM find the states from the
#'   symmetric point, as a likelihood sees them rather than as distances
#'   do), k-means (the best of 5 clusterings from random centres) and random
#'   rows. Each candidate runs 10 EM iterations on the data, or for more than
#'   2000 rows on 8 windows of consecutive rows spread over them (2000 rows
#'   in all); the best `n_starts` by the log-likelihood they reach then run
#'   to convergence on all the data, from where they got to. The first of
#'   these is the best of the first `n_candidates` candidates, which is the
#'   fit that `n_starts = 1` gives, so more starts never give a lower
#'   log-likelihood. `$starts` lists every candidate. One state has a single
#'   optimum and is not screened.
#'
#'   Each candidate draws its random numbers from its own stream (taken from
#'   the session's generator), so the result after `set.seed()` is the same
#'   whatever the future plan. Under a plan with several workers
#'   (`future::plan()`: several local processes, or other machines) the
#'   screening runs and the full runs are futures of
#'   `future.apply::future_lapply()`; under a sequential plan they run in
#'   the session. Progress is reported through `progressr` when asked for
#'   (see [hmm_select()]).
#'
#'   With `fixed`, each update is the maximum under the constraints: the free
#'   entries of a probability row with fixed entries get one minus the fixed
#'   mass in proportion to their expected counts; a state with a fixed mean
#'   gets the covariance of its observations around that mean; a state with
#'   some mean entries fixed gets the free ones from the fixed ones through
#'   the current covariance (mu_f = xbar_f + S_fo S_oo^-1 (mu_o - xbar_o)),
#'   then the covariance around the new mean (an ECM step). So the
#'   log-likelihood never decreases, as without `fixed`.
#'
#'   With covariates, the formulas are turned into designs by
#'   [stats::model.matrix()] (factors, interactions and functions of the
#'   covariates as in [stats::lm()]; an intercept-only formula is the model
#'   without covariates). A missing covariate where it is used is an error
#'   naming the row and the covariate (there is no `na.action`: leave such
#'   rows out, or fill them in); so is a design column that is constant
#'   beside the intercept, or collinear with the others. Each iteration is
#'   a generalized EM step: the mean coefficients are the exact weighted
#'   least-squares update (the covariances then come from the residuals,
#'   under the chosen structure and with the floors), and the coefficients
#'   of each multinomial logit (transitions from each state, initial
#'   probabilities) take Newton steps on their part of the expected
#'   complete-data log-likelihood (one per iteration, or at most
#'   `getOption("Tarnwick.newton_steps")`), halved where needed so that it
#'   never decreases; so the log-likelihood never decreases either. The starts
#'   are those of the model without covariates: intercepts `log(A_ij /
#'   A_ii)`, the starting means and `log(pi_j / pi_1)`, slopes 0 (or, in a
#'   list `start`, given as `transition_coef`, `mean_coef` and
#'   `initial_coef`, shaped as in the fit). `fixed` holds the parts that
#'   covariates do not drive (not yet with data held by [hmm_shards()]).
#'   With data held by [hmm_shards()], `load` returns the
#'   covariates with the responses (columns named in the formulas; factors
#'   and strings may be among them), `data` stays `NULL`, and the designs
#'   are built on the workers with the factor levels of all parts.
#'
#'   A known label at the first row makes that state the start of the
#'   sequence; the log-likelihood is that of the observations and the known
#'   labels together.
#'
#'   With `family = "t"` the update is the ECM algorithm of Liu and Rubin
#'   (1995): each row gets per state a latent scale weight
#'   `u = (df + o) / (df + delta)`, with `o` its observed values and
#'   `delta` their squared Mahalanobis distance; means and scale matrices
#'   come from sums weighted by the posterior times `u`, and each estimated
#'   `df` solves the usual one-dimensional equation in sums of the
#'   posterior times `log(u) - u` and digamma terms. A partly missing row
#'   has the t density of its observed values (the marginal, with the same
#'   `df`). Every iteration is then an exact EM step, and the
#'   log-likelihood never decreases.
#'
#'   Missing values are taken as missing at random. The emission density of
#'   a row with some values missing is the Gaussian density of its observed
#'   values (the marginal of the state's distribution), and the update uses
#'   each state's conditional expectation of the missing values given the
#'   observed ones, with the conditional covariance, so every iteration is
#'   an exact EM step and the log-likelihood never decreases.
#'
#'   Data that no Gaussian model fits are refused with an error of class
#'   `tarnwick_degenerate_data` (a constant column, or values whose squares
#'   overflow), and a model with no fewer free parameters than observed
#'   values, or more states than rows with an observed value, with one of
#'   class `tarnwick_too_few_observations`. A covariance that stops being
#'   positive definite ends the fit with an error of class
#'   `tarnwick_not_positive_definite` whose field `state` names the state.
#'
#' @return An object of class `tarnwick_hmm`: a list with `pi`, `A`,
#'   `means` (`n_states` x p), `covariances` (p x p x `n_states`), `loglik`,
#'   `loglik_trace` (element `n` is the log-likelihood of the parameters
#'   entering iteration `n`), `n_iter`, `converged`, `covariance`,
#'   `n_states`, `fixed` (the fixed parameters as given, named like the
#'   fitted ones, with `NA` where estimated; `NULL` when none), `family`,
#'   `df` (the degrees of freedom of each state for
#'   `family = "t"`, else `NULL`), `df_estimated`, `nobs` (the number of
#'   rows with at least one observed
#'   value; BIC's penalty is its log, as in other R model-selection code),
#'   `min_covar` and `floors` (the variances' floors, `min_covar` times
#'   `s_j^2`), `posterior` (the
#'   smoothed state probabilities of the fitted data, one row per time
#'   point), `starts` (a data frame with one row per candidate start, those
#'   run to convergence first, in order: its number `start`, `method`,
#'   `stage` (`"full"` when it was run to convergence, `"screening"` when it
#'   stopped there), `screen_loglik` (the log-likelihood it reached on the
#'   screening data), final `loglik`, `converged`, `n_iter` (of its last
#'   stage) and `error` message if it failed),
#'   `call`, and the data it was fitted to. With covariates also
#'   `transition_coef` (`n_states` x `n_states` x q, from, to, design
#'   column; zero from a state to itself), `mean_coef` (p x r x
#'   `n_states`), `initial_coef` (`n_states` x q0, zero in the first row)
#'   and `covariates` (the terms that build the designs of new data); `A`
#'   is then the transition matrix at the average of the transition
#'   covariates (over the rows where they are used), `means` the average of
#'   the rows' means (the means at the average covariates), and `pi` the
#'   average of the sequences' first-row probabilities. `loglik` and `posterior`
#'   belong to the returned parameters. See [summary.tarnwick_hmm()],
#'   [predict.tarnwick_hmm()], [hmm_decode()], [hmm_loglik()],
#'   [simulate.tarnwick_hmm()] and [plot.tarnwick_hmm()].
#'
#' @examples
#' path <- system.file("extdata", "example-series.csv", package = "Tarnwick")
#' series <- read.csv(path)
#' set.seed(1)
#' fit <- hmm_fit(series[, c("x1", "x2")], n_states = 3,
#'                labels = series$label)
#' fit
#' summary(fit)
#' table(fitted = hmm_decode(fit), true = series$state)
#'
#' # Moves that depend on a covariate, and a mean that rises with another.
#' set.seed(2)
#' n <- 400
#' d <- data.frame(load = rnorm(n), temp = runif(n))
#' s <- rep(1:2, each = 50, times = 4)
#' d$y <- c(0, 3)[s] + 2 * d$temp + rnorm(n, sd = 0.5)
#' fit2 <- hmm_fit(d, 2, transition = ~ load, means = ~ temp)
#' coef(fit2)
#' plot(fit2, type = "transitions", covariate = "load")
#' @export
hmm_fit <- function(x, n_states, labels = NULL, lengths = NULL,
                    start = "kmeans", covariance = "full", min_covar = 1e-6,
                    max_iter = 500L, tol = 1e-8, verbose = FALSE,
                    n_starts = 1L, n_candidates = 10L, threads = NULL,
                    checkpoint = NULL, family = "gaussian", df = NULL,
                    fixed = NULL, transition = NULL, means = NULL,
                    initial = NULL, data = NULL, ...) {
  call <- match.call()
  .no_other_arguments(...)
  covariates <- .covariate_request(transition, means, initial, data)
  K <- .check_count(n_states, "n_states", min = 1)
  covariance <- .match_choice(covariance, "covariance",
                              c("full", "diagonal", "spherical", "tied"))
  family <- .family(family, df, K)
  opts <- .fit_options(min_covar, max_iter, tol, verbose)
  n_starts <- .check_count(n_starts, "n_starts", min = 1)
  n_candidates <- .check_count(n_candidates, "n_candidates", min = 1)
  threads <- .check_threads(threads)
  .check_fixed_covariates(fixed, covariates)
  if (inherits(x, "tarnwick_shards")) {
    fixed <- .check_fixed(fixed, K, length(x$var_names), covariance)
    return(.shard_fit(x, K, labels, lengths, start, covariance, opts,
                      n_starts, n_candidates, threads, checkpoint, call,
                      family, fixed, covariates))
  }
  if (!is.null(checkpoint)) .stop("`checkpoint` is for data held by hmm_shards()")
  # Given parameters and no iteration estimate nothing: the data need not
  # support a fit then.
  estimates <- opts$max_iter > 0L || !is.list(start)
  setup <- .fit_setup(x, labels, lengths, K, opts$min_covar, estimates,
                      covariates)
  setup$family <- family
  d <- setup$d
  setup$fixed <- .check_fixed(fixed, K, ncol(d$X), covariance)
  if (estimates) {
    .check_model_size(d, K, covariance, family, setup$fixed,
                      .covariate_sizes(d$covariates))
  }

  start <- .check_start(start, d, K, covariance, setup)
  runs <- .multi_start(d, setup, data.frame(n_states = K,
                                            covariance = covariance),
                       start, n_starts, n_candidates, opts, threads,
                       final_loglik = n_starts > 1L)
  best <- .best_run(runs)
  failed <- vapply(runs, function(r) !is.na(r$error), logical(1))
  if (is.na(best)) {
    # A single run's own condition says more than a summary of it.
    if (length(runs) == 1L) stop(runs[[1]]$condition)
    .stop(sprintf("hmm_fit(): all %d starts failed; the first: %s",
                  length(runs), runs[[which(failed)[1]]]$error))
  }
  if (any(failed)) .warn_failed(runs[failed], length(runs), "start")
  .with_threads(threads,
                .finish_fit(d, runs[[best]], K, covariance, setup, opts, call,
                            starts = .starts_table(runs)))
}

.fit_options <- function(min_covar, max_iter, tol, verbose) {
  list(min_covar = .check_number(min_covar, "min_covar"),
       max_iter = .check_count(max_iter, "max_iter"),
       tol = .check_number(tol, "tol"),
       verbose = .check_flag(verbose, "verbose"))
}

# The data in the form the compiled code takes, the names of the first states
# (from factor labels) and the floors of the variances; with `covariates`
# (from .covariate_request()) their designs in d$covariates and the terms
# that build them for new data in `covariates`.
.fit_setup <- function(x, labels, lengths, K, min_covar, check = TRUE,
                       covariates = NULL) {
  given <- .unpack_data(x, labels, lengths)
  x <- given$x
  labels <- given$labels
  lengths <- given$lengths
  if (!is.null(covariates)) {
    split <- .covariate_data(x, covariates$data,
                             .covariate_vars(covariates$formulas))
    x <- split$x
  }
  levels_given <- .label_levels(labels)
  if (length(levels_given) > K) {
    .stop(sprintf("`n_states` is %d, fewer than the %d levels of `labels`",
                  K, length(levels_given)))
  }
  d <- .hmm_data(x, labels, lengths, K)
  recipes <- NULL
  if (!is.null(covariates)) {
    built <- .covariate_designs(covariates$formulas, split$data, d)
    d$covariates <- built$designs
    recipes <- built$recipes
    recipes$frame <- split$data[, .covariate_vars(covariates$formulas), drop = FALSE]
  }
  scale <- if (check) .column_variances(d) else .lenient_variances(d$X)
  list(d = d, levels = levels_given, scale = scale,
       floors = min_covar * .within_variances(d, scale),
       time = .series_time(x), covariates = recipes)
}

# The variance of each column over its observed values, refusing data that
# no Gaussian model can be fitted to: a constant column, or values whose
# squares overflow or underflow.
.column_variances <- function(d) {
  X <- d$X
  # One compiled scan: observed values, largest |x|, variance, not constant.
  scan <- .Call(`_Tarnwick_column_scales`, X)
  out <- vapply(seq_len(ncol(X)), function(j) {
    if (!scan[1, j]) {
      .stop_classed(sprintf("column '%s' of `x` has no observed value; leave it out",
                            d$var_names[j]),
                    "tarnwick_degenerate_data", column = d$var_names[j])
    }
    big <- scan[2, j]
    if (!is.finite(big^2)) {
      .stop_classed(sprintf("column '%s' of `x` holds values up to %s, whose squares overflow; rescale it",
                            d$var_names[j], format(big, digits = 3)),
                    "tarnwick_degenerate_data", column = d$var_names[j])
    }
    s <- scan[3, j]
    if (!(s > 0)) {
      .stop_classed(if (scan[4, j] > 0) {
        sprintf("the values of column '%s' of `x` are too small for their variance to be represented (largest %s); rescale it",
                d$var_names[j], format(big, digits = 3))
      } else {
        sprintf("column '%s' of `x` is constant (%s in every observed row); leave it out",
                d$var_names[j], format(X[!is.na(X[, j]), j][1]))
      }, "tarnwick_degenerate_data", column = d$var_names[j])
    }
    s
  }, numeric(1))
  names(out) <- d$var_names
  out
}

# Column variances where nothing is estimated: 1 for one that has none.
.lenient_variances <- function(X) {
  v <- suppressWarnings(apply(X, 2, stats::var, na.rm = TRUE))
  ifelse(is.finite(v) & v > 0, v, 1)
}

# Refuses a model with no fewer free parameters than observed values, or
# more states than rows with an observed value.
.check_model_size <- function(d, K, covariance, family = NULL, fixed = NULL,
                              sizes = NULL) {
  n_values <- .n_values(d$X)
  n_rows <- sum(d$observed)
  df <- .free_parameters(K, ncol(d$X), covariance, family, fixed, sizes)
  if (K > n_rows) {
    .stop_classed(sprintf("`n_states` is %d, more than the %d rows with an observed value",
                          K, n_rows), "tarnwick_too_few_observations")
  }
  if (df >= n_values) {
    .stop_classed(sprintf("%d states with %s covariance have %d free parameters, not fewer than the %d observed values; use fewer states or a simpler `covariance`",
                          K, covariance, as.integer(df), n_values),
                  "tarnwick_too_few_observations")
  }
}

.state_names_for <- function(levels_given, K) {
  c(levels_given, paste0("S", seq_len(K))[seq_len(K) > length(levels_given)])
}

# EM iterations from the starting parameters `par`; returns the final
# parameters, the trace and what went wrong along the way. `estep(par, iter)`
# gives the summed statistics under `par`; by default the compiled E-step
# over `d`. `mstep(es, par)`, when given, is the update in place of the
# one of `d` (data held by workers, with covariates).
.em <- function(d, par, K, covariance, setup, opts, prefix = "",
                estep = NULL, mstep = NULL) {
  state_names <- .state_names_for(setup$levels, K)
  if (!is.null(d$covariates)) d$covariate_centres <- .covariate_centres(d)
  par <- .family_start(setup$family, par, K)
  par <- .fixed_start(par, setup$fixed)
  par <- .covariate_start(par, d, K)
  par <- .name_parameters(par, state_names, d$var_names, d$covariates)
  trace <- numeric(0)
  converged <- FALSE
  decreases <- integer(0)
  empty <- character(0)
  if (is.null(estep)) {
    keep <- .needs_posteriors(d)
    work <- if (opts$max_iter > 0L) {
      .workspace(d, K, keep, distances = !.gaussian(setup$family))
    }
    on.exit(.free_workspace(work), add = TRUE)
    estep <- function(par, iter) {
      .estep_checked(d, par, iter, state_names,
                     posteriors = if (keep) "keep" else FALSE, work = work)
    }
  }
  for (iter in seq_len(opts$max_iter)) {
    es <- estep(par, iter)
    ll <- sum(es$loglik)
    trace[iter] <- ll
    if (opts$verbose) {
      message(sprintf("%siteration %d: log-likelihood %.6f", prefix, iter, ll))
    }
    if (iter > 1L) {
      change <- ll - trace[iter - 1L]
      if (change < -1e-7 * max(1, abs(ll))) decreases <- c(decreases, iter)
      if (abs(change) <= opts$tol * max(1, abs(ll))) {
        converged <- TRUE
      }
    }
    update <- if (!is.null(mstep)) mstep(es, par) else if (is.null(d$covariates)) {
      .mstep(es, par, covariance, setup$floors, setup$fixed)
    } else .covariate_mstep(es, par, d, covariance, setup$floors, setup$fixed)
    update$par$df <- .family_update(setup$family, es, par)
    par <- .name_parameters(update$par, state_names, d$var_names,
                            d$covariates)
    empty <- union(empty, state_names[update$empty])
    if (converged) break
  }
  list(par = par, trace = trace, converged = converged,
       decreases = decreases, empty = empty, loglik = NA_real_,
       error = NA_character_)
}

# The fitted object from the result of .em(): one more E-step gives the
# log-likelihood and the posteriors of the final parameters; the warnings
# about the run are given here, once, for the fit that is returned. `final`
# is that E-step when it was done elsewhere.
.finish_fit <- function(d, run, K, covariance, setup, opts, call, starts,
                        final = NULL) {
  state_names <- .state_names_for(setup$levels, K)
  par <- run$par
  trace <- run$trace
  final <- final %or% .estep_checked(d, par, length(trace) + 1L, state_names,
                                     posteriors = TRUE)
  max_iter <- opts$max_iter
  if (max_iter > 0L && !run$converged) {
    n <- length(trace)
    warning(if (n > 1L) {
      sprintf("hmm_fit() did not converge in %d iterations (last change of the log-likelihood %.3g); raise `max_iter` or `tol`",
              max_iter, trace[n] - trace[n - 1L])
    } else {
      sprintf("hmm_fit() ran the %d iteration that `max_iter` allows, too few to tell whether it converged (that takes two); raise `max_iter`",
              max_iter)
    }, call. = FALSE)
  }
  decreases <- run$decreases
  if (length(decreases)) {
    warning(sprintf("the log-likelihood decreased at iteration%s %s beyond rounding%s",
                    if (length(decreases) > 1L) "s" else "",
                    paste(decreases[seq_len(min(5L, length(decreases)))], collapse = ", "),
                    if (opts$min_covar > 0) " (an effect of `min_covar`, or a problem with the fit)" else ""),
            call. = FALSE)
  }
  if (max_iter > 0L) {
    # Fixed covariances carry no floor.
    .warn_floor(.fixed_start(par, .fixed_unfloored(setup$fixed)),
                setup$floors, covariance, opts$min_covar)
  }
  empty <- run$empty
  if (length(empty)) {
    warning(sprintf("state%s %s received no weight and kept %s parameters",
                    if (length(empty) > 1L) "s" else "",
                    paste(empty, collapse = ", "),
                    if (length(empty) > 1L) "their" else "its"),
            call. = FALSE)
  }
  loglik <- sum(final$loglik)
  posterior <- final$posteriors
  rm(final)  # so that naming the columns does not copy the matrix
  dimnames(posterior) <- list(NULL, state_names)
  if (is.na(starts$loglik[1])) starts$loglik[1] <- loglik
  structure(list(
    pi = par$pi, A = par$A, means = par$means, covariances = par$covariances,
    loglik = loglik, loglik_trace = trace, n_iter = length(trace),
    converged = run$converged, covariance = covariance, n_states = K,
    fixed = .name_fixed(setup$fixed, state_names, d$var_names),
    family = setup$family$name %or% "gaussian", df = par$df,
    df_estimated = !.gaussian(setup$family) && setup$family$estimate_df,
    nobs = sum(d$observed), min_covar = opts$min_covar,
    floors = setup$floors, posterior = posterior,
    starts = starts, call = call,
    data = list(x = d$X, labels = d$labels, lengths = d$lengths,
                var_names = d$var_names, time = setup$time,
                covariates = d$covariates, frame = setup$covariates$frame),
    transition_coef = par$transition_coef, mean_coef = par$mean_coef,
    initial_coef = par$initial_coef,
    covariates = setup$covariates[setdiff(names(setup$covariates), "frame")]
  ), class = "tarnwick_hmm")
}

.match_choice <- function(value, what, choices) {
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    .stop(sprintf("`%s` must be one of %s", what,
                  paste0('"', choices, '"', collapse = ", ")))
  }
  value
}

.label_levels <- function(labels) {
  if (is.factor(labels)) return(levels(labels))
  if (is.list(labels) && length(labels) && is.factor(labels[[1]])) {
    lev <- lapply(labels, levels)
    if (any(vapply(lev, function(l) !identical(l, lev[[1]]), logical(1)))) {
      .stop("the factors in `labels` must have the same levels")
    }
    return(lev[[1]])
  }
  character(0)
}

# The E-step (`estep`, with the arguments of .estep()), with a failure to
# factorise a covariance explained in terms of the fit.
.estep_checked <- function(d, par, iter, state_names,
                           posteriors = FALSE, work = NULL, estep = .estep) {
  es <- tryCatch(
    estep(d, par, posteriors, work),
    tarnwick_not_positive_definite = function(e) {
      .stop_classed(
        sprintf("hmm_fit(): at iteration %d the covariance of state %s is not positive definite; a state collapsed onto too few points: raise `min_covar` or use fewer states",
                iter, state_names[e$state]),
        "tarnwick_not_positive_definite", state = state_names[e$state])
    })
  if (any(es$loglik == -Inf)) {
    .stop(sprintf("hmm_fit(): %s parameters give the data probability zero (log-likelihood -Inf) at iteration %d; check `labels` against the zeros of `start$pi` and `start$A` (and of `fixed`)",
                  if (iter == 1L) "the starting" else "the", iter))
  }
  es
}

.name_parameters <- function(par, state_names, var_names, covariates = NULL) {
  names(par$pi) <- state_names
  dimnames(par$A) <- list(state_names, state_names)
  dimnames(par$means) <- list(state_names, var_names)
  dimnames(par$covariances) <- list(var_names, var_names, state_names)
  if (!is.null(par$df)) names(par$df) <- state_names
  if (!is.null(covariates)) {
    par <- .name_covariates(par, state_names, var_names, covariates)
  }
  par
}

# The maximum-likelihood update from the summed statistics of an E-step
# under `old` (compiled code); a state without weight keeps its mean and
# covariance and is reported in `empty`. With scale weights (t emissions)
# the moments are weighted by posterior x u, and the scatter is divided
# by the posteriors alone (weight_rows).
.mstep <- function(es, old, covariance, floors, fixed = NULL) {
  es <- .fixed_moments(es, old, fixed)
  form <- match(covariance, c("full", "diagonal", "spherical", "tied"))
  # (Sums of parts add a Gaussian fit's absent weight_rows to numeric(0).)
  weight <- if (length(es$weight_rows)) es$weight_rows else es$weight_observed
  up <- .Call(`_Tarnwick_hmm_mstep`, weight, es$mean, es$scatter,
              es$transitions, es$first, as.double(old$pi), old$A,
              t(old$means), old$covariances, form, as.double(floors))
  up <- list(par = list(pi = drop(up$pi), A = up$A, means = t(up$means),
                        covariances = up$covariances),
             empty = up$empty)
  if (is.null(fixed)) up else .fixed_update(up, es, old, fixed)
}

# A starting covariance in the form of the chosen structure.
.structured <- function(S, covariance) {
  p <- nrow(S)
  switch(covariance,
         full = S,
         diagonal = diag(diag(S), p),
         spherical = diag(mean(diag(S)), p),
         tied = S)
}

`%or%` <- function(a, b) if (is.null(a)) b else a
