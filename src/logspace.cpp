#include "logspace.h"

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>
#include <stdexcept>
#include <vector>

#include "errors.h"
#include "gaussian_density.h"

namespace tarnwick {

namespace {

// Collects what Armadillo writes; a warning, complete at its closing flush,
// is thrown as an error: every warning of Armadillo's signals a result that
// may be wrong (a system solved approximately, a factor that failed), and
// none may pass unnoticed. Anything else written is dropped.
class ArmadilloBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) text_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    std::string text;
    text.swap(text_);
    const std::size_t at = text.find("warning: ");
    if (at == std::string::npos) return 0;
    std::string message = text.substr(at + 9);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw std::runtime_error("Armadillo: " + message);
  }

 private:
  std::string text_;
};

}  // namespace

std::ostream& armadillo_stream() {
  // One per thread; an error left the stream bad, so it is cleared first.
  thread_local ArmadilloBuffer buffer;
  thread_local std::ostream stream(&buffer);
  stream.clear();
  stream.exceptions(std::ios::badbit);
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

namespace {

// Bound on the condition number of sigma below which its Cholesky factor
// and its inverse give the same log densities to about 1e-12 (relative):
// the differences grow with the condition number, and the inverse of a 3 x 3
// by cofactors reached 1e-10 at 2e4 in 3,000 random cases.
constexpr double kFactorCondition = 1e3;

// The Cholesky route for sigma, when it agrees with the inverse and the
// determinant up to rounding (see gaussian_terms()).
bool factor_terms(const arma::mat& sigma, GaussianTerms& terms) {
  const arma::uword n = sigma.n_rows;
  // Symmetric up to about the rounding of sums of products. The factor is
  // that of the symmetric part, whose inverse and determinant differ from
  // sigma's only at second order in the antisymmetric part (the first-order
  // terms vanish in a quadratic form and in the trace).
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword i = j + 1; i < n; ++i) {
      const double scale =
          std::sqrt(std::fabs(sigma.at(i, i)) * std::fabs(sigma.at(j, j)));
      if (!(std::fabs(sigma.at(i, j) - sigma.at(j, i)) <= 1e-12 * scale)) {
        return false;
      }
    }
  }
  const arma::mat symmetric = 0.5 * (sigma + sigma.t());
  CovarianceFactor f;
  if (!cholesky_factor(symmetric, f)) return false;
  // cond(sigma) <= |sigma|_F |sigma^-1|_F <= |sigma|_F |L^-1|_F^2.
  const double li = arma::norm(f.lower_inverse, "fro");
  if (!(arma::norm(symmetric, "fro") * li * li <= kFactorCondition)) {
    return false;
  }
  // Every pivot, and so the determinant's every partial product, far from
  // underflow and overflow.
  double log_det = 0.0, largest = 0.0;
  for (arma::uword c = 0; c < n; ++c) {
    const double l = 2.0 * std::log(f.lower.at(c, c));
    log_det += l;
    largest = std::max(largest, std::fabs(l));
  }
  if (!(static_cast<double>(n) * (largest + 12.0) <= 600.0)) return false;
  terms.by_factor = true;
  terms.lower_inverse = std::move(f.lower_inverse);
  terms.log_det = log_det;
  return true;
}

}  // namespace

bool no_infinity(const double* x, arma::uword n) {
  for (arma::uword i = 0; i < n; ++i) {
    if (std::isinf(x[i])) return false;
  }
  return true;
}

GaussianTerms gaussian_terms(const arma::mat& sigma, bool factor_allowed) {
  if (sigma.n_rows != sigma.n_cols) {
    throw std::logic_error("inv(): given matrix must be square sized");
  }
  GaussianTerms terms;
  terms.order = sigma.n_rows;
  if (factor_allowed && sigma.n_rows > 0 && factor_terms(sigma, terms)) {
    return terms;
  }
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
  if (terms.order != p) {
    throw_size_mismatch("matrix multiplication", 1, p, terms.order,
                        terms.order);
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
  const double c = (-0.5 * static_cast<double>(static_cast<int>(p))) * kLog2Pi;
  const double base = c - 0.5 * terms.log_det;
  if (terms.by_factor) {
    whitened_squares(X, 0, T, mu.memptr(), terms.lower_inverse, out);
    for (arma::uword t = 0; t < T; ++t) out[t] = base + (-0.5 * out[t]);
    return;
  }
  const arma::mat& inv = terms.sigma_inv;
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
                                          const arma::mat& sigma, bool exact) {
  const GaussianTerms terms = gaussian_terms(
      sigma, !exact && no_infinity(X.memptr(), X.n_elem) &&
                 no_infinity(mu.memptr(), mu.n_elem));
  arma::vec out(X.n_rows, arma::fill::zeros);
  fill_log_density(X, mu, terms, out.memptr());
  return out;
}

}  // namespace tarnwick
