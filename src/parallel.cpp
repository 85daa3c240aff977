#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace tarnwick {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kMaxStages = 4;
// Looks at a stage's count before a waiting thread sleeps: about as long as
// the two halves of a pass may end apart on an idle machine, and far below
// a time slice, so a busy machine loses little to it.
constexpr int kSpins = 2000;

// Set while this thread runs tasks: work started from inside one runs
// serially.
thread_local bool t_in_task = false;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Job {
  StageTask task = nullptr;
  void* body = nullptr;
  std::size_t n_stages = 0;
  std::size_t size[kMaxStages] = {};
  std::size_t end[kMaxStages] = {};  // one past each stage's last task
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done[kMaxStages];
  // The first task that failed (returned false or threw) so far.
  std::atomic<std::size_t> stop{kNone};
  std::mutex m;  // guards error, error_at; stage_cv waits on it
  std::condition_variable stage_cv;
  std::exception_ptr error;
  std::size_t error_at = kNone;
  // Under the pool's mutex: helpers that may still join, helpers inside,
  // threads that took part, no more joining.
  int seats = 0, active = 0, team = 1;
  bool closed = false;
};

void lower_stop(Job& j, std::size_t g) {
  std::size_t seen = j.stop.load(std::memory_order_relaxed);
  while (g < seen &&
         !j.stop.compare_exchange_weak(seen, g, std::memory_order_acq_rel)) {
  }
}

void wait_stage(Job& j, std::size_t s) {
  const std::size_t n = j.size[s];
  for (int i = 0; i < kSpins; ++i) {
    if (j.done[s].load(std::memory_order_acquire) == n) return;
    cpu_pause();
  }
  std::unique_lock<std::mutex> lock(j.m);
  j.stage_cv.wait(lock, [&] {
    return j.done[s].load(std::memory_order_acquire) == n;
  });
}

void finish_task(Job& j, std::size_t s) {
  if (j.done[s].fetch_add(1, std::memory_order_acq_rel) + 1 == j.size[s]) {
    std::lock_guard<std::mutex> lock(j.m);
    j.stage_cv.notify_all();
  }
}

// Takes tasks in order until none is left.
void take_part(Job& j) {
  t_in_task = true;
  for (;;) {
    const std::size_t g = j.next.fetch_add(1, std::memory_order_relaxed);
    if (g >= j.end[j.n_stages - 1]) break;
    std::size_t s = 0;
    while (g >= j.end[s]) ++s;
    if (s > 0) wait_stage(j, s - 1);
    if (g < j.stop.load(std::memory_order_acquire)) {
      bool ok = false;
      try {
        ok = j.task(j.body, s, g - (j.end[s] - j.size[s]));
      } catch (...) {
        std::lock_guard<std::mutex> lock(j.m);
        if (g < j.error_at) {
          j.error_at = g;
          j.error = std::current_exception();
        }
      }
      if (!ok) lower_stop(j, g);
    }
    finish_task(j, s);
  }
  t_in_task = false;
}

class Pool {
 public:
  // Offers up to `helpers` seats in j to waiting threads (started as
  // needed); returns how many were offered.
  int open(Job& j, int helpers) {
    std::lock_guard<std::mutex> lock(m_);
    if (job_ != nullptr) return 0;
    if (static_cast<int>(threads_.size()) < helpers) grow(helpers);
    helpers = std::min(helpers, static_cast<int>(threads_.size()));
    if (helpers <= 0) return 0;
    j.seats = helpers;
    job_ = &j;
    wake_.notify_all();
    return helpers;
  }

  // Until every seat of j is taken (the test-only setting).
  void wait_for_team(Job& j) {
    std::unique_lock<std::mutex> lock(m_);
    left_.wait(lock, [&] { return j.seats == 0; });
  }

  // No more joining; returns once the helpers inside have left.
  void close(Job& j) {
    std::unique_lock<std::mutex> lock(m_);
    j.closed = true;
    left_.wait(lock, [&] { return j.active == 0; });
    job_ = nullptr;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    quit_ = false;
  }

 private:
  void grow(int n) {
#if !defined(_WIN32)
    // Signals go to R's thread: the new threads start with all blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    while (static_cast<int>(threads_.size()) < n) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // run on the threads there are
      }
    }
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
  }

  void serve() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      wake_.wait(lock, [&] {
        return quit_ || (job_ != nullptr && !job_->closed && job_->seats > 0);
      });
      if (quit_) return;
      Job& j = *job_;
      --j.seats;
      ++j.active;
      ++j.team;
      if (j.seats == 0) left_.notify_all();
      lock.unlock();
      take_part(j);
      lock.lock();
      if (--j.active == 0) left_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, left_;
  std::vector<std::thread> threads_;
  Job* job_ = nullptr;
  bool quit_ = false;
};

// Never destroyed: threads still waiting when the process exits are simply
// gone; stop_thread_pool() joins them when the library is unloaded.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

bool run_stages_on(int n_threads, const std::size_t* sizes,
                   std::size_t n_stages, StageTask task, void* body) {
  if (n_stages > kMaxStages) throw std::logic_error("too many stages");
  std::size_t total = 0, largest = 0;
  for (std::size_t s = 0; s < n_stages; ++s) {
    total += sizes[s];
    largest = std::max(largest, sizes[s]);
  }
  const int want = static_cast<int>(
      std::min<std::size_t>(largest, static_cast<std::size_t>(
                                         std::max(n_threads, 1))));
  Job j;
  if (want > 1 && !t_in_task) {
    j.task = task;
    j.body = body;
    j.n_stages = n_stages;
    for (std::atomic<std::size_t>& d : j.done) d.store(0);
    for (std::size_t s = 0; s < n_stages; ++s) {
      j.size[s] = sizes[s];
      j.end[s] = (s == 0 ? 0 : j.end[s - 1]) + sizes[s];
    }
    if (total > 0 && pool().open(j, want - 1) > 0) {
      if (limits::test_rows().load(std::memory_order_relaxed) > 0 ||
          limits::test_full_team().load(std::memory_order_relaxed)) {
        pool().wait_for_team(j);
      }
      take_part(j);
      pool().close(j);
      note_team(j.team);
      const std::size_t stop = j.stop.load();
      if (j.error && j.error_at == stop) std::rethrow_exception(j.error);
      return stop == kNone;
    }
  }
  for (std::size_t s = 0; s < n_stages; ++s) {
    for (std::size_t i = 0; i < sizes[s]; ++i) {
      if (!task(body, s, i)) return false;
    }
  }
  return true;
}

void stop_thread_pool() { pool().stop(); }

}  // namespace tarnwick
