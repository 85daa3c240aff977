// R entry points for the E-step statistics of the parts held by the workers
// of a cluster: a worker sums its parts' statistics exactly, and the
// calling session adds the workers' exact sums and rounds them once (see
// part_stats.h).
#include "frame.h"
#include "part_stats.h"

#include <algorithm>
#include <stdexcept>

using namespace tarnwick;

namespace {

PartStatsLayout layout_of(SEXP sums, SEXP K, SEXP p) {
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
  return layout;
}

}  // namespace

// values: a double matrix with a column of statistics per part. Returns
// their exact sums.
extern "C" SEXP _Tarnwick_part_stats_exact(SEXP values, SEXP sums, SEXP K,
                                           SEXP p) {
  TARNWICK_BEGIN
  const PartStatsLayout layout = layout_of(sums, K, p);
  if (TYPEOF(values) != REALSXP || layout.size() == 0 ||
      static_cast<std::size_t>(XLENGTH(values)) % layout.size()) {
    throw std::invalid_argument(
        "the statistics must be a double matrix of whole columns");
  }
  const std::size_t n_parts = static_cast<std::size_t>(XLENGTH(values)) / layout.size();
  RHeld out = r_vector(REALSXP, static_cast<R_xlen_t>(layout.exact_values() * kExactSize));
  sum_parts_exactly(REAL(values), n_parts, layout, REAL(out.get()));
  TARNWICK_RETURN(std::move(out))
  TARNWICK_END
}

// exact: a list of exact sums of the same layout (one per worker). Returns
// the statistics of all their parts.
extern "C" SEXP _Tarnwick_part_stats_finish(SEXP exact, SEXP sums, SEXP K,
                                            SEXP p) {
  TARNWICK_BEGIN
  const PartStatsLayout layout = layout_of(sums, K, p);
  const std::size_t size = layout.exact_values() * kExactSize;
  if (TYPEOF(exact) != VECSXP || XLENGTH(exact) == 0) {
    throw std::invalid_argument("the exact sums must be a list of at least one");
  }
  for (R_xlen_t i = 0; i < XLENGTH(exact); ++i) {
    SEXP e = VECTOR_ELT(exact, i);
    if (TYPEOF(e) != REALSXP || static_cast<std::size_t>(XLENGTH(e)) != size) {
      throw std::invalid_argument("every exact sum must have the layout's length");
    }
  }
  RHeld total = r_vector(REALSXP, static_cast<R_xlen_t>(size));
  const double* first = REAL(VECTOR_ELT(exact, 0));
  std::copy(first, first + size, REAL(total.get()));
  for (R_xlen_t i = 1; i < XLENGTH(exact); ++i) {
    add_exact_sums(REAL(total.get()), REAL(VECTOR_ELT(exact, i)),
                   layout.exact_values());
  }
  RHeld out = r_vector(REALSXP, static_cast<R_xlen_t>(layout.size()));
  finish_part_stats(REAL(total.get()), layout, REAL(out.get()));
  TARNWICK_RETURN(std::move(out))
  TARNWICK_END
}
