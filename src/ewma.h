// The minimum multivariate EWMA statistic over a set of candidate states.
// Plain C++ over Armadillo types; nothing here knows about R.
#ifndef TARNWICK_EWMA_H
#define TARNWICK_EWMA_H

#include "arma_config.h"

#include <armadillo>

#include <vector>

namespace tarnwick {

// For each candidate k, the EWMA z_t of the rows of X centred on means[k]
// (z_0 = 0, z_i = lambda (x_i - mu_k) + (1 - lambda) z_(i-1)), measured as
// z_t M_k^-1 z_t' with M_k = covariances[k] * lambda / (2 - lambda); returns
// the smallest value, NaN values skipped (+Inf when all are NaN). n and d
// give the shape of the smoothing matrix (n >= t rows, d = p columns); only
// its rows 1 .. t are ever held. t is 1-based.
double min_ewma_cpp(const arma::mat& X, const std::vector<arma::rowvec>& means,
                    const std::vector<arma::mat>& covariances, int n, int d,
                    double lambda, int t);

}  // namespace tarnwick

#endif
