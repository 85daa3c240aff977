// Draws of categories and Markov-chain state paths. Plain C++ over Armadillo
// types; the uniform draw and the warning channel come in from the caller
// (R's generator and R's warnings in the package), so nothing here knows
// about R.
#ifndef TARNWICK_SIMULATE_H
#define TARNWICK_SIMULATE_H

#include "arma_config.h"

#include <armadillo>

#include <stdexcept>

namespace tarnwick {

// Issued for every read or write that an empty vector cannot serve.
constexpr char kEmptyVectorWarning[] =
    "subscript out of bounds (index 0 >= vector size 0)";

// A path reached a state that has no row in the transition matrix.
class RowIndexError : public std::out_of_range {
 public:
  RowIndexError(int index, int extent);
  int index() const { return index_; }    // 0-based row asked for
  int extent() const { return extent_; }  // row count of the matrix

 private:
  int index_;
  int extent_;
};

// The 1-based category whose running sum first reaches u (u equal to a sum
// selects it; a NaN sum never does), or n + 1 when none does. The weights
// are w[0], w[stride], ..., summed left to right.
inline int category_of(double u, const double* w, arma::uword n,
                       arma::uword stride) {
  double cum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    cum += w[i * stride];
    if (u <= cum) return static_cast<int>(i + 1);
  }
  return static_cast<int>(n + 1);
}

// One draw from n weights: exactly one uniform is taken, before any weight
// is read. An empty weight vector warns twice (for the weights and for their
// running sums) and yields 1.
template <typename Uniform, typename Warn>
int draw_category(const double* w, arma::uword n, arma::uword stride,
                  Uniform& uniform, Warn& warn) {
  const double u = uniform();
  if (n == 0) {
    warn(kEmptyVectorWarning);
    warn(kEmptyVectorWarning);
    return 1;
  }
  return category_of(u, w, n, stride);
}

template <typename Uniform, typename Warn>
int sample_multinomial(const arma::vec& w, Uniform&& uniform, Warn&& warn) {
  return draw_category(w.memptr(), w.n_elem, 1, uniform, warn);
}

// Fills states[0..n) with a path of the chain: the first state drawn from
// pi, each later one from the row of A belonging to the current state. One
// uniform per state, in time order. With n = 0 the first draw is still made
// and its store warns instead of writing. Throws RowIndexError when a state
// from which the path must continue has no row in A.
template <typename Uniform, typename Warn>
void simulate_state_sequence(const arma::vec& pi, const arma::mat& A,
                             int* states, arma::uword n, Uniform&& uniform,
                             Warn&& warn) {
  const int first = draw_category(pi.memptr(), pi.n_elem, 1, uniform, warn);
  if (n == 0) {
    warn(kEmptyVectorWarning);
    return;
  }
  states[0] = first;
  const arma::uword rows = A.n_rows;
  for (arma::uword t = 0; t + 1 < n; ++t) {
    const int row = states[t] - 1;  // states are >= 1
    if (static_cast<arma::uword>(row) >= rows) {
      throw RowIndexError(row, static_cast<int>(rows));
    }
    // Row `row` of the column-major A, read in place with stride `rows`.
    states[t + 1] =
        draw_category(A.memptr() + row, A.n_cols, rows, uniform, warn);
  }
}

}  // namespace tarnwick

#endif
