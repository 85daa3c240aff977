// When work is split across threads: the row counts from which a second
// thread pays for itself, in one place, and a record of how many threads
// the parallel regions really ran on. Plain C++; nothing here knows about R.
//
// A test-only setting (set_test_thread_rows, reached from R through the
// internal function .test_thread_rows()) lowers every threshold to a few
// rows, so that tests can run two threads on data small enough to check by
// hand, and read back through threads_used() that two threads ran.
#ifndef TARNWICK_THREAD_LIMITS_H
#define TARNWICK_THREAD_LIMITS_H

#include <atomic>
#include <cstddef>

namespace tarnwick {

namespace limits {
// Below this many time points in all, a call does not use threads at all:
// waking them costs more than the work they would share.
constexpr std::size_t kParallelMinRows = 2048;
// The driver's passes and updates, over one sequence.
constexpr std::size_t kThreadedRows = 2048;
// Its emission densities and scaled sums.
constexpr std::size_t kThreadedScaledRows = 4096;

// 0 when unset; otherwise every threshold above is this many rows.
inline std::atomic<std::size_t>& test_rows() {
  static std::atomic<std::size_t> rows(0);
  return rows;
}

inline std::size_t pick(std::size_t normal) {
  const std::size_t t = test_rows().load(std::memory_order_relaxed);
  return t > 0 ? t : normal;
}

// Set: a region waits until every thread it offered work to has joined, so
// that a test can see two threads run even when the machine is too busy
// for the second to arrive before the first has done everything.
inline std::atomic<bool>& test_full_team() {
  static std::atomic<bool> on(false);
  return on;
}

// The largest team a parallel region ran on since the last reset.
inline std::atomic<int>& largest_team() {
  static std::atomic<int> team(0);
  return team;
}
}  // namespace limits

inline std::size_t parallel_min_rows() {
  return limits::pick(limits::kParallelMinRows);
}
inline std::size_t threaded_rows() {
  return limits::pick(limits::kThreadedRows);
}
inline std::size_t threaded_scaled_rows() {
  return limits::pick(limits::kThreadedScaledRows);
}

// For tests only: 0 restores the thresholds above.
inline void set_test_thread_rows(std::size_t rows) {
  limits::test_rows().store(rows, std::memory_order_relaxed);
}

// Called after every parallel region with the number of threads it ran on.
inline void note_team(int threads) {
  std::atomic<int>& team = limits::largest_team();
  int seen = team.load(std::memory_order_relaxed);
  while (threads > seen &&
         !team.compare_exchange_weak(seen, threads,
                                     std::memory_order_relaxed)) {
  }
}

// The largest number of threads a region ran on since the last call (0 if
// none ran); starts the count afresh.
inline int threads_used() {
  return limits::largest_team().exchange(0, std::memory_order_relaxed);
}

}  // namespace tarnwick

#endif
