// The rows' patterns of missing values, shared by every emission family,
// and the choice of family.
#include "emission.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "gaussian_density.h"
#include "labels.h"
#include "student_t.h"

namespace tarnwick {

using arma::uword;

Emission::~Emission() = default;

Emission::Emission(const arma::mat& means, const arma::mat* design,
                   const arma::cube* coef)
    : K_(means.n_cols), p_(means.n_rows), means_(means), design_(design) {
  if (design == nullptr) return;
  r_ = design->n_cols;
  if (coef == nullptr || coef->n_rows != p_ || coef->n_cols != r_ ||
      coef->n_slices != K_) {
    throw std::invalid_argument("the mean coefficients must be " +
                                std::to_string(p_) + " x " +
                                std::to_string(r_) + " x " +
                                std::to_string(K_));
  }
  coef_ = coef->memptr();
}

void Emission::check_design(const arma::mat& X) const {
  // A mean that is not finite would make the row's densities NaN, which
  // reads as a wholly missing row: refuse it wherever a value is observed.
  if (design_ == nullptr) return;
  if (design_->n_rows != X.n_rows) {
    throw std::invalid_argument(
        "the mean design must have one row per row of the data");
  }
  // A branch-free sweep first (it vectorises: this runs at every E-step),
  // then, only if some value is not finite, the search row by row.
  int bad = 0;
  const double* all = design_->memptr();
#ifdef _OPENMP
#pragma omp simd reduction(| : bad)
#endif
  for (uword i = 0; i < r_ * design_->n_rows; ++i) {
    bad |= !(std::fabs(all[i]) <= std::numeric_limits<double>::max());
  }
  if (!bad) return;
  for (uword c = 0; c < r_; ++c) {
    const double* z = design_->colptr(c);
    for (uword t = 0; t < X.n_rows; ++t) {
      if (std::isfinite(z[t])) continue;
      bool observed = false;
      for (uword j = 0; j < p_ && !observed; ++j) {
        observed = !std::isnan(X.at(t, j));
      }
      if (observed) {
        throw std::invalid_argument(
            "the mean design is not finite at row " + std::to_string(t + 1) +
            ", column " + std::to_string(c + 1) + ", where a value is observed");
      }
    }
  }
}

void Emission::sort_rows(const arma::cube& covariances, const arma::mat* X) {
  if (X == nullptr) return;
  check_design(*X);
  scanned_ = true;
  // Rows are sorted into patterns once per call; every density and sum of
  // a partly missing row then reuses its pattern's factors. Data without
  // such rows (the usual case) cost one scan and no allocation.
  const uword T = X->n_rows;
  uword first_partial = T;
  for (uword t = 0; t < T && first_partial == T; ++t) {
    uword n_missing = 0;
    for (uword c = 0; c < p_; ++c) {
      n_missing += std::isnan(X->at(t, c)) ? 1 : 0;
    }
    if (n_missing > 0 && n_missing < p_) first_partial = t;
  }
  if (first_partial == T) return;
  std::vector<char> missing(p_);
  std::map<std::vector<char>, RowKind> index;
  row_kind_.assign(T, kComplete);
  for (uword t = 0; t < T; ++t) {
    uword n_missing = 0;
    for (uword c = 0; c < p_; ++c) {
      missing[c] = std::isnan(X->at(t, c)) ? 1 : 0;
      n_missing += static_cast<uword>(missing[c]);
    }
    if (n_missing == p_) {
      row_kind_[t] = kMissing;
    } else if (n_missing > 0) {
      auto found = index.find(missing);
      if (found == index.end()) {
        const RowKind next = static_cast<RowKind>(patterns_.size());
        patterns_.emplace_back(
            new MissingPattern(missing, *this, covariances));
        found = index.emplace(missing, next).first;
      }
      row_kind_[t] = found->second;
    }
  }
}

uword Emission::n_observed(RowKind kind) const {
  return kind == kComplete ? p_ : pattern(kind).n_observed();
}

void Emission::scale_weights(const arma::mat&, const double*, uword n,
                             const double*, double* u, double*) const {
  std::fill(u, u + n * K_, 1.0);
}

std::unique_ptr<Emission> make_emission(const EmissionParameters& params,
                                        const arma::mat* X) {
  if (params.df.n_elem == 0) {
    return std::unique_ptr<Emission>(
        new EmissionDensities(params.means, params.covariances, X,
                              params.mean_design, params.mean_coef));
  }
  return std::unique_ptr<Emission>(
      new StudentTDensities(params.means, params.covariances, params.df, X,
                            params.mean_design, params.mean_coef));
}

void masked_log_densities(const Emission& dens, const arma::mat& X,
                          const arma::vec& labels, uword first, uword n,
                          double* out) {
  const uword K = dens.n_states();
  dens.fill(X, first, n, out);
  for (uword i = 0; i < n; ++i) {
    // Every value missing makes every state's density NaN.
    if (std::isnan(out[i])) {
      for (uword k = 0; k < K; ++k) out[k * n + i] = 0.0;
    }
    if (labels.n_elem == 0) continue;
    mask_by_label(out + i, K, n, labels[first + i]);
  }
}

}  // namespace tarnwick
