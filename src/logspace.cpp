#include "logspace.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "errors.h"

namespace tarnwick {

std::ostream& silent_stream() {
  static std::ostream stream(nullptr);  // no buffer: every write is dropped
  return stream;
}

double log_sum_cpp(arma::mat X) {
  if (X.n_elem == 0) throw std::logic_error("max(): object has no elements");
  return log_sum_exp(X.memptr(), X.n_elem);
}

arma::vec log_rowSums_cpp(arma::mat X) {
  const arma::uword n = X.n_rows;
  const arma::uword q = X.n_cols;
  if (n > 0 && q == 0) {
    throw std::logic_error(
        "Mat::init(): requested size is not compatible with column vector "
        "layout");
  }
  // Column-major passes over X; each row keeps its own maximum and sum. The
  // running maximum starts from the first column, so a NaN there stays the
  // maximum and the row's result is NaN, hence -Inf, as a NaN anywhere else
  // makes it.
  arma::vec z(n);
  arma::vec s(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) z[i] = X.at(i, 0);
  for (arma::uword j = 1; j < q; ++j) {
    const double* col = X.colptr(j);
    for (arma::uword i = 0; i < n; ++i) {
      if (col[i] > z[i]) z[i] = col[i];
    }
  }
  for (arma::uword j = 0; j < q; ++j) {
    const double* col = X.colptr(j);
    for (arma::uword i = 0; i < n; ++i) s[i] += std::exp(col[i] - z[i]);
  }
  for (arma::uword i = 0; i < n; ++i) {
    const double v = std::log(s[i]) + z[i];
    s[i] = std::isnan(v) ? kNegInf : v;
  }
  return s;
}

arma::vec log_colSums_cpp(const arma::mat& X) {
  if (X.n_rows == 0 && X.n_cols > 0) {
    throw std::logic_error(
        "Mat::init(): requested size is not compatible with row vector "
        "layout");
  }
  arma::vec out(X.n_cols);
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    out[j] = log_sum_exp(X.colptr(j), X.n_rows);
  }
  return out;
}

GaussianTerms gaussian_terms(const arma::mat& sigma) {
  if (sigma.n_rows != sigma.n_cols) {
    throw std::logic_error("inv(): given matrix must be square sized");
  }
  GaussianTerms terms;
  try {
    terms.sigma_inv = arma::inv(sigma);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("inv(): matrix is singular");
  }
  double det = 0.0;
  try {
    det = arma::det(sigma);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("det(): failed to find determinant");
  }
  terms.log_det = std::log(det);
  return terms;
}

void check_density_shapes(const arma::mat& X, const arma::vec& mu,
                          const GaussianTerms& terms) {
  const arma::uword p = X.n_cols;
  if (X.n_rows == 0) return;  // the checks belong to the first row
  if (mu.n_elem != p) throw_size_mismatch("subtraction", p, 1, mu.n_elem, 1);
  const arma::mat& inv = terms.sigma_inv;
  if (inv.n_rows != p) {
    throw_size_mismatch("matrix multiplication", 1, p, inv.n_rows,
                        inv.n_cols);
  }
}

void fill_log_density(const arma::mat& X, const arma::vec& mu,
                      const GaussianTerms& terms, double* out) {
  check_density_shapes(X, mu, terms);
  fill_checked_log_density(X, mu, terms, out);
}

void fill_checked_log_density(const arma::mat& X, const arma::vec& mu,
                              const GaussianTerms& terms, double* out) {
  const arma::uword T = X.n_rows;
  const arma::uword p = X.n_cols;
  const arma::mat& inv = terms.sigma_inv;
  const double c = (-0.5 * static_cast<double>(static_cast<int>(p))) * kLog2Pi;
  const double base = c - 0.5 * terms.log_det;
  // Rows a block at a time, column by column, so the inner loops run over
  // time; each row still sees q = (delta' * inv) * delta summed in the same
  // order as the row-by-row triple product.
  constexpr arma::uword kBlock = 256;
  arma::mat delta(kBlock, p);
  arma::mat tmp(kBlock, p);
  std::vector<double> q(kBlock);
  for (arma::uword t0 = 0; t0 < T; t0 += kBlock) {
    const arma::uword n = std::min(kBlock, T - t0);
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = X.colptr(j) + t0;
      double* d = delta.colptr(j);
      const double m = mu[j];
#ifdef _OPENMP
#pragma omp simd
#endif
      for (arma::uword t = 0; t < n; ++t) d[t] = x[t] - m;
    }
    for (arma::uword col = 0; col < p; ++col) {
      double* v = tmp.colptr(col);
      std::fill(v, v + n, 0.0);
      for (arma::uword i = 0; i < p; ++i) {
        const double* d = delta.colptr(i);
        const double w = inv.at(i, col);
#ifdef _OPENMP
#pragma omp simd
#endif
        for (arma::uword t = 0; t < n; ++t) v[t] += d[t] * w;
      }
    }
    std::fill(q.begin(), q.begin() + n, 0.0);
    for (arma::uword j = 0; j < p; ++j) {
      const double* v = tmp.colptr(j);
      const double* d = delta.colptr(j);
#ifdef _OPENMP
#pragma omp simd
#endif
      for (arma::uword t = 0; t < n; ++t) q[t] += v[t] * d[t];
    }
#ifdef _OPENMP
#pragma omp simd
#endif
    for (arma::uword t = 0; t < n; ++t) out[t0 + t] = base + (-0.5 * q[t]);
  }
}

arma::vec log_multivariate_normal_density(const arma::mat& X,
                                          const arma::vec& mu,
                                          const arma::mat& sigma) {
  const GaussianTerms terms = gaussian_terms(sigma);
  arma::vec out(X.n_rows, arma::fill::zeros);
  fill_log_density(X, mu, terms, out.memptr());
  return out;
}

}  // namespace tarnwick
