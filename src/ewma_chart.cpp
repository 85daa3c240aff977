/*
 * Runs the multivariate EWMA chart over a series against K candidate states. chart_factors turns
 * each covariance slice into a CovarianceFactor, or throws std::invalid_argument naming the
 * 1-based state. mewma_chart checks the shapes and copies the candidates' EWMA vectors, means and
 * inverse-factor triangles into flat arrays via gather. It then runs chart_pass, unrolled for p
 * from 1 to 4, which updates every candidate per row and writes all per-row outputs. The updated
 * EWMA vectors are copied back into `smoothed`, so a later call continues where this one stopped.
 */
#include "ewma_chart.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarnwick {

namespace {

// The candidates' EWMA vectors, means and inverse factors (lower triangles,
// row by row) in flat arrays, candidate after candidate.
struct Candidates {
  // z and mu hold p values per candidate, candidate k at offset k * p (the column-major layout of
  // the p x K inputs); whiten holds p * p per candidate, of which only the lower triangle is set.
  std::vector<double> z, mu, whiten;
};

Candidates gather(const arma::mat& means,
                  const std::vector<CovarianceFactor>& factors,
                  const arma::mat& smoothed) {
  const arma::uword p = means.n_rows;
  const arma::uword K = means.n_cols;
  Candidates c;
  c.z.assign(smoothed.begin(), smoothed.end());
  c.mu.assign(means.begin(), means.end());
  // Zero-filled so the upper triangle is defined, though chart_pass only reads entries with j <=
  // i.
  c.whiten.assign(K * p * p, 0.0);
  for (arma::uword k = 0; k < K; ++k) {
    for (arma::uword i = 0; i < p; ++i) {
      for (arma::uword j = 0; j <= i; ++j) {
        // Row-major within candidate k: for p = 2, k = 1, entry (1, 0) lands at (1 * 2 + 1) * 2 +
        // 0 = 6.
        c.whiten[(k * p + i) * p + j] = factors[k].lower_inverse.at(i, j);
      }
    }
  }
  return c;
}

// One pass over the rows, time outermost so that every output is written
// once; P > 0 fixes p at compile time (small p unrolls), P = 0 reads it from
// X.
template <int P>
void chart_pass(const arma::mat& X, Candidates& c, arma::uword K,
                double lambda, double limit, double* statistics,
                double* minimum, int* nearest, int* missing, int* signal) {
  const arma::uword T = X.n_rows;
  const arma::uword p = P > 0 ? static_cast<arma::uword>(P) : X.n_cols;
  const double keep = 1.0 - lambda;
  // Converts the squared length under the covariance into the one under covariance * lambda / (2 -
  // lambda); lambda = 0.2 gives 9.
  const double scale = (2.0 - lambda) / lambda;
  // Scratch on the stack when p is fixed, else allocated once here.
  constexpr int kFixed = P > 0 ? P : 1;
  // kFixed keeps the array length at least 1 when P = 0, the case where row_any is used instead.
  double row_fixed[kFixed];
  std::vector<double> row_any(P > 0 ? 0 : p);
  double* row = P > 0 ? row_fixed : row_any.data();
  for (arma::uword t = 0; t < T; ++t) {
    bool row_missing = false;
    for (arma::uword j = 0; j < p; ++j) {
      row[j] = X.at(t, j);
      // One NaN marks the whole row: no EWMA vector is updated, but the statistics are still
      // computed from the unchanged vectors, so they repeat the previous row's.
      if (std::isnan(row[j])) row_missing = true;
    }
    double best = arma::datum::nan;
    int which = 0;
    for (arma::uword k = 0; k < K; ++k) {
      double* z = c.z.data() + k * p;
      const double* mu = c.mu.data() + k * p;
      const double* whiten = c.whiten.data() + k * p * p;
      if (!row_missing) {
        for (arma::uword j = 0; j < p; ++j) {
          const double fresh = lambda * (row[j] - mu[j]);
          const double carried = keep * z[j];
          z[j] = fresh + carried;
        }
      }
      // z' (L L')^-1 z = |L^-1 z|^2, the densities' quadratic form.
      double sum = 0.0;
      for (arma::uword i = 0; i < p; ++i) {
        double v = 0.0;
        for (arma::uword j = 0; j <= i; ++j) v += whiten[i * p + j] * z[j];
        sum += v * v;
      }
      const double s = scale * sum;
      statistics[k * T + t] = s;
      // which == 0 lets the first non-NaN statistic replace the NaN start; the strict < keeps the
      // lowest-numbered candidate on ties.
      if (!std::isnan(s) && (which == 0 || s < best)) {
        best = s;
        which = static_cast<int>(k) + 1;
      }
    }
    minimum[t] = best;
    nearest[t] = which;
    missing[t] = row_missing;
    // Any comparison with NaN is false, so an all-NaN minimum or a NaN limit never signals.
    signal[t] = !row_missing && best > limit;
  }
}

}  // namespace

std::vector<CovarianceFactor> chart_factors(const arma::cube& covariances) {
  std::vector<CovarianceFactor> factors;
  factors.reserve(covariances.n_slices);
  for (arma::uword k = 0; k < covariances.n_slices; ++k) {
    try {
      factors.push_back(factor_covariance(covariances.slice(k), k, false));
    } catch (const NotPositiveDefinite&) {
      throw std::invalid_argument("the covariance of state " +
                                  std::to_string(k + 1) +
                                  " is not positive definite");
    }
  }
  return factors;
}

void mewma_chart(const arma::mat& X, const arma::mat& means,
                 const std::vector<CovarianceFactor>& factors, double lambda,
                 double limit, arma::mat& smoothed, arma::mat& statistics,
                 double* minimum, int* nearest, int* missing, int* signal) {
  const arma::uword T = X.n_rows;
  const arma::uword p = X.n_cols;
  const arma::uword K = means.n_cols;
  if (means.n_rows != p || smoothed.n_rows != p || smoothed.n_cols != K ||
      factors.size() != K || statistics.n_rows != T ||
      statistics.n_cols != K) {
    // factors.size() must match K because gather reads factors[k] for every candidate.
    throw std::invalid_argument("mewma_chart: inconsistent dimensions");
  }
  Candidates c = gather(means, factors, smoothed);
  double* out = statistics.memptr();
  switch (p) {
    case 1:
      chart_pass<1>(X, c, K, lambda, limit, out, minimum, nearest, missing, signal);
      break;
    case 2:
      chart_pass<2>(X, c, K, lambda, limit, out, minimum, nearest, missing, signal);
      break;
    case 3:
      chart_pass<3>(X, c, K, lambda, limit, out, minimum, nearest, missing, signal);
      break;
    case 4:
      chart_pass<4>(X, c, K, lambda, limit, out, minimum, nearest, missing, signal);
      break;
    default:
      chart_pass<0>(X, c, K, lambda, limit, out, minimum, nearest, missing, signal);
  }
  // smoothed now holds the EWMA vectors after the last row, ready for the next call.
  std::copy(c.z.begin(), c.z.end(), smoothed.begin());
}

}  // namespace tarnwick
