// How one call of the model code runs: on how many threads, and whether
// every shortcut is switched off. The binding layer works these out from R
// once per call and hands them down as plain values.
#ifndef TARNWICK_RUN_OPTIONS_H
#define TARNWICK_RUN_OPTIONS_H

#include <cstddef>

#include "thread_limits.h"

namespace tarnwick {

struct RunOptions {
  int threads = 1;     // at most this many threads in any parallel region
  bool exact = false;  // plain log-space recursions only, no linear shortcuts
};

}  // namespace tarnwick

#endif
