// The one way the library runs work on several threads. A body that throws
// does not end the process: each thread catches, the threads join, and the
// exception of the lowest failing index is rethrown, as a serial loop would
// have thrown it. Bodies must not call R.
#ifndef TARNWICK_PARALLEL_H
#define TARNWICK_PARALLEL_H

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#include "thread_limits.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarnwick {

// Doubles that one thread writes at every step, in a block whose cache lines
// (and their prefetched neighbours) hold nothing else. Small blocks freed by
// one thread are handed to the next caller on any thread, so two threads'
// scratch vectors can otherwise end up side by side and every write of one
// evicts the other's line: a 2-3 times slower pass, at random.
class PaddedDoubles {
 public:
  explicit PaddedDoubles(std::size_t n) : mem_(n + 2 * kPad, 0.0) {}
  double* data() { return mem_.data() + kPad; }
  const double* data() const { return mem_.data() + kPad; }

 private:
  static constexpr std::size_t kPad = 16;  // 128 bytes: a pair of lines
  std::vector<double> mem_;
};

// Runs body(i) for i = 0 .. n - 1 on at most n_threads threads, in static
// contiguous blocks of indices. With one thread (or one index) it is a plain
// loop. Which thread runs an index never changes a result as long as body(i)
// writes only what belongs to index i.
template <class Body>
void parallel_for(int n_threads, std::size_t n, Body&& body) {
  const int threads =
      static_cast<int>(std::min<std::size_t>(n, std::max(n_threads, 1)));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
#ifdef _OPENMP
  // One slot per thread, allocated before the region: the first index that
  // failed on that thread and its exception.
  std::vector<std::size_t> failed_at(threads,
                                     std::numeric_limits<std::size_t>::max());
  std::vector<std::exception_ptr> failure(threads);
  const long long count = static_cast<long long>(n);
  int team = 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long long i = 0; i < count; ++i) {
    const int thread = omp_get_thread_num();
    if (i == 0) team = omp_get_num_threads();
    if (failure[thread]) continue;  // a serial loop would have stopped
    try {
      body(static_cast<std::size_t>(i));
    } catch (...) {
      failure[thread] = std::current_exception();
      failed_at[thread] = static_cast<std::size_t>(i);
    }
  }
  note_team(team);
  int first = -1;
  for (int t = 0; t < threads; ++t) {
    if (failure[t] && (first < 0 || failed_at[t] < failed_at[first])) first = t;
  }
  if (first >= 0) std::rethrow_exception(failure[first]);
#else
  for (std::size_t i = 0; i < n; ++i) body(i);
#endif
}

// Two independent pieces of work side by side (two threads when allowed);
// the first one's exception wins if both fail.
template <class First, class Second>
void parallel_pair(int n_threads, First&& first, Second&& second) {
  parallel_for(std::min(n_threads, 2), 2, [&](std::size_t i) {
    if (i == 0) {
      first();
    } else {
      second();
    }
  });
}

}  // namespace tarnwick

#endif
