// Sufficient statistics of the E-step, added up row by row (state weights,
// each state's weighted mean and centred scatter of the observations,
// transition counts and first-row posteriors), and the M-step that turns
// them, or the driver's sums, into new parameters.
//
// The moments are exact however far a state's mean moves in one iteration:
// rows are taken a block at a time, the block's weighted mean first, then
// the sums of products centred on it, and blocks, passes, threads,
// sequences and shards are merged by the pairwise formula of Chan, Golub
// and LeVeque (weight, mean, centred scatter). Sums around any fixed point
// would hold a narrow state's variance only as the small difference of two
// large numbers.
#ifndef TARNWICK_HMM_STATS_H
#define TARNWICK_HMM_STATS_H

#include "arma_config.h"

#include <armadillo>

#include <cmath>
#include <cstddef>
#include <vector>

#include "emission.h"
#include "gaussian_density.h"
#include "hmm_sequences.h"
#include "parallel.h"
#include "unroll.h"

namespace tarnwick {

// Where a pass finds what a row adds: the data, and the densities, which
// know every row's pattern of missing values and the conditional moments
// that go with it.
struct RowSource {
  const arma::mat& X;
  const Emission& dens;
};

// Rows whose posteriors are kept before they are folded into the moments.
constexpr arma::uword kStatBlock = 64;

// Merges (wb, mb, Sb) into (wa, ma, Sa): weights, means (p) and centred
// scatters (p x p, upper triangles); Sb may be null (no scatter).
void merge_moments(double& wa, double* ma, double* Sa, double wb,
                   const double* mb, const double* Sb, arma::uword p);

// Statistics of one stretch of data. Plain sums: w (every row's state
// posteriors), first (first rows), H (transitions) and, for an emission
// family with scale weights u, the posteriors of the rows with an observed
// value (rows) and the sums of the mixing terms (mixing). Moments over
// the rows with an observed value, each weighted by its posterior (times
// u): wo, mean (p x K) and scatter (p x p x K, upper triangles), current
// after flush(). With means that vary by row (Emission::row_means()), the
// moments are those of y = x - (the state's mean at the row), and the
// plain sums of the regression on the mean design are kept as well (see
// regression_sums()).
class alignas(64) Partial {
 public:
  Partial(arma::uword K, arma::uword p);

  double* w() { return data_.data(); }            // K
  double* first() { return w() + K_; }           // K
  double* H() { return first() + K_; }           // K x K
  double* rows() { return H() + K_ * K_; }       // K
  double* mixing() { return rows() + K_; }       // K
  double* wo() { return mixing() + K_; }         // K
  double* mean() { return wo() + K_; }           // p x K
  double* scatter() { return mean() + p_ * K_; } // p x p x K
  const double* w() const { return data_.data(); }
  const double* first() const { return w() + K_; }
  const double* H() const { return first() + K_; }
  const double* rows() const { return H() + K_ * K_; }
  const double* mixing() const { return rows() + K_; }
  const double* wo() const { return mixing() + K_; }
  const double* mean() const { return wo() + K_; }
  const double* scatter() const { return mean() + p_ * K_; }

  // Row `row`'s state posteriors g: added to w at once, kept for the
  // moments (a wholly missing row adds to w only). A partly observed row
  // adds, per state, the conditional expectation of its missing values
  // given the observed ones, and their conditional covariance.
  // KF > 0: K fixed at compile time.
  template <int KF = 0>
  void push(const double* g, const RowSource& src, arma::uword row) {
    const arma::uword K = KF > 0 ? static_cast<arma::uword>(KF) : K_;
    double* wk = w();
    TARNWICK_UNROLL
    for (arma::uword k = 0; k < K; ++k) wk[k] += g[k];
    const Emission::RowKind kind = src.dens.kind(src.X, row);
    if (kind == Emission::kMissing) return;
    partial_rows_ |= kind != Emission::kComplete;
    src_ = &src;
    double* kept = block_g() + n_ * K;
    TARNWICK_UNROLL
    for (arma::uword k = 0; k < K; ++k) kept[k] = g[k];
    block_rows()[n_] = static_cast<double>(row);
    if (++n_ == kStatBlock) flush();
  }

  // Folds the kept rows into the moments.
  void flush();

  // Adds o (both flushed first): sums added, moments merged.
  void add(Partial& o);

  // Per state k, over the rows with an observed value (flushed first):
  // sum g [w; y][w; y]' ((r + p) x (r + p) x K), w the row of the mean
  // design (r values), y = x - the state's mean at the row, g the
  // posterior (times u), plus the posterior times the conditional
  // covariance of the missing values in the y block. Zero when no row
  // with per-row means was added.
  arma::cube regression_sums(arma::uword r) const;

  // The sums of xi / A(i, j) made sums of xi.
  void scale_transitions(const arma::mat& A) {
    double* h = H();
    const double* a = A.memptr();
    for (arma::uword i = 0; i < K_ * K_; ++i) h[i] *= a[i];
  }

 private:
  template <int KF, int PF>
  void fold_complete();
  void fold_any(const double* u);
  void fold_by_row(const double* u);
  const double* scale_weights();
  void reserve_regression(arma::uword r);

  arma::uword K_, p_;
  std::size_t size_;  // doubles of the statistics
  PaddedDoubles data_;  // the statistics, then the block's storage:
  double* block_g() { return data_.data() + size_; }  // kStatBlock x K
  double* block_rows() { return block_g() + kStatBlock * K_; }  // kStatBlock
  double* block_u() { return block_rows() + kStatBlock; }  // kStatBlock x K
  // kStatBlock x p values, then 5 p + p x p doubles.
  double* scratch() { return block_u() + kStatBlock * K_; }
  arma::uword n_ = 0;    // rows kept
  bool partial_rows_ = false;
  const RowSource* src_ = nullptr;
  void (Partial::*fold_)();  // fold_complete for this K and p
  // With per-row means: K upper triangles of (r + p) x (r + p) sums, then
  // scratch for a block (kStatBlock rows of the design, of y and of two
  // weights, column by column); sized at the first block that needs them.
  std::vector<double> regression_;
  arma::uword r_ = 0;
};

// How the state covariances are structured.
enum class CovarianceForm { kFull, kDiagonal, kSpherical, kTied };

// What the M-step works from, for K states and p variables: per state the
// weight of the rows with an observed value, their weighted mean and the
// scatter around it; transitions and first rows in log space.
struct MStepSums {
  arma::vec weight;            // K
  arma::mat mean;              // p x K
  arma::cube scatter;          // p x p x K: sum g (x - mean)(x - mean)'
  arma::mat log_transitions;   // K x K: log of xi summed over time
  arma::vec log_leaving;       // K: subtracted from row i before normalising
  arma::vec log_first;         // K: log posteriors of the first rows
};

// The rule of an update. written: the low-level routines' rule (nothing
// regularised or symmetrised; a state without weight gets NaN, a row of
// transitions without weight NaN, the first row's log posteriors taken as
// they are). Otherwise the fit's: structure and floors applied, a state
// whose weight is too small for a mean keeps its mean and covariance (tied:
// the shared one is updated from the others), a state never left keeps its
// row of transitions, pi normalised (kept when there is no first row).
struct MStepRule {
  bool written = true;
  CovarianceForm form = CovarianceForm::kFull;
  arma::vec floors;                 // p, added to the variances
  const HmmParameters* old = nullptr;  // the fit's previous parameters
};

struct MStepResult {
  arma::mat logA;
  arma::vec log_pi;
  arma::mat means;          // p x K
  arma::cube covariances;   // p x p x K
  std::vector<arma::uword> empty;  // 0-based states that kept their values
};

// The M-step, for the driver, the routine and the fit alike.
MStepResult mstep(const MStepSums& sums, const MStepRule& rule);

}  // namespace tarnwick

#endif
