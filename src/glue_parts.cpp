// R entry point that combines the E-step statistics of the parts held by the
// workers of a cluster: each worker's answer is one matrix with a column
// per part (the part's number, then its statistics).
#include "frame.h"
#include "part_stats.h"

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace tarnwick;

// answers: a list of double matrices of 1 + size rows; sums, K, p: the
// layout (see part_stats.h). Every part from 1 to the number of columns
// must appear once. Returns the combined statistics (size numbers).
extern "C" SEXP _Tarnwick_combine_part_stats(SEXP answers, SEXP sums, SEXP K,
                                             SEXP p) {
  TARNWICK_BEGIN
  if (TYPEOF(answers) != VECSXP) {
    throw std::invalid_argument("the answers must be a list of matrices");
  }
  const int n_sums = int_scalar(sums);
  const int n_states = int_scalar(K);
  const int n_cols = int_scalar(p);
  if (n_sums < 0 || n_states < 0 || n_cols < 0) {
    throw std::invalid_argument("the layout of the statistics must be counts");
  }
  PartStatsLayout layout;
  layout.sums = static_cast<std::size_t>(n_sums);
  layout.K = static_cast<std::size_t>(n_states);
  layout.p = static_cast<std::size_t>(n_cols);
  const std::size_t rows = layout.size() + 1;
  const R_xlen_t n_answers = XLENGTH(answers);
  std::size_t n_parts = 0;
  for (R_xlen_t a = 0; a < n_answers; ++a) {
    SEXP m = VECTOR_ELT(answers, a);
    if (TYPEOF(m) != REALSXP || static_cast<std::size_t>(XLENGTH(m)) % rows) {
      throw std::invalid_argument(
          "every answer must be a double matrix of whole columns of statistics");
    }
    n_parts += static_cast<std::size_t>(XLENGTH(m)) / rows;
  }
  // Each part's column, found by its number: the answers come by worker.
  std::vector<const double*> order(n_parts, nullptr);
  for (R_xlen_t a = 0; a < n_answers; ++a) {
    SEXP m = VECTOR_ELT(answers, a);
    const double* column = REAL(m);
    const std::size_t n = static_cast<std::size_t>(XLENGTH(m)) / rows;
    for (std::size_t c = 0; c < n; ++c, column += rows) {
      const double part = column[0];
      if (!(part >= 1.0 && part <= static_cast<double>(n_parts) &&
            part == std::floor(part)) ||
          order[static_cast<std::size_t>(part) - 1] != nullptr) {
        throw std::invalid_argument(
            "every part from 1 to the number of parts must be answered once");
      }
      order[static_cast<std::size_t>(part) - 1] = column + 1;
    }
  }
  RHeld out = r_vector(REALSXP, static_cast<R_xlen_t>(layout.size()));
  combine_part_stats(order.data(), n_parts, layout, REAL(out.get()));
  TARNWICK_RETURN(std::move(out))
  TARNWICK_END
}
