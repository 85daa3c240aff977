// The forward-backward kernel: the scaled passes of one sequence, shared by
// the multi-sequence E-step of the fit, the Baum-Welch driver and the fast
// path of the low-level routines. Plain C++ over Armadillo.
//
// Emissions are scaled by each row's largest density, forward and backward
// probabilities normalised at every row. Every probability the kernel keeps
// is an exact zero or at least kKeep: a value that would fall below it, a
// density more than kFarNats below its row's largest, a scale that
// overflows or underflows or a sum that is not finite makes a run return
// false, and the caller computes the sequence in log space instead. Only a
// lenient run may drop such a value, and only when the next row shows that
// it is below kNegligible of everything it would have added to, so that
// dropping it changes no sum beyond rounding.
//
// The passes meet in the middle: the forward pass stores rows before the
// middle, the backward pass rows from it on, side by side on two threads;
// then each carries on through the other half, where the other's values are
// waiting, and forms the posteriors there.
#ifndef TARNWICK_HMM_KERNEL_H
#define TARNWICK_HMM_KERNEL_H

#include "arma_config.h"

#include <armadillo>

#include <vector>

#include "emission.h"
#include "hmm_stats.h"
#include "transitions.h"

namespace tarnwick {

constexpr double kKeep = 1e-280;
constexpr double kFarNats = 700.0;
constexpr double kNegligible = 1e-20;

// Rows per block of the scaled emissions: small enough for the cache, fixed
// so that nothing depends on the thread count.
constexpr arma::uword kEmissionBlock = 256;

struct KernelOptions {
  int threads = 1;
  // No value may be dropped: needed wherever logarithms of the posteriors
  // leave the kernel, since a dropped value's logarithm is -Inf.
  bool strict = false;
  // The backward pass and the last transition posteriors see the label of
  // the last row (false: the driver's rule, which leaves them unmasked).
  bool last_label_in_backward = true;
  // Both passes kept for every row, with their scales, for log outputs.
  bool keep_all = false;
};

// One sequence's scaled emissions and pass storage. The caller provides E
// and slot (K x T each) and, with keep_all, other (K x T).
struct KernelWork {
  arma::uword T = 0, K = 0;
  double* E = nullptr;
  double* slot = nullptr;
  double* other = nullptr;
  double offset = 0.0;  // the sum of the row maxima
  // Per block of rows: some density there is far below its row's largest
  // (stored as -0.0; an impossible one is +0.0).
  std::vector<unsigned char> far;
  // The last row's emissions without its label, when that label is known
  // and last_label_in_backward is false; otherwise empty.
  std::vector<double> last_row;
  bool last_row_far = false;
  // keep_all only, T entries each: row maxima, and the forward and backward
  // scales as offset + log(product).
  std::vector<double> row_max, alpha_offset, alpha_product, beta_offset,
      beta_product;
  // Rows before `middle` hold forward values in slot; rows from it, backward
  // ones (set by the runs).
  arma::uword middle = 0;
  bool ok = false;
};

// Scaled emissions from a T x K matrix of log densities; labels (any length:
// rows beyond it have none) rule states out.
bool scale_log_densities(const arma::mat& logB, const arma::vec& labels,
                         const KernelOptions& options, KernelWork& work);

struct KernelModel {
  const arma::mat* A = nullptr;      // K x K transitions, linear
  // Transitions that vary by row (read instead of A when they do).
  const Transitions* moves = nullptr;
  const double* log_start = nullptr; // K: log weights of the first row
  const double* start = nullptr;     // K: the same, linear (null: exp)
};

// Where the posteriors go: every row's state posteriors are added to stats
// (with what row row0 + t of the data adds, when rows is set: see
// Partial::push), the transition posteriors summed into stats; optionally
// the state posteriors are written to posteriors[(row0 + t) + k * stride].
struct KernelOutput {
  Partial* stats = nullptr;
  const RowSource* rows = nullptr;
  arma::uword p = 0;  // columns of the data (0 without rows)
  arma::uword row0 = 0;
  double* posteriors = nullptr;
  arma::uword stride = 0;
  // With varying transitions: K x K x q sums of xi(t, i, j) times the
  // move's design row, added to.
  double* by_covariate = nullptr;
};

// Both passes and the posteriors, summed into out.stats (which must be
// zero: on failure it holds garbage). False when scaling cannot be trusted.
bool kernel_run(const KernelModel& model, const KernelOptions& options,
                KernelWork& work, KernelOutput& out, double& log_lik);

// kernel_run on emissions scaled from the model's densities (labels and
// missing rows applied by masked_log_densities), rows [start, start + T)
// of X, made in the same parallel region as the passes.
bool kernel_run_densities(const Emission& dens, const arma::mat& X,
                          const arma::vec& labels, arma::uword start,
                          const KernelModel& model,
                          const KernelOptions& options, KernelWork& work,
                          KernelOutput& out, double& log_lik);

// The forward or the backward pass alone over every row, kept (strict,
// keep_all).
bool kernel_pass(const KernelModel& model, const KernelOptions& options,
                 KernelWork& work, bool forward);

// Logarithms of a kept pass (T x K), renormalised as the log-space passes
// are: row t holds them less offset[t]. Backward rows before the last are
// masked by their labels, as the driver's rule has it.
void kernel_log_rows(const KernelWork& work, bool forward,
                     const arma::vec& labels, arma::mat& rows,
                     std::vector<double>& offset);

}  // namespace tarnwick

#endif
