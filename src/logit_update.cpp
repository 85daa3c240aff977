// Newton steps for m weighted multinomial logits over shared rows (see
// logit_update.h). A step needs the gradient and information at the
// logit's coefficients, and Q at the candidate unless a bound proves the
// full step gains; each pass over the rows computes them for every logit
// that waits for an evaluation, so the K origin states of the transition
// update cost one pass per step between them (near the optimum, one pass
// for a step).
#include "logit_update.h"

#include "fast_exp.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tarnwick {

namespace {

// Rows per block of the sums: fixed, so that the sums (added in block
// order) do not depend on the thread count.
constexpr arma::uword kBlockRows = 1024;
// Rows taken together inside a block, each value of the batch's rows side
// by side: the exponentials, logs and products of a batch are independent,
// so the loops over them run at the processor's throughput rather than
// one row's chain of latencies. Divides kBlockRows.
constexpr arma::uword kBatch = 128;
// Partial sums per sum inside a block: row r of a batch adds to lane r % 4
// (in the 8-wide copy's products to lane r % 8, folded into four at the
// end of the batch), a fixed order for any thread count.
constexpr arma::uword kLanes = 4;
// Doubles between blocks' sums, so that two threads never write one line.
constexpr arma::uword kPad = 8;

// Four lanes as one value; may sit at any double's address. Eight, for
// the products of the 8-wide copy.
typedef double Lanes
    __attribute__((vector_size(32), aligned(8), may_alias));
typedef double Lanes8
    __attribute__((vector_size(64), aligned(8), may_alias));

// The vector of W lanes (a template argument would lose the alignment).
template <int W> struct Wide;
template <> struct Wide<4> { typedef Lanes type; };
template <> struct Wide<8> { typedef Lanes8 type; };

[[gnu::always_inline]] inline void fold_into(double* acc, const Lanes& x) {
  *reinterpret_cast<Lanes*>(acc) += x;
}
[[gnu::always_inline]] inline void fold_into(double* acc, const Lanes8& x) {
  Lanes lo, hi;
  std::memcpy(&lo, &x, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&x) + sizeof lo, sizeof hi);
  *reinterpret_cast<Lanes*>(acc) += lo + hi;
}

// Loops over a batch's rows, which the compiler is to vectorise even where
// -O2 alone would not.
#ifdef _OPENMP
#define TARNWICK_LOGIT_SIMD _Pragma("omp simd")
#define TARNWICK_LOGIT_SIMD_OR_BAD _Pragma("omp simd reduction(|:bad)")
#else
#define TARNWICK_LOGIT_SIMD
#define TARNWICK_LOGIT_SIMD_OR_BAD
#endif

// x86-64 builds carry more copies of the rows' arithmetic, for processors
// with 4-wide vectors and fused multiply-add and (GCC) with 8-wide ones,
// chosen at run time (the exponentials run twice as fast 8-wide). The
// copies differ only in the rounding of the products' sums.
#if defined(__GNUC__) && defined(__x86_64__)
#define TARNWICK_LOGIT_WIDE 1
// (Not on Windows, whose GCC does not align the stack for 8-wide spills.)
#if !defined(__clang__) && __GNUC__ >= 8 && !defined(_WIN32)
#define TARNWICK_LOGIT_WIDER 1
#endif
#endif

// log(x) for finite x > 0 (here a sum of exponentials in [1, C]), within
// a few ulps, branch-free and in operations that 4-wide integer vectors
// have, so that a loop of them vectorises: x = 2^k f with f in
// [sqrt(1/2), sqrt(2)), log f = 2 atanh(u) with u = (f - 1) / (f + 1),
// |u| <= 0.172, by its series to u^21 (truncation below 1e-18 of the
// result).
[[gnu::always_inline]] inline double log_positive(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // k + 1024 from the exponent bits of x / sqrt(1/2); f's bits are x's with
  // the exponent less k; k itself through the bits of 2^52 + k + 1024.
  const std::uint64_t biased =
      (bits - 0x3fe6a09e667f3bcdULL + (1024ULL << 52)) >> 52;
  const std::uint64_t f_bits = bits - (biased << 52) + (1024ULL << 52);
  const std::uint64_t k_bits = 0x4330000000000000ULL | biased;
  double f, k;
  std::memcpy(&f, &f_bits, sizeof f);
  std::memcpy(&k, &k_bits, sizeof k);
  k -= 4503599627370496.0 + 1024.0;
  const double u = (f - 1.0) / (f + 1.0);
  const double u2 = u * u;
  double p = 1.0 / 21;
  p = p * u2 + 1.0 / 19;
  p = p * u2 + 1.0 / 17;
  p = p * u2 + 1.0 / 15;
  p = p * u2 + 1.0 / 13;
  p = p * u2 + 1.0 / 11;
  p = p * u2 + 1.0 / 9;
  p = p * u2 + 1.0 / 7;
  p = p * u2 + 1.0 / 5;
  p = p * u2 + 1.0 / 3;
  return k * 6.93147180369123816490e-01 +
         (2.0 * u + (2.0 * u * u2 * p + k * 1.90821492927058770002e-10));
}

enum Need { kNone = 0, kValue = 1, kDerivatives = 2 };

// The sizes of one problem and the layout of a block's sums: Q's row sums
// sum n lse (m); sum n p_a z_c for logit i's a-th free category (at
// grad_at + (i nf + a) q + c); and the information sums
// sum n p_a (1[a = b] - p_b) z_c z_d over pairs of free categories a <= b
// and of covariates c <= d (at info_at + (i fp + ab) cov_pairs + cd);
// then, not sums but largest values, max |z_c| over the rows with weight
// (at zmax_at + c).
struct Shape {
  arma::uword T, q, m, C, nf, n, fp, cov_pairs, grad_at, info_at, zmax_at,
      size;
  Shape(arma::uword rows, arma::uword covs, arma::uword logits,
        arma::uword cats)
      : T(rows), q(covs), m(logits), C(cats), nf(cats - 1), n(logits * cats),
        fp(nf * (nf + 1) / 2), cov_pairs(covs * (covs + 1) / 2),
        grad_at(logits), info_at(logits + logits * nf * covs),
        zmax_at(info_at + logits * fp * cov_pairs), size(zmax_at + covs) {}
  arma::uword block_size() const { return size + kPad; }
  // The index of the pair a <= b of free categories.
  arma::uword pair(arma::uword a, arma::uword b) const {
    return a * nf - a * (a + 1) / 2 + b;
  }
};

// One logit's Newton iteration, advanced after each pass over the rows.
struct LogitState {
  Need need = kNone;
  bool searching = false;  // the evaluation is a candidate step
  int step = 0;            // accepted steps
  double q_cur = 0;        // Q at the accepted coefficients
  double size = 1;         // the current fraction of the Newton step
  double promise = 0;      // the gain the full step promises
  bool certified = false;  // the last step was taken on a bound, unevaluated
};

// Solves A x = g (A symmetric, D x D, by rows) by Cholesky, with L as
// scratch; a matrix too near singular for it gets the small ridge the R
// code used. False when even that fails.
bool factor(const std::vector<double>& A, std::vector<double>& L,
            arma::uword D, double ridge);

bool cholesky_solve(const std::vector<double>& A, std::vector<double>& L,
                    arma::uword D, const double* g, double* x) {
  double top = 0;
  for (arma::uword k = 0; k < D; ++k) top = std::max(top, A[k * D + k]);
  if (!factor(A, L, D, 0) && !factor(A, L, D, 1e-8 * std::max(1.0, top))) {
    return false;
  }
  for (arma::uword j = 0; j < D; ++j) {
    double v = g[j];
    for (arma::uword k = 0; k < j; ++k) v -= L[j * D + k] * x[k];
    x[j] = v / L[j * D + j];
  }
  for (arma::uword j = D; j-- > 0;) {
    double v = x[j];
    for (arma::uword k = j + 1; k < D; ++k) v -= L[k * D + j] * x[k];
    x[j] = v / L[j * D + j];
  }
  return true;
}

// The lower Cholesky factor of A + ridge I into L; false when a pivot is
// not clearly positive (a matrix R's solve() would call singular).
bool factor(const std::vector<double>& A, std::vector<double>& L,
            arma::uword D, double ridge) {
  double top = 0;
  for (arma::uword k = 0; k < D; ++k) top = std::max(top, A[k * D + k] + ridge);
  for (arma::uword j = 0; j < D; ++j) {
    double pivot = A[j * D + j] + ridge;
    for (arma::uword k = 0; k < j; ++k) pivot -= L[j * D + k] * L[j * D + k];
    if (!(pivot > 2.220446e-16 * top)) return false;
    L[j * D + j] = std::sqrt(pivot);
    for (arma::uword r = j + 1; r < D; ++r) {
      double v = A[r * D + j];
      for (arma::uword k = 0; k < j; ++k) v -= L[r * D + k] * L[j * D + k];
      L[r * D + j] = v / L[j * D + j];
    }
  }
  return true;
}

// acc[(a nr + b0 + j) kLanes + lane] += sum over the batch's rows r with
// r % kLanes = lane of L[a][r] R[b0 + j][r], for every column a of L and
// the NB columns of R from b0: two columns of L against NB of R at a time,
// the 2 NB sums held in registers over the batch.
template <int NB, int WL>
[[gnu::always_inline]] inline void product_tile(const double* const* L,
                                                arma::uword na,
                                                const double* R,
                                                arma::uword b0, arma::uword nr,
                                                double* acc) {
  typedef typename Wide<WL>::type V;
  constexpr arma::uword W = WL;
  constexpr arma::uword H = kBatch / W;
  const double* Rb[NB];
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) Rb[j] = R + (b0 + j) * kBatch;
  arma::uword a = 0;
  for (; a + 2 <= na; a += 2) {
    const double* L0 = L[a];
    const double* L1 = L[a + 1];
    V s0[NB] = {}, s1[NB] = {};
#pragma GCC unroll 8
    for (arma::uword h = 0; h < H; ++h) {
      const V x0 = *reinterpret_cast<const V*>(L0 + W * h);
      const V x1 = *reinterpret_cast<const V*>(L1 + W * h);
#pragma GCC unroll 4
      for (int j = 0; j < NB; ++j) {
        const V y = *reinterpret_cast<const V*>(Rb[j] + W * h);
        s0[j] += x0 * y;
        s1[j] += x1 * y;
      }
    }
    for (int j = 0; j < NB; ++j) {
      fold_into(acc + (a * nr + b0 + j) * kLanes, s0[j]);
      fold_into(acc + ((a + 1) * nr + b0 + j) * kLanes, s1[j]);
    }
  }
  if (a < na) {
    const double* L0 = L[a];
    V s0[NB] = {};
    for (arma::uword h = 0; h < H; ++h) {
      const V x0 = *reinterpret_cast<const V*>(L0 + W * h);
#pragma GCC unroll 4
      for (int j = 0; j < NB; ++j) {
        s0[j] += x0 * *reinterpret_cast<const V*>(Rb[j] + W * h);
      }
    }
    for (int j = 0; j < NB; ++j) {
      fold_into(acc + (a * nr + b0 + j) * kLanes, s0[j]);
    }
  }
}

// The products of all columns of L (na of them) with all of R (nr
// columns of kBatch rows), into acc by lanes, V wide at a time.
template <int V>
[[gnu::always_inline]] inline void add_products(const double* const* L,
                                                arma::uword na,
                                                const double* R,
                                                arma::uword nr, double* acc) {
  arma::uword b = 0;
  for (; b + 4 <= nr; b += 4) product_tile<4, V>(L, na, R, b, nr, acc);
  switch (nr - b) {
    case 3: product_tile<3, V>(L, na, R, b, nr, acc); break;
    case 2: product_tile<2, V>(L, na, R, b, nr, acc); break;
    case 1: product_tile<1, V>(L, na, R, b, nr, acc); break;
    default: break;
  }
}

// A batch's values in the task's scratch, kBatch rows side by side: the
// weights (m rows of values), covariates (q), logits and then
// probabilities (n), largest logits (m), row sums (m), n p (n), pair
// weights (m fp) and covariate products (cov_pairs).
struct Batch {
  double *w, *z, *e, *top, *sum, *np, *W, *zz;
  Batch(const Shape& s, double* scratch)
      : w(scratch), z(w + kBatch * s.m), e(z + kBatch * s.q),
        top(e + kBatch * s.n), sum(top + kBatch * s.m),
        np(sum + kBatch * s.m), W(np + kBatch * s.n),
        zz(W + kBatch * s.m * s.fp) {}
  static arma::uword size(const Shape& s) {
    return kBatch * (3 * s.m + s.q + 2 * s.n + s.m * s.fp + s.cov_pairs);
  }
};

// The logits of every category of every logit for a batch's rows; with
// the covariates' count fixed (Q; 0: any) each value is formed in one go.
template <int Q>
[[gnu::always_inline]] inline void batch_logits(const Shape& s,
                                                const double* B,
                                                const Batch& bt) {
  constexpr arma::uword NB = kBatch;
  const arma::uword n = s.n, q = Q > 0 ? static_cast<arma::uword>(Q) : s.q;
  const double* z = bt.z;
  double* e = bt.e;
  for (arma::uword k = 0; k < n; ++k) {
    double* ek = e + NB * k;
    if (Q > 0) {
      double b[Q > 0 ? Q : 1];
      for (arma::uword c = 0; c < q; ++c) b[c] = B[k + n * c];
      TARNWICK_LOGIT_SIMD
      for (arma::uword r = 0; r < NB; ++r) {
        double v = b[0] * z[r];
        for (arma::uword c = 1; c < q; ++c) v += b[c] * z[NB * c + r];
        ek[r] = v;
      }
      continue;
    }
    const double b0 = B[k];
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) ek[r] = b0 * z[r];
    for (arma::uword c = 1; c < q; ++c) {
      const double bc = B[k + n * c];
      const double* zc = z + NB * c;
      TARNWICK_LOGIT_SIMD
      for (arma::uword r = 0; r < NB; ++r) ek[r] += bc * zc[r];
    }
  }
}

// Q's row sums of a batch: the logits of every category, their largest
// per logit, exponentials relative to it, their row sums and the row
// sums' logs, added into the lanes.
[[gnu::always_inline]] inline void batch_values(const Shape& s,
                                                const double* B,
                                                const Batch& bt,
                                                double* lanes) {
  constexpr arma::uword NB = kBatch;
  const arma::uword m = s.m, n = s.n;
  double *w = bt.w, *e = bt.e, *top = bt.top, *sum = bt.sum, *np = bt.np;
  switch (s.q) {
    case 1: batch_logits<1>(s, B, bt); break;
    case 2: batch_logits<2>(s, B, bt); break;
    case 3: batch_logits<3>(s, B, bt); break;
    case 4: batch_logits<4>(s, B, bt); break;
    default: batch_logits<0>(s, B, bt); break;
  }
  for (arma::uword i = 0; i < m; ++i) {
    double* ti = top + NB * i;
    const double* ei = e + NB * i;
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) ti[r] = ei[r];
    for (arma::uword j = 1; j < s.C; ++j) {
      const double* ej = e + NB * (i + m * j);
      TARNWICK_LOGIT_SIMD
      for (arma::uword r = 0; r < NB; ++r) ti[r] = ej[r] > ti[r] ? ej[r] : ti[r];
    }
  }
  // (Clamping, exponentials, logs and the choices by weight in loops of
  // their own: together they do not vectorise.)
  for (arma::uword k = 0; k < n; ++k) {
    double* ek = e + NB * k;
    const double* ti = top + NB * (k % m);
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) {
      const double x = ek[r] - ti[r];
      ek[r] = x > -700.0 ? x : -700.0;
    }
  }
  TARNWICK_LOGIT_SIMD
  for (arma::uword k = 0; k < n * NB; ++k) e[k] = exp_nonpositive(e[k]);
  for (arma::uword i = 0; i < m; ++i) {
    double* si = sum + NB * i;
    const double* ei = e + NB * i;
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) si[r] = ei[r];
    for (arma::uword j = 1; j < s.C; ++j) {
      const double* ej = e + NB * (i + m * j);
      TARNWICK_LOGIT_SIMD
      for (arma::uword r = 0; r < NB; ++r) si[r] += ej[r];
    }
  }
  // Q's row sums n (top + log sum), by lanes (np serves as scratch).
  double* lse = np;
  TARNWICK_LOGIT_SIMD
  for (arma::uword k = 0; k < m * NB; ++k) {
    lse[k] = w[k] * (top[k] + log_positive(sum[k]));
  }
  TARNWICK_LOGIT_SIMD
  for (arma::uword k = 0; k < m * NB; ++k) lse[k] = w[k] > 0 ? lse[k] : 0.0;
  for (arma::uword i = 0; i < m; ++i) {
    const double* li = lse + NB * i;
    Lanes acc = *reinterpret_cast<const Lanes*>(lanes + kLanes * i);
    for (arma::uword h = 0; h < NB; h += kLanes) {
      acc += *reinterpret_cast<const Lanes*>(li + h);
    }
    *reinterpret_cast<Lanes*>(lanes + kLanes * i) = acc;
  }
}

// The gradient and information sums of a batch (after batch_values):
// probabilities, n p, the pair weights n p_a (1[a = b] - p_b) of each logit's free
// categories (pair_cat: ka, kb, 1[a = b] per pair) and the covariate
// products; then their products with the covariates (gradient; columns:
// n p of the free categories) and with the covariate products
// (information; the pair weights), V lanes at a time, and max |z_c|.
template <int V>
[[gnu::always_inline]] inline void batch_derivatives(
    const Shape& s, const std::vector<arma::uword>& pair_cat,
    const double* const* columns, const Batch& bt, double* lanes) {
  constexpr arma::uword NB = kBatch;
  const arma::uword m = s.m, n = s.n, q = s.q;
  double *w = bt.w, *z = bt.z, *e = bt.e, *sum = bt.sum, *np = bt.np,
         *W = bt.W, *zz = bt.zz;
  for (arma::uword i = 0; i < m; ++i) {
    double* si = sum + NB * i;
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) si[r] = 1.0 / si[r];
  }
  for (arma::uword k = 0; k < n; ++k) {
    double* ek = e + NB * k;
    double* nk = np + NB * k;
    const double* wi = w + NB * (k % m);
    const double* si = sum + NB * (k % m);
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) {
      const double p = ek[r] * si[r];
      ek[r] = p;
      nk[r] = wi[r] * p;
    }
  }
  const arma::uword n_pairs = m * s.fp;
  for (arma::uword u = 0; u < n_pairs; ++u) {
    const double* na = np + NB * pair_cat[3 * u];
    const double* pb = e + NB * pair_cat[3 * u + 1];
    const double same = static_cast<double>(pair_cat[3 * u + 2]);
    double* Wu = W + NB * u;
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) Wu[r] = na[r] * (same - pb[r]);
  }
  for (arma::uword c = 0, k = 0; c < q; ++c) {
    for (arma::uword d = c; d < q; ++d, ++k) {
      const double* zc = z + NB * c;
      const double* zd = z + NB * d;
      double* zk = zz + NB * k;
      TARNWICK_LOGIT_SIMD
      for (arma::uword r = 0; r < NB; ++r) zk[r] = zc[r] * zd[r];
    }
  }
  for (arma::uword c = 0; c < q; ++c) {
    const double* zc = z + NB * c;
    Lanes acc = *reinterpret_cast<const Lanes*>(lanes + kLanes * (s.zmax_at + c));
    for (arma::uword h = 0; h < NB; h += kLanes) {
      Lanes v = *reinterpret_cast<const Lanes*>(zc + h);
      v = v < 0 ? -v : v;
      acc = v > acc ? v : acc;
    }
    *reinterpret_cast<Lanes*>(lanes + kLanes * (s.zmax_at + c)) = acc;
  }
  add_products<V>(columns, m * s.nf, z, q, lanes + kLanes * s.grad_at);
  add_products<V>(columns + m * s.nf, n_pairs, zz, s.cov_pairs,
               lanes + kLanes * s.info_at);
}

// The sums of one pass over the rows for all logits at once, over fixed
// blocks of rows added in block order; the pool's tasks are runs of
// consecutive blocks, each with its own scratch.
class RowSums {
 public:
  RowSums(const arma::mat& Z, const arma::mat& n, const arma::uvec& skip,
          const std::vector<arma::uword>& free, const Shape& s, int threads)
      : Z_(Z), n_(n), skip_(skip), s_(s), threads_(threads),
        n_blocks_((s.T + kBlockRows - 1) / kBlockRows),
        n_tasks_(std::min<arma::uword>(n_blocks_, threads > 1 ? 4 * threads : 1)),
        sums_(n_blocks_ * s.block_size()), total_(s.size) {
    // Per task: a batch's values, then the lanes of the sums.
    task_size_ = Batch::size(s) + kLanes * s.size + 2 * kPad;
    scratch_.assign(n_tasks_ * task_size_, 0.0);
    // The weights n p of the free categories (in the order of the gradient
    // sums) and the categories of each pair weight (ka, kb, same).
    for (arma::uword i = 0; i < s.m; ++i) {
      for (arma::uword a = 0; a < s.nf; ++a) {
        grad_cat_.push_back(i + s.m * free[i * s.nf + a]);
        for (arma::uword b = a; b < s.nf; ++b) {
          pair_cat_.push_back(i + s.m * free[i * s.nf + a]);
          pair_cat_.push_back(i + s.m * free[i * s.nf + b]);
          pair_cat_.push_back(a == b ? 1 : 0);
        }
      }
    }
    columns_.resize(n_tasks_ * (s.m * s.nf + s.m * s.fp));
#ifdef TARNWICK_LOGIT_WIDE
    static const bool wide =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    wide_ = wide;
#endif
#ifdef TARNWICK_LOGIT_WIDER
    static const bool wider = wide && __builtin_cpu_supports("avx512f");
    wider_ = wider;
#endif
  }

  // The sums (layout of Shape) at coefficients beta (m x C x q), with
  // weight only for the logits where active[i]; the gradient and
  // information sums only when `derivatives`.
  const double* run(const double* beta, const std::vector<char>& active,
                    bool derivatives) {
    beta_ = beta;
    active_ = active.data();
    parallel_for(threads_, n_tasks_, [this, derivatives](std::size_t k) {
      const arma::uword from = k * n_blocks_ / n_tasks_;
      const arma::uword to = (k + 1) * n_blocks_ / n_tasks_;
      for (arma::uword b = from; b < to; ++b) block(k, b, derivatives);
    });
    const arma::uword len = derivatives ? s_.size : s_.m;
    std::fill(total_.begin(), total_.end(), 0.0);
    const arma::uword added = std::min(len, s_.zmax_at);
    for (arma::uword b = 0; b < n_blocks_; ++b) {
      const double* sums = sums_.data() + b * s_.block_size();
      for (arma::uword k = 0; k < added; ++k) total_[k] += sums[k];
      for (arma::uword k = added; k < len; ++k) {
        total_[k] = std::max(total_[k], sums[k]);
      }
    }
    return total_.data();
  }

 private:
  void block(arma::uword task, arma::uword b, bool derivatives) {
#ifdef TARNWICK_LOGIT_WIDER
    if (wider_) return block_wider(task, b, derivatives);
#endif
#ifdef TARNWICK_LOGIT_WIDE
    if (wide_) return block_wide(task, b, derivatives);
#endif
    block_body<4>(task, b, derivatives);
  }
  template <int V>
  [[gnu::always_inline]] inline void block_body(arma::uword task,
                                                arma::uword b,
                                                bool derivatives);
  template <int V>
  [[gnu::always_inline]] inline void batch(arma::uword t0, arma::uword& sk,
                                           double* scratch, double* lanes,
                                           const double* const* columns,
                                           bool derivatives);
#ifdef TARNWICK_LOGIT_WIDE
  __attribute__((target("avx2,fma"))) void block_wide(arma::uword task,
                                                      arma::uword b,
                                                      bool derivatives) {
    block_body<4>(task, b, derivatives);
  }
  bool wide_ = false;
#endif
#ifdef TARNWICK_LOGIT_WIDER
  __attribute__((target("avx512f,fma,prefer-vector-width=512"))) void
  block_wider(arma::uword task, arma::uword b, bool derivatives) {
    block_body<8>(task, b, derivatives);
  }
  bool wider_ = false;
#endif

  const arma::mat& Z_;
  const arma::mat& n_;
  const arma::uvec& skip_;
  const Shape& s_;
  const int threads_;
  const arma::uword n_blocks_, n_tasks_;
  arma::uword task_size_ = 0;
  std::vector<double> sums_, scratch_, total_;
  std::vector<arma::uword> grad_cat_, pair_cat_;
  std::vector<const double*> columns_;
  const double* beta_ = nullptr;
  const char* active_ = nullptr;
};

// The sums of block b's rows, batch by batch into lanes, then the lanes
// added in a fixed order into the block's sums.
template <int V>
inline void RowSums::block_body(arma::uword task, arma::uword b,
                                bool derivatives) {
  const Shape& s = s_;
  double* scratch = scratch_.data() + task * task_size_ + kPad;
  double* lanes = scratch + Batch::size(s);
  const arma::uword len = derivatives ? s.size : s.m;
  std::fill(lanes, lanes + kLanes * len, 0.0);
  const double** columns =
      columns_.data() + task * (s.m * s.nf + s.m * s.fp);
  const Batch bt(s, scratch);
  for (arma::uword g = 0; g < s.m * s.nf; ++g) {
    columns[g] = bt.np + kBatch * grad_cat_[g];
  }
  for (arma::uword u = 0; u < s.m * s.fp; ++u) {
    columns[s.m * s.nf + u] = bt.W + kBatch * u;
  }
  const arma::uword first = b * kBlockRows;
  const arma::uword end = std::min(s.T, first + kBlockRows);
  arma::uword sk = static_cast<arma::uword>(
      std::lower_bound(skip_.begin(), skip_.end(), first) - skip_.begin());
  for (arma::uword t0 = first; t0 < end; t0 += kBatch) {
    batch<V>(t0, sk, scratch, lanes, columns, derivatives);
  }
  double* sums = sums_.data() + b * s.block_size();
  for (arma::uword k = 0; k < std::min(len, s.zmax_at); ++k) {
    const double* x = lanes + kLanes * k;
    sums[k] = (x[0] + x[1]) + (x[2] + x[3]);
  }
  for (arma::uword k = s.zmax_at; k < len; ++k) {
    const double* x = lanes + kLanes * k;
    sums[k] = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
  }
}

// One batch of rows from t0 (fewer at the end of the rows: the missing
// ones without weight). A logit that is not active, a skipped row and a
// row past the end get weight 0; a row without weight in any logit has
// its covariates (which may be NaN) read as 0, and adds nothing.
template <int V>
inline void RowSums::batch(arma::uword t0, arma::uword& sk, double* scratch,
                           double* lanes, const double* const* columns,
                           bool derivatives) {
  const Shape& s = s_;
  constexpr arma::uword NB = kBatch;
  const arma::uword m = s.m, q = s.q, T = s.T;
  const arma::uword rows = std::min(NB, T - t0);
  const Batch bt(s, scratch);
  double* w = bt.w;
  double* z = bt.z;
  double* top = bt.top;
  const double* Np = n_.memptr();
  const double* Zp = Z_.memptr();
  for (arma::uword i = 0; i < m; ++i) {
    double* wi = w + NB * i;
    const double* from = Np + T * i + t0;
    if (active_[i]) {
      for (arma::uword r = 0; r < rows; ++r) wi[r] = from[r];
    } else {
      for (arma::uword r = 0; r < rows; ++r) wi[r] = 0.0;
    }
    for (arma::uword r = rows; r < NB; ++r) wi[r] = 0.0;
  }
  for (; sk < skip_.n_elem && skip_[sk] < t0 + rows; ++sk) {
    for (arma::uword i = 0; i < m; ++i) w[NB * i + skip_[sk] - t0] = 0.0;
  }
  // The largest weight of each row (in top, free until the logits).
  TARNWICK_LOGIT_SIMD
  for (arma::uword r = 0; r < NB; ++r) top[r] = w[r];
  for (arma::uword i = 1; i < m; ++i) {
    const double* wi = w + NB * i;
    TARNWICK_LOGIT_SIMD
    for (arma::uword r = 0; r < NB; ++r) top[r] = wi[r] > top[r] ? wi[r] : top[r];
  }
  bool any = false;
  for (arma::uword r = 0; r < NB; ++r) any = any || top[r] > 0;
  if (!any) return;
  for (arma::uword c = 0; c < q; ++c) {
    double* zc = z + NB * c;
    const double* from = Zp + T * c + t0;
    for (arma::uword r = 0; r < rows; ++r) zc[r] = top[r] > 0 ? from[r] : 0.0;
    for (arma::uword r = rows; r < NB; ++r) zc[r] = 0.0;
  }
  batch_values(s, beta_, bt, lanes);
  if (derivatives) batch_derivatives<V>(s, pair_cat_, columns, bt, lanes);
}

class LogitNewton {
 public:
  LogitNewton(const arma::mat& Z, const arma::mat& n, const arma::cube& obs,
              const arma::uvec& base, int steps, int threads,
              const arma::uvec& skip)
      : n_(n), obs_(obs), base_(base), skip_(skip), steps_(steps),
        s_(Z.n_rows, Z.n_cols, n.n_cols, obs.n_cols),
        free_(free_categories(base, s_)),
        rows_(Z, n, skip, free_, s_, threads), cur_(s_.n * s_.q),
        eval_(cur_.size()), delta_(s_.m * s_.nf * s_.q),
        info_(s_.nf * s_.q * s_.nf * s_.q), chol_(info_.size()),
        grad_(s_.nf * s_.q), state_(s_.m), active_(s_.m) {}

  void run(arma::cube& beta);

 private:
  static std::vector<arma::uword> free_categories(const arma::uvec& base,
                                                  const Shape& s) {
    std::vector<arma::uword> free(s.m * s.nf);
    for (arma::uword i = 0; i < s.m; ++i) {
      for (arma::uword j = 0, a = 0; j < s.C; ++j) {
        if (j != base[i]) free[i * s.nf + a++] = j;
      }
    }
    return free;
  }
  void advance(arma::uword i);
  void newton(arma::uword i);
  bool certain_gain(arma::uword i, double decrement) const;
  void set_candidate(arma::uword i);
  double& eval(arma::uword i, arma::uword j, arma::uword c) {
    return eval_[i + s_.m * (j + s_.C * c)];
  }
  double& cur(arma::uword i, arma::uword j, arma::uword c) {
    return cur_[i + s_.m * (j + s_.C * c)];
  }

  const arma::mat& n_;
  const arma::cube& obs_;
  const arma::uvec& base_;
  const arma::uvec& skip_;
  const int steps_;
  const Shape s_;
  // Per logit, its non-baseline categories.
  const std::vector<arma::uword> free_;
  RowSums rows_;
  const double* total_ = nullptr;   // the last pass's sums
  std::vector<double> cur_, eval_;  // m x C x q, as the coefficients
  std::vector<double> delta_;       // per logit, nf x q by rows
  std::vector<double> info_, chol_, grad_;
  std::vector<LogitState> state_;
  std::vector<char> active_;        // the logits the pass evaluates
};

void LogitNewton::run(arma::cube& beta) {
  const Shape& s = s_;
  std::copy(beta.begin(), beta.end(), cur_.begin());
  eval_ = cur_;
  for (arma::uword i = 0; i < s.m; ++i) {
    // A logit without free categories or weight keeps its coefficients.
    const double* w = n_.colptr(i);
    bool weighted = false;
    for (arma::uword t = 0, k = 0; t < s.T && !weighted; ++t) {
      if (k < skip_.n_elem && skip_[k] == t) {
        ++k;
        continue;
      }
      weighted = w[t] > 0;
    }
    if (s.nf == 0 || steps_ <= 0 || !weighted) continue;
    state_[i].need = kDerivatives;
  }
  for (;;) {
    bool any = false;
    for (const LogitState& st : state_) any = any || st.need != kNone;
    if (!any) break;
    bool derivatives = false;
    for (arma::uword i = 0; i < s.m; ++i) {
      active_[i] = state_[i].need != kNone;
      derivatives = derivatives || state_[i].need == kDerivatives;
    }
    total_ = rows_.run(eval_.data(), active_, derivatives);
    for (arma::uword i = 0; i < s.m; ++i) {
      if (state_[i].need != kNone) advance(i);
    }
  }
  std::copy(cur_.begin(), cur_.end(), beta.begin());
}

// Takes logit i's evaluation: accepts or halves a candidate step, and
// starts the next Newton step.
void LogitNewton::advance(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  double linear = 0;
  for (arma::uword j = 0; j < s.C; ++j) {
    for (arma::uword c = 0; c < s.q; ++c) linear += eval(i, j, c) * obs_(i, j, c);
  }
  const double q_eval = linear - total_[i];
  if (!st.searching) {
    // After a step taken on the bound, Q there tells its gain.
    const bool stop = st.certified &&
        q_eval - st.q_cur <= 1e-12 * std::max(1.0, std::fabs(q_eval));
    st.q_cur = q_eval;
    st.certified = false;
    if (stop) {
      st.need = kNone;
    } else {
      newton(i);
    }
    return;
  }
  if (std::isfinite(q_eval) && q_eval >= st.q_cur) {
    const double gain = q_eval - st.q_cur;
    for (arma::uword j = 0; j < s.C; ++j) {
      for (arma::uword c = 0; c < s.q; ++c) cur(i, j, c) = eval(i, j, c);
    }
    st.q_cur = q_eval;
    ++st.step;
    if (gain <= 1e-12 * std::max(1.0, std::fabs(st.q_cur)) || st.step >= steps_) {
      st.need = kNone;
    } else {
      newton(i);
    }
    return;
  }
  // A step that promised no more than the gain that stops the steps, and
  // was turned down by the rounding of Q, is the last one: halving it
  // (up to 34 more passes) could only gain less.
  st.size /= 2;
  if (st.size < 1e-10 ||
      st.promise <= 1e-12 * std::max(1.0, std::fabs(st.q_cur))) {
    st.need = kNone;
    return;
  }
  set_candidate(i);
}

// The Newton step of logit i from the gradient and information of the
// last pass (at its accepted coefficients).
void LogitNewton::newton(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  const arma::uword D = s.nf * s.q;
  const double* G = total_ + s.grad_at;
  const double* S = total_ + s.info_at;
  const arma::uword* fr = free_.data() + i * s.nf;
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword c = 0; c < s.q; ++c) {
      grad_[a * s.q + c] = obs_(i, fr[a], c) - G[(i * s.nf + a) * s.q + c];
    }
  }
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword b = a; b < s.nf; ++b) {
      const double* Sab = S + (i * s.fp + s.pair(a, b)) * s.cov_pairs;
      for (arma::uword c = 0, k = 0; c < s.q; ++c) {
        for (arma::uword d = c; d < s.q; ++d, ++k) {
          const double v = Sab[k];
          info_[(a * s.q + c) * D + b * s.q + d] = v;
          info_[(b * s.q + d) * D + a * s.q + c] = v;
          info_[(a * s.q + d) * D + b * s.q + c] = v;
          info_[(b * s.q + c) * D + a * s.q + d] = v;
        }
      }
    }
  }
  double* delta = delta_.data() + i * D;
  if (!cholesky_solve(info_, chol_, D, grad_.data(), delta)) {
    st.need = kNone;
    return;
  }
  double decrement = 0;
  for (arma::uword k = 0; k < D; ++k) decrement += grad_[k] * delta[k];
  // Newton's decrement: half of it is the gain a full step promises.
  if (!(decrement > 1e-20 * std::max(1.0, std::fabs(st.q_cur)))) {
    st.need = kNone;
    return;
  }
  if (certain_gain(i, decrement)) {
    // Taken without evaluating Q there; the next step, if any, starts from
    // the derivatives at the new coefficients.
    for (arma::uword a = 0; a < s.nf; ++a) {
      for (arma::uword c = 0; c < s.q; ++c) {
        cur(i, fr[a], c) += delta[a * s.q + c];
      }
    }
    ++st.step;
    st.searching = false;
    st.certified = true;
    if (st.step >= steps_) {
      st.need = kNone;
      return;
    }
    for (arma::uword j = 0; j < s.C; ++j) {
      for (arma::uword c = 0; c < s.q; ++c) eval(i, j, c) = cur(i, j, c);
    }
    st.need = kDerivatives;
    return;
  }
  st.searching = true;
  st.size = 1;
  st.promise = decrement / 2;
  set_candidate(i);
}

// Whether the full Newton step delta of logit i surely raises Q, from the
// last pass's information and largest covariates. Along the step, each
// row's log-sum-exp has a second derivative that changes by at most the
// factor exp(R_t s), R_t the range of the step's logits over the
// categories (third central moment <= range x variance), so
//   Q(beta + delta) - Q(beta) >= g.delta - phi(R) delta' I delta,
// phi(R) = (e^R - 1 - R) / R^2, R >= every R_t: the sum over c of the
// range of delta_jc over the categories (the baseline's 0 among them)
// times max |z_c|. For the Newton step delta' I delta is the decrement
// g.delta, so the bound proves a gain while phi(R) < 1, R below about
// 1.79. Near the optimum it holds for the full step, and the pass that
// would evaluate Q there is saved.
bool LogitNewton::certain_gain(arma::uword i, double decrement) const {
  const Shape& s = s_;
  const arma::uword D = s.nf * s.q;
  const double* delta = delta_.data() + i * D;
  double R = 0;
  for (arma::uword c = 0; c < s.q; ++c) {
    double lo = 0, hi = 0;
    for (arma::uword a = 0; a < s.nf; ++a) {
      lo = std::min(lo, delta[a * s.q + c]);
      hi = std::max(hi, delta[a * s.q + c]);
    }
    R += (hi - lo) * total_[s.zmax_at + c];
  }
  if (!(R < 2)) return false;  // (and not NaN)
  const double phi =
      R < 1e-3 ? 0.5 + R * (1.0 / 6 + R * (1.0 / 24 + R * (1.0 / 120 + R / 720)))
               : (std::expm1(R) - R) / (R * R);
  double quad = 0;
  for (arma::uword k = 0; k < D; ++k) {
    double v = 0;
    for (arma::uword l = 0; l < D; ++l) v += info_[k * D + l] * delta[l];
    quad += delta[k] * v;
  }
  // A margin for the rounding of the sums behind g and I.
  return quad > 0 && decrement - phi * quad > 1e-6 * decrement;
}

void LogitNewton::set_candidate(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  const double* delta = delta_.data() + i * s.nf * s.q;
  for (arma::uword j = 0; j < s.C; ++j) {
    for (arma::uword c = 0; c < s.q; ++c) eval(i, j, c) = cur(i, j, c);
  }
  const arma::uword* fr = free_.data() + i * s.nf;
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword c = 0; c < s.q; ++c) {
      eval(i, fr[a], c) += st.size * delta[a * s.q + c];
    }
  }
  // Its derivatives there serve the next step, if there is one.
  st.need = st.step + 1 < steps_ ? kDerivatives : kValue;
}

}  // namespace

void logit_newton(const arma::mat& Z, const arma::mat& n, const arma::cube& obs,
                  const arma::uvec& base, int steps, int threads,
                  arma::cube& beta, const arma::uvec& skip) {
  const arma::uword m = beta.n_rows, C = beta.n_cols, q = beta.n_slices;
  if (Z.n_cols != q || n.n_rows != Z.n_rows || n.n_cols != m) {
    throw std::invalid_argument(
        "the design, weights and coefficients of the logits do not conform");
  }
  if (obs.n_rows != m || obs.n_cols != C || obs.n_slices != q) {
    throw std::invalid_argument(
        "the sums by category must have the shape of the coefficients");
  }
  if (base.n_elem != m || (m > 0 && base.max() >= C)) {
    throw std::invalid_argument("every logit needs a baseline category");
  }
  // One branch-free sweep (it vectorises), the error after it.
  const double* w = n.memptr();
  int bad = 0;
  TARNWICK_LOGIT_SIMD_OR_BAD
  for (arma::uword k = 0; k < n.n_elem; ++k) {
    bad |= !(w[k] >= 0 && w[k] <= std::numeric_limits<double>::max());
  }
  if (bad) {
    throw std::invalid_argument("the weights must be finite and not negative");
  }
  for (arma::uword k = 0; k < skip.n_elem; ++k) {
    if (skip[k] >= Z.n_rows || (k > 0 && skip[k] <= skip[k - 1])) {
      throw std::invalid_argument("the rows to skip must increase within the design");
    }
  }
  if (m == 0 || C == 0 || q == 0 || Z.n_rows == 0) return;
  LogitNewton(Z, n, obs, base, steps, threads, skip).run(beta);
}

}  // namespace tarnwick
