// The transition matrix of each move between consecutive rows of a
// sequence: one constant matrix, or a multinomial logit of the row's
// transition covariates, A_t(i, j) = exp(eta_ij) / sum_l exp(eta_il) with
// eta_ij = sum_c coef(i, j, c) Z(t, c), made when a pass reaches the move
// (never stored for every row). Plain C++ over Armadillo.
#ifndef TARNWICK_TRANSITIONS_H
#define TARNWICK_TRANSITIONS_H

#include "arma_config.h"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace tarnwick {

class Transitions {
 public:
  // The same matrix for every move: linear (A), in logs (logA), either
  // null where it is not read.
  static Transitions constant(const arma::mat* A, const arma::mat* logA);
  // Per move, from rows row0, row0 + 1, ... of the design (rows of the
  // whole data, T x q) and coef (K x K x q).
  Transitions(const arma::cube& coef, const arma::mat& design,
              arma::uword row0);

  bool varying() const { return design_ != nullptr; }
  arma::uword K() const { return K_; }
  // Element (i, j) (from i to j) of a returned matrix is at [i + ld() * j].
  arma::uword ld() const { return ld_; }
  // Doubles of scratch that linear() and log() need (0: constant).
  std::size_t scratch_size() const {
    return varying() ? K_ * K_ + 2 * K_ : 0;
  }

  // The move from row t to row t + 1 of the sequence, linear, in scratch
  // when it varies; smallest = its smallest entry. Null when some
  // probability is below exp(-700) of its row's largest (or not finite):
  // only log space holds it then. A constant matrix is returned as it is
  // (smallest 0: not worked out).
  const double* linear(arma::uword t, double* scratch, double& smallest) const;
  // The same move in logs.
  const double* log(arma::uword t, double* scratch) const;

  // Row t of the design: q values at stride design_stride().
  arma::uword q() const { return q_; }
  const double* design_row(arma::uword t) const {
    return design_->memptr() + (row0_ + t);
  }
  arma::uword design_stride() const { return design_->n_rows; }

  // The constant matrices (null when varying or not given).
  const arma::mat* constant_linear() const { return A_; }
  const arma::mat* constant_log() const { return logA_; }

 private:
  Transitions() = default;
  // eta of move t into out (K x K), less each row's largest into m (K).
  void logits(arma::uword t, double* out, double* m) const;

  const arma::mat* A_ = nullptr;
  const arma::mat* logA_ = nullptr;
  const arma::cube* coef_ = nullptr;
  const arma::mat* design_ = nullptr;
  arma::uword row0_ = 0, K_ = 0, q_ = 0, ld_ = 0;
};

// The transition design is finite on every row that drives a move (all but
// the last of each sequence); throws std::invalid_argument naming the first
// row and column (1-based) that is not.
void check_transition_design(const arma::mat& design,
                             const std::vector<arma::uword>& starts,
                             const std::vector<arma::uword>& lengths);

}  // namespace tarnwick

#endif
