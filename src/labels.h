// The label rule of every path of the model code: NaN (R's NA included)
// leaves a row's state unknown; any other value allows only the state whose
// 1-based number equals it exactly, so a value equal to no state number
// rules out every state. Plain C++.
#ifndef TARNWICK_LABELS_H
#define TARNWICK_LABELS_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <limits>

namespace tarnwick {

inline bool label_rules_out(double label, arma::uword k) {
  return !std::isnan(label) && label != static_cast<double>(k + 1);
}

// -Inf for every state the label rules out, in a row of K values at the
// given stride.
inline void mask_by_label(double* row, arma::uword K, arma::uword stride,
                          double label) {
  if (std::isnan(label)) return;
  for (arma::uword k = 0; k < K; ++k) {
    if (label_rules_out(label, k)) {
      row[k * stride] = -std::numeric_limits<double>::infinity();
    }
  }
}

}  // namespace tarnwick

#endif
