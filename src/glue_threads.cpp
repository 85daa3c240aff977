// The thread count of the compiled code: one setting in this process, set
// from R by tarnwick_threads() (at load time and whenever the user changes
// it) and read by every binding, so no call has to ask R for it. A forked
// child process always runs on one thread: the thread pool does not
// survive a fork.
#include "frame.h"
#include "parallel.h"
#include "thread_limits.h"

#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#define TARNWICK_GETPID _getpid
#else
#include <unistd.h>
#define TARNWICK_GETPID getpid
#endif

namespace {

int g_threads = 1;
// The process that set the count first: the one that loaded the library.
long g_owner = 0;

constexpr int kMaxThreads = 1024;

}  // namespace

namespace tarnwick {

int thread_setting() {
  return static_cast<long>(TARNWICK_GETPID()) == g_owner ? g_threads : 1;
}

}  // namespace tarnwick

using namespace tarnwick;

// Sets the count (1 .. 1024) and returns the previous one.
extern "C" SEXP _Tarnwick_set_threads(SEXP n) {
  TARNWICK_BEGIN
  const int value = int_scalar(n);
  if (value < 1 || value > kMaxThreads) {
    throw std::invalid_argument("the thread count must be from 1 to 1024");
  }
  const int old = thread_setting();
  if (g_owner == 0) g_owner = static_cast<long>(TARNWICK_GETPID());
  g_threads = value;
  TARNWICK_RETURN(r_int(old))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_get_threads() {
  TARNWICK_BEGIN
  TARNWICK_RETURN(r_int(thread_setting()))
  TARNWICK_END
}

// For tests: every row threshold becomes `rows` (0 restores them); returns
// the previous setting.
extern "C" SEXP _Tarnwick_test_thread_rows(SEXP rows) {
  TARNWICK_BEGIN
  const int value = int_scalar(rows);
  if (value < 0) throw std::invalid_argument("rows must be at least 0");
  const int old = static_cast<int>(limits::test_rows().load());
  set_test_thread_rows(static_cast<std::size_t>(value));
  TARNWICK_RETURN(r_int(old))
  TARNWICK_END
}

// For tests: every parallel region waits for its whole team (see
// thread_limits.h); returns the previous setting.
extern "C" SEXP _Tarnwick_test_full_team(SEXP on) {
  TARNWICK_BEGIN
  const int value = int_scalar(on);
  const bool old = limits::test_full_team().exchange(value != 0);
  TARNWICK_RETURN(r_int(old ? 1 : 0))
  TARNWICK_END
}

// The most threads any parallel region ran on since the last call.
extern "C" SEXP _Tarnwick_threads_used() {
  TARNWICK_BEGIN
  TARNWICK_RETURN(r_int(threads_used()))
  TARNWICK_END
}

// The pool's threads run the library's code: they end before it is
// unloaded.
extern "C" void R_unload_Tarnwick(DllInfo*) { stop_thread_pool(); }
