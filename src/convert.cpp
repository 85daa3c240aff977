/*
 * Converts R values to Armadillo containers for the package's wrappers, and Armadillo results back
 * to R values. Arguments are either copied into Armadillo-owned memory (the copied_* functions) or
 * viewed in place over R's doubles (ReadOnly*, Shared*), coercing first when they are not doubles.
 * Every view keeps its R object alive through an RHeld member declared before the container, so
 * the hold exists before the view is built. Shapes are checked before any view or allocation
 * exists, because a view reads as many elements as its dimensions claim. Each call that can raise
 * an R error runs through r_protect or hold_fresh, so the error arrives as a C++ exception.
 */
#include "convert.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarnwick {

namespace {

// This is 2^32 - 1, the largest count a 32-bit arma::uword holds. Sizes are compared as doubles,
// so a product of dimensions that would wrap an integer is still caught.
const double kMaxElements = 4294967295.0;  // 32-bit element counts

// Only logical, integer, double, complex and raw values pass; strings, lists and everything else
// are refused before any coercion is tried.
bool is_coercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// For example, a character vector asked for as double reports type=character and target=double.
[[noreturn]] void throw_not_compatible(SEXP x, SEXPTYPE target) {
  throw Rcpp::not_compatible(
      "Not compatible with requested type: [type=%s; target=%s].",
      Rf_type2char(TYPEOF(x)), Rf_type2char(target));
}

// Makes an R value with `make` and holds it, in one protected step, so that
// neither the allocation nor the hold can jump over the frame.
template <typename F>
RHeld hold_fresh(F make) {
  SEXP token = R_NilValue;
  SEXP out = r_protect([&] {
    // The local PROTECT covers v while Rcpp_precious_preserve runs, since that call can allocate.
    // UNPROTECT leaves the protect stack balanced when the lambda returns.
    SEXP v = PROTECT(make());
    token = Rcpp::Rcpp_precious_preserve(v);
    UNPROTECT(1);
    return v;
  });
  // The RHeld owns the token, and its destructor takes the object off the precious list.
  return RHeld(out, token);
}

void fill(SEXP out, const double* data, arma::uword n) {
  // The guard keeps memcpy from being called when an empty Armadillo object has no memory behind
  // its memptr.
  if (n > 0) std::memcpy(REAL(out), data, sizeof(double) * n);
}

// Coerces with R's own rules and warnings, then holds the result.
RHeld coerce_held(SEXP x, SEXPTYPE target) {
  if (!is_coercible(x)) throw_not_compatible(x, target);
  // A value already of the target type is held as it is, with no copy; only other coercible types
  // get a new, held, coerced vector.
  if (static_cast<SEXPTYPE>(TYPEOF(x)) == target) return hold(x);
  return hold_fresh([&] { return Rf_coerceVector(x, target); });
}

// A "dim" that R itself would refuse (NA or negative entries, or a product
// other than the length) can arrive from a damaged saved file; reading by it
// would run past the vector, so it is no matrix at all.
Extent matrix_shape(SEXP x, SEXP dim) {
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) throw Rcpp::not_a_matrix();
  const int* d = INTEGER(dim);
  // NA_integer_ is INT_MIN, so the negative test also refuses NA. For a vector of length 12, dim
  // c(3, 4) passes and c(3, 5) throws. The product is taken in double so that large dims cannot
  // overflow int.
  if (d[0] < 0 || d[1] < 0 ||
      static_cast<double>(d[0]) * static_cast<double>(d[1]) !=
          static_cast<double>(Rf_xlength(x))) {
    throw Rcpp::not_a_matrix();
  }
  return {static_cast<arma::uword>(d[0]), static_cast<arma::uword>(d[1]), 1};
}

void check_mat_size(double n_elem) {
  // For example, 70000 x 70000 is 4.9e9 elements and throws, and the check runs before anything is
  // allocated.
  if (n_elem > kMaxElements) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
}

// Copies the elements of x (any coercible type) as doubles into out.
void copy_as_double(SEXP x, double* out, R_xlen_t n) {
  if (TYPEOF(x) == REALSXP) {
    if (n > 0) std::memcpy(out, REAL(x), sizeof(double) * n);
    return;
  }
  // The coerced copy is released when `coerced` leaves scope, which is after the memcpy. The
  // caller's n must not exceed x's length.
  RHeld coerced = coerce_held(x, REALSXP);
  if (n > 0) std::memcpy(out, REAL(coerced.get()), sizeof(double) * n);
}

template <typename Vec>
Vec copied_vector_kind(SEXP x) {
  // r_length runs first, so a long vector raises R's length error before the type check.
  const int n = r_length(x);
  if (!is_coercible(x)) throw_not_compatible(x, REALSXP);
  Vec out(static_cast<arma::uword>(n));
  copy_as_double(x, out.memptr(), n);
  return out;
}

template <typename T, SEXPTYPE RTYPE>
T scalar(SEXP x) {
  const int n = r_length(x);
  // Both a length-0 and a length-2 argument throw, naming extents 0 and 2. RTYPE is a template
  // constant, so only one of the returns below applies.
  if (n != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  }
  RHeld value = coerce_held(x, RTYPE);
  if (RTYPE == INTSXP) return static_cast<T>(INTEGER(value.get())[0]);
  if (RTYPE == LGLSXP) return static_cast<T>(LOGICAL(value.get())[0] != 0);
  return static_cast<T>(REAL(value.get())[0]);
}

void check_list(SEXP x) {
  if (TYPEOF(x) != VECSXP) throw_not_compatible(x, VECSXP);
}

// Large results are written once, page by page; on Linux, asking for huge
// pages cuts the number of page faults that first writes cost
// (bench/engine-tricks.R). Only a hint: nothing changes if the kernel
// declines.
void advise_huge_pages(SEXP x) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && \
    !defined(TARNWICK_NO_HUGE_PAGES)
  // Huge pages are 2 MiB. begin rounds the data start up and end rounds the data end down, so only
  // whole aligned pages inside the vector are advised. Example: data starting at 3 MiB with
  // 1,000,000 doubles ends at 11,145,728 bytes, which gives begin 4 MiB and end 10 MiB, so 6 MiB
  // is advised.
  const std::uintptr_t huge = std::uintptr_t(2) << 20;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(REAL(x));
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end =
      (start + sizeof(double) * static_cast<std::uintptr_t>(XLENGTH(x))) &
      ~(huge - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)x;
#endif
}

RHeld alloc_held(R_xlen_t n, const std::vector<int>& dim) {
  return hold_fresh([&] {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, n));
    // dims stays protected across Rf_setAttrib, which can allocate. Sizes arrive already cast to
    // int by the callers.
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, dim.size()));
    for (size_t i = 0; i < dim.size(); ++i) INTEGER(dims)[i] = dim[i];
    Rf_setAttrib(v, R_DimSymbol, dims);
    UNPROTECT(2);
    return v;
  });
}

RHeld matrix_storage(arma::uword n_rows, arma::uword n_cols) {
  // The size check comes before the int casts and before R allocates.
  check_mat_size(static_cast<double>(n_rows) * n_cols);
  return alloc_held(static_cast<R_xlen_t>(n_rows) * n_cols,
                    {static_cast<int>(n_rows), static_cast<int>(n_cols)});
}

RHeld cube_storage(arma::uword n_rows, arma::uword n_cols,
                   arma::uword n_slices) {
  if (static_cast<double>(n_rows) * n_cols * n_slices > kMaxElements) {
    throw std::logic_error(
        "Cube::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  return alloc_held(static_cast<R_xlen_t>(n_rows) * n_cols * n_slices,
                    {static_cast<int>(n_rows), static_cast<int>(n_cols),
                     static_cast<int>(n_slices)});
}

}  // namespace

RHeld::RHeld() : object_(R_NilValue), token_(R_NilValue) {}

RHeld::RHeld(SEXP object, SEXP token) : object_(object), token_(token) {}

RHeld::RHeld(RHeld&& other) noexcept
    : object_(other.object_), token_(other.token_) {
  // The source is left holding nothing, so its destructor never removes the same token a second
  // time.
  other.object_ = R_NilValue;
  other.token_ = R_NilValue;
}

RHeld& RHeld::operator=(RHeld&& other) noexcept {
  if (this != &other) {
    // Swapping hands this object's previous hold to `other`, which releases it when it is
    // destroyed.
    std::swap(object_, other.object_);
    std::swap(token_, other.token_);
  }
  return *this;
}

RHeld::~RHeld() {
  // A default-constructed or moved-from RHeld has R_NilValue as its token and releases nothing.
  if (token_ != R_NilValue) Rcpp::Rcpp_precious_remove(token_);
}

RHeld hold(SEXP x) {
  SEXP token = r_protect([x] { return Rcpp::Rcpp_precious_preserve(x); });
  return RHeld(x, token);
}

RHeld r_external_pointer(const char* tag, R_CFinalizer_t finalizer) {
  return hold_fresh([&] {
    SEXP symbol = Rf_install(tag);
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, symbol, R_NilValue));
    // TRUE asks R to run the finalizer at session end as well as at collection.
    R_RegisterCFinalizerEx(pointer, finalizer, TRUE);
    UNPROTECT(1);
    return pointer;
  });
}

void* external_address(SEXP x, const char* tag) {
  if (TYPEOF(x) != EXTPTRSXP) return nullptr;
  const SEXP t = R_ExternalPtrTag(x);
  // A wrong type, a tag that is not a symbol, or a different tag name all yield null, so callers
  // test the result before using it.
  if (TYPEOF(t) != SYMSXP || std::strcmp(CHAR(PRINTNAME(t)), tag) != 0) {
    return nullptr;
  }
  return R_ExternalPtrAddr(x);
}

int r_length(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP:
      return 0;
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case VECSXP:
    case EXPRSXP:
    case RAWSXP:
      // Vector types short enough for int are answered without calling into R. Other types and
      // long vectors go through Rf_length under protection, so R's own error surfaces as an
      // exception.
      if (XLENGTH(x) <= INT_MAX) return static_cast<int>(XLENGTH(x));
      break;
    default:
      break;
  }
  int n = 0;
  r_protect([&] {
    n = Rf_length(x);
    // r_protect needs an SEXP result, so R_NilValue is returned.
    return R_NilValue;
  });
  return n;
}

void r_warning(const std::string& message) {
  r_protect([&] {
    // Under options(warn = 2), Rf_warning raises an error, which r_protect turns into an
    // exception.
    Rf_warning("%s", message.c_str());
    return R_NilValue;
  });
}

arma::mat copied_matrix(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // The checks run in this order: dim present with two entries, dim consistent with the length,
  // size within the limit, then type. A character matrix therefore fails only at the type check.
  if (Rf_isNull(dim) || r_length(dim) != 2) throw Rcpp::not_a_matrix();
  const Extent shape = matrix_shape(x, dim);
  check_mat_size(static_cast<double>(shape.n_rows) * shape.n_cols);
  if (!is_coercible(x)) throw_not_compatible(x, REALSXP);
  arma::mat out(shape.n_rows, shape.n_cols);
  copy_as_double(x, out.memptr(), Rf_xlength(x));
  return out;
}

ReadOnlyMatrix::ReadOnlyMatrix(SEXP x) {
  if (TYPEOF(x) != REALSXP) {
    // Non-double input is copied by copied_matrix, so the same errors appear either way.
    mat_.reset(new arma::mat(copied_matrix(x)));
    return;
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dim) || r_length(dim) != 2) throw Rcpp::not_a_matrix();
  const Extent shape = matrix_shape(x, dim);
  check_mat_size(static_cast<double>(shape.n_rows) * shape.n_cols);
  storage_ = hold(x);
  // copy_aux_mem false and strict true make the matrix use R's memory, never copying or
  // reallocating it. storage_ keeps x alive for as long as the view exists.
  mat_.reset(new arma::mat(REAL(x), shape.n_rows, shape.n_cols, false, true));
}

ReadOnlyVector::ReadOnlyVector(SEXP x) {
  if (TYPEOF(x) != REALSXP) {
    vec_.reset(new arma::vec(copied_vector(x)));
    return;
  }
  const int n = r_length(x);
  storage_ = hold(x);
  vec_.reset(new arma::vec(REAL(x), static_cast<arma::uword>(n), false, true));
}

arma::vec copied_vector(SEXP x) { return copied_vector_kind<arma::vec>(x); }

arma::rowvec copied_row(SEXP x) { return copied_vector_kind<arma::rowvec>(x); }

int int_scalar(SEXP x) { return scalar<int, INTSXP>(x); }

double double_scalar(SEXP x) { return scalar<double, REALSXP>(x); }

bool bool_scalar(SEXP x) { return scalar<bool, LGLSXP>(x); }

RHeld list_handle(SEXP x) {
  // Any other value is converted by calling as.list in the global environment, which can dispatch
  // to user methods.
  if (TYPEOF(x) == VECSXP) return hold(x);
  RHeld list = hold_fresh([&] {
    SEXP call = PROTECT(Rf_lang2(Rf_install("as.list"), x));
    SEXP out = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return out;
  });
  // A masked as.list() may return anything; reading it as a list would not
  // be safe.
  check_list(list.get());
  return list;
}

std::vector<arma::rowvec> row_list(SEXP x) {
  check_list(x);
  const int n = r_length(x);
  std::vector<arma::rowvec> out;
  out.reserve(n);
  // A failure at element i throws, and the rows already copied are discarded along with out.
  for (int i = 0; i < n; ++i) out.push_back(copied_row(VECTOR_ELT(x, i)));
  return out;
}

std::vector<arma::mat> matrix_list(SEXP x) {
  check_list(x);
  const int n = r_length(x);
  std::vector<arma::mat> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(copied_matrix(VECTOR_ELT(x, i)));
  return out;
}

namespace {

Extent shared_matrix_extent(SEXP x) {
  // Rf_isMatrix requires a two-entry dim, and matrix_shape then checks its values.
  if (!Rf_isMatrix(x)) throw Rcpp::not_a_matrix();
  const Extent shape = matrix_shape(x, Rf_getAttrib(x, R_DimSymbol));
  check_mat_size(static_cast<double>(shape.n_rows) * shape.n_cols);
  return shape;
}

Extent shared_cube_extent(SEXP data) {
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  if (Rf_isNull(dim)) throw_not_compatible(dim, INTSXP);
  // The dim is coerced to integer here, so a double dim such as c(2, 3, 4) is accepted. With 24
  // elements it passes; with 23 it throws the invalid-dim error.
  RHeld dims = coerce_held(dim, INTSXP);
  if (r_length(dims.get()) != 3) {
    throw Rcpp::exception(
        "Error converting object to arma::Cube<T>:\nInput array must have "
        "exactly 3 dimensions.\n");
  }
  const int* d = INTEGER(dims.get());
  const double n_elem = static_cast<double>(d[0]) * d[1] * d[2];
  if (d[0] < 0 || d[1] < 0 || d[2] < 0 ||
      n_elem != static_cast<double>(Rf_xlength(data))) {
    throw Rcpp::exception(
        "Error converting object to arma::Cube<T>:\nInput array has an "
        "invalid \"dim\" attribute.\n");
  }
  if (n_elem > kMaxElements) {
    throw std::logic_error(
        "Cube::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  return {static_cast<arma::uword>(d[0]), static_cast<arma::uword>(d[1]),
          static_cast<arma::uword>(d[2])};
}

}  // namespace

// The advanced constructors below make strict views: the containers use R's
// memory and never reallocate it.
SharedMatrix::SharedMatrix(SEXP x)
    : storage_(coerce_held(x, REALSXP)),
      extent_(shared_matrix_extent(storage_.get())),
      mat_(REAL(storage_.get()), extent_.n_rows, extent_.n_cols, false, true) {}

// The comma expression runs check_mat_size before REAL is read. storage_ is declared first, so it
// is already initialised at this point.
SharedVector::SharedVector(SEXP x)
    : storage_(coerce_held(x, REALSXP)),
      vec_((check_mat_size(static_cast<double>(Rf_xlength(storage_.get()))),
            REAL(storage_.get())),
           static_cast<arma::uword>(Rf_xlength(storage_.get())), false, true) {}

SharedCube::SharedCube(SEXP x)
    : storage_(coerce_held(x, REALSXP)),
      extent_(shared_cube_extent(storage_.get())),
      cube_(REAL(storage_.get()), extent_.n_rows, extent_.n_cols,
            extent_.n_slices, false, true) {}

RHeld r_double(double value) {
  return hold_fresh([value] { return Rf_ScalarReal(value); });
}

RHeld r_int(int value) {
  return hold_fresh([value] { return Rf_ScalarInteger(value); });
}

RHeld r_bool(bool value) {
  return hold_fresh([value] { return Rf_ScalarLogical(value ? TRUE : FALSE); });
}

RHeld r_matrix(const arma::mat& m) {
  RHeld out = alloc_held(static_cast<R_xlen_t>(m.n_elem),
                         {static_cast<int>(m.n_rows),
                          static_cast<int>(m.n_cols)});
  // Armadillo and R both store column-major, so a flat copy keeps element order.
  fill(out.get(), m.memptr(), m.n_elem);
  return out;
}

RHeld r_column(const arma::vec& v) {
  RHeld out = alloc_held(static_cast<R_xlen_t>(v.n_elem),
                         {static_cast<int>(v.n_elem), 1});
  fill(out.get(), v.memptr(), v.n_elem);
  return out;
}

RHeld r_cube(const arma::cube& c) {
  RHeld out = alloc_held(
      static_cast<R_xlen_t>(c.n_elem),
      {static_cast<int>(c.n_rows), static_cast<int>(c.n_cols),
       static_cast<int>(c.n_slices)});
  fill(out.get(), c.memptr(), c.n_elem);
  return out;
}

RHeld r_vector(SEXPTYPE type, R_xlen_t length) {
  return hold_fresh([=] { return Rf_allocVector(type, length); });
}

// The element count is checked before R allocates: the view's 32-bit count
// would otherwise wrap, and it would read and write at wrapped offsets.
RMatrix::RMatrix(arma::uword n_rows, arma::uword n_cols)
    : held_(matrix_storage(n_rows, n_cols)),
      mat_(REAL(held_.get()), n_rows, n_cols, false, true) {
  // The advice is given right after allocation, before the first writes that page-fault.
  advise_huge_pages(held_.get());
}

RCube::RCube(arma::uword n_rows, arma::uword n_cols, arma::uword n_slices)
    : held_(cube_storage(n_rows, n_cols, n_slices)),
      cube_(REAL(held_.get()), n_rows, n_cols, n_slices, false, true) {
  advise_huge_pages(held_.get());
}

RList::RList(R_xlen_t length)
    : held_(hold_fresh([length] { return Rf_allocVector(VECSXP, length); })) {}

RList::RList(const std::vector<const char*>& names)
    : held_(hold_fresh([&] {
        // Elements start as NULL. nm stays protected while each Rf_mkChar allocates.
        SEXP out = PROTECT(Rf_allocVector(VECSXP, names.size()));
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
          SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
        }
        Rf_setAttrib(out, R_NamesSymbol, nm);
        UNPROTECT(2);
        return out;
      })) {}

void RList::set(R_xlen_t i, SEXP value) {
  // The list then references value. value must stay protected until this call returns.
  SET_VECTOR_ELT(held_.get(), i, value);
}

RunOptions run_options(arma::uword rows) {
  RunOptions options;
  SEXP exact = Rf_GetOption1(Rf_install("Tarnwick.exact"));
  // Only a single logical TRUE enables exact mode; FALSE, NA, 1 or a string leave it off.
  options.exact = TYPEOF(exact) == LGLSXP && XLENGTH(exact) == 1 &&
                  LOGICAL(exact)[0] == TRUE;
  // Below parallel_min_rows() rows, threads keeps RunOptions' default.
  if (rows >= parallel_min_rows()) options.threads = thread_setting();
  return options;
}

RngScope::RngScope() {
  // R's generator state is fetched under protection, so an error there becomes an exception. The
  // matching exit runs in the destructor, including during unwinding.
  r_protect([] {
    Rcpp::internal::enterRNGScope();
    return R_NilValue;
  });
}

RngScope::~RngScope() { Rcpp::internal::exitRNGScope(); }

}  // namespace tarnwick
