#pragma once
// A gate that test tasks wait behind, with a count of those waiting there now and the most
// that ever waited at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/wait.h"

namespace tavik_test {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int maxInside = 0;
  bool open = false;

  // Waits here until release().
  void pass() {
    std::unique_lock lock(m);
    maxInside = std::max(maxInside, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  // Whether n tasks are waiting here before the hang bound runs out.
  bool waitInside(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, testcommon::kHangBound, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace tavik_test
