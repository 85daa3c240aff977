// The multivariate EWMA chart against a set of candidate states, in one pass
// over a series, and simulated run lengths of that chart. Plain C++ over
// Armadillo types; random draws come in from the caller, so nothing here
// knows about R.
#ifndef TARNWICK_EWMA_CHART_H
#define TARNWICK_EWMA_CHART_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "gaussian_density.h"
#include "simulate.h"

namespace tarnwick {

// The factors of the slices of a p x p x K array of covariances, from
// their lower triangles (symmetry is the caller's check, with its
// tolerance). Throws std::invalid_argument naming the 1-based state whose
// covariance is not positive definite.
std::vector<CovarianceFactor> chart_factors(const arma::cube& covariances);

// The chart of the rows of X (T x p) against K candidates, whose means are
// the columns of `means` (p x K) and whose covariances have the factors
// `factors`. The statistic of a candidate is its EWMA vector's squared
// Mahalanobis distance under the covariance times lambda / (2 - lambda).
//
// `smoothed` (p x K) holds each candidate's EWMA vector before the first row
// and is left holding it after the last, so that a later call continues the
// chart. A row with a NaN leaves the EWMA vectors unchanged (the statistic
// repeats) and is flagged in `missing`. Outputs, all of length T: the
// statistic of every candidate (`statistics`, T x K), their minimum, the
// 1-based candidate attaining it (the first one on ties; 0 when every
// statistic is NaN), and the signals: rows without a missing value whose
// minimum exceeds `limit` (none for a NaN limit). One serial pass: a
// split over candidates on threads measured slower, as the pass is bound
// by writing its outputs.
void mewma_chart(const arma::mat& X, const arma::mat& means,
                 const std::vector<CovarianceFactor>& factors, double lambda,
                 double limit, arma::mat& smoothed, arma::mat& statistics,
                 double* minimum, int* nearest, int* missing, int* signal);

// A model to simulate run lengths from: the chart's candidates (means p x K
// and covariance factors) and the means the data are drawn from (p x K, the
// candidates' means plus any shift; covariances as the candidates').
// With start_state = 0 the state follows the Markov chain (pi, A); with
// start_state = k in 1..K every observation comes from state k. `df` is
// empty for Gaussian states, else one value per state: a finite value makes
// the state's draws multivariate t with that scale factor (Inf: Gaussian).
struct RunLengthModel {
  arma::mat means;
  std::vector<CovarianceFactor> factors;
  arma::vec df;
  arma::mat source_means;
  arma::vec pi;
  arma::mat A;
  int start_state;
  double lambda;
};

// What the runs saw: for each run its record values of the chart statistic
// (strictly increasing) and the 1-based times they were set, flattened in
// run order, the run's first state and the last time simulated.
struct RunRecords {
  std::vector<double> value;
  std::vector<int> time;
  std::vector<int> run;  // 1-based
  std::vector<int> first_state;
  std::vector<int> last_time;
};

// Throws std::invalid_argument unless the model's shapes agree (p x K means
// and source means, K factors of p x p, and with a state process, K initial
// probabilities and a K x K transition matrix), the start state is 0 (drawn
// from pi) or a state, and the run count is not negative.
inline void check_run_length_model(const RunLengthModel& model, int n_runs) {
  const arma::uword p = model.means.n_rows;
  const arma::uword K = model.means.n_cols;
  if (p == 0 || K == 0) {
    throw std::invalid_argument("the run-length model needs at least one state and one variable");
  }
  if (model.source_means.n_rows != p || model.source_means.n_cols != K) {
    throw std::invalid_argument("the source means must have the shape of the means");
  }
  if (model.factors.size() != K) {
    throw std::invalid_argument("there must be one covariance per state");
  }
  for (const CovarianceFactor& factor : model.factors) {
    if (factor.lower.n_rows != p || factor.lower.n_cols != p ||
        factor.lower_inverse.n_rows != p || factor.lower_inverse.n_cols != p) {
      throw std::invalid_argument("every covariance must be p x p");
    }
  }
  if (!model.df.is_empty() && model.df.n_elem != K) {
    throw std::invalid_argument("there must be one degrees of freedom per state");
  }
  if (model.start_state < 0 || static_cast<arma::uword>(model.start_state) > K) {
    throw std::invalid_argument("the start state must be 0 (drawn) or a state number");
  }
  if (model.start_state == 0 &&
      (model.pi.n_elem != K || model.A.n_rows != K || model.A.n_cols != K)) {
    throw std::invalid_argument("the state process needs K initial probabilities and a K x K transition matrix");
  }
  if (n_runs < 0) throw std::invalid_argument("the number of runs must not be negative");
}

// Simulates n_runs charts from a zero EWMA vector. Each run ends when the
// statistic exceeds `stop_above` or after max_run observations, whichever
// comes first. The run length at any limit h <= stop_above is the time of
// the first record above h, or more than last_time when there is none.
// `poll` is called every 2^20 observations (a caller's interrupt check may
// throw from it). `chisq(nu)` draws a chi-squared variate for t states.
template <typename Normal, typename Chisq, typename Uniform, typename Poll>
RunRecords simulate_run_records(const RunLengthModel& model, int n_runs,
                                int max_run, double stop_above,
                                Normal&& normal, Chisq&& chisq,
                                Uniform&& uniform, Poll&& poll) {
  check_run_length_model(model, n_runs);
  const arma::uword p = model.means.n_rows;
  const arma::uword K = model.means.n_cols;
  const double lambda = model.lambda;
  const double keep = 1.0 - lambda;
  const double scale = (2.0 - lambda) / lambda;
  arma::mat z(p, K);
  std::vector<double> x(p), e(p);
  auto ignore_warning = [](const char*) {};
  // Rounding can leave a row's running sum just short of a uniform near 1;
  // the draw then falls to the last state with positive probability.
  auto draw = [&](const double* weights, arma::uword n, arma::uword stride) {
    int k = draw_category(weights, n, stride, uniform, ignore_warning);
    if (k <= static_cast<int>(n)) return k;
    k = static_cast<int>(n);
    while (k > 1 && weights[(k - 1) * stride] <= 0.0) --k;
    return k;
  };
  RunRecords out;
  unsigned long steps = 0;
  out.first_state.reserve(n_runs);
  out.last_time.reserve(n_runs);
  for (int r = 0; r < n_runs; ++r) {
    z.zeros();
    int state = model.start_state;
    if (state == 0) {
      state = draw(model.pi.memptr(), model.pi.n_elem, 1);
    }
    out.first_state.push_back(state);
    double record = -1.0;
    int t = 1;
    for (;; ++t) {
      if ((++steps & 0xFFFFF) == 0) poll();
      const arma::mat& L = model.factors[state - 1].lower;
      const double* mu = model.source_means.colptr(state - 1);
      for (arma::uword j = 0; j < p; ++j) e[j] = normal();
      if (!model.df.is_empty() && std::isfinite(model.df[state - 1])) {
        // A t draw: a Gaussian one over the root of a Gamma mixing weight.
        const double nu = model.df[state - 1];
        const double mix = std::sqrt(nu / chisq(nu));
        for (arma::uword j = 0; j < p; ++j) e[j] *= mix;
      }
      for (arma::uword i = 0; i < p; ++i) {
        double v = mu[i];
        for (arma::uword j = 0; j <= i; ++j) v += L.at(i, j) * e[j];
        x[i] = v;
      }
      double smallest = arma::datum::inf;
      for (arma::uword k = 0; k < K; ++k) {
        double* zk = z.colptr(k);
        const double* mk = model.means.colptr(k);
        for (arma::uword j = 0; j < p; ++j) {
          zk[j] = lambda * (x[j] - mk[j]) + keep * zk[j];
        }
        const double s =
            scale * whitened_square(zk, model.factors[k].lower_inverse);
        if (s < smallest) smallest = s;
      }
      if (smallest > record) {
        record = smallest;
        out.value.push_back(smallest);
        out.time.push_back(t);
        out.run.push_back(r + 1);
      }
      if (smallest > stop_above || t >= max_run) break;
      if (model.start_state == 0) {
        state = draw(model.A.memptr() + (state - 1), model.A.n_cols,
                     model.A.n_rows);
      }
    }
    out.last_time.push_back(t);
  }
  return out;
}

}  // namespace tarnwick

#endif
