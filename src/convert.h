// R values in and out of the call frame: argument kinds, result kinds and the
// few calls into R that the wrappers need. Everything here that can raise an
// R error runs under R's unwind protection, so the error becomes a
// Rcpp::LongjumpException, destructors run, and the wrapper resumes R's own
// error unchanged after its clean-up.
#ifndef TARNWICK_CONVERT_H
#define TARNWICK_CONVERT_H

#include "arma_config.h"
#include "run_options.h"

#include <RcppArmadillo.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnwick {

// Runs `fn` (returning SEXP) under R's unwind protection.
template <typename F>
SEXP r_protect(F&& fn) {
  using Fn = typename std::remove_reference<F>::type;
  return Rcpp::unwindProtect(
      [](void* data) -> SEXP { return (*static_cast<Fn*>(data))(); },
      static_cast<void*>(&fn));
}

// Keeps one R object alive (on Rcpp's precious list) while the value lives.
class RHeld {
 public:
  RHeld();
  RHeld(SEXP object, SEXP token);
  RHeld(RHeld&& other) noexcept;
  RHeld& operator=(RHeld&& other) noexcept;
  RHeld(const RHeld&) = delete;
  RHeld& operator=(const RHeld&) = delete;
  ~RHeld();
  SEXP get() const { return object_; }

 private:
  SEXP object_;
  SEXP token_;
};

RHeld hold(SEXP x);

// An external pointer tagged `tag`, with no address yet and `finalizer`
// registered: set the address (R_SetExternalPtrAddr) once it is made, so
// that nothing can fail between the object passing to R and R owning it.
RHeld r_external_pointer(const char* tag, R_CFinalizer_t finalizer);

// The address of an external pointer tagged `tag`; null for anything else
// (or one already cleared).
void* external_address(SEXP x, const char* tag);

// The T x K posteriors that an E-step kept in the run's workspace (an
// external pointer from _Tarnwick_hmm_workspace); throws when `workspace`
// is none or has no room for them.
double* kept_posteriors(SEXP workspace, arma::uword T, arma::uword K);

// R's length, with R's own error for a long vector.
int r_length(SEXP x);

// Rf_warning that cannot jump over the frame (options(warn = 2)).
void r_warning(const std::string& message);

// The thread count that tarnwick_threads() set (1 in a forked child).
int thread_setting();

// How the model code runs in this call: the option Tarnwick.exact, and the
// thread count when `rows` time points are enough for threads to be used at
// all.
RunOptions run_options(arma::uword rows);

// Argument kinds.
arma::mat copied_matrix(SEXP x);
arma::vec copied_vector(SEXP x);
arma::rowvec copied_row(SEXP x);
int int_scalar(SEXP x);
double double_scalar(SEXP x);
bool bool_scalar(SEXP x);
RHeld list_handle(SEXP x);
std::vector<arma::rowvec> row_list(SEXP x);
std::vector<arma::mat> matrix_list(SEXP x);

// Rows, columns and slices of a validated shape.
struct Extent {
  arma::uword n_rows;
  arma::uword n_cols;
  arma::uword n_slices;
};

// Copied-kind arguments that the routine only reads: the same checks, in
// the same order, but a double value is read in place instead of copied.
class ReadOnlyMatrix {
 public:
  explicit ReadOnlyMatrix(SEXP x);
  const arma::mat& get() const { return *mat_; }

 private:
  RHeld storage_;
  std::unique_ptr<arma::mat> mat_;
};

class ReadOnlyVector {
 public:
  explicit ReadOnlyVector(SEXP x);
  const arma::vec& get() const { return *vec_; }

 private:
  RHeld storage_;
  std::unique_ptr<arma::vec> vec_;
};

// A double matrix viewed in place (a coerced copy when x is not double).
// Also serves as the numeric matrix handle.
class SharedMatrix {
 public:
  explicit SharedMatrix(SEXP x);
  const arma::mat& get() const { return mat_; }

 private:
  RHeld storage_;
  Extent extent_;
  arma::mat mat_;
};

// A double vector viewed in place; also the numeric vector handle.
class SharedVector {
 public:
  explicit SharedVector(SEXP x);
  const arma::vec& get() const { return vec_; }

 private:
  RHeld storage_;
  arma::vec vec_;
};

// A three-dimensional double array viewed in place.
class SharedCube {
 public:
  explicit SharedCube(SEXP x);
  const arma::cube& get() const { return cube_; }

 private:
  RHeld storage_;
  Extent extent_;
  arma::cube cube_;
};

// Result kinds. Each allocates a new R value, held from the start.
RHeld r_double(double value);
RHeld r_int(int value);
RHeld r_bool(bool value);
RHeld r_matrix(const arma::mat& m);
RHeld r_column(const arma::vec& v);  // an n x 1 matrix
RHeld r_cube(const arma::cube& c);
// A new R vector of the given type and length; R's own error for a length
// it refuses (a negative one, say) passes through the frame's clean-up.
RHeld r_vector(SEXPTYPE type, R_xlen_t length);

// R storage allocated up front and filled in place from C++, so large
// results are not held twice.
class RMatrix {
 public:
  RMatrix(arma::uword n_rows, arma::uword n_cols);
  arma::mat& get() { return mat_; }
  SEXP sexp() const { return held_.get(); }

 private:
  RHeld held_;
  arma::mat mat_;
};

class RCube {
 public:
  RCube(arma::uword n_rows, arma::uword n_cols, arma::uword n_slices);
  arma::cube& get() { return cube_; }
  SEXP sexp() const { return held_.get(); }

 private:
  RHeld held_;
  arma::cube cube_;
};

// A new R list, filled by position. With names, the names fix the element
// order, as a list built empty and assigned by name would have it.
class RList {
 public:
  explicit RList(R_xlen_t length);
  explicit RList(const std::vector<const char*>& names);
  void set(R_xlen_t i, const RHeld& value) { set(i, value.get()); }
  void set(R_xlen_t i, SEXP value);  // value must be protected
  SEXP sexp() const { return held_.get(); }
  RHeld release() { return std::move(held_); }

 private:
  RHeld held_;
};

// The random-number scope of one call: R's generator state is fetched when
// the outermost scope opens and stored back when it closes.
class RngScope {
 public:
  RngScope();
  ~RngScope();
  RngScope(const RngScope&) = delete;
  RngScope& operator=(const RngScope&) = delete;
};

}  // namespace tarnwick

#endif
