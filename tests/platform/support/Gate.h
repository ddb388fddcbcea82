#pragma once
// A gate that test tasks wait behind, with a count of those waiting there now and the most
// that ever waited at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavik_test {

struct Gate {
  explicit Gate(std::chrono::milliseconds hang = std::chrono::seconds(20)) : hang(hang) {}

  std::chrono::milliseconds hang;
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
  // Whether n tasks are waiting here before the hang time runs out.
  bool waitInside(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, hang, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace tavik_test
