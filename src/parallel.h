// The one way the library runs work on several threads: a small pool of
// threads kept for the life of the process, which wait on a condition
// variable (never spinning for long) while they have nothing to do, so that
// they take no core from other processes between calls.
//
// Work comes as stages of tasks; a stage starts once every task of the one
// before has finished. Threads take tasks one at a time, in order, as they
// come free: a thread that the system has not scheduled yet holds nothing
// up, since the others take its share. A task that throws or returns false
// ends the work as a serial loop over the tasks would: no task after it
// starts, and the exception of the first failing task (in task order) is
// rethrown after every thread has left. Tasks must not call R, and write
// only what belongs to them, so that which thread runs a task changes no
// result.
#ifndef TARNWICK_PARALLEL_H
#define TARNWICK_PARALLEL_H

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "thread_limits.h"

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

using StageTask = bool (*)(void* body, std::size_t stage, std::size_t index);

// Runs task(body, s, i) for every stage s < n_stages and i < sizes[s] on at
// most n_threads threads (the caller's among them); false when a task
// returned false. Called from inside a task, it runs serially.
bool run_stages_on(int n_threads, const std::size_t* sizes,
                   std::size_t n_stages, StageTask task, void* body);

// Stops the pool's threads (when the library is unloaded).
void stop_thread_pool();

// body(stage, index) -> bool for every task of every stage, in order.
template <class Body>
bool run_stages(int n_threads, std::initializer_list<std::size_t> sizes,
                Body&& body) {
  using B = std::remove_reference_t<Body>;
  StageTask task = [](void* b, std::size_t s, std::size_t i) -> bool {
    return (*static_cast<B*>(b))(s, i);
  };
  return run_stages_on(n_threads, sizes.begin(), sizes.size(), task,
                       const_cast<void*>(static_cast<const void*>(&body)));
}

// Runs body(i) for i = 0 .. n - 1 on at most n_threads threads. With one
// thread (or one index) it is a plain loop.
template <class Body>
void parallel_for(int n_threads, std::size_t n, Body&& body) {
  run_stages(n_threads, {n}, [&](std::size_t, std::size_t i) {
    body(i);
    return true;
  });
}

// Two independent pieces of work side by side (two threads when allowed);
// the first one's exception wins if both fail.
template <class First, class Second>
void parallel_pair(int n_threads, First&& first, Second&& second) {
  parallel_for(n_threads < 2 ? n_threads : 2, 2, [&](std::size_t i) {
    if (i == 0) {
      first();
    } else {
      second();
    }
  });
}

}  // namespace tarnwick

#endif
